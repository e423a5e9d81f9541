/*
 * Runs the local file operations on real files: temporary names, listing, deletion, renaming,
 * links, digests and the program directory. A typical case prepares files through dir, calls Os
 * with a root and a relative path, and checks both the result and what is left on disk. The
 * temporary suffix, the hooks and the record of temporaries in progress are shared by the whole
 * process, so cases set them and the fixtures reset suffix and hooks afterwards. Settings taken
 * from the environment need a new Os::init to take effect. Expected system failures are matched by
 * the start of their message, since the rest is the system's text.
 */
#include "replica/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fibrel/fibrel_unix.h"
#include "platform/posix.h"
#include "replica/fingerprint.h"
#include "replica/os_fixture.h"
#include "twbase/env_fixture.h"

namespace {

using OsTest::Env;

class OsTempNames : public Env {};

TEST_F(OsTempNames, SequenceOfCandidates) {
  mkdir("d");
  const Path::t f = path("d/f");
  // The temporary sits in the directory of its file, and its name is ".twyned." + "f" + the
  // current suffix.
  EXPECT_EQ(Path::toString(Os::tempPath(root(), f)), "d/.twyned.f.twyned.tmp");
  dir.write("d/.twyned.f.twyned.tmp", "");
  // A taken name gets a number ahead of the suffix: ".twyned.f" + "..001." + ".twyned.tmp".
  EXPECT_EQ(Path::toString(Os::tempPath(root(), f)), "d/.twyned.f..001..twyned.tmp");
  dir.write("d/.twyned.f..001..twyned.tmp", "");
  EXPECT_EQ(Path::toString(Os::tempPath(root(), f)), "d/.twyned.f..002..twyned.tmp");
  // A dangling link occupies its name as well.
  symlink("nowhere", "d/.twyned.f..002..twyned.tmp");
  EXPECT_EQ(Path::toString(Os::tempPath(root(), f)), "d/.twyned.f..003..twyned.tmp");

  Os::setTempSuffix("abc");
  EXPECT_EQ(Os::tempFileSuffix, ".abc.twyned.tmp");
  // The numbered names on disk end in another suffix, so the unnumbered candidate is free again.
  EXPECT_EQ(Path::toString(Os::tempPath(root(), f)), "d/.twyned.f.abc.twyned.tmp");
  dir.write("d/.twyned.f.abc.twyned.tmp", "");
  EXPECT_EQ(Path::toString(Os::tempPath(root(), f)), "d/.twyned.f..001..abc.twyned.tmp");

  Os::setTempSuffix("");
  EXPECT_EQ(Os::tempFileSuffix, ".twyned.tmp");
  // The given prefix and suffix are joined to the name as they stand, with no dots added.
  EXPECT_EQ(Path::toString(Os::tempPathWith(root(), path("g"), "P", "S")), "PgS");
}

TEST_F(OsTempNames, NumbersGrowPastThreeDigits) {
  dir.write(".twyned.f.twyned.tmp", "");
  char name[64];
  // Together with the unnumbered file this occupies 1000 candidates. Padding to three digits is a
  // minimum width, so the next number is written in full as 1000.
  for (int i = 1; i < 1000; ++i) {
    std::snprintf(name, sizeof name, ".twyned.f..%03d..twyned.tmp", i);
    dir.write(name, "");
  }
  EXPECT_EQ(Path::toString(Os::tempPath(root(), path("f"))), ".twyned.f..1000..twyned.tmp");
}

TEST_F(OsTempNames, LongNamesAreCutToFitKeepingPrefixAndSuffix) {
  // The suffix becomes 1 + 32 + 11 = 44 bytes and the prefix has 8. A name of 203 bytes just fits,
  // 8 + 203 + 44 = 255, and one of 204 is the first to be cut.
  Os::setTempSuffix(std::string(32, 'h'));  // as long as the suffix of a pair of replicas
  const std::string longest(255, 'x');
  // A two-byte character across the cut is not split.
  const std::string accented = std::string(193, 'y') + "\xc3\xa9" + std::string(60, 'y');
  struct Case {
    std::string name;
    bool cut;
  } cases[] = {{std::string(203, 'n'), false},
               {std::string(204, 'n'), true},
               {longest, true},
               {accented, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    dir.write(c.name, "");
    // Each temporary can be created: the file system takes its name.
    const std::string first = Path::toString(Os::tempPath(root(), path(c.name)));
    // Creating the file proves that the name is accepted and also forces the next call on to a
    // numbered candidate.
    dir.write(first, "");
    const std::string second = Path::toString(Os::tempPath(root(), path(c.name)));
    dir.write(second, "");
    for (const std::string& t : {first, second}) {
      EXPECT_LE(t.size(), Os::maxNameLength) << t;
      EXPECT_TRUE(t.starts_with(".twyned.")) << t;
      EXPECT_TRUE(t.ends_with(Os::tempFileSuffix)) << t;
    }
    EXPECT_EQ(first.find(c.name) != std::string::npos, !c.cut) << first;
    // The number adds 6 bytes, so even the 203-byte name has to be shortened here: 255 + 6 = 261.
    EXPECT_TRUE(second.ends_with("..001." + Os::tempFileSuffix)) << second;
    // The first byte of the accented letter must go along with its second one; alone it would be
    // invalid UTF-8.
    EXPECT_EQ(first.find("\xc3"), std::string::npos) << first;
    // Leftovers of the name are still leftovers: hidden and deleted.
    EXPECT_EQ(texts(Os::childrenOf(root(), Path::empty)), std::vector<std::string>{c.name});
    // The listing above removed both files as a side effect.
    EXPECT_FALSE(dir.exists(first));
    EXPECT_FALSE(dir.exists(second));
    std::filesystem::remove(dir / c.name);
  }
  // The part of the name that is cut away still tells two long names apart.
  EXPECT_NE(Path::toString(Os::tempPath(root(), path(longest))),
            Path::toString(Os::tempPath(root(), path(std::string(254, 'x') + "z"))));
}

TEST_F(OsTempNames, TemporariesInProgress) {
  const Path::t f = path("f");
  const Path::t first = Os::tempPath(root(), f);
  // Records the path as in use. Nothing is created on disk by the test yet, so the next tempPath
  // can learn of it from this record alone.
  Os::tempStarted(root(), first);
  EXPECT_TRUE(Os::tempInProgress(root(), first));
  // Not yet on disk, but handed out: never handed out twice.
  const Path::t second = Os::tempPath(root(), f);
  EXPECT_NE(Path::toString(second), Path::toString(first));
  // A listing leaves a temporary in progress alone, and deletes it once it has ended.
  mkdir(Path::toString(first));
  dir.write(Path::toString(first) + "/inside", "x");
  // Called for its clean-up; the returned names do not matter here.
  Os::childrenOf(root(), Path::empty);
  EXPECT_TRUE(dir.exists(Path::toString(first) + "/inside"));
  // An interrupted process deletes what is in progress, whole trees included.
  Os::tempStarted(root(), second);
  dir.write(Path::toString(second), "partial");
  mkdir(Path::toString(first) + "/sub");
  ::chmod((dir / Path::toString(first) + "/sub").c_str(), 0500);
  dir.write("keep", "");
  Os::deleteTempsInProgress();
  EXPECT_FALSE(dir.exists(Path::toString(first)));
  EXPECT_FALSE(dir.exists(Path::toString(second)));
  EXPECT_TRUE(dir.exists("keep"));
  // Deleting the temporaries also ends them, so their paths are no longer recorded.
  EXPECT_FALSE(Os::tempInProgress(root(), first));
  EXPECT_FALSE(Os::tempInProgress(root(), second));
  // Once a temporary has ended, a leftover at its name goes with the next listing.
  Os::tempStarted(root(), first);
  Os::tempEnded(root(), first);
  // Neither the record nor the disk holds the first name now, so it is handed out again.
  EXPECT_EQ(Path::toString(Os::tempPath(root(), f)), Path::toString(first));
  mkdir(Path::toString(first));
  Os::childrenOf(root(), Path::empty);
  EXPECT_FALSE(dir.exists(Path::toString(first)));
}

// Workers start and end temporaries at once (the archives of two roots are written together):
// none may read a path that another is freeing.
TEST_F(OsTempNames, ThreadsStartAndEndTemporariesTogether) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread cycles through seven names of its own, such as t0-0 to t0-6. The threads
        // share the record but no path, so the answer inside the loop does not depend on timing.
        const Path::t p = path("t" + std::to_string(t) + "-" + std::to_string(i % 7));
        Os::tempStarted(root(), p);
        EXPECT_TRUE(Os::tempInProgress(root(), p));
        Os::tempEnded(root(), p);
      }
    });
  }
  // The threads use this test object and must have ended before the case does.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(Os::tempInProgress(root(), path("t0-0")));
}

