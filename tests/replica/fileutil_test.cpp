/*
 * Runs one table of strings through both slash helpers and checks that they stay apart: converting
 * backslashes keeps trailing slashes, and trimming slashes keeps backslashes, even a trailing one.
 */
#include "replica/fileutil.h"

#include <gtest/gtest.h>

namespace {

TEST(Fileutil, BackslashesAndTrailingSlashes) {
  struct Case {
    const char *in, *slashes, *trimmed;
  } cases[] = {{"", "", ""},
               {"/", "/", ""},
               {"///", "///", ""},
               {"a\\b\\", "a/b/", "a\\b\\"},
               {"a//", "a//", "a"},
               {"/a/b", "/a/b", "/a/b"},
               {"\\\\srv\\x", "//srv/x", "\\\\srv\\x"}};
  for (auto c : cases) {
    EXPECT_EQ(Fileutil::backslashes2forwardslashes(c.in), c.slashes) << c.in;
    EXPECT_EQ(Fileutil::removeTrailingSlashes(c.in), c.trimmed) << c.in;
  }
}

}  // namespace
