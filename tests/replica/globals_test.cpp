/*
 * Checks the preferences and roots that Globals keeps for a run: how root texts become installed
 * roots, how work is spread over roots and hosts, and how the path, ignore and merge preferences
 * are read. Preferences mostly go in through their registered setters, as from a profile. Roots
 * are either installed from their texts or put in place directly, so that a remote root needs no
 * connection. Two orders run through the tests: results follow the order in which the roots were
 * given, while work mostly starts in canonical order. Promises are driven by Fibrel_unix::run, and
 * one test talks to a real server in a forked child.
 */
#include "replica/globals.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fibrel/fibrel_unix.h"
#include "platform/failure.h"
#include "replica/case.h"
#include "replica/clroot.h"
#include "replica/fileinfo.h"
#include "replica/os.h"
#include "replica/osx.h"
#include "replica/props.h"
#include "replica/remote.h"
#include "replica/server_fixture.h"
#include "replica/tmpdir_fixture.h"
#include "replica/twutil.h"
#include "replica/units_fixture.h"
#include "twbase/thrown_fixture.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace {

using Fibrel::Promise;
using Fibrel::Unit;
using Strings = std::vector<std::string>;

Common::root local(const std::string& p) {
  return {Common::Local{}, Fspath::localString2fspath(p)};
}
// A root value only: no connection is made, so it serves for tests of order and of host names, not
// for running commands on the host.
Common::root remote(const std::string& host, const std::string& p) {
  return {Common::Remote{host}, Fspath::localString2fspath(p)};
}

class GlobalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Util::init();
    Trace::init();
    // Leaves Globals initialised, which the tests rely on: they find its preferences in the
    // registry, and a further Globals::init is expected to fail.
    TestFs::initUnitsThroughGlobals(dir / "progdir");
  }
  void TearDown() override {
    Fibrel_unix::init();
    // The sockets are closed by hand, while the forked servers at their other end are still held;
    // only then are the servers dropped.
    for (const auto& e : Remote::connectionList()) ::close(e.conn->inputDescriptor);
    servers.clear();
    // One test installs a printer that swallows warnings, and it must not stay in place for the
    // tests that follow.
    Util::setWarnPrinter(nullptr);
    ::unsetenv("TWYNED");
    Util::init();
  }

  // A server in a forked child of this process (so with the same commands registered), on a
  // socket of 127.0.0.1; its port.
  std::string forkSocketServer() {
    // Kept in the fixture, so that the server outlives this call and lasts until TearDown.
    servers.push_back(std::make_unique<TestFs::LoopbackServer>(
        [] { Util::setOsTypeForTesting(Util::OsType::Unix); }));
    return servers.back()->port();
  }
  // Gives a value as the command line or a profile would, through the registered setter.
  static void give(const std::string& name, const std::string& text) {
    // Works only for preferences whose setter takes a text, since std::get throws for another
    // kind. What the setter itself throws passes through to the caller, and several tests expect
    // just that. The assertion below leaves this function only, not the test that called it.
    const Prefs::Entry* e = Prefs::registry().find(name);
    ASSERT_NE(e, nullptr) << name;
    std::get<Twarg::String>(e->setter).f(text);
  }
  static Strings pathTexts() {
    Strings out;
    for (const auto& p : Globals::pathsPref.read()) out.push_back(Path::toString(p));
    return out;
  }
  // Makes one level only, so a parent has to be made before its child, as with "r1" and "r1/d".
  void mkdir(const std::string& rel) const {
    ASSERT_EQ(::mkdir((dir / rel).c_str(), 0755), 0) << rel;
  }

  // As the first member it exists before SetUp registers anything, and it goes last, after
  // TearDown and the other members.
  Prefs::ScopedRegistry registry;
  TestFs::TmpDir dir;
  std::vector<std::unique_ptr<TestFs::LoopbackServer>> servers;
};

// The message of the Util::Fatal that the promise fails with, or that f throws.
template <class F>
std::string fatalOf(F&& f) {
  return TestFs::thrownMessage<Util::Fatal>(f);
}

