/*
 * Checks relative paths: how text is brought into canonical form or refused, how paths are split,
 * joined, compared and serialised, and which links are followed. Parsing and link following depend
 * on the host type, and comparison on the case mode. Both are global settings rather than
 * arguments, so a test has to set them before the calls they should affect.
 */
#include "replica/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/marshal.h"
#include "replica/case.h"
#include "replica/paths_fixture.h"

namespace {

using namespace std::string_literals;

class PathTest : public PathsTest::Env {};

// A refused text throws through this helper and fails the test, so it suits inputs that must be
// accepted.
std::string canon(const std::string& s) { return Path::toString(Path::fromString(s)); }

// Returns the error message, or "accepted" if the text parses, so both outcomes can be compared as
// strings.
std::string notRelative(const std::string& s) {
  try {
    Path::fromString(s);
  } catch (const Util::Transient& e) {
    return e.what();
  }
  return "accepted";
}

// Repeated and trailing slashes vanish, but "." and ".." are kept as ordinary names. On this host
// a backslash is part of a name, so "a\\b" is one name, not two.
TEST_F(PathTest, FromStringCanonicalForms) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"", ""},
               {"a", "a"},
               {"a/", "a"},
               {"a//b/", "a/b"},
               {"a///b", "a/b"},
               {"a\\b", "a\\b"},
               {"./a/../b", "./a/../b"},
               {"C:x", "C:x"},
               {"a/b/c///", "a/b/c"}};
  for (auto c : cases) EXPECT_EQ(canon(c.in), c.out) << c.in;
  EXPECT_TRUE(Path::isEmpty(Path::fromString("")));
  EXPECT_EQ(Path::fromString("a\\b").text(), "a\\b");
  EXPECT_EQ(Path::toNames(Path::fromString("a\\b")).size(), 1u);
  EXPECT_EQ(notRelative("/a"), "The path '/a' is not a relative path");
  EXPECT_EQ(notRelative("//"), "The path '//' is not a relative path");
  EXPECT_EQ(notRelative("\\a"), "accepted");
}

TEST_F(PathTest, WindowsHostsTakeBackslashesAndDriveLetters) {
  // Must come before the first parse, which consults the host type. Backslashes become slashes
  // before the check, which is why the messages show '/a' for an input of "\\a".
  win32();
  EXPECT_EQ(notRelative("\\a"), "The path '/a' is not a relative path");
  EXPECT_EQ(notRelative("C:/a"), "The path 'C:/a' is not a relative path");
  EXPECT_EQ(notRelative("c:\\a"), "The path 'c:/a' is not a relative path");
  EXPECT_EQ(notRelative("/a"), "The path '/a' is not a relative path");
  // A drive letter makes a path absolute when a slash follows it; "C:a" remains a relative name.
  EXPECT_EQ(canon("C:a"), "C:a");
  EXPECT_EQ(canon("a\\b\\"), "a/b");
  EXPECT_EQ(canon("1:/a"), "1:/a");  // only a letter makes a drive
}

TEST_F(PathTest, SplittingAndJoining) {
  Path::t abc = Path::fromString("a/b/c");
  auto d = Path::deconstruct(abc);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first.text(), "a");
  EXPECT_EQ(d->second.text(), "b/c");
  // Both functions return the split-off name first and the remaining path second, so here the pair
  // is "c" and "a/b", not in reading order.
  auto r = Path::deconstructRev(abc);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.text(), "c");
  EXPECT_EQ(r->second.text(), "a/b");
  auto one = Path::deconstruct(Path::fromString("x"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->first.text(), "x");
  EXPECT_TRUE(Path::isEmpty(one->second));
  auto oneRev = Path::deconstructRev(Path::fromString("x"));
  ASSERT_TRUE(oneRev);
  EXPECT_TRUE(Path::isEmpty(oneRev->second));
  // The empty path has no name to split off and gives no pair, whereas a single name gives a pair
  // with an empty remainder. Loops can use this to stop.
  EXPECT_FALSE(Path::deconstruct(Path::empty));
  EXPECT_FALSE(Path::deconstructRev(Path::empty));
  EXPECT_FALSE(Path::finalName(Path::empty));
  EXPECT_EQ(Path::finalName(abc)->text(), "c");
  EXPECT_EQ(Path::finalName(Path::fromString("x"))->text(), "x");

  EXPECT_TRUE(Path::toNames(Path::empty).empty());
  std::vector<Name::t> names = Path::toNames(Path::fromString("a/b"));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].text(), "a");
  EXPECT_EQ(names[1].text(), "b");

  Path::t a = Path::fromString("a"), bc = Path::fromString("b/c");
  EXPECT_EQ(Path::concat(a, bc).text(), "a/b/c");
  // An empty side adds no separator; otherwise the result would begin or end with a slash and no
  // longer be canonical.
  EXPECT_EQ(Path::concat(Path::empty, bc).text(), "b/c");
  EXPECT_EQ(Path::concat(a, Path::empty).text(), "a");
  EXPECT_EQ(Path::child(Path::empty, Name::fromString("n")).text(), "n");
  EXPECT_EQ(Path::child(bc, Name::fromString("n")).text(), "b/c/n");

  EXPECT_EQ(Path::addPrefixToFinalName(Path::fromString("d/e/f"), ".x.").text(), "d/e/.x.f");
  EXPECT_EQ(Path::addPrefixToFinalName(Path::fromString("f"), ".x.").text(), ".x.f");
  EXPECT_EQ(Path::toDebugString(abc), "a / b / c");
  EXPECT_EQ(Path::toDebugString(Path::empty), "");
}

