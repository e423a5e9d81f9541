// A run of the text-only program killed while it writes the archives: whatever step it reached,
// the next run finds either the old or the new archives usable, says which, and loses nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/child_fixture.h"

namespace {

namespace fs = std::filesystem;
using DriverTest::Child;

class TwynedTextCommit : public DriverTest::ProgramFixture {
 protected:
  // Writes a file stamped an hour ago, so that no scan waits for it to settle.
  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(home / rel).parent_path());
    home.write(rel, bytes);
    fs::last_write_time(home / rel, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{home / "a", home / "b", "-batch"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The archive files of that kind ("ar" main, "tm" new, "lk" lock) in the program directory:
  // the kind and 32 hexadecimal digits, without the temporaries written beside them.
  std::vector<std::string> archiveFiles(const std::string& kind) const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(home / "progdir")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(kind) && name.size() == kind.size() + 32 &&
          name.find_first_not_of("0123456789abcdef", kind.size()) == std::string::npos)
        found.push_back(e.path());
    }
    return found;
  }
  // The names in the program directory, but for the files by which a process takes a lock (the
  // lock's name and the process id): a process killed while taking one leaves it, harmlessly.
  std::vector<std::string> programDirectory() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home / "progdir")) {
      const std::string name = e.path().filename().string();
      if (!(name.starts_with("lk") && name.size() > 34)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(TwynedTextCommit, ARunKilledDuringTheCommitIsRecoveredByTheNext) {
  // Enough files for archives that take a moment to write, so that each kill lands in its step.
  for (int i = 0; i < 600; ++i)
    write("a/d" + std::to_string(i % 10) + "/f" + std::to_string(i), "x");
  std::string out, err;
  ASSERT_EQ(run(args(), &out, &err), 0) << out << err;

  struct Case {
    const char* step;  // a debug line of the commit, and its occurrence, after which it is killed
    int occurrence;
  } cases[] = {
      {"[update] Updating archives", 1},  {"[update] Saving archive in ", 1},
      {"[update] Saving archive in ", 2}, {"[update] Copying archive ", 1},
      {"[update] Copying archive ", 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string changed = "new" + std::to_string(n++);
    SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.occurrence));
    write("a/" + changed, changed + "\n");
    {
      Child killed(args({"-debug", "update"}), home, true);
      ASSERT_TRUE(killed.waitForNew(c.step, c.occurrence)) << killed.errText;
      killed.signal(SIGKILL);
      EXPECT_EQ(killed.wait(), 128 + SIGKILL);
    }
    // The copy was made before the commit began; the main archives are never missing.
    EXPECT_EQ(home.read("b/" + changed), changed + "\n");
    EXPECT_EQ(archiveFiles("ar").size(), 2u);
    const std::vector<std::string> locks = archiveFiles("lk");
    const size_t newArchives = archiveFiles("tm").size();

    std::vector<std::string> next = args();
    if (!locks.empty()) {
      // The locks of the killed run stop the next one, naming the files to delete.
      EXPECT_EQ(run(args(), &out, &err), 3) << out << err;
      const std::string said = out + err;
      EXPECT_NE(said.find("Warning: the archives are locked."), std::string::npos) << said;
      for (const auto& l : locks)
        EXPECT_NE(said.find("The file " + l + " on host "), std::string::npos) << said;
      EXPECT_EQ(archiveFiles("tm").size(), newArchives);
      next.push_back("-ignorelocks");
    }
    EXPECT_EQ(run(next, &out, &err), 0) << out << err;
    const std::string said = out + err;
    const bool allNew =
        said.find("A new archive exists on all hosts: I'll use them.") != std::string::npos;
    const bool someNew =
        said.find("A new archive exists on some hosts only; it will be ignored.") !=
        std::string::npos;
    EXPECT_EQ(allNew, newArchives == 2) << said;
    EXPECT_EQ(someNew, newArchives == 1) << said;
    // Nothing is left of the killed commit: the two archives and the profile only.
    std::vector<std::string> expected{"default.prf"};
    for (const auto& a : archiveFiles("ar")) expected.push_back(fs::path(a).filename());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected.size(), 3u);
    EXPECT_EQ(programDirectory(), expected);
    EXPECT_EQ(home.read("a/" + changed), changed + "\n");
    EXPECT_EQ(home.read("b/" + changed), changed + "\n");
    // Whichever archives were kept, they agree with the replicas now.
    EXPECT_EQ(run(args(), &out, &err), 0) << out << err;
    EXPECT_NE((out + err).find("Nothing to do"), std::string::npos) << out << err;
  }
}

// A batch run commits what both replicas changed identically whatever follows: alone, beside
// propagation, or beside nothing but conflicts. The next run finds it in the archives.
TEST_F(TwynedTextCommit, IdenticalChangesAreCommittedWhateverFollows) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // beside "same" on both sides
    int exitCode;
    const char* said;
  } cases[] = {
      {"alone", {}, 0, "Nothing to do: replicas have been changed only in identical ways"},
      {"beside propagation",
       {{"a/new", "n\n"}, {"a/d/deep", "d\n"}},
       0,
       "(2 items transferred, 0 skipped, 0 failures)"},
      {"beside a conflict", {{"a/c", "1\n"}, {"b/c", "2\n"}}, 1, "No updates to propagate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "a");
    fs::remove_all(home / "b");
    fs::remove_all(home / "progdir");
    fs::create_directories(home / "progdir");
    write("a/same", "same\n");
    write("b/same", "same\n");
    for (const auto& [path, bytes] : c.files) write(path, bytes);
    std::string out, err;
    EXPECT_EQ(run(args(), &out, &err), c.exitCode) << out << err;
    EXPECT_NE((out + err).find(c.said), std::string::npos) << out << err;
    EXPECT_TRUE(archiveFiles("lk").empty());
    EXPECT_EQ(archiveFiles("ar").size(), 2u);
    for (const auto& [path, bytes] : c.files) {
      if (path.starts_with("a/") && c.exitCode == 0) {
        EXPECT_EQ(home.read("b/" + path.substr(2)), bytes);
      }
    }
    // Only the conflict is left to do.
    EXPECT_EQ(run(args(), &out, &err), c.exitCode) << out << err;
    const std::string again = out + err;
    EXPECT_EQ(again.find("identical ways"), std::string::npos) << again;
    if (c.exitCode == 0) {
      EXPECT_NE(again.find("Nothing to do: replicas have not changed since last sync."),
                std::string::npos)
          << again;
    }
  }
}

}  // namespace