TEST_F(GlobalsTest, RegistersItsPreferencesInOrder) {
  const Strings mine = {"root",
                        "path",
                        "batch",
                        "confirmbigdeletes",
                        "ignore",
                        "ignorenot",
                        "merge",
                        "someHostIsRunningWindows",
                        "allHostsAreRunningWindows"};
  Strings order;
  // The dump may hold preferences of other units as well, so only the names listed above are kept,
  // and their relative order is what is compared.
  for (const auto& [name, value] : Prefs::dump())
    if (std::find(mine.begin(), mine.end(), name) != mine.end()) order.push_back(name);
  std::reverse(order.begin(), order.end());  // dump lists the newest first
  EXPECT_EQ(order, mine);
  EXPECT_EQ(Prefs::registry().find("root")->shortDoc, "root of a replica");
  EXPECT_EQ(Prefs::registry().find("path")->shortDoc, "path to synchronize");
  EXPECT_EQ(Prefs::registry().find("batch")->shortDoc, "batch mode: ask no questions at all");
  EXPECT_EQ(Prefs::registry().find("confirmbigdeletes")->shortDoc,
            "request confirmation for whole-replica deletes");
  EXPECT_EQ(Prefs::registry().find("merge")->shortDoc, "add a pattern to the merge list");
  EXPECT_EQ(Prefs::registry().find("someHostIsRunningWindows")->shortDoc, "*");
  EXPECT_FALSE(Globals::batch.read());
  EXPECT_TRUE(Globals::confirmBigDeletes.read());
  // "installPrefs" is registered too: a second init clashes.
  EXPECT_THROW(Globals::init(), Util::Fatal);
}

// The roots are given as "b" and then "a" so that the two orders differ: roots() keeps b first as
// given, while the canonical order puts a first. The raw texts are held newest first, so
// installing has to turn them round.
TEST_F(GlobalsTest, InstallsTwoLocalRootsInTheOrderGiven) {
  mkdir("b");
  mkdir("a");
  give("root", dir / "b");
  give("root", dir / "a");
  EXPECT_EQ(Globals::rawRoots(), (Strings{dir / "a", dir / "b"}));  // newest first
  Fibrel_unix::run(Globals::installRoots(std::nullopt));
  auto [r1, r2] = Globals::roots();
  EXPECT_EQ(r1, local(dir / "b"));
  EXPECT_EQ(r2, local(dir / "a"));
  EXPECT_EQ(Globals::rootsInCanonicalOrder(), (std::vector<Common::root>{r2, r1}));
  // Rebuilt without connecting, the same.
  Globals::setInstalledRootsForTesting({});
  // The installed list was emptied just above, so the roots compared next can only have been
  // rebuilt from the raw texts.
  Globals::installRoots2();
  EXPECT_EQ(Globals::rootsList(), (std::vector<Common::root>{r1, r2}));
}

TEST_F(GlobalsTest, RefusesAnyOtherNumberOfRoots) {
  // setRawRoots takes the list as it is held, newest first, and the message shows it in that same
  // order.
  Globals::setRawRoots({"c", "b", "a"});
  EXPECT_EQ(fatalOf([] { Fibrel_unix::run(Globals::installRoots(std::nullopt)); }),
            "Wrong number of roots: 2 expected, but 3 provided (c, b, a)\n"
            "(Maybe you gave roots both on the command line and in the profile?)");
  Globals::setRawRoots({});
  EXPECT_EQ(fatalOf([] { Fibrel_unix::run(Globals::installRoots(std::nullopt)); }),
            "Wrong number of roots: 2 expected, but 0 provided ()\n"
            "(Maybe you gave roots both on the command line and in the profile?)");
  // A refused set of roots leaves nothing installed.
  EXPECT_TRUE(Globals::rootsList().empty());
}

// The message of the root parser has to arrive unchanged, with nothing put round it. The other
// root is a valid local one, yet it is not installed on its own.
TEST_F(GlobalsTest, ParseFailuresPassThrough) {
  mkdir("a");
  Globals::setRawRoots({"ssh:h/p", dir / "a"});
  EXPECT_EQ(fatalOf([] { Fibrel_unix::run(Globals::installRoots(std::nullopt)); }),
            "ill-formed root specification ssh:h/p (ssh: must be followed by //)");
  Globals::setRawRoots({"ssh://-v/p", dir / "a"});
  EXPECT_EQ(fatalOf([] { Fibrel_unix::run(Globals::installRoots(std::nullopt)); }),
            "ssh://-v/p: ill-formed (host may not begin with -).  An ssh root is written "
            "ssh://[user@]host[:port]/path.");
  EXPECT_TRUE(Globals::rootsList().empty());
}