// So do the locks of archives written together.
TEST(OsLocks, ThreadsTakeAndGiveLocksTogether) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string name = "/nonexistent/lock-" + std::to_string(t) + "-" + std::to_string(i);
        // The callbacks do no file work, so the directory need not exist. The 8000 names all
        // differ, so no take can meet a lock held by another thread.
        EXPECT_TRUE(Os::takeLock(name, [] { return true; }));
        Os::giveLock(name, [] {});
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST_F(OsTempNames, RootHasNoTemporaryName) {
  // The empty path is the root itself and has no last name to build a temporary from.
  EXPECT_THROW(Os::tempPath(root(), Path::empty), Platform::InvalidArgument);
}

class OsListing : public Env {};

TEST_F(OsListing, MissingDirectoryIsEmpty) {
  EXPECT_TRUE(Os::childrenOf(root(), path("missing")).empty());
  EXPECT_TRUE(Os::childrenOf(root(), path("missing/deeper")).empty());
}

TEST_F(OsListing, ReverseOfSystemOrderWithoutStatusCalls) {
  mkdir("d");
  for (const char* n : {"a", "b", "c", "d", "e"}) dir.write(std::string("d/") + n, n);
  // A fifo has a type that file information refuses: listing it proves no entry is examined.
  ASSERT_EQ(::mkfifo((dir / "d/fifo").c_str(), 0600), 0);
  // The expected order is read from the system instead of being written down, because it differs
  // between file systems. Nothing changes the directory between the two reads.
  std::vector<std::string> system = Posix::listDir(dir / "d");
  std::reverse(system.begin(), system.end());
  EXPECT_EQ(texts(Os::childrenOf(root(), path("d"))), system);
}

