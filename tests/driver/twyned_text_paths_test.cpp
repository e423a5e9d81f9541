// What a user sees through the text-only program when both replicas changed: a conflict left for
// the user, and deletions carried either way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/child_fixture.h"

namespace {

namespace fs = std::filesystem;

class TwynedTextPaths : public DriverTest::ProgramFixture {
 protected:
  void SetUp() override {
    DriverTest::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(home / "a");
    fs::create_directories(home / "b");
  }
  // Writes a file stamped `minutesAgo` in the past, so that no scan waits for it to settle.
  void write(const std::string& rel, const std::string& bytes, int minutesAgo = 60) {
    fs::create_directories(fs::path(home / rel).parent_path());
    home.write(rel, bytes);
    fs::last_write_time(home / rel,
                        fs::file_time_type::clock::now() - std::chrono::minutes(minutesAgo));
  }
  int sync(std::string* out = nullptr) {
    std::string o, e;
    int code = run({home / "a", home / "b", "-batch"}, &o, &e);
    if (out) *out = o + e;
    return code;
  }
  std::string log() const { return home.read("twyned.log"); }
};

TEST_F(TwynedTextPaths, AFileChangedOnBothSidesIsAConflictLeftAlone) {
  write("a/f", "first\n");
  write("a/g", "other\n");
  std::string out;
  ASSERT_EQ(sync(&out), 0) << out;
  const size_t logged = log().size();
  write("a/f", "changed in a\n", 30);
  write("b/f", "changed in b\n", 20);

  // Alone, the conflict leaves nothing to propagate; the run says so and ends with 1.
  EXPECT_EQ(sync(&out), 1) << out;
  EXPECT_NE(out.find("No updates to propagate"), std::string::npos) << out;
  EXPECT_EQ(home.read("a/f"), "changed in a\n");
  EXPECT_EQ(home.read("b/f"), "changed in b\n");

  // Beside a change that does propagate, the log tells the conflict was skipped.
  write("a/g", "changed, no conflict\n", 10);
  EXPECT_EQ(sync(&out), 1) << out;
  EXPECT_NE(out.find("1 skipped"), std::string::npos) << out;
  EXPECT_NE(out.find("skipped: f"), std::string::npos) << out;
  EXPECT_EQ(home.read("b/g"), "changed, no conflict\n");
  EXPECT_EQ(home.read("a/f"), "changed in a\n");
  EXPECT_EQ(home.read("b/f"), "changed in b\n");
  const std::string since = log().substr(logged);
  EXPECT_NE(since.find("[CONFLICT] Skipping f\n"), std::string::npos) << since;
  EXPECT_NE(since.find("[BGN] Updating file g from "), std::string::npos) << since;
  EXPECT_EQ(since.find(" f from "), std::string::npos) << since;
}

TEST_F(TwynedTextPaths, DeletionsPropagateBothWays) {
  write("a/from-a", "a\n");
  write("a/dir/inside", "in a directory\n");
  write("b/from-b", "b\n");
  write("b/kept", "kept\n");
  std::string out;
  ASSERT_EQ(sync(&out), 0) << out;
  ASSERT_TRUE(home.exists("b/dir/inside"));
  ASSERT_TRUE(home.exists("a/from-b"));

  fs::remove(home / "a/from-a");
  fs::remove_all(home / "a/dir");
  fs::remove(home / "b/from-b");
  EXPECT_EQ(sync(&out), 0) << out;
  for (const char* gone : {"a/from-a", "b/from-a", "a/dir", "b/dir", "a/from-b", "b/from-b"})
    EXPECT_FALSE(home.exists(gone)) << gone;
  EXPECT_EQ(home.read("a/kept"), "kept\n");
  EXPECT_EQ(home.read("b/kept"), "kept\n");
  EXPECT_NE(log().find("[BGN] Deleting from-a from " + (home / "b")), std::string::npos) << log();
  EXPECT_NE(log().find("[BGN] Deleting from-b from " + (home / "a")), std::string::npos) << log();
  // Recorded as done: nothing comes back.
  EXPECT_EQ(sync(&out), 0) << out;
  EXPECT_NE(out.find("Nothing to do"), std::string::npos) << out;
  EXPECT_FALSE(home.exists("b/from-a"));
}

}  // namespace