// With one local and one remote root the remote one comes second in canonical order, yet f
// starts on it first; results come back in the order the roots were given.
TEST_F(GlobalsTest, RemoteRootStartsFirst) {
  // Both ways of giving the roots are tried: the canonical order and the starting order must stay
  // the same, and only the order of the results may change.
  for (bool remoteFirst : {true, false}) {
    std::vector<Common::root> given = {remote("far", "/r"), local("/l")};
    if (!remoteFirst) std::reverse(given.begin(), given.end());
    Globals::setInstalledRootsForTesting(given);
    EXPECT_EQ(Globals::rootsInCanonicalOrder(),
              (std::vector<Common::root>{local("/l"), remote("far", "/r")}));
    Strings started;
    // The promises returned by f are resolved at once, so it is the mapping itself that holds the
    // local root back, not work pending on the remote one. Hence the list of started roots is
    // looked at both before and after run.
    auto p = Globals::allRootsMap([&](const Common::root& r) {
      started.push_back(Common::root2string(r));
      return Fibrel::return_(Common::root2string(r));
    });
    EXPECT_EQ(started, Strings{"//far//r"});  // the local root is still yielding
    Strings results = Fibrel_unix::run(p);
    EXPECT_EQ(started, (Strings{"//far//r", "/l"}));
    Strings expected = {Common::root2string(given[0]), Common::root2string(given[1])};
    EXPECT_EQ(results, expected) << remoteFirst;
  }
}

TEST_F(GlobalsTest, TwoLocalRootsStartAtOnce) {
  Globals::setInstalledRootsForTesting({local("/z"), local("/a")});
  Strings started;
  auto p = Globals::allRootsIter([&](const Common::root& r) {
    started.push_back(Common::root2string(r));
    return Fibrel::return_(Unit{});
  });
  // With no remote root nothing yields, so the work is finished when the call returns and no run
  // is needed.
  EXPECT_TRUE(p.isResolved());
  EXPECT_EQ(started, (Strings{"/a", "/z"}));  // canonical order
  // Nothing is sent anywhere.
  EXPECT_TRUE(Globals::propagatePrefs().isResolved());
  // The host of a local root is the empty string. The function is called once for each root, not
  // once for each distinct host, so two local roots give two results.
  EXPECT_EQ(Globals::allHostsMap([](const std::string& h) { return "<" + h + ">"; }),
            (Strings{"<>", "<>"}));
}

// The values belong to the roots in the order given, so 1 goes with "/z" and 2 with "/a". The
// calls are made in canonical order, which is why "/a=2" is seen first.
TEST_F(GlobalsTest, IterWithValuesPairsByInstalledPosition) {
  Globals::setInstalledRootsForTesting({local("/z"), local("/a")});
  Strings seen;
  Fibrel_unix::run(Globals::allRootsIter2(
      [&](const Common::root& r, int v) {
        seen.push_back(Common::root2string(r) + "=" + std::to_string(v));
        return Fibrel::return_(Unit{});
      },
      std::vector<int>{1, 2}));
  EXPECT_EQ(seen, (Strings{"/a=2", "/z=1"}));
  // One value for two roots is refused by the call itself, before any promise is run.
  EXPECT_THROW(
      Globals::allRootsIter2([](const Common::root&, int) { return Fibrel::return_(Unit{}); },
                             std::vector<int>{1}),
      Platform::InvalidArgument);
}

// The roots are installed as "/z" and then "/a", so the notices show that the canonical order is
// followed and not the given one. The results are the lengths of the two names, 2 each.
TEST_F(GlobalsTest, MapNotifyingNoticesInCanonicalOrder) {
  Globals::setInstalledRootsForTesting({local("/z"), local("/a")});
  Strings noticed;
  auto results = Fibrel_unix::run(Globals::allRootsMapNotifying(
      [](const Common::root& r) { return Fibrel::return_(Common::root2string(r).size()); },
      [&](const Common::root& r) { noticed.push_back(Common::root2string(r)); }));
  EXPECT_EQ(noticed, (Strings{"/a", "/z"}));
  EXPECT_EQ(results, (std::vector<std::size_t>{2, 2}));
}

