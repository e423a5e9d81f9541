/*
 * Turns text into path components, with one check for local text and a stricter one for archive or
 * peer data, and orders and hashes the results. Decoding takes the stricter way. Comparison and
 * hash both ask Case::insensitive() at each call, so a container keyed by names stays valid only
 * while that answer does not change.
 */
#include "replica/name.h"

#include <cstdint>

#include "platform/failure.h"
#include "platform/marshal.h"
#include "replica/case.h"
#include "twbase/util.h"

namespace Name {

namespace {

// Upper case lies 32 below lower case in ASCII and Latin-1, so 201 becomes 233. 215 is the
// multiplication sign, not a letter, and stays as it is.
unsigned char foldByte(unsigned char c) {
  if ((c >= 65 && c <= 90) || (c >= 192 && c <= 214) || (c >= 216 && c <= 222)) return c + 32;
  return c;
}

int byteCompare(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char> compares as unsigned char
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

t fromString(std::string_view s) {
  if (s.empty()) throw Platform::InvalidArgument("Name.fromString(empty string)");
  if (s.find('/') != std::string_view::npos)
    throw Util::Transient("Filename '" + std::string(s) + "' contains a '/'");
  return t(std::string(s));
}

bool isValidSerialised(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

t fromSerialised(std::string_view s) {
  if (!isValidSerialised(s)) {
    std::string shown;
    for (char c : s) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    throw Util::Fatal("Malformed file name '" + shown + "' in received or stored data");
  }
  return t(std::string(s));
}

void t::marshal(Marshal::Writer& w) const { w.bytes(s_); }

t t::unmarshal(Marshal::Reader& r) { return fromSerialised(r.bytes()); }

std::string toString(const t& n) { return n.text(); }

int compare(const t& a, const t& b) {
  if (Case::insensitive()) return Util::nocaseCompare(a.text(), b.text());
  return byteCompare(a.text(), b.text());
}

bool eq(const t& a, const t& b) { return compare(a, b) == 0; }

long textHash(std::string_view s) {
  std::uint32_t h = 0;
  // Unsigned arithmetic wraps alike on every host; "ab" gives 97 * 19 + 98 = 1941.
  for (unsigned char c : s) h = h * 19u + c;
  return static_cast<long>(h & 0x3FFFFFFFu);
}

long hash(const t& n) {
  if (!Case::insensitive()) return textHash(n.text());
  std::uint32_t h = 0;
  for (unsigned char c : n.text()) h = h * 19u + foldByte(c);
  return static_cast<long>(h & 0x3FFFFFFFu);
}

}  // namespace Name
