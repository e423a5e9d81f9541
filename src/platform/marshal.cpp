/*
 * Encodes values into a growing byte string and decodes them again from a view, moving one
 * position forward. The Writer templates in the header reduce shapes to the primitives here, and
 * the Reader primitives check input as they consume it. Lengths, counts and tags travel as
 * varints, and the Reader's malformed-data errors go through fail, which reports the current
 * offset.
 */
#include "platform/marshal.h"

#include "platform/failure.h"

namespace Marshal {

void Writer::uint64(uint64_t v) {
  while (v >= 0x80) {
    buf_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  buf_.push_back(static_cast<char>(v));
}

void Writer::int64(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  // Zigzag keeps small negatives short: -3 shifts to -6, and flipping its bits gives 5, one byte.
  uint64((u << 1) ^ (v < 0 ? ~uint64_t{0} : 0));
}

void Writer::float64(double d) {
  uint64_t bits = std::bit_cast<uint64_t>(d);
  for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

void Writer::bytes(std::string_view s) {
  uint64(s.size());
  buf_.append(s);
}

void Reader::fail(std::string_view reason) const {
  throw Util::Fatal("Malformed serialized data at byte " + std::to_string(pos_) + " of " +
                    std::to_string(data_.size()) + ": " + std::string(reason));
}

Reader::Nest::Nest(Reader& r) : r_(r) {
  if (r_.depth_ >= r_.maxDepth_) r_.fail("nesting too deep");
  // The stack grows downwards on every platform this runs on.
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // Compared before subtracting, since the difference is unsigned and would wrap for a frame above
  // the base.
  if (here < r_.stackBase_ && r_.stackBase_ - here > stackBudget) r_.fail("nesting too deep");
  ++r_.depth_;
}

uint8_t Reader::byte() {
  if (pos_ >= data_.size()) fail("truncated");
  return static_cast<uint8_t>(data_[pos_++]);
}

bool Reader::boolean() {
  uint8_t b = byte();
  if (b > 1) {
    // Steps back so that the reported offset is the bad byte's own.
    --pos_;
    fail("invalid boolean");
  }
  return b == 1;
}

uint64_t Reader::uint64() {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t b = byte();
    // The tenth byte may only hold the top bit; a zero final byte means a padded encoding.
    if (shift == 63 && b > 1) fail("integer too large");
    // A final zero adds nothing, so 5 written as 85 00 is refused and each value has one encoding.
    if (shift > 0 && b == 0) fail("non-minimal integer");
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
}

int64_t Reader::int64() {
  uint64_t u = uint64();
  return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

double Reader::float64() {
  if (remaining() < 8) fail("truncated");
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(byte()) << (8 * i);
  return std::bit_cast<double>(bits);
}

std::string Reader::bytes() { return std::string(bytesView()); }

std::string_view Reader::bytesView() {
  uint64_t len = uint64();
  // Checked in 64 bits before the cast, so a huge length cannot overflow the position.
  if (len > remaining()) fail("string longer than the data");
  std::string_view s = data_.substr(pos_, static_cast<size_t>(len));
  pos_ += static_cast<size_t>(len);
  return s;
}

size_t Reader::count() {
  uint64_t c = uint64();
  if (c > remaining() && c > emptyItemLimit) fail("count larger than the data");
  return static_cast<size_t>(c);
}

size_t Reader::tag(size_t bound) {
  uint64_t t = uint64();
  if (t >= bound) fail("invalid tag");
  return static_cast<size_t>(t);
}

void Reader::finish() const {
  if (!atEnd()) fail("trailing bytes");
}

}  // namespace Marshal