// Every root is started even when one fails; the whole fails with the failure of the first root
// in canonical order, whichever failed first.
TEST_F(GlobalsTest, FailureOfOneRootFailsTheWhole) {
  Globals::setInstalledRootsForTesting({local("/z"), local("/a")});
  struct Case {
    const char* what;
    Strings failing;
    const char* message;
  } cases[] = {
      {"the second root", {"/z"}, "no /z"},
      {"both roots", {"/z", "/a"}, "no /a"},
  };
  for (const auto& c : cases) {
    Strings started;
    // The function throws directly instead of returning a failed promise. The call stands outside
    // the try block below, so the failure must be kept in the promise and come out only at run.
    auto p = Globals::allRootsIter([&](const Common::root& r) -> Promise<Unit> {
      const std::string name = Common::root2string(r);
      started.push_back(name);
      if (std::find(c.failing.begin(), c.failing.end(), name) != c.failing.end())
        throw Util::Transient("no " + name);
      return Fibrel::return_(Unit{});
    });
    try {
      Fibrel_unix::run(p);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const Util::Transient& e) {
      EXPECT_EQ(e.message(), c.message) << c.what;
    }
    // The root that fails does not keep the other from being started, even when it comes first.
    EXPECT_EQ(started, (Strings{"/a", "/z"})) << c.what;
  }
}

// A real server: installRoots connects the socket root, and propagatePrefs makes the server's
// preferences those of the client.
TEST_F(GlobalsTest, InstallsARemoteRootAndSendsThePreferences) {
  // Answers the host's value of `batch` and its first root text.
  auto probe = Remote::registerHostCmd<Unit, std::pair<bool, Strings>>(
      "testProbePrefs", std::function<Promise<std::pair<bool, Strings>>(Unit)>([](Unit) {
        return Fibrel::return_(std::make_pair(Globals::batch.read(), Globals::rawRoots()));
      }));
  // Keeps warnings out of the test's output; TearDown removes this printer again.
  Util::setWarnPrinter([](const std::string&) {});
  mkdir("a");
  mkdir("b");
  // The fork copies the process as it is now. The probe command therefore has to be registered
  // before this line, and the roots given after it are unknown to the server until they are sent.
  std::string port = forkSocketServer();
  // The slash after the port ends the host part, and the path brings its own leading slash. The
  // two together make the path absolute, as the comparison with r1 shows.
  std::string remoteText = "socket://127.0.0.1:" + port + "/" + (dir / "b");
  give("root", remoteText);
  give("root", dir / "a");
  Fibrel_unix::run(Globals::installRoots(std::nullopt));
  auto [r1, r2] = Globals::roots();
  // The installed root carries the machine's host name in place of the address written in the
  // text. The server is a child on the same machine, so its name equals the local one.
  EXPECT_EQ(r1, remote(Os::localHostName(), dir / "b"));
  EXPECT_EQ(r2, local(dir / "a"));
  EXPECT_EQ(Globals::rootsInCanonicalOrder(), (std::vector<Common::root>{r2, r1}));
  const std::string host = Globals::hostOf(r1);

  // Before anything is sent the server answers with its own state from the fork: batch off and no
  // roots.
  EXPECT_EQ(Fibrel_unix::run(probe(host, Unit{})), std::make_pair(false, Strings{}));
  Globals::batch.set(true);
  Fibrel_unix::run(Globals::propagatePrefs());
  // The raw roots arrive newest first, as the client holds them: "a" was given last and so comes
  // first.
  EXPECT_EQ(Fibrel_unix::run(probe(host, Unit{})),
            std::make_pair(true, Strings{dir / "a", remoteText}));
  // Locally the same command runs here.
  EXPECT_EQ(Fibrel_unix::run(probe("", Unit{})).first, true);

  // allRootsMap over a real remote root: results in the order given.
  auto where = Fibrel_unix::run(Globals::allRootsMap([&](const Common::root& r) {
    // Both probes count two raw roots, the remote one because the preferences were sent above.
    // Each count is tied to its root's name, so the comparison also checks the order of the
    // results.
    return Fibrel::bind(probe(Globals::hostOf(r), Unit{}), [r](const std::pair<bool, Strings>& v) {
      return Fibrel::return_(Common::root2string(r) + ":" + std::to_string(v.second.size()));
    });
  }));
  EXPECT_EQ(where, (Strings{Common::root2string(r1) + ":2", Common::root2string(r2) + ":2"}));
}

