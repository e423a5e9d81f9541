/*
 * Checks how the ignorecase preference and a default given to init() decide case sensitivity, and
 * how trailing dots are found and removed in each part of a path.
 */
#include "replica/case.h"

#include <gtest/gtest.h>

namespace {

TEST(Case, InitFollowsIgnorecase) {
  Prefs::ScopedRegistry registry;
  Case::init();
  EXPECT_FALSE(Case::insensitive());
  EXPECT_EQ(Prefs::registry().find("someHostIsInsensitive")->shortDoc,
            "*Pseudo-preference for internal use only");
  EXPECT_EQ(Prefs::registry().find("ignorecase")->shortDoc,
            "ignore upper/lowercase in filenames (`true', `false', or `default')");
  struct C {
    const char* value;
    // byDefault decides only for "default". "TRUE" is not a recognised spelling and counts as
    // false.
    bool byDefault, want;
  } cases[] = {
      {"yes", false, true},   {"true", false, true},   {"TRUE", true, false},
      {"no", true, false},    {"default", true, true}, {"default", false, false},
      {"false", true, false},
  };
  for (auto c : cases) {
    Case::ignorecasePref.set(c.value);
    Case::init(c.byDefault);
    EXPECT_EQ(Case::insensitive(), c.want) << c.value << " " << c.byDefault;
  }
  // Unlike the first call in this test, a repeated init without an argument throws.
  EXPECT_THROW(Case::init(), Util::Fatal);
}

// Dots count at the end of a path component: "a./b.." becomes "a/b", while the leading dot of
// ".c." stays.
TEST(Case, TrailingDots) {
  EXPECT_TRUE(Case::hasTrailingDot("a."));
  EXPECT_TRUE(Case::hasTrailingDot("a./b"));
  EXPECT_FALSE(Case::hasTrailingDot("a.b/c"));
  EXPECT_FALSE(Case::hasTrailingDot(""));
  EXPECT_EQ(Case::removeTrailingDots("a./b.."), "a/b");
  EXPECT_EQ(Case::removeTrailingDots(".."), "");
  EXPECT_EQ(Case::removeTrailingDots("a.b/.c./d"), "a.b/.c/d");
  EXPECT_EQ(Case::identity("Ab"), "Ab");
}

}  // namespace
