/*
 * Takes, probes and gives back a lock file in a scratch directory, then lists that directory to
 * see what an acquisition leaves behind. Success leaves just the lock file, and a refused attempt
 * leaves nothing of its own. Some cases repeat under both OS type settings, and one uses a step
 * hook to disturb an acquisition halfway. The hook and the OS type outlive a case, so the fixture
 * resets them around it.
 */
#include "replica/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fibrel/workpool.h"
#include "platform/posix.h"
#include "replica/tmpdir_fixture.h"
#include "twbase/util.h"

namespace {

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { Util::init(); }
  void TearDown() override {
    Lock::setStepHookForTesting(nullptr);
    Util::init();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names = Posix::listDir(dir.path());
    // Directory order is unspecified, so sorting is what allows comparison with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Mirrors the name of an acquisition's unique file: with process id 4711, withPid(0) ends in
  // "lk4711".
  std::string withPid(long offset) const { return lock + std::to_string(::getpid() + offset); }

  TestFs::TmpDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::string lock = dir / "lk";
};

TEST_F(LockTest, AcquireTestRelease) {
  EXPECT_FALSE(Lock::test(lock));
  EXPECT_TRUE(Lock::acquire(lock));
  EXPECT_TRUE(Lock::test(lock));
  EXPECT_FALSE(Lock::acquire(lock));  // also against this process
  EXPECT_EQ(entries(), std::vector<std::string>{"lk"});
  Lock::release(lock);
  EXPECT_FALSE(Lock::test(lock));
  Lock::release(lock);  // a missing lock is fine
  EXPECT_FALSE(Lock::test(lock));
  EXPECT_TRUE(Lock::acquire(lock));
}

TEST_F(LockTest, PresentLockIsLeftUnchangedOnBothSystems) {
  for (auto os : {Util::OsType::Unix, Util::OsType::Win32}) {
    Util::setOsTypeForTesting(os);
    dir.write("lk", "someone else's");
    EXPECT_FALSE(Lock::acquire(lock));
    EXPECT_EQ(dir.read("lk"), "someone else's");
    EXPECT_EQ(entries(), std::vector<std::string>{"lk"});  // no unique file left behind
    Lock::release(lock);
  }
}

TEST_F(LockTest, LockFilesArePrivate) {
  // With no mask the requested mode reaches the disk unfiltered. A mask of 077 would turn even a
  // 0666 request into 0600 and hide it.
  mode_t old = ::umask(0);
  for (auto os : {Util::OsType::Unix, Util::OsType::Win32}) {
    Util::setOsTypeForTesting(os);
    ASSERT_TRUE(Lock::acquire(lock));
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    Lock::release(lock);
  }
  ::umask(old);
}

TEST_F(LockTest, LeftoverUniqueFileIsSkippedAndKept) {
  dir.write("lk" + std::to_string(::getpid()), "crashed run");
  EXPECT_TRUE(Lock::acquire(lock));
  EXPECT_EQ(dir.read("lk" + std::to_string(::getpid())), "crashed run");
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(LockTest, UniqueFileIsNeverCreatedThroughALink) {
  // Opening a dangling link with plain O_CREAT would create its target, so a "victim" file would
  // betray a creation that followed the link.
  ASSERT_EQ(::symlink((dir / "victim").c_str(), withPid(0).c_str()), 0);
  ASSERT_EQ(::symlink((dir / "victim2").c_str(), lock.c_str()), 0);
  // A dangling link at the lock's name is a taken lock, not a way to write elsewhere.
  EXPECT_FALSE(Lock::acquire(lock));
  EXPECT_FALSE(dir.exists("victim"));
  EXPECT_FALSE(dir.exists("victim2"));
  EXPECT_TRUE(Lock::test(lock));
  Lock::release(lock);
  // The link at the unique name is still there, so this acquisition has to get past it.
  EXPECT_TRUE(Lock::acquire(lock));
  EXPECT_FALSE(dir.exists("victim"));
}

TEST_F(LockTest, CreateExclusive) {
  mode_t old = ::umask(0);
  EXPECT_TRUE(Lock::createExclusive(dir / "x", 0640));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A taken name is an ordinary false; a missing parent directory is an error and throws.
  EXPECT_FALSE(Lock::createExclusive(dir / "x", 0600));
  EXPECT_THROW(Lock::createExclusive(dir / "missing/x", 0600), Platform::UnixError);
}

TEST_F(LockTest, SecondProcessHoldsTheLock) {
  auto [toParentR, toParentW] = Posix::pipe();
  auto [toChildR, toChildW] = Posix::pipe();
  // Must come before the fork, which copies the calling thread alone into the child.
  Workpool::quiesceForFork();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char answer = Lock::acquire(lock) ? 'y' : 'n';
    // _exit keeps the child out of the test runner's exit work. Codes 2 and 3 tell which pipe step
    // failed.
    if (::write(toParentW.get(), &answer, 1) != 1) ::_exit(2);
    char go;
    // Blocks until the parent has made its checks, so the lock is held throughout them.
    if (::read(toChildR.get(), &go, 1) != 1) ::_exit(3);
    Lock::release(lock);
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(toParentR.get(), &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  EXPECT_TRUE(Lock::test(lock));
  EXPECT_FALSE(Lock::acquire(lock));
  EXPECT_EQ(entries(), std::vector<std::string>{"lk"});
  ASSERT_EQ(::write(toChildW.get(), "g", 1), 1);
  int status = 0;
  // Once the child has exited with 0 its release is done, so the last acquisition cannot race with
  // it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(Lock::acquire(lock));
}

// The lock's name was made but a later step went wrong: the name is removed again.
TEST_F(LockTest, NoStaleLockBehindAFailedAcquisition) {
  // The unique file is replaced after the link: its link count says "not taken".
  Lock::setStepHookForTesting([](const std::string& step, const std::string& unique) {
    // After the link step the unique file has two names and a link count of 2. The fresh file put
    // in its place has a count of 1.
    if (step != "link") return;
    ASSERT_EQ(::unlink(unique.c_str()), 0);
    FILE* f = std::fopen(unique.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  });
  EXPECT_FALSE(Lock::acquire(lock));
  EXPECT_TRUE(entries().empty());

  // The unique file cannot be deleted: the acquisition fails and takes its lock name along.
  Lock::setStepHookForTesting([](const std::string& step, const std::string& unique) {
    // With the file already gone, the acquisition's own deletion of it fails.
    if (step == "stat") {
      ASSERT_EQ(::unlink(unique.c_str()), 0);
    }
  });
  try {
    Lock::acquire(lock);
    ADD_FAILURE() << "no failure";
  } catch (const Util::Transient& e) {
    std::string m = e.what();
    // rfind with position 0 tries the start alone, so this is a prefix test. The system's text
    // after it is left open.
    EXPECT_EQ(m.rfind("Error in Lock.acquire:\n", 0), 0u) << m;
  }
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(Lock::test(lock));
}

TEST_F(LockTest, SystemErrorsAreTransient) {
  const std::string missing = dir / "no/such/lk";
  EXPECT_THROW(Lock::acquire(missing), Util::Transient);
  Util::setOsTypeForTesting(Util::OsType::Win32);
  EXPECT_THROW(Lock::acquire(missing), Util::Transient);
  try {
    // The explicit length 3 keeps the zero byte; without it the string would end after "a".
    Lock::test(std::string("a\0b", 3));
    ADD_FAILURE() << "no failure";
  } catch (const Util::Transient& e) {
    std::string m = e.what();
    EXPECT_EQ(m.rfind("Error in Lock.test:\n", 0), 0u) << m;
  }
  Lock::release(std::string("a\0b", 3));  // never fails
}

}  // namespace