TEST_F(GlobalsTest, HostsOneAfterTheOther) {
  Globals::setInstalledRootsForTesting({remote("far", "/r"), local("/l")});
  // The hosts follow the order in which the roots were given; in canonical order the local root,
  // with its empty host name, would come first.
  EXPECT_EQ(Globals::allHostsMap([](const std::string& h) { return h; }), (Strings{"far", ""}));
  Strings events;
  // The sleep gives the second host a chance to start early: if the hosts ran together, "start "
  // would appear before "end far". The name is taken by value so that it is still there after the
  // wait.
  auto p = Globals::allHostsIter([&](std::string h) -> Promise<Unit> {
    events.push_back("start " + h);
    co_await Fibrel_unix::sleep(0.01);
    events.push_back("end " + h);
    co_return Unit{};
  });
  Fibrel_unix::run(p);
  EXPECT_EQ(events, (Strings{"start far", "end far", "start ", "end "}));
}

// Unlike the raw roots, the paths read back oldest first. Trailing slashes are dropped, so "b//"
// becomes "b", and a refused absolute path leaves the list as it was.
TEST_F(GlobalsTest, PathsKeepTheOrderGiven) {
  give("path", "a");
  give("path", "b//");
  EXPECT_EQ(pathTexts(), (Strings{"a", "b"}));
  EXPECT_THROW(give("path", "/abs"), Util::Transient);
  EXPECT_EQ(pathTexts(), (Strings{"a", "b"}));
}

TEST_F(GlobalsTest, PathsWithDotOrEmptyComponentsAreRefusedWhereGiven) {
  // Only whole components count. The empty one inside "a//b" is refused, whereas a single trailing
  // slash, as in "d/" below, is merely trimmed.
  for (const char* p : {"./d", "d/..", "a/./b", "..", ".", "a//b", "d/./"}) {
    try {
      give("path", p);
      ADD_FAILURE() << p;
    } catch (const Prefs::IllegalValue& e) {
      EXPECT_EQ(e.message(), std::string("The path preference '") + p +
                                 "' has a \".\", \"..\" or empty component: give the path from "
                                 "the root as plain names, such as 'dir/file'");
    }
  }
  // Dots within a longer name are allowed, and so is "...". The empty path stands for the whole
  // replica. Repeated paths are kept at this stage; mergePaths is what drops them.
  for (const char* p : {"d", "d/", "a.b/..c/...", ""}) give("path", p);
  EXPECT_EQ(pathTexts(), (Strings{"d", "d", "a.b/..c/...", ""}));
}

