// The self-test: its tree helpers on a scratch directory, and whole runs started the way the
// program starts them (-selftest on the command line, through the shared start-up), with two
// local roots and with a second root served by a forked child over a socket on 127.0.0.1.
#include "driver/selftest.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "driver/uicommon.h"
#include "fibrel/fibrel_unix.h"
#include "platform/marshal.h"
#include "replica/globals.h"
#include "replica/os.h"
#include "replica/remote.h"
#include "replica/server_fixture.h"

namespace {

using DriverTest::Exited;
using Selftest::fstree;

// Short builders that let a test write an expected tree as one nested literal; each takes its
// argument by value and moves it on into the node.
fstree F(std::string s) { return fstree::file(std::move(s)); }
fstree L(std::string s) { return fstree::link(std::move(s)); }
// The entries come as a vector of pairs, not a map, so a test can give the same entries in another
// order or use one name twice.
fstree D(std::vector<std::pair<std::string, fstree>> e) { return fstree::dir(std::move(e)); }

// --- Trees -----------------------------------------------------------------------------------

TEST(SelftestTree, Texts) {
  // The tree is optional because absence has a text of its own: nullopt prints as MISSING, while a
  // directory that exists and is empty prints as Dir [].
  struct Case {
    std::optional<fstree> tree;
    const char* text;
  } cases[] = {
      {std::nullopt, "MISSING"},
      {F("a b"), "File \"a b\""},
      {L("../x"), "Link \"../x\""},
      {D({}), "Dir []"},
      {D({{"x", F("foo")}, {"d", D({{"l", L("./foo")}})}}),
       "Dir [(\"x\", File \"foo\"); (\"d\", Dir [(\"l\", Link \"./foo\")])]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Selftest::treeText(c.tree), c.text) << c.text;
}

TEST(SelftestTree, SameTreeIgnoresEntryOrderOnly) {
  const fstree a = D({{"x", F("1")}, {"d", D({{"p", F("2")}, {"q", L("t")}})}});
  // Both levels are swapped here, x with d at the top and p with q inside d, so order has to be
  // ignored at depth as well as at the root.
  EXPECT_TRUE(Selftest::sameTree(a, D({{"d", D({{"q", L("t")}, {"p", F("2")}})}, {"x", F("1")}})));
  // Each variant departs from a in one respect. The pair "entry missing" and "extra" catches a
  // comparison that looks in one direction only, since the extra tree holds everything that a
  // holds. The contents case differs by one trailing blank, so contents must match byte for byte.
  struct Case {
    fstree other;
    const char* why;
  } different[] = {
      {D({{"x", F("1")}}), "entry missing"},
      {D({{"x", F("1")}, {"d", D({{"p", F("2")}, {"q", F("t")}})}}), "link against file"},
      {D({{"x", F("1")}, {"d", D({{"p", F("2 ")}, {"q", L("t")}})}}), "contents"},
      {D({{"x", F("1")}, {"e", D({{"p", F("2")}, {"q", L("t")}})}}), "name"},
      {D({{"x", F("1")}, {"d", D({{"p", F("2")}, {"q", L("t")}})}, {"y", D({})}}), "extra"},
      {F("1"), "file against directory"},
  };
  for (const auto& c : different) EXPECT_FALSE(Selftest::sameTree(a, c.other)) << c.why;
  // The strings are equal here and only the kind of node differs.
  EXPECT_FALSE(Selftest::sameTree(F("t"), L("t")));
}

// Debug output needs the units initialised.
class SelftestFs : public DriverTest::Fixture {};

TEST_F(SelftestFs, WriteReadAndRemoveRoundTrip) {
  const std::string root = tmp / "r";
  // The explicit length of 6 keeps the NUL inside the string; without it the constructor would
  // stop after "bin". The CR and LF would reveal any translation of line ends.
  const fstree t =
      D({{"x", F(std::string("bin\0\r\n", 6))}, {"d", D({{"empty", D({})}, {"l", L("nowhere")}})}});
  Selftest::writeTree(root, t);
  EXPECT_EQ(tmp.read("r/x"), std::string("bin\0\r\n", 6));  // raw bytes
  struct stat st;
  // This has to be lstat: stat would follow the link to a target that does not exist and fail.
  ASSERT_EQ(::lstat((tmp / "r/d/l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));  // a dangling link is written and read as a link
  ASSERT_EQ(::lstat((tmp / "r/d").c_str(), &st), 0);
  // New directories are expected to have 0755 less the umask of the process: a umask of 022 leaves
  // 0755, one of 077 gives 0700.
  EXPECT_EQ(
      st.st_mode & 0777, 0755 & ~[] {
        // The umask can only be read by setting it, so it is set to 0 and put back at once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_TRUE(Selftest::sameTree(Selftest::readTree(root), t));

  Selftest::removeTree(root);
  EXPECT_FALSE(tmp.exists("r"));
  EXPECT_EQ(Selftest::readTreeIfExists(root), std::nullopt);
  Selftest::removeTree(root);  // nothing there
  tmp.write("f", "x");
  // Because f is a regular file, the system reports ENOTDIR for this path and not ENOENT; removal
  // has to take both as nothing to remove.
  Selftest::removeTree(tmp / "f/below");  // a component is not a directory
  Selftest::removeTree(tmp / "f");
  EXPECT_FALSE(tmp.exists("f"));
}

TEST_F(SelftestFs, RemovingALinkLeavesItsTarget) {
  Selftest::writeTree(tmp / "keep", D({{"precious", F("1")}}));
  // The link holds the absolute path of keep, so a removal that descended through it would delete
  // the precious file.
  Selftest::writeTree(tmp / "r", D({{"l", L(tmp / "keep")}}));
  Selftest::removeTree(tmp / "r");
  EXPECT_TRUE(tmp.exists("keep/precious"));
}

TEST_F(SelftestFs, OtherKindsOfFileAreRefused) {
  // A fifo is neither file, link nor directory. A blocking open for reading would wait for a
  // writer, so code that opened it before looking at its kind would hang here instead of throwing.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_THROW(Selftest::readTree(tmp / "fifo"), std::logic_error);
}

TEST_F(SelftestFs, NamesThatLeaveTheDirectoryAreRefused) {
  // The last name is the one that could do harm outside: r/../../escape resolves to an entry next
  // to the scratch directory, which is the path checked after the loop.
  for (const char* bad : {"..", ".", "", "a/b", "../../escape"}) {
    EXPECT_THROW(Selftest::writeTree(tmp / "r", D({{bad, F("x")}})), Util::Fatal) << bad;
    // Decoding from the peer checks them too.
    Marshal::Writer w;
    // Encoding accepts the bad name, so the refusal has to come from the decoding side.
    w.put(D({{bad, F("x")}}));
    EXPECT_THROW(Marshal::decode<fstree>(w.data()), Util::Fatal) << bad;
    // A refused write may already have created r, so it is cleared before the next name is tried.
    Selftest::removeTree(tmp / "r");
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/../escape"));
}

TEST(SelftestTree, CrossesTheConnectionIntact) {
  const fstree t = D({{"x", F("foo")}, {"d", D({{"l", L("./foo")}, {"e", D({})}})}});
  std::optional<fstree> some = t;
  EXPECT_EQ(Marshal::decode<std::optional<fstree>>(Marshal::encode(some)), some);
  Marshal::Writer w;
  // A bare tag with nothing after it. The three kinds of node use up 0 to 2, and an unknown tag
  // has to end in Fatal, not be read as one of them.
  w.uint64(3);  // no fourth constructor
  EXPECT_THROW(Marshal::decode<fstree>(w.data()), Util::Fatal);
}

// --- Whole runs --------------------------------------------------------------------------------

class SelftestRun : public DriverTest::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // The start-up may already initialise the self-test; registering it twice is fatal.
    try {
      // This probe stands before init so that a name already in use throws first and init is
      // skipped. The empty catch is therefore an expected path on which the self-test is already
      // registered.
      Remote::detail::checkCommandName("putfs");
      Selftest::init();
    } catch (const Util::Fatal&) {
    }
    Os::createProgramDir();
  }

  // The program's start-up with -selftest and these roots; the exit code, or none when it
  // returned.
  void start() {
    // The first callback turns any message it receives into a test failure, and the three that
    // return an optional supply nothing. How the run ended reaches the caller as an exception,
    // which the tests take through exitCodeOf or catch as Exited or Util::Fatal.
    Uicommon::startInterface(
        [](const std::string& m) { ADD_FAILURE() << m; }, [](const std::string&) {}, [] {},
        [] { return std::optional<std::string>(); }, [] { return std::optional<std::string>(); },
        [] { return std::optional<std::string>(); }, std::nullopt);
  }
  std::vector<std::string> selftestArgs(const std::string& r1, const std::string& r2,
                                        const std::string& backupdir) {
    return {"-selftest", r1, r2, "-backupdir", backupdir};
  }
  // This is a substring match on the captured error output, so "links 1" also finds the full
  // scenario title that starts with it.
  bool printed(const std::string& s) const { return err.find(s) != std::string::npos; }
};

TEST_F(SelftestRun, AllScenariosPassOnTwoLocalRoots) {
  // The first root is a plain file here, not a directory, so emptying the roots has to cope with
  // that kind too.
  tmp.write("test-r1", "left over");  // the run starts by emptying the roots
  auto args = selftestArgs(tmp / "test-r1", tmp / "test-r2", tmp / "test-backup");
  // The lines about checking, writing and emptying are expected only in runs that carry this debug
  // flag.
  args.insert(args.end(), {"-debug", "test"});
  setArgs(args);
  EXPECT_EQ(exitCodeOf([&] { start(); }), 0) << err;
  // The checks really ran, down to the last one of the last scenario.
  EXPECT_TRUE(printed("Checking backups 5 (directories) / 3\n"));
  EXPECT_TRUE(printed("Checking links 2 (symlink to nowhere) / 1\n"));
  EXPECT_TRUE(printed("Writing new test filesystem\n"));
  EXPECT_TRUE(printed("Emptying backup directory\n"));
  EXPECT_TRUE(printed("Running internal tests...\n")) << err;
  for (const char* name :
       {"backups 1 (local)...\n", "backups 2...\n", "backups 2a...\n", "backups 3...\n",
        "backups 4...\n", "backups 5 (directories)...\n", "backups 6 (backup prefix/suffix)...\n",
        "links 1 (directories and links)...\n", "links 2 (symlink to nowhere)...\n"})
    EXPECT_TRUE(printed(name)) << name;
  // The label of the first scenario depends on the roots: two local ones give "(local)", a root on
  // a server gives "(remote)".
  EXPECT_FALSE(printed("backups 1 (remote)"));
  EXPECT_TRUE(printed("Success :-)\n")) << err;
  EXPECT_FALSE(printed("failed!"));
  // The last scenario leaves its trees behind: R1 is the second installed root.
  const auto [first, second] = Globals::roots();
  const auto r1 = Selftest::readTreeIfExists(Fspath::toString(second.second));
  const auto r2 = Selftest::readTreeIfExists(Fspath::toString(first.second));
  // The optional is tested before it is dereferenced, and treeText takes the optional itself, so a
  // missing root shows up as MISSING in the failure text. The link y points to x, which is not in
  // the tree, so it dangles.
  EXPECT_TRUE(r1 && Selftest::sameTree(*r1, D({{"y", L("x")}}))) << Selftest::treeText(r1);
  EXPECT_TRUE(r2 && Selftest::sameTree(*r2, D({}))) << Selftest::treeText(r2);
}

TEST_F(SelftestRun, RefusesRootsOrBackupDirectoryWithoutTest) {
  // Each case breaks a single condition: in the first only one root lacks the word, in the second
  // both roots have it and only the backup directory does not.
  struct Case {
    const char *r1, *r2, *backup, *message;
  } cases[] = {
      {"a", "test-b", "test-backup",
       "Self-tests can only be run if both roots include the string 'test'"},
      {"test-a", "test-b", "backup",
       "Self-tests can only be run if the 'backupdir' preference (or wherever the backup "
       "directory name is coming from, e.g. the TWYNEDBACKUPDIR environment variable) includes "
       "the string 'test'"},
  };
  bool first = true;
  for (const auto& c : cases) {
    // The framework has already called SetUp for the first case and will call TearDown after the
    // last, so only the cases in between need the explicit pair.
    if (!first) {  // a fresh start-up state for each case
      TearDown();
      SetUp();
    }
    first = false;
    // Both roots exist and hold a file before the start, so a run that emptied them ahead of the
    // refusal would be noticed below.
    for (const char* d : {c.r1, c.r2}) std::filesystem::create_directories(tmp / d);
    for (const char* d : {c.r1, c.r2}) tmp.write(std::string(d) + "/keep", "1");
    setArgs(selftestArgs(tmp / c.r1, tmp / c.r2, tmp / c.backup));
    try {
      start();
      // ADD_FAILURE is used because FAIL would return from the test and skip the remaining cases.
      ADD_FAILURE() << "accepted " << c.r1 << " " << c.backup;
    } catch (const Util::Fatal& e) {
      EXPECT_STREQ(e.what(), c.message);
    } catch (const Exited& e) {
      ADD_FAILURE() << "exited with " << e.code << " for " << c.r1 << " " << c.backup;
    }
    EXPECT_TRUE(tmp.exists(std::string(c.r1) + "/keep")) << "deleted before refusing";
    EXPECT_TRUE(tmp.exists(std::string(c.r2) + "/keep")) << "deleted before refusing";
  }
}

// With a host that runs Windows the two scenarios about links are left out.
TEST_F(SelftestRun, NoLinkScenariosWhenAHostRunsWindows) {
  // The hook takes the place of the usual self-test, so it has to call runSelfTests itself once
  // the flag is set.
  Uicommon::setSelftestHook([] {
    Globals::someHostIsRunningWindows.set(true);
    Selftest::runSelfTests();
  });
  setArgs(selftestArgs(tmp / "test-r1", tmp / "test-r2", tmp / "test-backup"));
  EXPECT_EQ(exitCodeOf([&] { start(); }), 0) << err;
  // Scenario 6 is the one right before the links, so seeing it proves that the run got as far as
  // the place where they would have come.
  EXPECT_TRUE(printed("backups 6 (backup prefix/suffix)...\n")) << err;
  EXPECT_FALSE(printed("links 1"));
  EXPECT_FALSE(printed("links 2"));
  EXPECT_TRUE(printed("Success :-)\n")) << err;
}

TEST_F(SelftestFs, AFileIsNeverWrittenThroughALink) {
  tmp.write("outside", "keep");
  // Two entries share the name a. The first creates a link to outside, and the second then has to
  // create a file at the same path; if it followed the link it would overwrite outside, so
  // creation must fail.
  EXPECT_THROW(Selftest::writeTree(tmp / "r", D({{"a", L(tmp / "outside")}, {"a", F("x")}})),
               Platform::UnixError);
  EXPECT_EQ(tmp.read("outside"), "keep");
}

// A check that fails describes what it expected and found, then ends the run; a check that
// finds nothing writes MISSING.
TEST_F(SelftestRun, AFailedCheckEndsTheRun) {
  Uicommon::setSelftestHook([] {
    Selftest::beginForTesting();
    // Checks 0 and 1 hold, because nothing has made a backup and R1 is as it was put. R2 was put
    // as an empty directory, so check 2 is the first that fails, and its name is the one in the
    // error.
    Selftest::runScenario("broken", {}, [] {
      Selftest::putReplica(Selftest::Selector::R1, D({{"a", F("x")}}));
      Selftest::putReplica(Selftest::Selector::R2, D({}));
      Selftest::checkMissing("0", Selftest::Selector::BACKUP1);
      Selftest::checkReplica("1", Selftest::Selector::R1, D({{"a", F("x")}}));
      Selftest::checkReplica("2", Selftest::Selector::R2, D({{"a", F("y")}}));
    });
  });
  setArgs(selftestArgs(tmp / "test-r1", tmp / "test-r2", tmp / "test-backup"));
  try {
    start();
    FAIL() << "the wrong expectation passed";
  } catch (const Util::Fatal& e) {
    EXPECT_STREQ(e.what(), "Self-test broken / 2 failed!");
  }
  EXPECT_TRUE(printed("broken...\n"));
  EXPECT_TRUE(
      printed("Test broken / 2: \nExpected R2 = \n  Dir [(\"a\", File \"y\")]\n"
              "but found\n  Dir []\n"))
      << err;

  // Found nothing: MISSING.
  TearDown();
  SetUp();
  Uicommon::setSelftestHook([] {
    Selftest::beginForTesting();
    // Nothing is put or synchronised here, so BACKUP2 does not exist. Expecting even an empty
    // directory must fail, since Dir [] and absence are different results.
    Selftest::runScenario("gone", {},
                          [] { Selftest::checkReplica("1", Selftest::Selector::BACKUP2, D({})); });
  });
  setArgs(selftestArgs(tmp / "test-r1", tmp / "test-r2", tmp / "test-backup"));
  EXPECT_THROW(start(), Util::Fatal);
  EXPECT_TRUE(printed("Test gone / 1: \nExpected BACKUP2 = \n  Dir []\nbut found\n  MISSING\n"))
      << err;
}

// Replica 2 on a server: a forked child serving one client over a socket, with a central backup
// directory of its own.
TEST_F(SelftestRun, AllScenariosPassWithARemoteRoot) {
  const std::string serverBackup = tmp / "test-backup-server";
  // The lambda captures serverBackup by reference, so that string has to be declared before the
  // server and outlive it. The environment variable gives the server its own directory, apart from
  // the one passed with -backupdir.
  TestFs::LoopbackServer server(
      [&serverBackup] { ::setenv("TWYNEDBACKUPDIR", serverBackup.c_str(), 1); });
  const std::string remote = server.root(tmp / "test-r2");
  auto args = selftestArgs(tmp / "test-r1", remote, tmp / "test-backup");
  args.insert(args.end(), {"-debug", "test"});
  setArgs(args);
  const int code = exitCodeOf([&] { start(); });
  server.stop();
  EXPECT_EQ(code, 0) << err;
  EXPECT_TRUE(printed("backups 1 (remote)...\n")) << err;
  EXPECT_FALSE(printed("backups 1 (local)"));
  EXPECT_TRUE(printed("Checking nonexistence backups 1 (remote) / 5\n"));
  EXPECT_TRUE(printed("Checking backups 5 (directories) / 3\n"));
  EXPECT_TRUE(printed("Success :-)\n")) << err;
}

}  // namespace
