// Whole runs of the text interface between two local roots, each in a forked child that ends
// with the run's real exit code: batch synchronizations, skips, failures, retries, fatal ends and
// start-up usage errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "driver/main.h"
#include "driver/uitext.h"
#include "fibrel/workpool.h"
#include "twbase/prefs.h"
#include "twbase/twarg.h"
#include "twbase/util.h"

namespace {

struct RunResult {
  int code = -1;
  std::string out, err;
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

class UitextRun : public DriverTest::Fixture {
 protected:
  // The overwritten version of "bad" is to be kept in a central backup directory that is a
  // file: its next change fails to propagate, and nothing else does.
  std::vector<std::string> failingBackupOfBad() {
    tmp.write("notadir", "");
    return {"-backup", "Name bad", "-backuplocation", "central", "-backupdir", tmp / "notadir"};
  }
  void SetUp() override {
    Fixture::SetUp();
    if (Prefs::registry().find("dumbtty") == nullptr) Uitext::init();
    std::filesystem::create_directories(tmp / "r1");
    std::filesystem::create_directories(tmp / "r2");
  }

  // The program's run with these arguments (after its name), standard input empty.
  RunResult run(std::vector<std::string> args) {
    pid_t pid = startChild(std::move(args));
    int status = 0;
    ::waitpid(pid, &status, 0);
    RunResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = tmp.read("run.out");
    r.err = tmp.read("run.err");
    return r;
  }

  pid_t startChild(std::vector<std::string> args) {
    Util::out().flush();
    Util::err().flush();
    const std::string outFile = tmp / "run.out", errFile = tmp / "run.err";
    Workpool::quiesceForFork();
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::dup2(n, 0);
      Util::out().setSink(nullptr);
      Util::err().setSink(nullptr);
      Twarg::setExitFunction([](int code) {
        Util::out().flush();
        Util::err().flush();
        ::_exit(code);
      });
      args.insert(args.begin(), "twyned");
      Twarg::setArguments(args);
      try {
        Main::runWithInterface(Uitext::textInterface());
      } catch (...) {
        ::_exit(98);
      }
      ::_exit(99);  // the text interface always exits
    }
    return pid;
  }
  RunResult sync(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {tmp / "r1", tmp / "r2", "-batch"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
};

TEST_F(UitextRun, BatchExitCodes) {
  tmp.write("r1/a", "one");
  RunResult r = sync();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(tmp.read("r2/a"), "one");
  EXPECT_NE(r.err.find("Synchronization complete  (1 item transferred, 0 skipped, 0 failures)\n"),
            std::string::npos)
      << r.err;

  r = sync();  // nothing changed
  EXPECT_EQ(r.code, 0) << r.out << r.err;

  tmp.write("r1/a", "left");
  tmp.write("r2/a", "right!");
  r = sync();  // a conflict is skipped
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(tmp.read("r1/a"), "left");
  EXPECT_EQ(tmp.read("r2/a"), "right!");
  EXPECT_NE(r.out.find("No updates to propagate\n"), std::string::npos) << r.out;

  // A new file is copied; its next change cannot keep the old version, so it fails.
  tmp.write("r1/bad", "x");
  r = sync();
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  tmp.write("r1/bad", "changed");
  r = sync(failingBackupOfBad());
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(count(r.out, "Failed ["), 1u) << r.out;
  // The summary counts the conflict on a as skipped and names both.
  EXPECT_NE(r.err.find("Synchronization incomplete  (0 items transferred, 1 skipped, 1 failure)\n"
                       "  skipped: a\n  failed: bad\n"),
            std::string::npos)
      << r.err;
}

TEST_F(UitextRun, AFailureInRawModeStartsOnALineOfItsOwn) {
  std::filesystem::create_directories(tmp / "r1/sub");
  Uitext::setRawModeForTesting(true);
  RunResult r = run({tmp / "r1", tmp / "r1/sub"});
  Uitext::setRawModeForTesting(false);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "\n");
  EXPECT_NE(r.err.find("Fatal error: The root "), std::string::npos) << r.err;
}

TEST_F(UitextRun, RetriesOnlyTheFailedPaths) {
  tmp.write("r1/bad", "x");
  ASSERT_EQ(sync().code, 0);
  tmp.write("r1/ok", "fine");
  tmp.write("r1/bad", "changed");
  std::vector<std::string> args = failingBackupOfBad();
  args.insert(args.end(), {"-retry", "2"});
  RunResult r = sync(args);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(count(r.out, "Failed ["), 3u) << r.out;
  EXPECT_EQ(tmp.read("r2/ok"), "fine");
}

TEST_F(UitextRun, EmptiedReplicaAndFatalErrorsEndWithThree) {
  tmp.write("r1/a", "one");
  ASSERT_EQ(sync().code, 0);
  std::filesystem::remove(tmp / "r1/a");
  RunResult r = sync({"-confirmbigdeletes"});
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("Aborting...\n"), std::string::npos) << r.out;
  EXPECT_TRUE(tmp.exists("r2/a"));

  // A start-up failure is logged, and the log line is echoed on standard error.
  r = run({tmp / "r1", tmp / "missing/deeper", "-batch"});
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("Fatal error: "), std::string::npos) << r.err;

  // Silent mode stops the echo, so a later failure shows on standard output, alone: here the
  // archives disagree and another process seems to hold the lock needed to recover them.
  std::vector<std::string> archives;
  for (auto& e : std::filesystem::directory_iterator(tmp / "progdir"))
    if (e.path().filename().string().starts_with("ar")) archives.push_back(e.path().filename());
  ASSERT_FALSE(archives.empty());
  std::filesystem::remove(tmp / ("progdir/" + archives[0]));
  tmp.write("progdir/lk" + archives[0].substr(2), "someone else");
  r = run({tmp / "r1", tmp / "r2", "-silent"});
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_TRUE(Util::startsWith(r.out, "\nFatal error: ")) << r.out;
  EXPECT_EQ(r.err.find("Fatal error: "), std::string::npos) << r.err;
}

TEST_F(UitextRun, StartUpUsageErrorsEndWithOne) {
  RunResult r = run({"-batch"});  // no roots
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Usage: twyned"), std::string::npos) << r.err;
  r = run({"p", "a", "b", "c"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("twyned was invoked incorrectly (too many roots)"), std::string::npos);
}

TEST_F(UitextRun, NegativeRepeatRunsOnce) {
  tmp.write("r1/a", "one");
  RunResult r = run({tmp / "r1", tmp / "r2", "-repeat", "-1"});  // repeat implies batch
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(tmp.read("r2/a"), "one");
}

TEST_F(UitextRun, WatchModeSynchronizesTheReportedPaths) {
  tmp.write("r1/a", "one");
  tmp.write("r1/b", "two");
  tmp.write("changes", "a\n");
  pid_t pid = startChild({tmp / "r1", tmp / "r2", "-repeat", tmp / "changes"});
  for (int i = 0; i < 200 && !tmp.exists("r2/a"); ++i) ::usleep(50000);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(tmp.read("r2/a"), "one");
  EXPECT_FALSE(tmp.exists("r2/b"));
  EXPECT_NE(tmp.read("run.out").find("Changed paths:\n  a\n"), std::string::npos)
      << tmp.read("run.out");
}

}  // namespace
