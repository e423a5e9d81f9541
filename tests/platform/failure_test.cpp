/*
 * Checks that a UnixError gives back its code, call and argument, and that a Transient can be
 * caught as a Failure.
 */
#include "platform/failure.h"

#include <gtest/gtest.h>

TEST(Failure, KindsCarryTheirParts) {
  try {
    throw Platform::UnixError(2, "unlink", "/r/x");
  } catch (const Platform::UnixError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.call(), "unlink");
    EXPECT_EQ(e.arg(), "/r/x");
  }
  Util::Fatal f("boom");
  EXPECT_STREQ(f.what(), "boom");
  EXPECT_THROW(throw Util::Transient("t"), Util::Failure);
}