TEST_F(OsListing, HidesCompanionsAndTemporaryFiles) {
  // A temporary needs both the ".twyned." start and the ".twyned.tmp" end: "f.twyned.tmp" lacks
  // the one and ".twyned.f" the other, so both are listed. "._x" is hidden just while companions
  // are in use, and "._" has no name after its prefix, so it is no companion.
  struct Case {
    const char* name;
    bool listedWithoutAux, listedWithAux;
  } cases[] = {
      {"._x", true, false},
      {"._", true, true},
      {"f.twyned.tmp", true, true},
      {".twyned.f", true, true},
      {".twyned.f.xyz.twyned.tmp", false, false},
      {"plain", true, true},
  };
  for (const auto& c : cases) dir.write(c.name, "");
  // With this suffix the "xyz" file belongs to another pair.
  Os::setTempSuffix("abc");
  for (bool aux : {false, true}) {
    Osx::setRsrcAux(aux);
    auto listed = texts(Os::childrenOf(root(), Path::empty));
    for (const auto& c : cases) {
      bool want = aux ? c.listedWithAux : c.listedWithoutAux;
      EXPECT_EQ(std::count(listed.begin(), listed.end(), c.name), want ? 1 : 0)
          << c.name << " aux=" << aux;
    }
  }
  // A temporary file of another pair of replicas is hidden but kept.
  EXPECT_TRUE(dir.exists(".twyned.f.xyz.twyned.tmp"));
}

TEST_F(OsListing, DeletesLeftoversOfTheCurrentSuffix) {
  dir.write(".twyned.f.abc.twyned.tmp", "old");
  // Numbered leftovers count too, since they end in the same suffix.
  dir.write(".twyned.g..001..abc.twyned.tmp", "old");
  dir.write(".twyned.f.xyz.twyned.tmp", "other pair");
  mkdir(".twyned.d.abc.twyned.tmp");
  // A leftover directory has to go with its contents.
  dir.write(".twyned.d.abc.twyned.tmp/inside", "x");
  dir.write("keep", "");
  Os::setTempSuffix("abc");
  EXPECT_EQ(texts(Os::childrenOf(root(), Path::empty)), std::vector<std::string>{"keep"});
  EXPECT_FALSE(dir.exists(".twyned.f.abc.twyned.tmp"));
  EXPECT_FALSE(dir.exists(".twyned.g..001..abc.twyned.tmp"));
  EXPECT_FALSE(dir.exists(".twyned.d.abc.twyned.tmp"));
  EXPECT_TRUE(dir.exists(".twyned.f.xyz.twyned.tmp"));

  // The plain suffix is the end of every temporary name: every leftover goes.
  Os::setTempSuffix("");
  EXPECT_EQ(texts(Os::childrenOf(root(), Path::empty)), std::vector<std::string>{"keep"});
  EXPECT_FALSE(dir.exists(".twyned.f.xyz.twyned.tmp"));
}

TEST_F(OsListing, ErrorsAreTransient) {
  dir.write("file", "");
  // Something is there but it is no directory, which is an error, unlike the missing directory
  // above.
  std::string m = transientOf([&] { Os::childrenOf(root(), path("file")); });
  EXPECT_EQ(m.rfind("Error in scanning directory:\n", 0), 0u) << m;
}

class OsDelete : public Env {
 protected:
  std::vector<std::string> calls;
  // The hook keeps a pointer to this test object, so it must not outlive it; Env::TearDown clears
  // it.
  void recordDeletes() {
    Os::deleteHook = [this](const Fspath::t& f, const Path::t& p) {
      EXPECT_EQ(f, root());
      // The hook runs before the file or directory itself is removed.
      EXPECT_TRUE(dir.exists(Path::toString(p))) << Path::toString(p);
      calls.push_back(Path::toString(p));
    };
  }
};

