/*
 * Checks how abort marks make Abort::check throw, and how that exception is told from others. The
 * marks and the debug printer are global, so the fixture clears the marks and swaps in a silent
 * printer around each test. aborts() turns the throw into a boolean for the tests.
 */
#include "replica/abort.h"

#include <gtest/gtest.h>

#include "twbase/util.h"

namespace {

class AbortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = Util::setDebugPrinter([](std::string_view, const std::function<void()>&) {});
    Abort::init();
    Abort::reset();
  }
  void TearDown() override {
    Abort::reset();
    Util::setDebugPrinter(previous);
  }
  // Only a Transient is caught, so a failure of another kind ends the test.
  static bool aborts(Twutil::File::t id) {
    try {
      Abort::check(id);
      return false;
    } catch (const Util::Transient& e) {
      EXPECT_STREQ(e.what(), "Aborted");
      return true;
    }
  }
  Util::DebugPrinter previous;
};

TEST_F(AbortTest, MarksLiveUntilReset) {
  EXPECT_FALSE(aborts(7));
  Abort::file(7);
  // Marking a line twice is harmless.
  Abort::file(7);
  EXPECT_TRUE(aborts(7));
  EXPECT_FALSE(aborts(8));
  Abort::all();
  EXPECT_TRUE(aborts(8));
  EXPECT_TRUE(aborts(Twutil::File::dummy));
  Abort::reset();
  EXPECT_FALSE(aborts(7));
  EXPECT_FALSE(aborts(8));
}

TEST_F(AbortTest, TestExceptionRecognisesOnlyTheAbort) {
  EXPECT_TRUE(Abort::testException(Util::Transient("Aborted")));
  EXPECT_FALSE(Abort::testException(Util::Transient("aborted")));
  EXPECT_FALSE(Abort::testException(Util::Transient("Aborted ")));
  EXPECT_FALSE(Abort::testException(Util::Fatal("Aborted")));
  EXPECT_TRUE(Abort::testException(std::make_exception_ptr(Util::Transient("Aborted"))));
  EXPECT_FALSE(Abort::testException(std::make_exception_ptr(Util::Fatal("Aborted"))));
  // A thrown non-exception value and, below, a null pointer are answered with false.
  EXPECT_FALSE(Abort::testException(std::make_exception_ptr(42)));
  EXPECT_FALSE(Abort::testException(std::exception_ptr()));
}

TEST_F(AbortTest, DebugLinesNameTheLine) {
  std::string seen;
  Util::setDebugPrinter([&](std::string_view cat, const std::function<void()>& thunk) {
    EXPECT_EQ(cat, "abort");
    auto old = Util::err().setSink([&](std::string_view s) { seen.append(s); });
    thunk();
    // Flushed while the capturing sink is still set; otherwise buffered text could miss seen.
    Util::err().flush();
    Util::err().setSink(old);
  });
  Abort::file(3);
  EXPECT_THROW(Abort::check(3), Util::Transient);
  EXPECT_EQ(seen, "Aborting line 3\nChecking line 3\nAbort failure for line 3\n");
}

}  // namespace
