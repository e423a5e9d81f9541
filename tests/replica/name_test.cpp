/*
 * Checks how file names are accepted, serialised, compared and hashed. Names enter by two routes:
 * fromString takes local names, while fromSerialised and the decoder take names from marshalled
 * bytes and are stricter. Comparison and hash have to agree, so that names that compare equal hash
 * alike, also when the case-insensitive mode folds letters. Most cases are tables of inputs with
 * the expected result, and the hash values in them are fixed numbers.
 */
#include "replica/name.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/failure.h"
#include "platform/marshal.h"
#include "replica/case.h"
#include "replica/paths_fixture.h"

namespace {

using namespace std::string_literals;

class NameTest : public PathsTest::Env {};

TEST_F(NameTest, FromStringKeepsEveryByteButRefusesSlash) {
  for (std::string s : {"a"s, "a\\b"s, "."s, ".."s, " x "s, "\xe9t\xe9"s})
    EXPECT_EQ(Name::toString(Name::fromString(s)), s);
  try {
    Name::fromString("a/b");
    FAIL();
  } catch (const Util::Transient& e) {
    // A slash is a Transient error, whereas the empty string below is an InvalidArgument.
    EXPECT_STREQ(e.what(), "Filename 'a/b' contains a '/'");
  }
  try {
    Name::fromString("");
    FAIL();
  } catch (const Platform::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Name.fromString(empty string)");
  }
}

TEST_F(NameTest, SerialisedNamesAreChecked) {
  // "." and ".." pass fromString above but are refused here. The s suffix on the literals keeps
  // their zero bytes.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"a", true},  {".a", true},     {"a..", true}, {"\\", true},
               {"", false},  {".", false},     {"..", false}, {"a/b", false},
               {"/", false}, {"a\0b"s, false}, {"\0"s, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Name::isValidSerialised(c.text), c.ok) << c.text;
    // The bytes are those of a plain string, so a bad text reaches the name decoder just as a peer
    // could send it.
    std::string bytes = Marshal::encode(c.text);
    if (c.ok) {
      EXPECT_EQ(Marshal::decode<Name::t>(bytes).text(), c.text);
    } else {
      EXPECT_THROW(Marshal::decode<Name::t>(bytes), Util::Fatal) << c.text;
      EXPECT_THROW(Name::fromSerialised(c.text), Util::Fatal) << c.text;
    }
  }
  // A name is written as its text.
  EXPECT_EQ(Marshal::encode(Name::fromString("abc")), Marshal::encode("abc"s));
}

TEST_F(NameTest, CompareIsUnsignedByteOrderWithPrefixFirst) {
  // "z" is 122 and \xe9 is 233. As a signed char the latter would be -23 and sort first.
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {{"a", "b", -1}, {"b", "a", 1},  {"a", "ab", -1},   {"ab", "a", 1},
               {"a", "a", 0},  {"A", "a", -1}, {"z", "\xe9", -1}, {"\x7f", "\x80", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(Name::compare(Name::fromString(c.a), Name::fromString(c.b)), c.want)
        << c.a << " " << c.b;
  }
  EXPECT_FALSE(Name::eq(Name::fromString("Foo"), Name::fromString("foo")));
}

// Archive checksums on both hosts fold these values in: they must never change.
TEST_F(NameTest, HashIsThePinnedTextHash) {
  // The values follow h = h * 19 + byte: "abc" gives (97 * 19 + 98) * 19 + 99 = 36978.
  struct Case {
    std::string text;
    long hash;
  } cases[] = {{"", 0},
               {"abc", 36978},
               {"archive-name-with-many-bytes.txt", 610120395},  // wraps modulo 2^32
               {"\xe9t\xe9", 86550},                             // bytes count unsigned
               {"Foo", 27490},
               {"foo", 39042}};
  for (const auto& c : cases) {
    EXPECT_EQ(Name::textHash(c.text), c.hash) << c.text;
    // fromString refuses the empty string, so that row is checked through textHash alone.
    if (!c.text.empty()) {
      EXPECT_EQ(Name::hash(Name::fromString(c.text)), c.hash) << c.text;
    }
  }
}

TEST_F(NameTest, CaseInsensitiveHostsFoldAsciiAndLatin1Letters) {
  Case::init();
  Case::init(true);
  ASSERT_TRUE(Case::insensitive());
  auto n = [](const std::string& s) { return Name::fromString(s); };
  EXPECT_EQ(Name::compare(n("Foo"), n("foo")), 0);
  EXPECT_TRUE(Name::eq(n("Foo"), n("foo")));
  EXPECT_EQ(Name::hash(n("Foo")), Name::hash(n("foo")));
  EXPECT_EQ(Name::hash(n("Foo")), 39042);                 // the hash of "foo"
  // Capital and small letter are 32 apart, as in ASCII. The same step would wrongly join 215 with
  // 247 and 223 with 255, hence the checks below.
  EXPECT_EQ(Name::compare(n("a\xc9z"), n("a\xe9z")), 0);  // 201 and 233
  EXPECT_EQ(Name::hash(n("a\xc9z")), Name::hash(n("a\xe9z")));
  // 215 (multiplication sign) and 223 (sharp s) are no capitals: they stay apart from 247, 255.
  EXPECT_NE(Name::compare(n("\xd7"), n("\xf7")), 0);
  EXPECT_NE(Name::hash(n("\xd7")), Name::hash(n("\xf7")));
  EXPECT_NE(Name::compare(n("\xdf"), n("\xff")), 0);
  // Unfolded, "B" (66) would sort before "a" (97); folded to "b" (98) it sorts after.
  EXPECT_EQ(Name::compare(n("a"), n("B")), -1);  // order after folding
  // The generic text hash never folds: property hashes do not depend on the case mode.
  EXPECT_EQ(Name::textHash("Foo"), 27490);
}

}  // namespace