TEST_F(OsDelete, TreeWithHookOrderAndLinksNotFollowed) {
  mkdir("outside");
  dir.write("outside/precious", "keep me");
  mkdir("t");
  mkdir("t/sub");
  dir.write("t/a", "1");
  dir.write("t/sub/b", "2");
  dir.write("t/.twyned.x.twyned.tmp", "temporary files go too");
  symlink(dir / "outside", "t/linkdir");
  symlink(dir / "outside/precious", "t/sub/linkfile");
  recordDeletes();
  Os::delete_(root(), path("t"));

  EXPECT_FALSE(dir.exists("t"));
  EXPECT_EQ(dir.read("outside/precious"), "keep me");
  // The order among siblings depends on the directory, so the set of calls is compared sorted. The
  // order that matters, contents before their directory, is checked on the unsorted list.
  std::vector<std::string> sorted = calls;
  std::sort(sorted.begin(), sorted.end());
  // The two links are missing from this list: they are removed without a call of the hook.
  EXPECT_EQ(sorted,
            (std::vector<std::string>{"t", "t/.twyned.x.twyned.tmp", "t/a", "t/sub", "t/sub/b"}));
  auto at = [&](const std::string& p) { return std::find(calls.begin(), calls.end(), p); };
  // Both paths are known to be present from the comparison above, so neither search ends at
  // calls.end().
  EXPECT_LT(at("t/sub/b"), at("t/sub"));
  EXPECT_EQ(calls.back(), "t");
}

TEST_F(OsDelete, SymlinkToDirectoryIsRemovedItself) {
  mkdir("target");
  dir.write("target/f", "x");
  symlink(dir / "target", "link");
  recordDeletes();
  Os::delete_(root(), path("link"));
  EXPECT_FALSE(dir.exists("link"));
  EXPECT_TRUE(dir.exists("target/f"));
  EXPECT_TRUE(calls.empty());
}

TEST_F(OsDelete, NothingThereIsFine) {
  recordDeletes();
  Os::delete_(root(), path("missing"));
  Os::delete_(root(), path("missing/below"));
  EXPECT_TRUE(calls.empty());
}

// A well-formed AppleDouble companion of `rel` holding a small resource fork.
void writeCompanion(const Fspath::t& root, const std::string& rel) {
  // The announced fork length, 4, has to match the four bytes written next.
  Posix::Fd fd = Osx::openRessOut(root, Path::fromString(rel), 4);
  Posix::writeAll(fd.get(), "fork");
}

TEST_F(OsDelete, CompanionGoesWithItsFileUnderRsrcAux) {
  dir.write("f", "data");
  writeCompanion(root(), "f");
  dir.write("g", "data");
  writeCompanion(root(), "g");
  Os::delete_(root(), path("g"));
  // Without the companion setting "._g" is a file in its own right and stays.
  EXPECT_TRUE(dir.exists("._g"));
  Osx::setRsrcAux(true);
  Os::delete_(root(), path("f"));
  EXPECT_FALSE(dir.exists("f"));
  EXPECT_FALSE(dir.exists("._f"));
}

TEST_F(OsDelete, ReadOnlyTreeOnWindowsHost) {
  mkdir("t");
  dir.write("t/ro", "x");
  ASSERT_EQ(::chmod((dir / "t/ro").c_str(), 0400), 0);
  // A directory of mode 0500 does not let an ordinary user remove its entries, so the deletion has
  // to change modes on its way.
  ASSERT_EQ(::chmod((dir / "t").c_str(), 0500), 0);
  Util::setOsTypeForTesting(Util::OsType::Win32);
  recordDeletes();
  Os::delete_(root(), path("t"));
  EXPECT_FALSE(dir.exists("t"));
  // With one file in one directory the order is fixed, so no sorting is needed.
  EXPECT_EQ(calls, (std::vector<std::string>{"t/ro", "t"}));
}

