// checksum.h — the weak rolling checksum of the delta transfer.
//
// The checksum of bytes b(0) .. b(n-1) is the sum of b(i) * base^(n-i), modulo 2^31. Moving a
// window of n bytes one byte forward costs one multiplication and one table look-up, which is what
// lets the sender try every offset of a new file against the blocks of the old one. The value is
// held as a signed 31-bit integer (-2^30 .. 2^30-1); that is the same residue, so two equal
// residues always have the same representation and their low bits agree.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Checksum {

using t = std::int32_t;  // a residue modulo 2^31, in its signed 31-bit form

inline constexpr std::uint32_t base = 16381;

// T(x) = x * base^(n+1) modulo 2^31 for every byte value x, for windows of n bytes.
using Table = std::array<t, 256>;

// The rolling table for windows of `blockSize` bytes (at least 0).
Table init(int blockSize);

// The checksum of bytes[offset .. offset+length); the slice must lie inside `bytes`.
t substring(std::string_view bytes, std::size_t offset, std::size_t length);

// The checksum of a window moved one byte forward: `c` is the checksum of the old window,
// `leaving` its first byte, `entering` the byte just after it. `table` must be made for the
// window's length.
t roll(const Table& table, t c, unsigned char leaving, unsigned char entering);

// x^n modulo 2^31, n >= 0.
t power(t x, int n);

// The signed 31-bit form of any 32-bit value taken modulo 2^31.
inline t normalize(std::uint32_t v) { return static_cast<t>(v << 1) >> 1; }

namespace detail {
// The checksum of n bytes at p as a value congruent to it modulo 2^31 (not normalized): the
// form the scanning loops work in.
std::uint32_t substringRaw(const unsigned char* p, std::size_t n);
}  // namespace detail

}  // namespace Checksum