TEST_F(GlobalsTest, MergedPathsNameEachPlaceOnce) {
  auto merged = [](const Strings& texts) {
    std::vector<Path::t> paths;
    for (const auto& t : texts) paths.push_back(Path::fromString(t));
    Strings out;
    for (const auto& p : Globals::mergePaths(paths)) out.push_back(Path::toString(p));
    return out;
  };
  // A path is dropped when it equals another or lies below it, whichever was given first: "d/x"
  // goes although "d" comes after it. Those left keep the order of their first appearance, and the
  // empty path covers all the others.
  struct Row {
    Strings in, out;
  } cases[] = {
      {{"f", "f"}, {"f"}},
      {{"d/x", "d", "e", "d/y/z"}, {"d", "e"}},
      {{"d", "d-x", "d/x", "d.x"}, {"d", "d-x", "d.x"}},  // a name that merely begins alike
      {{"b", "a", "", "c"}, {""}},
      {{"b", "a", "b"}, {"b", "a"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(merged(c.in), c.out);
  Case::init(true);  // names compared without case, as with a Windows peer
  EXPECT_EQ(merged({"D/x", "d"}), (Strings{"d"}));
  // Goes back to comparing with case, under which "D/x" no longer lies below "d", so both paths
  // stay.
  Case::init(false);
  EXPECT_EQ(merged({"D/x", "d"}), (Strings{"D/x", "d"}));
}

TEST_F(GlobalsTest, ExpandsAFinalStar) {
  mkdir("r1");
  mkdir("r2");
  mkdir("r1/d");
  dir.write("r1/d/x", "");
  dir.write("r1/d/y", "");
  dir.write("r1/top", "");
  // "r2" is given first and is empty, so expanding against it would yield no names. The names have
  // to come from "r1", which is first in canonical order.
  Globals::setInstalledRootsForTesting({local(dir / "r2"), local(dir / "r1")});
  Fspath::t base = Fspath::localString2fspath(dir / "r1");  // first in canonical order
  for (const char* p : {"a", "d/*", "d/x*", "*/q", "e/*", "*"}) give("path", p);
  Globals::expandWildcardPaths();
  Strings expected = {"a"};
  // The names are taken in the order that childrenOf gives them, so the test does not depend on
  // how the directory is listed.
  for (const auto& n : Os::childrenOf(base, Path::fromString("d")))
    expected.push_back("d/" + Name::toString(n));
  expected.insert(expected.end(), {"d/x*", "*/q"});
  for (const auto& n : Os::childrenOf(base, Path::empty)) expected.push_back(Name::toString(n));
  ASSERT_EQ(expected.size(), 7u);
  EXPECT_EQ(pathTexts(), expected);
}

TEST_F(GlobalsTest, StarNeedsALocalFirstRoot) {
  give("path", "a");
  give("path", "d/*");
  Globals::setInstalledRootsForTesting({remote("far", "/r"), remote("near", "/s")});
  const std::string text = "Path d/* ends with *, but first root (after canonizing) is non-local";
  EXPECT_EQ(fatalOf([] { Globals::expandWildcardPaths(); }), text);
  Globals::setInstalledRootsForTesting({local("/l")});  // not two roots: no base either
  EXPECT_EQ(fatalOf([] { Globals::expandWildcardPaths(); }), text);
  // The failure leaves the list whole, including the plain path that came before the star.
  EXPECT_EQ(pathTexts(), (Strings{"a", "d/*"}));
}

TEST_F(GlobalsTest, IgnoreAndIgnorenot) {
  Path::t obj = Path::fromString("src/a.o"), keep = Path::fromString("src/keep.o");
  EXPECT_FALSE(Globals::shouldIgnore(obj));
  Globals::addRegexpToIgnore("Name *.o");
  EXPECT_TRUE(Globals::shouldIgnore(obj));
  EXPECT_TRUE(Globals::shouldIgnore(keep));
  // An ignorenot pattern wins over an ignore pattern that matches the same path: "src/keep.o"
  // still matches "Name *.o" but is no longer ignored.
  give("ignorenot", "Name keep.o");
  EXPECT_TRUE(Globals::shouldIgnore(obj));
  EXPECT_FALSE(Globals::shouldIgnore(keep));
  // Patterns are checked on the way in and a refused one changes nothing.
  Globals::addRegexpToIgnore("Path tmp");
  EXPECT_THROW(Globals::addRegexpToIgnore("Nmae x"), Prefs::IllegalValue);
  EXPECT_THROW(Globals::addRegexpToIgnore("Path /abs"), Prefs::IllegalValue);
  // The patterns are held newest first, and neither of the refused ones left a trace.
  EXPECT_EQ(Pred::patterns(Globals::ignorePred), (Strings{"Path tmp", "Name *.o"}));
}

TEST_F(GlobalsTest, MergeCommands) {
  give("merge", "Name *.txt -> diff3 -m CURRENT1 CURRENTARCH CURRENT2");
  give("merge", "Name special.txt -> mymerge");
  EXPECT_TRUE(Globals::shouldMerge(Path::fromString("d/a.txt")));
  EXPECT_FALSE(Globals::shouldMerge(Path::fromString("d/a.c")));
  // Both patterns match "d/special.txt", and the one given later supplies the command. The text
  // after the arrow is the command, returned with its words in capitals unreplaced.
  EXPECT_EQ(Globals::mergeCommand(Path::fromString("d/special.txt")), "mymerge");
  EXPECT_EQ(Globals::mergeCommand(Path::fromString("a.txt")),
            "diff3 -m CURRENT1 CURRENTARCH CURRENT2");
  // With no matching pattern there is no command to return, and the call throws; shouldMerge tells
  // beforehand whether there is one.
  EXPECT_THROW(Globals::mergeCommand(Path::fromString("a.c")), Platform::NotFound);
}

}  // namespace