TEST_F(OsDelete, WideDirectory) {
  mkdir("wide");
  for (int i = 0; i < 20000; ++i) {
    int fd = ::open((dir / ("wide/" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Confirms that the entries were really made and that a listing of this size is complete before
  // the tree is deleted.
  EXPECT_EQ(Os::childrenOf(root(), path("wide")).size(), 20000u);
  Os::delete_(root(), path("wide"));
  EXPECT_FALSE(dir.exists("wide"));
}

// A plain file goes on the pool, anything else at once; the hook and the result are the same.
TEST_F(OsDelete, OnThePoolAsAtOnce) {
  recordDeletes();
  dir.write("f", "x");
  mkdir("d");
  dir.write("d/g", "y");
  // Each run finishes before the next path starts, which makes the order of calls below certain.
  // "none" does not exist and adds no call.
  for (const char* p : {"f", "d", "none"}) Fibrel_unix::run(Os::deleteOnPool(root(), path(p)));
  EXPECT_EQ(calls, (std::vector<std::string>{"f", "d/g", "d"}));
  EXPECT_FALSE(dir.exists("f"));
  EXPECT_FALSE(dir.exists("d"));
}

class OsRename : public Env {};

TEST_F(OsRename, OntoItselfFails) {
  dir.write("f", "");
  EXPECT_EQ(transientOf([&] { Os::rename("lbl", root(), path("f"), root(), path("f")); }),
            "Rename (lbl): identical source and target " + dir / "f");
  // The same text reached from two roots is the same file.
  EXPECT_EQ(transientOf([&] {
              Os::rename("x", root(), path("f"), Fspath::localString2fspath(dir / "f"),
                         Path::empty);
            }),
            "Rename (x): identical source and target " + dir / "f");
}

TEST_F(OsRename, ReplacesTargetAndCallsHookFirst) {
  dir.write("a", "new");
  dir.write("b", "old");
  int hooks = 0;
  // Reading "old" from the target inside the hook proves that it runs before the rename takes
  // effect.
  Os::renameHook = [&](const std::pair<Fspath::t, Path::t>& s,
                       const std::pair<Fspath::t, Path::t>& t) {
    ++hooks;
    EXPECT_EQ(Path::toString(s.second), "a");
    EXPECT_EQ(Path::toString(t.second), "b");
    EXPECT_EQ(dir.read("b"), "old");
  };
  Os::rename("test", root(), path("a"), root(), path("b"));
  // The checks inside the hook count for nothing unless it ran, hence the counter.
  EXPECT_EQ(hooks, 1);
  EXPECT_FALSE(dir.exists("a"));
  EXPECT_EQ(dir.read("b"), "new");
}

TEST_F(OsRename, MissingSourceIsTransient) {
  std::string m = transientOf([&] { Os::rename("l", root(), path("no"), root(), path("b")); });
  EXPECT_EQ(m.rfind("Error in renaming " + dir / "no" + " to " + dir / "b" + ":\n", 0), 0u) << m;
}

TEST_F(OsRename, AcrossFileSystemsIsTransient) {
  // The process id keeps runs at the same time from sharing a directory.
  std::string other = "/dev/shm/twyned-os-test-" + std::to_string(::getpid());
  struct stat here {
  }, there{};
  // Equal device numbers mean one file system, where the rename would succeed and prove nothing.
  // The case is then skipped, after removing the directory.
  if (::mkdir(other.c_str(), 0700) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
      ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    ::rmdir(other.c_str());
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  dir.write("f", "x");
  std::string m = transientOf(
      [&] { Os::rename("l", root(), path("f"), Fspath::localString2fspath(other), path("f")); });
  ::rmdir(other.c_str());
  EXPECT_EQ(m.rfind("Error in renaming " + dir / "f" + " to " + other + "/f:\n", 0), 0u) << m;
  EXPECT_NE(m.find("[rename("), std::string::npos) << m;
  // The failed rename is not replaced by a copy: the source stays where it was.
  EXPECT_TRUE(dir.exists("f"));
}

TEST_F(OsRename, CompanionFollowsUnderRsrcAux) {
  Osx::setRsrcAux(true);
  dir.write("a", "1");
  writeCompanion(root(), "a");
  // Kept for comparison, since the companion is gone from this name after the rename.
  const std::string companion = dir.read("._a");
  dir.write("b", "2");
  Os::rename("t", root(), path("a"), root(), path("b"));
  EXPECT_FALSE(dir.exists("._a"));
  EXPECT_EQ(dir.read("._b"), companion);
  // A source without a companion leaves none behind at the target.
  dir.write("c", "3");
  // "._b" still holds the fork that came with "a". If it stayed, the contents of "c" would be
  // paired with a foreign fork.
  Os::rename("t", root(), path("c"), root(), path("b"));
  EXPECT_FALSE(dir.exists("._b"));
}

// The pool's rename behaves as the plain one: the same hook, result and messages.
TEST_F(OsRename, OnThePoolAsAtOnce) {
  using Way = std::function<void(const std::string&, const char*, const char*)>;
  // Both ways get one signature, so the same checks can run on either.
  const std::vector<std::pair<std::string, Way>> ways{
      {"at once", [&](const std::string& l, const char* a,
                      const char* b) { Os::rename(l, root(), path(a), root(), path(b)); }},
      {"on the pool", [&](const std::string& l, const char* a, const char* b) {
         // An error on the pool has to come out of run as the same exception, or transientOf would
         // see no message.
         Fibrel_unix::run(Os::renameOnPool(l, root(), path(a), root(), path(b)));
       }}};
  for (const auto& [name, rename] : ways) {
    SCOPED_TRACE(name);
    dir.write("a", "new");
    dir.write("b", "old");
    int hooks = 0;
    Os::renameHook = [&](const std::pair<Fspath::t, Path::t>&,
                         const std::pair<Fspath::t, Path::t>&) {
      ++hooks;
      EXPECT_EQ(dir.read("b"), "old");
    };
    rename("t", "a", "b");
    EXPECT_EQ(hooks, 1);
    EXPECT_FALSE(dir.exists("a"));
    EXPECT_EQ(dir.read("b"), "new");
    // From here "b" reads "new", so the check inside the hook would no longer hold. The hook also
    // refers to this round's counter.
    Os::renameHook = nullptr;
    std::string m = transientOf([&] { rename("l", "no", "b"); });
    EXPECT_EQ(m.rfind("Error in renaming " + dir / "no" + " to " + dir / "b" + ":\n", 0), 0u) << m;
    EXPECT_EQ(transientOf([&] { rename("lbl", "b", "b"); }),
              "Rename (lbl): identical source and target " + dir / "b");
  }
}

class OsFiles : public Env {};

TEST_F(OsFiles, DebugLines) {
  std::string out;
  // The sink writes into a local string, so the old one must be put back before the case ends.
  auto oldSink = Util::err().setSink([&](std::string_view s) { out.append(s); });
  auto oldPrinter =
      Util::setDebugPrinter([](std::string_view category, const std::function<void()>& f) {
        // Running f is what produces the text, so messages of other categories never reach the
        // sink.
        if (category == "os") f();
      });
  dir.write(".twyned.f.twyned.tmp", "");
  dir.write("a", "");
  Os::childrenOf(root(), Path::empty);
  Os::rename("l", root(), path("a"), root(), path("b"));
  // Pushes out what is still buffered while the test's sink is in place.
  Util::err().flush();
  Util::setDebugPrinter(oldPrinter);
  Util::err().setSink(oldSink);
  EXPECT_EQ(out, "deleting old temp file " + dir / ".twyned.f.twyned.tmp" + "\n" + "rename " +
                     dir / "a" + " to " + dir / "b" + "\n");
}

TEST_F(OsFiles, CreateDirUsesPermissionBitsLessUmask) {
  // The expected mode follows from this mask: 0777 without 022 is 0755.
  mode_t old = ::umask(022);
  Props::t props = Props::dummy;
  props.perm = {0777, -1};
  Os::createDir(root(), path("d"), props);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A directory that already exists is an error here, not a silent success.
  std::string m = transientOf([&] { Os::createDir(root(), path("d"), props); });
  EXPECT_EQ(m.rfind("Error in creating directory:\n", 0), 0u) << m;
}

TEST_F(OsFiles, SymbolicLinks) {
  Os::symlink(root(), path("l"), "some/target");
  EXPECT_EQ(Os::readLink(root(), path("l")), "some/target");
  // The target does not exist, so it is the link itself that counts as existing.
  EXPECT_TRUE(Os::exists(root(), path("l")));
  EXPECT_FALSE(Os::exists(root(), path("nothing")));
  EXPECT_EQ(transientOf([&] {
              Os::readLink(root(), path("nothing"));
            }).rfind("Error in reading symbolic link:\n", 0),
            0u);
  EXPECT_EQ(transientOf([&] {
              // An existing link is not replaced.
              Os::symlink(root(), path("l"), "x");
            }).rfind("Error in writing symbolic link:\n", 0),
            0u);
}

TEST_F(OsFiles, SymlinkRefusedOnNativeWindowsOnly) {
  Util::setOsTypeForTesting(Util::OsType::Win32, false);
  Os::init();
  EXPECT_EQ(transientOf([&] { Os::symlink(root(), path("l"), "t"); }),
            "symlink not supported under Win32");
  EXPECT_FALSE(dir.exists("l"));
  Util::setOsTypeForTesting(Util::OsType::Win32, true);
  // Os is initialised again after the change of setting, as it was for the first one above.
  Os::init();
  Os::symlink(root(), path("l"), "t");
  EXPECT_TRUE(dir.exists("l"));
}

TEST_F(OsFiles, AcceptReturnsTheConnection) {
  Posix::Fd listener = Posix::socket(AF_UNIX, SOCK_STREAM, 0);
  Posix::SockAddr addr;
  auto* un = reinterpret_cast<struct sockaddr_un*>(&addr.storage);
  un->sun_family = AF_UNIX;
  std::string name = dir / "sock";
  // sun_path is a short fixed array. The strict comparison leaves room for the terminating zero
  // that the copy below includes.
  ASSERT_LT(name.size(), sizeof un->sun_path);
  std::memcpy(un->sun_path, name.c_str(), name.size() + 1);
  addr.len = sizeof(struct sockaddr_un);
  Posix::bind(listener.get(), addr);
  Posix::listen(listener.get(), 1);
  Posix::Fd client = Posix::socket(AF_UNIX, SOCK_STREAM, 0);
  // The connection waits in the listener's queue, so one thread can connect first and accept
  // afterwards.
  Posix::connect(client.get(), addr);
  auto [conn, peer] = Os::accept(listener.get());
  Posix::writeAll(client.get(), "hi");
  char buf[2];
  EXPECT_EQ(Posix::read(conn.get(), buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "hi");
}

class OsFingerprint : public Env {
 protected:
  // A file last modified well before now, so that the stability check does not wait.
  Fileinfo::t oldFile(const std::string& rel, const std::string& bytes) {
    dir.write(rel, bytes);
    // One entry is for the access time and one for the modification time. They are set after the
    // write, which would move the latter to now, and before the information is read.
    struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (dir / rel).c_str(), ts, 0), 0);
    return Fileinfo::get(false, root(), path(rel));
  }
  void TearDown() override {
    // The checks installed by the cases refer to their local variables and must not be called
    // later.
    Os::setStabilityCheckForTesting(nullptr);
    Env::TearDown();
  }
};

TEST_F(OsFingerprint, Texts) {
  EXPECT_EQ(Os::fullFingerprintToString(Os::fullFingerprintDummy), "(,)");
  // Each byte becomes two lower-case hex digits with the leading zero kept, and a comma parts the
  // two digests.
  EXPECT_EQ(Os::fullFingerprintToString({"\x01\xab", "\xff"}), "(01ab,ff)");
}

TEST_F(OsFingerprint, DataAndResourceDigests) {
  Fileinfo::t info = oldFile("f", "abc");
  Os::fullFingerprint fp = Os::fingerprint(root(), path("f"), info);
  EXPECT_EQ(Fingerprint::toString(fp.first), "900150983cd24fb0d6963f7d28e17f72");
  // The file has no resource fork, so the second half stays the dummy.
  EXPECT_EQ(fp.second, Fingerprint::dummy);
  auto [fresh, safe] = Os::safeFingerprint(root(), path("f"), info, std::nullopt);
  EXPECT_EQ(safe, fp);
  EXPECT_EQ(fresh.props.length, 3);
}

TEST_F(OsFingerprint, KnownDigestsOfAStableFileAreKept) {
  Fileinfo::t info = oldFile("f", "abc");
  // No real digest looks like these texts, so getting them back shows that the file was not
  // digested.
  const Os::fullFingerprint given{"given data digest", "given fork digest"};
  EXPECT_EQ(Os::safeFingerprint(root(), path("f"), info, given).second, given);
}

TEST_F(OsFingerprint, ChangedPartIsDigestedAgain) {
  Fileinfo::t info = oldFile("f", "abc");
  int checks = 0;
  Os::setStabilityCheckForTesting(
      [&](const Fspath::t& f, const Path::t& p, const Fileinfo::t& old) {
        if (++checks == 1) {
          // The file changed while it was being digested.
          Fileinfo::t now = oldFile("f", "abcd");
          // The flags report the data as changed and the fork as unchanged, which calls for a
          // second digest of the data.
          return std::make_tuple(now, false, true);
        }
        return Fileinfo::unchanged(f, p, old);
      });
  auto [fresh, fp] = Os::safeFingerprint(root(), path("f"), info, std::nullopt);
  // The first check reports the change; the second is the real one and finds the four-byte file
  // stable.
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(fp.first, Fingerprint::file(root(), path("f")));
  EXPECT_EQ(fresh.props.length, 4);
}

TEST_F(OsFingerprint, APreparedDigestServesTheFirstAttemptOnly) {
  Fileinfo::t info = oldFile("f", "abc");
  int supplied = 0;
  // Counts its calls and returns a text that cannot be mistaken for a digest of the file.
  auto prepared = [&] {
    ++supplied;
    return Fingerprint::t("prepared");
  };
  // A stable file: the prepared digest is the result, the file is not read.
  EXPECT_EQ(Os::safeFingerprint(root(), path("f"), info, std::nullopt, prepared).second.first,
            "prepared");
  EXPECT_EQ(Os::fingerprint(root(), path("f"), info, prepared).first, "prepared");
  EXPECT_EQ(supplied, 2);
  // A file that changed during the first digest is read again here, not served again.
  int checks = 0;
  Os::setStabilityCheckForTesting(
      [&](const Fspath::t& f, const Path::t& p, const Fileinfo::t& old) {
        if (++checks == 1) return std::make_tuple(oldFile("f", "abcd"), false, true);
        return Fileinfo::unchanged(f, p, old);
      });
  auto [fresh, fp] = Os::safeFingerprint(root(), path("f"), info, std::nullopt, prepared);
  // One call more than before: the first attempt used the prepared digest and the second read the
  // file.
  EXPECT_EQ(supplied, 3);
  EXPECT_EQ(fp.first, Fingerprint::file(root(), path("f")));
  EXPECT_EQ(fresh.props.length, 4);
}

TEST_F(OsFingerprint, FileThatKeepsChangingFailsAfterTenAttempts) {
  Fileinfo::t info = oldFile("f", "abc");
  int checks = 0;
  Os::setStabilityCheckForTesting([&](const Fspath::t&, const Path::t&, const Fileinfo::t& old) {
    ++checks;
    // Odd checks report the data as changed and even ones the fork, so there is no attempt in
    // which both are stable. The tenth check is the last.
    return std::make_tuple(old, checks % 2 == 0, checks % 2 == 1);
  });
  EXPECT_EQ(transientOf([&] { Os::safeFingerprint(root(), path("f"), info, std::nullopt); }),
            "Failed to fingerprint file \"" + dir / "f" + "\": the file keeps on changing");
  EXPECT_EQ(checks, 10);
}

TEST_F(OsFingerprint, MissingFileIsTransient) {
  // The information is taken while the file still exists, so the failure comes from
  // safeFingerprint and not from this preparation.
  Fileinfo::t info = oldFile("f", "abc");
  ASSERT_EQ(::unlink((dir / "f").c_str()), 0);
  EXPECT_THROW(Os::safeFingerprint(root(), path("f"), info, std::nullopt), Util::Transient);
}

class OsProgramDir : public Env {};

TEST_F(OsProgramDir, FromTwynedVariable) {
  EXPECT_EQ(Fspath::toString(Os::programDir()), dir / "progdir");
  EXPECT_EQ(Fspath::toString(Os::fileInProgramDir("ar1")), dir / "progdir/ar1");
  EXPECT_EQ(transientOf([] { Os::fileInProgramDir(""); }),
            "Ill-formed name of file in TWYNED directory: ");
  // The slash is refused with the message of the name check itself.
  EXPECT_EQ(transientOf([] { Os::fileInProgramDir("a/b"); }), "Filename 'a/b' contains a '/'");
}

TEST_F(OsProgramDir, DotDirectoryInHome) {
  TestFs::ScopedEnv env;
  ::unsetenv("TWYNED");
  env.set("HOME", dir.path());
  Os::init();
  // HOME is back to its old value before the result is read, so the directory must have been
  // settled during Os::init.
  env.restore();
  EXPECT_EQ(Fspath::toString(Os::programDir()), dir / ".twyned");
}

TEST_F(OsProgramDir, UncanonizableDirectoryIsFatal) {
  ::setenv("TWYNED", (dir / "no/such/dir").c_str(), 1);
  // A missing last part is fine, as "progdir" in the fixture shows, but here its parents are
  // missing as well.
  EXPECT_THROW(Os::init(), Util::Fatal);
}

TEST_F(OsProgramDir, CreatedPrivateAndExistingLeftAlone) {
  mode_t old = ::umask(0277);  // would leave the owner without write or search permission
  Os::createProgramDir();
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "progdir").c_str(), &st), 0);
  // Under the mask above a plain request for 0700 would give 0500, so the full mode shows that the
  // mask does not decide.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A mode other than 0700 makes it visible if the second call touches the directory.
  ASSERT_EQ(::chmod((dir / "progdir").c_str(), 0755), 0);
  Os::createProgramDir();
  ASSERT_EQ(::stat((dir / "progdir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(OsProgramDir, CreationFailureIsFatal) {
  dir.write("file", "");
  ::setenv("TWYNED", (dir / "file/progdir").c_str(), 1);
  EXPECT_THROW(Os::init(), Util::Fatal);  // its parent is no directory
  ::setenv("TWYNED", (dir / "gone/progdir").c_str(), 1);
  // The parent exists while Os::init resolves the path and is removed afterwards, so that the
  // failure falls in createProgramDir.
  mkdir("gone");
  Os::init();
  ASSERT_EQ(::rmdir((dir / "gone").c_str()), 0);
  try {
    Os::createProgramDir();
    ADD_FAILURE() << "no failure";
  } catch (const Util::Fatal& e) {
    std::string m = e.what();
    EXPECT_EQ(m.rfind("Error in creating twyned directory " + dir / "gone/progdir" + ":\n", 0), 0u)
        << m;
  }
}

TEST_F(OsProgramDir, LocalHostName) {
  ::setenv("VOVIZEVAVIVOZODORER", "", 1);
  Os::init();
  EXPECT_EQ(Os::localHostName(), "");
  ::setenv("VOVIZEVAVIVOZODORER", "pretend", 1);
  // The variable is looked up during Os::init, so each change of it is followed by a new call.
  Os::init();
  EXPECT_EQ(Os::localHostName(), "pretend");
  ::unsetenv("VOVIZEVAVIVOZODORER");
  Os::init();
  // With the variable unset the system's own host name is used.
  EXPECT_EQ(Os::localHostName(), Posix::gethostname());
}

}  // namespace
