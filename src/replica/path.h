// path.h — paths relative to a replica's root.
//
// A path is its text in one canonical form, so that equal paths have equal texts on every host:
// names joined by single "/", no leading or trailing "/", no empty component. The empty path is
// the root. "." and ".." are ordinary names here: they are neither removed nor resolved.
// Comparison follows the case rule of Case and compares whole texts ("/" is the byte 47), so the
// order is that of the texts, not of the component lists.
//
// The unit also owns the `follow` preference: the paths at which a symbolic link is followed
// instead of being synchronized as a link.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "replica/name.h"

namespace Path {

class t {
 public:
  // The root.
  t() = default;

  const std::string& text() const { return s_; }

  // Byte equality and byte order; for the case rule use Path::compare.
  friend bool operator==(const t&, const t&) = default;
  friend std::strong_ordering operator<=>(const t&, const t&) = default;

  // Serialisation: the text as a string. unmarshal throws Util::Fatal unless the text is the root
  // or names joined by single "/" each of which Name::fromSerialised accepts.
  void marshal(Marshal::Writer& w) const;
  static t unmarshal(Marshal::Reader& r);

 private:
  explicit t(std::string s) : s_(std::move(s)) {}
  friend struct Access;
  std::string s_;
};

// The root of the replica.
inline const t empty{};

bool isEmpty(const t& p);
std::string toString(const t& p);

// Parses a relative path typed by the user or read from a profile. On a Win32 host backslashes
// become "/" first. Throws Util::Transient "The path '<s>' is not a relative path" for an absolute
// text (after that conversion); trailing and repeated "/" are dropped. Nothing else is normalised.
t fromString(std::string_view s);

// The text of a path that came from outside (archive, peer): Util::Fatal unless it is in canonical
// form and every component passes Name::fromSerialised.
t fromSerialised(std::string_view s);

// b when a is the root, a when b is the root, else a + "/" + b.
t concat(const t& a, const t& b);

// concat(p, the one-name path n).
t child(const t& p, const Name::t& n);

// The names of the path, first name first; the root gives none.
std::vector<Name::t> toNames(const t& p);

// The last name; none for the root.
std::optional<Name::t> finalName(const t& p);

// (first name, rest); a one-name path gives (name, root); none for the root.
std::optional<std::pair<Name::t, t>> deconstruct(const t& p);

// (last name, parent); a one-name path gives (name, root); none for the root.
std::optional<std::pair<Name::t, t>> deconstructRev(const t& p);

// The prefix put in front of the last name ("d/e/f" with ".x." gives "d/e/.x.f"). The root has no
// last name: passing it is a programming error (assertion).
t addPrefixToFinalName(const t& p, std::string_view prefix);

// -1, 0 or 1: the rule of Name::compare applied to the whole texts.
int compare(const t& a, const t& b);

// The names joined by " / " ("a / b / c"); the empty text for the root.
std::string toDebugString(const t& p);

// Whether a symbolic link at this path is followed: the host is Unix (or Cygwin) and the
// `follow` predicate matches the path. Always false on native Windows.
bool followLink(const t& p);

// Start-up: registers the `follow` preference. Once per registry.
void init();

// Strict weak order by Path::compare, for ordered containers.
struct Less {
  bool operator()(const t& a, const t& b) const { return compare(a, b) < 0; }
};

}  // namespace Path
