// name.h — one component of a relative path.
//
// A name is a non-empty byte string without "/"; every other byte, a backslash included, is an
// ordinary byte and the text is kept exactly as given (no case or Unicode normalisation).
// Comparison and hashing follow the case rule of Case: while Case::insensitive() holds, names that
// differ only in ASCII or Latin-1 letter case are the same. The hash is folded into the archive
// checksums that both hosts compare, so it is a fixed function of the bytes on every host.
//
// A name decoded from a serialised value (an archive, a peer's message) comes from outside and is
// checked harder than one typed locally: it must also hold no NUL and must not be "." or "..".
#pragma once
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace Marshal {
class Writer;
class Reader;
}  // namespace Marshal

namespace Name {

class t {
 public:
  // The text, unchanged.
  const std::string& text() const { return s_; }

  // Byte equality and byte order (what a structural comparison gives); for the case rule use
  // Name::compare.
  friend bool operator==(const t&, const t&) = default;
  friend std::strong_ordering operator<=>(const t&, const t&) = default;

  // Serialisation: the text as a string. unmarshal checks the text with Name::fromSerialised.
  void marshal(Marshal::Writer& w) const;
  static t unmarshal(Marshal::Reader& r);

 private:
  explicit t(std::string s) : s_(std::move(s)) {}
  friend t fromString(std::string_view s);
  friend t fromSerialised(std::string_view s);
  std::string s_;
};

// The text as a name. An empty text is a programming error (Platform::InvalidArgument
// "Name.fromString(empty string)"); a text holding "/" throws Util::Transient
// "Filename '<s>' contains a '/'".
t fromString(std::string_view s);

// The text of a name that came from outside (archive, peer). Throws Util::Fatal unless the text is
// non-empty, holds no "/" and no NUL byte, and is neither "." nor "..".
t fromSerialised(std::string_view s);

// Whether fromSerialised accepts the text.
bool isValidSerialised(std::string_view s);

std::string toString(const t& n);

// -1, 0 or 1: Util::nocaseCompare while Case::insensitive(), else unsigned byte order (a proper
// prefix first).
int compare(const t& a, const t& b);

// compare(a, b) == 0.
bool eq(const t& a, const t& b);

// The generic text hash shared by names and properties: h = h * 19 + byte over the bytes, modulo
// 2^32, then the low 30 bits. Never negative. No case folding.
long textHash(std::string_view s);

// textHash of the name, case-folded first while Case::insensitive().
long hash(const t& n);

// Strict weak order by Name::compare, for ordered containers.
struct Less {
  bool operator()(const t& a, const t& b) const { return compare(a, b) < 0; }
};

}  // namespace Name
