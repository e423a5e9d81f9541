/*
 * Builds, splits and compares relative paths, held as names joined by single slashes, with the
 * empty text standing for the root. Text enters by two routes: fromString tidies what it is given,
 * while fromSerialised refuses anything not already in that form. The other functions rely on this
 * and do not check again. init() creates the predicate that followLink consults.
 */
#include "replica/path.h"

#include <cassert>

#include "platform/marshal.h"
#include "replica/case.h"
#include "replica/fileutil.h"
#include "replica/pred.h"
#include "twbase/util.h"

namespace Path {

// Builds a path without checking the text, so the caller must supply one with no leading, trailing
// or doubled slash.
struct Access {
  static t make(std::string s) { return t(std::move(s)); }
};

namespace {

Pred::t followPred;  // the `follow` predicate, once init() ran

int byteCompare(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char> orders as unsigned char
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// On Windows a drive prefix alone is not enough: "C:\x" is absolute, but "C:" and "C:x" are not.
// Elsewhere only a leading "/" counts.
bool isAbsolute(std::string_view s) {
  if (Util::osType() == Util::OsType::Win32) {
    size_t i = 0;
    if (s.size() >= 2 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) &&
        s[1] == ':')
      i = 2;
    return s.size() > i && (s[i] == '/' || s[i] == '\\');
  }
  return !s.empty() && s[0] == '/';
}

// Makes NUL bytes visible, so they cannot cut short an error message that is handled as a C
// string.
std::string showBytes(std::string_view s) {
  std::string r;
  for (char c : s) r += c == '\0' ? std::string("\\0") : std::string(1, c);
  return r;
}

}  // namespace

bool isEmpty(const t& p) { return p.text().empty(); }

std::string toString(const t& p) { return p.text(); }

t fromString(std::string_view s0) {
  std::string s = Util::osType() == Util::OsType::Win32 ? Fileutil::backslashes2forwardslashes(s0)
                                                        : std::string(s0);
  // This has to come before the loop, which drops empty components and would quietly turn "/a"
  // into "a".
  if (isAbsolute(s)) throw Util::Transient("The path '" + s + "' is not a relative path");
  std::string rest = Fileutil::removeTrailingSlashes(s);
  std::string out;
  out.reserve(rest.size());
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    // An empty component comes from a doubled slash and is skipped, so "a//b" gives "a/b".
    if (j > i) {
      if (!out.empty()) out += '/';
      out.append(rest, i, j - i);
    }
    i = j + 1;
  }
  return Access::make(std::move(out));
}

// The empty text is accepted as the root. The j + 1 test catches a trailing slash: in "a/" the
// slash is at 1 and the size is 2. Without it the loop would end there and never see the empty
// last component.
t fromSerialised(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    // An empty component here is a leading, trailing or doubled "/".
    if (!Name::isValidSerialised(s.substr(i, j - i)) || j + 1 == s.size())
      throw Util::Fatal("Malformed path '" + showBytes(s) + "' in received or stored data");
    i = j + 1;
  }
  return Access::make(std::string(s));
}

void t::marshal(Marshal::Writer& w) const { w.bytes(s_); }

// Decoding goes through the strict check, so malformed input is an error and is not normalised.
t t::unmarshal(Marshal::Reader& r) { return fromSerialised(r.bytes()); }

// The root is the neutral element on both sides; joining it with "/" would leave a stray slash.
t concat(const t& a, const t& b) {
  if (isEmpty(a)) return b;
  if (isEmpty(b)) return a;
  return Access::make(a.text() + "/" + b.text());
}

t child(const t& p, const Name::t& n) {
  if (isEmpty(p)) return Access::make(n.text());
  return Access::make(p.text() + "/" + n.text());
}

// The root gives an empty vector.
std::vector<Name::t> toNames(const t& p) {
  std::vector<Name::t> names;
  const std::string& s = p.text();
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    names.push_back(Name::fromString(std::string_view(s).substr(i, j - i)));
    i = j + 1;
  }
  return names;
}

std::optional<Name::t> finalName(const t& p) {
  if (isEmpty(p)) return std::nullopt;
  size_t k = p.text().rfind('/');
  return Name::fromString(k == std::string::npos ? std::string_view(p.text())
                                                 : std::string_view(p.text()).substr(k + 1));
}

// Splits off the first name: "a/b/c" gives "a" and "b/c". A single name leaves the root as the
// rest, and the root itself gives nothing.
std::optional<std::pair<Name::t, t>> deconstruct(const t& p) {
  if (isEmpty(p)) return std::nullopt;
  const std::string& s = p.text();
  size_t k = s.find('/');
  if (k == std::string::npos) return std::make_pair(Name::fromString(s), empty);
  return std::make_pair(Name::fromString(std::string_view(s).substr(0, k)),
                        Access::make(s.substr(k + 1)));
}

// The mirror image, splitting off the last name: "a/b/c" gives "c" and "a/b".
std::optional<std::pair<Name::t, t>> deconstructRev(const t& p) {
  if (isEmpty(p)) return std::nullopt;
  const std::string& s = p.text();
  size_t k = s.rfind('/');
  if (k == std::string::npos) return std::make_pair(Name::fromString(s), empty);
  return std::make_pair(Name::fromString(std::string_view(s).substr(k + 1)),
                        Access::make(s.substr(0, k)));
}

// The path must not be the root, which has no final name. With prefix "x.", "a/b" becomes "a/x.b".
t addPrefixToFinalName(const t& p, std::string_view prefix) {
  assert(!isEmpty(p) && "Path.addPrefixToFinalName of the root");
  std::string s = p.text();
  size_t k = s.rfind('/');
  s.insert(k == std::string::npos ? 0 : k + 1, prefix);
  return Access::make(std::move(s));
}

// The order depends on the case mode, so anything sorted with it must be searched under the same
// mode.
int compare(const t& a, const t& b) {
  if (Case::insensitive()) return Util::nocaseCompare(a.text(), b.text());
  return byteCompare(a.text(), b.text());
}

std::string toDebugString(const t& p) { return Util::replaceSubstring(p.text(), "/", " / "); }

bool followLink(const t& p) {
  if (Util::osType() != Util::OsType::Unix && !Util::isCygwin()) return false;
  // The valid() test makes this answer false until init() has created the predicate.
  return followPred.valid() && Pred::test(followPred, p);
}

void init() {
  followPred = Pred::create(
      "follow",
      "Including the preference \\texttt{-follow \\ARG{pathspec}} causes Twyned to treat symbolic "
      "links matching \\ARG{pathspec} as `invisible' and behave as if the object pointed to by the "
      "link had appeared literally at this position in the replica.  See "
      "\\sectionref{symlinks}{Symbolic Links} for more details. The syntax of \\ARG{pathspec} is "
      "described in \\sectionref{pathspec}{Path Specification}.");
}

}  // namespace Path
