#include "replica/checksum.h"

#include <cassert>

namespace Checksum {

namespace {

// All arithmetic runs modulo 2^32, which 2^31 divides, and is reduced only at the end.
constexpr std::uint32_t pow32(std::uint32_t x, int n) {
  std::uint32_t r = 1;
  for (int i = 0; i < n; ++i) r *= x;
  return r;
}

constexpr int kChunk = 16;

// base^16 .. base^1: the weights of the bytes of one chunk.
constexpr std::array<std::uint32_t, kChunk> kWeights = [] {
  std::array<std::uint32_t, kChunk> w{};
  for (int j = 0; j < kChunk; ++j) w[j] = pow32(base, kChunk - j);
  return w;
}();

constexpr std::uint32_t kChunkPower = pow32(base, kChunk);

// base^700 .. base^1: the weights of the bytes of a delta-transfer block, so that the checksum of
// a whole block is one dot product, which the compiler turns into vector code.
constexpr std::size_t kBlock = 700;
struct BlockWeights {
  std::uint32_t w[kBlock];
};
constexpr BlockWeights kBlockWeights = [] {
  BlockWeights b{};
  std::uint32_t p = 1;
  for (std::size_t i = kBlock; i-- > 0;) {
    p *= base;
    b.w[i] = p;
  }
  return b;
}();

__attribute__((target_clones("avx2", "default"))) std::uint32_t blockSum(const unsigned char* p) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    s += static_cast<std::uint32_t>(p[i]) * kBlockWeights.w[i];
  return s;
}

}  // namespace

namespace detail {

std::uint32_t substringRaw(const unsigned char* p, std::size_t n) {
  if (n == kBlock) return blockSum(p);
  // Horner's rule over chunks: c = c * base^16 + sum(b(j) * base^(16-j)). The products inside a
  // chunk are independent, so the loop is not held up by one long multiplication chain.
  std::uint32_t c = 0;
  std::size_t i = 0;
  for (; i + kChunk <= n; i += kChunk) {
    std::uint32_t s = 0;
    for (int j = 0; j < kChunk; ++j) s += static_cast<std::uint32_t>(p[i + j]) * kWeights[j];
    c = c * kChunkPower + s;
  }
  for (; i < n; ++i) c = base * (c + p[i]);
  return c;
}

}  // namespace detail

Table init(int blockSize) {
  assert(blockSize >= 0);
  t top = power(static_cast<t>(base), blockSize + 1);
  Table table{};
  for (std::uint32_t x = 0; x < 256; ++x) table[x] = normalize(x * static_cast<std::uint32_t>(top));
  return table;
}

t substring(std::string_view bytes, std::size_t offset, std::size_t length) {
  assert(offset <= bytes.size() && length <= bytes.size() - offset);
  return normalize(
      detail::substringRaw(reinterpret_cast<const unsigned char*>(bytes.data()) + offset, length));
}

t roll(const Table& table, t c, unsigned char leaving, unsigned char entering) {
  std::uint32_t v = base * (static_cast<std::uint32_t>(c) + entering) -
                    static_cast<std::uint32_t>(table[leaving]);
  return normalize(v);
}

t power(t x, int n) {
  assert(n >= 0);
  if (n == 0) return 1;
  std::uint32_t h = static_cast<std::uint32_t>(power(x, n / 2));
  std::uint32_t r = h * h;
  if (n % 2 == 1) r *= static_cast<std::uint32_t>(x);
  return normalize(r);
}

}  // namespace Checksum
