#include "replica/checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

// The definition, term by term: sum of b(i) * 16381^(n-i) modulo 2^31.
std::int64_t naive(const std::string& s) {
  const std::uint64_t m = std::uint64_t{1} << 31;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint64_t p = 1;
    for (std::size_t k = 0; k < s.size() - i; ++k) p = p * 16381 % m;
    sum = (sum + static_cast<unsigned char>(s[i]) * p) % m;
  }
  return static_cast<std::int64_t>(sum);
}

std::int64_t residue(Checksum::t c) { return c < 0 ? c + (std::int64_t{1} << 31) : c; }

std::string randomBytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(ChecksumSubstring, MatchesTheDefinitionAtEveryLength) {
  std::mt19937 rng(7);
  for (std::size_t n : {0, 1, 2, 15, 16, 17, 31, 33, 699, 700, 701}) {
    std::string s = randomBytes(rng, n);
    Checksum::t c = Checksum::substring(s, 0, n);
    EXPECT_EQ(residue(c), naive(s)) << n;
    EXPECT_GE(c, -(1 << 30)) << n;
    EXPECT_LT(c, 1 << 30) << n;
  }
  // All 0xff bytes: the largest terms, where wrapping must be right.
  std::string ff(700, '\xff');
  EXPECT_EQ(residue(Checksum::substring(ff, 0, 700)), naive(ff));
  // A slice in the middle.
  std::string s = randomBytes(rng, 100);
  EXPECT_EQ(residue(Checksum::substring(s, 10, 40)), naive(s.substr(10, 40)));
}

// The table of each window size moves the window one byte at a time, past high bytes leaving
// and entering, and always agrees with the checksum of the window computed afresh.
TEST(ChecksumRoll, MovesTheWindowOneByteAtEverySize) {
  std::mt19937 rng(11);
  std::string s = randomBytes(rng, 3000);
  s.replace(1000, 800, std::string(800, '\xff'));
  for (std::size_t n : {1, 2, 16, 700}) {
    Checksum::Table table = Checksum::init(static_cast<int>(n));
    Checksum::t c = Checksum::substring(s, 0, n);
    for (std::size_t i = 0; i + n < s.size(); ++i) {
      c = Checksum::roll(table, c, static_cast<unsigned char>(s[i]),
                         static_cast<unsigned char>(s[i + n]));
      ASSERT_EQ(c, Checksum::substring(s, i + 1, n)) << n << " at " << i;
    }
  }
}

TEST(ChecksumPower, BySquaringModulo2To31) {
  struct Case {
    Checksum::t x;
    int n;
    std::int64_t r;
  } cases[] = {
      {16381, 0, 1},
      {16381, 1, 16381},
      {16381, 2, 268337161},
      {2, 30, 1 << 30},
      {2, 31, 0},
      {-1, 2, 1},
      {-1, 3, (std::int64_t{1} << 31) - 1},
      {3, 20, 3486784401 % (std::int64_t{1} << 31)},
  };
  for (auto c : cases) EXPECT_EQ(residue(Checksum::power(c.x, c.n)), c.r) << c.x << "^" << c.n;
}

}  // namespace