TEST_F(PathTest, CompareOrdersWholeTexts) {
  auto cmp = [](const char* a, const char* b) {
    return Path::compare(Path::fromString(a), Path::fromString(b));
  };
  // The bytes decide, with '-' (0x2D) before '/' (0x2F) before '0' (0x30). Comparing name by name
  // would put a/b ahead of a-b, because "a" is a prefix of "a-b".
  EXPECT_EQ(cmp("a-b", "a/b"), -1);
  EXPECT_EQ(cmp("a/b", "a0"), -1);
  EXPECT_EQ(cmp("a0", "a/b"), 1);
  EXPECT_EQ(cmp("", "a"), -1);
  EXPECT_EQ(cmp("a/b", "a/b"), 0);
  EXPECT_EQ(cmp("Foo/Bar", "foo/bar"), -1);
}

// Decoding is stricter than fromString: it repairs nothing, so "a/" is refused here although
// parsing would shorten it, and "." and ".." are refused as names. Dots within a longer name, as
// in ".a/b..", are fine.
TEST_F(PathTest, SerialisedPathsAreChecked) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"", true},       {"a", true},       {"a/b/c", true}, {".a/b..", true},
               {"/a", false},    {"a/", false},     {"a//b", false}, {"/", false},
               {"a/./b", false}, {"a/../b", false}, {"..", false},   {".", false},
               {"a/b\0"s, false}};
  for (const auto& c : cases) {
    // Encoded as a plain string so that texts no Path::t would hold can be fed to the decoder. The
    // check on re-encoding shows that both types share one format.
    std::string bytes = Marshal::encode(c.text);
    if (c.ok) {
      Path::t p = Marshal::decode<Path::t>(bytes);
      EXPECT_EQ(p.text(), c.text);
      EXPECT_EQ(Marshal::encode(p), bytes);
    } else {
      EXPECT_THROW(Marshal::decode<Path::t>(bytes), Util::Fatal) << c.text;
    }
  }
  // A path as part of a larger value.
  using Pair = std::pair<Path::t, std::vector<Name::t>>;
  Pair v{Path::fromString("x/y"), Path::toNames(Path::fromString("p/q"))};
  Pair back = Marshal::decode<Pair>(Marshal::encode(v));
  EXPECT_EQ(back.first, v.first);
  EXPECT_EQ(back.second, v.second);
}

TEST_F(PathTest, CaseInsensitiveCompare) {
  Case::init();
  // Turns case folding on for all later comparisons, until init(false) below restores the byte
  // order.
  Case::init(true);
  auto cmp = [](const char* a, const char* b) {
    return Path::compare(Path::fromString(a), Path::fromString(b));
  };
  EXPECT_EQ(cmp("Foo/Bar", "foo/bar"), 0);
  // In Latin-1 these bytes are the upper and lower case of e with acute accent, so folding reaches
  // beyond ASCII.
  EXPECT_EQ(cmp("a/\xc9", "A/\xe9"), 0);
  // Folding leaves the separator order alone: '-' still sorts before '/'.
  EXPECT_EQ(cmp("a-b", "A/B"), -1);
  Case::init(false);
  EXPECT_EQ(cmp("Foo/Bar", "foo/bar"), -1);
}

TEST_F(PathTest, FollowMatchesItsPatternsOnUnixOnly) {
  Case::init();
  Path::init();
  Path::t ab = Path::fromString("a/b"), ac = Path::fromString("a/c");
  EXPECT_FALSE(Path::followLink(ab));
  setPref("follow", "Path a/b");
  // Adds to the first pattern instead of replacing it, since a/b still matches below. A Path
  // pattern is compared with the whole path, while the Name pattern also finds y.lnk inside x.
  setPref("follow", "Name *.lnk");
  EXPECT_TRUE(Path::followLink(ab));
  EXPECT_FALSE(Path::followLink(ac));
  EXPECT_TRUE(Path::followLink(Path::fromString("x/y.lnk")));
  Util::setOsTypeForTesting(Util::OsType::Win32, true);  // Cygwin follows like Unix
  EXPECT_TRUE(Path::followLink(ab));
  // The patterns are still set, so the host type alone turns following off.
  win32();
  EXPECT_FALSE(Path::followLink(ab));
  EXPECT_FALSE(Path::followLink(Path::fromString("x/y.lnk")));
}

}  // namespace
