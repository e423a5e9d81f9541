// The shared start-up: command line, profile, roots, connection and host platforms, with two
// local roots in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "driver/uicommon.h"
#include "engine/files.h"
#include "engine/update.h"
#include "fibrel/fibrel_unix.h"
#include "replica/case.h"
#include "replica/globals.h"
#include "replica/os.h"
#include "replica/osx.h"
#include "replica/server_fixture.h"
#include "replica/xferhint.h"
#include "twbase/prefs.h"

namespace {

using DriverTest::Exited;

// The callback answers start out unset, which stands for a user who gives no answer. A test that
// needs an answer sets it before calling start(). The counters and the error list add up over
// repeated start() calls within one test.
class UicommonStartup : public DriverTest::Fixture {
 protected:
  // The base fixture has to run first, since the four directories for roots are made inside its
  // scratch directory tmp. Profiles written later as progdir/NAME.prf are the ones the start-up
  // finds.
  void SetUp() override {
    Fixture::SetUp();
    Os::createProgramDir();
    for (const char* d : {"a", "b", "c", "d"}) std::filesystem::create_directory(tmp / d);
  }

  std::string root(const char* name) const { return tmp / name; }

  // The seven callbacks, recording what the start-up asked for.
  void start() {
    // The lambdas read the fixture's members at the moment of the call, so an answer changed
    // between two start() calls takes effect in the second.
    Uicommon::startInterface(
        [this](const std::string& m) { errors.push_back(m); },
        [](const std::string&) { FAIL() << "the usage callback is never called"; },
        [this] { ++waitMessages; },
        [this] {
          ++profileQuestions;
          return profileAnswer;
        },
        [this] {
          ++rootQuestions;
          return firstRootAnswer;
        },
        [this] { return secondRootAnswer; }, std::nullopt);
  }
  std::string profileText(const char* name) { return tmp.read(std::string("progdir/") + name); }

  std::vector<std::string> errors;
  int waitMessages = 0, profileQuestions = 0, rootQuestions = 0;
  // An unset answer ends the start-up with exit code 0, as the tests with exitCodeOf show, so a
  // test can stop at a given question by leaving its answer out.
  std::optional<std::string> profileAnswer, firstRootAnswer, secondRootAnswer;
};

TEST_F(UicommonStartup, TwoRootsOnTheCommandLine) {
  setArgs({root("a"), root("b")});
  start();
  // rawRoots() holds the roots in reverse order of the command line, b before a, while roots()
  // below gives them back in the order typed. The same reversal holds for roots from a profile.
  EXPECT_EQ(Globals::rawRoots(), (std::vector<std::string>{root("b"), root("a")}));
  auto [r1, r2] = Globals::roots();
  EXPECT_EQ(Fspath::toString(r1.second), root("a"));
  EXPECT_EQ(Fspath::toString(r2.second), root("b"));
  EXPECT_EQ(Prefs::profileName(), "default");
  // No profile was named, yet default.prf is created holding just its header line. Roots from the
  // command line are not saved in it.
  EXPECT_EQ(profileText("default.prf"), "# Twyned preferences file\n");
  EXPECT_EQ(waitMessages, 1);
  // Neither counter can go below zero, so a sum of 0 proves that neither question was asked.
  EXPECT_EQ(profileQuestions + rootQuestions, 0);
  EXPECT_TRUE(errors.empty());
  // Both roots local: no copying by hint; every path synchronized.
  EXPECT_FALSE(Xferhint::xferbycopying.read());
  EXPECT_EQ(Globals::pathsPref.read(), std::vector<Path::t>{Path::empty});
  // getRootsName() separates the two roots with a comma and a blank, while the Connected line has
  // an arrow there, so the separator is replaced before the search.
  const std::string name = Util::replaceSubstring(Update::getRootsName(), ", ", " -> ");
  // Guards the next check: if the separator ever changed, the replacement would do nothing and the
  // cause would show here.
  EXPECT_NE(name.find(" -> "), std::string::npos);
  EXPECT_NE(err.find("Connected [" + name + "]\n"), std::string::npos) << err;
  EXPECT_FALSE(Uicommon::firstTime());
}

class QuietContact : public UicommonStartup, public ::testing::WithParamInterface<const char*> {};

// Runs once for each option in the list below. Either one alone must silence both the wait
// callback and the Connected line on the error output.
TEST_P(QuietContact, NeitherWaitMessageNorConnectedLine) {
  setArgs({root("a"), root("b"), GetParam()});
  start();
  EXPECT_EQ(waitMessages, 0);
  EXPECT_EQ(err.find("Connected ["), std::string::npos) << err;
}
INSTANTIATE_TEST_SUITE_P(Options, QuietContact, ::testing::Values("-contactquietly", "-terse"));

// With three arguments the first names the profile and the other two are the roots. The batch
// setting proves that the profile was really read and not just named.
TEST_F(UicommonStartup, ProfileAndRootsFromThreeArguments) {
  tmp.write("progdir/p.prf", "batch = true\n");
  setArgs({"p", root("a"), root("b")});
  start();
  EXPECT_EQ(Prefs::profileName(), "p");
  EXPECT_TRUE(Globals::batch.read());
  EXPECT_EQ(Globals::rawRoots(), (std::vector<std::string>{root("b"), root("a")}));
}

// Batch is true in the profile and false on the command line, and false must win, so the command
// line has to be applied after the profile is loaded.
TEST_F(UicommonStartup, CommandLineOverridesTheProfile) {
  tmp.write("progdir/p.prf", "batch = true\nroot = " + root("a") + "\nroot = " + root("b") + "\n");
  setArgs({"p", "-batch=false"});
  start();
  EXPECT_FALSE(Globals::batch.read());
  EXPECT_EQ(Globals::rawRoots(), (std::vector<std::string>{root("b"), root("a")}));
}

// Both refusals report through the error callback and exit with 1. exitCodeOf turns the exit into
// a value, so the test goes on and errors collects both messages in order.
TEST_F(UicommonStartup, RefusedCommandLines) {
  setArgs({"p", "q", "r", "s"});
  EXPECT_EQ(exitCodeOf([&] { start(); }), 1);
  setArgs({"nosuch"});
  EXPECT_EQ(exitCodeOf([&] { start(); }), 1);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "twyned was invoked incorrectly (too many roots)",
                        "Profile " + (tmp / "progdir/nosuch.prf") + " does not exist"}));
  // Only the default profile is created on demand. A misspelled name must not leave a new empty
  // profile behind.
  EXPECT_FALSE(tmp.exists("progdir/nosuch.prf"));
}

// Roots from the two sources add up instead of one replacing the other: two from the profile and
// two from the command line make four, which is refused by an exception and not by an exit.
TEST_F(UicommonStartup, RootsOnTheCommandLineAndInTheProfile) {
  tmp.write("progdir/p.prf", "root = " + root("c") + "\nroot = " + root("d") + "\n");
  setArgs({"p", root("a"), root("b")});
  try {
    start();
    FAIL() << "four roots accepted";
  } catch (const Util::Fatal& e) {
    EXPECT_NE(std::string(e.what()).find("Wrong number of roots"), std::string::npos) << e.what();
  }
}

// With no profile on disk there is nothing to choose from, so the default is taken without a
// question. It is written before the roots are asked for, and so it exists although the unset
// first answer ends the run.
TEST_F(UicommonStartup, NothingGivenUsesTheDefaultProfileAndAsksForRoots) {
  EXPECT_EQ(exitCodeOf([&] { start(); }), 0);
  EXPECT_EQ(profileQuestions, 0);
  EXPECT_EQ(rootQuestions, 1);
  EXPECT_EQ(profileText("default.prf"), "# Twyned preferences file\n");
}

// One profile on disk is enough to bring up the profile question. With no answer to it the run
// ends with 0 before the roots are asked for.
TEST_F(UicommonStartup, ExistingProfilesAreOffered) {
  tmp.write("progdir/work.prf", "");
  EXPECT_EQ(exitCodeOf([&] { start(); }), 0);
  EXPECT_EQ(profileQuestions, 1);
  EXPECT_EQ(rootQuestions, 0);

  // The second start runs in the same fixture with all three answers given, so it gets past both
  // questions and connects.
  profileAnswer = "work";
  firstRootAnswer = root("a");
  secondRootAnswer = root("b");
  start();
  EXPECT_EQ(Prefs::profileName(), "work");
  // The profile was empty before, so this is its whole text: the answered roots are saved in the
  // order given, although rawRoots() holds them reversed.
  EXPECT_EQ(profileText("work.prf"), "root = " + root("a") + "\nroot = " + root("b") + "\n");
  EXPECT_EQ(Globals::rawRoots(), (std::vector<std::string>{root("b"), root("a")}));
}

// The flag is refused because of where it stands, not because of its value, and the roots given
// here are otherwise valid.
TEST_F(UicommonStartup, SelftestOnlyOnTheCommandLine) {
  tmp.write("progdir/p.prf", "selftest = true\n");
  setArgs({"p", root("a"), root("b")});
  try {
    start();
    FAIL() << "selftest from a profile accepted";
  } catch (const Util::Fatal& e) {
    EXPECT_STREQ(e.what(), "The 'test' flag should only be given on the command line");
  }
}

TEST_F(UicommonStartup, TestserverEndsAfterConnecting) {
  // It only connects: a commit log left over is not its business.
  tmp.write(Files::commitLogName().substr(tmp.path().size() + 1), "left over\n");
  setArgs({root("a"), root("b"), "-testserver"});
  EXPECT_EQ(exitCodeOf([&] { start(); }), 0);
  // The exit comes after the roots were worked out, so both are already installed.
  EXPECT_EQ(Globals::rootsList().size(), 2u);
}

// The same left-over log that -testserver ignores must stop an ordinary start with a fatal error.
TEST_F(UicommonStartup, AnInterruptedRunStopsTheStartUp) {
  // commitLogName() gives a full path, while write() takes one relative to the scratch directory.
  // The substr drops that directory and the slash after it, hence the + 1.
  tmp.write(Files::commitLogName().substr(tmp.path().size() + 1), "left over\n");
  setArgs({root("a"), root("b")});
  try {
    start();
    FAIL() << "started over a commit log";
  } catch (const Util::Fatal& e) {
    EXPECT_NE(std::string(e.what()).find("dangerous state"), std::string::npos) << e.what();
  }
}

TEST_F(UicommonStartup, ProfileSwitchStartsFromTheDefaults) {
  tmp.write("progdir/other.prf", "root = " + root("c") + "\nroot = " + root("d") + "\n");
  setArgs({root("a"), root("b"), "-batch"});
  start();
  // Without this check the later expectation that batch is false would also pass if the option had
  // never taken effect.
  ASSERT_TRUE(Globals::batch.read());
  // The first start already wrote a Connected line, so it is cleared to make sure that the one
  // found below comes from the switch.
  err.clear();
  // The root callbacks can return nothing because other.prf names both roots itself.
  Uicommon::loadProfileAndConnect(
      "other", [this] { ++waitMessages; }, [] { return std::nullopt; }, [] { return std::nullopt; },
      std::nullopt);
  EXPECT_FALSE(Globals::batch.read());  // the command line is not applied again
  EXPECT_EQ(Fspath::toString(Globals::roots().first.second), root("c"));
  EXPECT_EQ(waitMessages, 1);  // only on the first call
  EXPECT_NE(err.find("Connected ["), std::string::npos);
}

TEST_F(UicommonStartup, HostPlatforms) {
  // Each pair describes one host: the first flag is Windows, the second Mac OS X. One Windows host
  // is enough for case-insensitive names.
  Uicommon::applyHostPlatforms({{true, false}, {false, false}});
  EXPECT_TRUE(Globals::someHostIsRunningWindows.read());
  EXPECT_FALSE(Globals::allHostsAreRunningWindows.read());
  EXPECT_TRUE(Case::insensitive());  // ignorecase is "default"

  Uicommon::applyHostPlatforms({{true, false}, {true, false}});
  EXPECT_TRUE(Globals::allHostsAreRunningWindows.read());

  // Going back to two plain hosts shows that the settings are worked out afresh on each call, and
  // that a true value from an earlier call does not stick.
  Uicommon::applyHostPlatforms({{false, false}, {false, false}});
  EXPECT_FALSE(Globals::someHostIsRunningWindows.read());
  EXPECT_FALSE(Globals::allHostsAreRunningWindows.read());
  EXPECT_FALSE(Case::insensitive());

  Uicommon::applyHostPlatforms({{false, true}, {false, false}});
  EXPECT_TRUE(Case::insensitive());  // Mac OS X alone makes names case-insensitive
  Uicommon::applyHostPlatforms({{false, false}, {false, false}});

  // Asks this machine for its own platform through the call itself. The expected pair holds where
  // the tests run on neither Windows nor Mac OS X.
  auto here = Fibrel_unix::run(Uicommon::architecture(Fspath::localString2fspath("/"), {}));
  EXPECT_EQ(here, std::make_pair(false, false));
}

}  // namespace

// Over a link that holds every byte 150 ms each way, the start-up waits once for the flow control
// and the root's canonical name, which go out together before the server's greeting comes, and
// once for everything else.
TEST_F(UicommonStartup, TheRestOfTheStartUpGoesOutInOneRoundTrip) {
  constexpr int kOneWayMs = 150;
  TestFs::LoopbackServer server;
  // The proxy stands in front of the server, and the root below names the proxy's port, so all
  // traffic of the connection is delayed.
  TestFs::DelayedProxy link(server.port(), kOneWayMs);
  setArgs({root("a"), "socket://127.0.0.1:" + link.port() + "/" + root("b"), "-batch"});
  // 2.2 here; waiting for the greeting first needs 2.7, asking for the name once the flow
  // control is answered 3.9, and the old order of the rest 4.5, whatever the machine.
  EXPECT_LT(link.roundTripsOf([this] { start(); }), 2.5);
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(Case::insensitive());
}

// A host that answers another platform than the guess has everything after the question done
// again under the answer: its scan then runs with the preferences that the answer set.
TEST_F(UicommonStartup, AHostOfAnotherPlatformHasTheStartUpDoneAgain) {
  // The function makes the server pretend to be Mac OS X, so its answer differs from what the
  // client assumed.
  TestFs::LoopbackServer server([] { Osx::pretendMacOSXForTesting(true); });
  // The names differ only in case. They are two separate files to a case-sensitive scan and a
  // clash to a case-insensitive one, which tells which preferences the server's scan used.
  tmp.write("b/x", "1");
  tmp.write("b/X", "2");
  setArgs({root("a"), server.root(root("b")), "-batch"});
  start();
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(Case::insensitive());  // Mac OS X makes names case-insensitive
  bool clash = false;
  // One path was asked for, so at(0) holds its results, one for each root.
  const auto found = Update::findUpdatesOnPaths({Path::empty});
  for (const auto& onRoot : found.at(0)) {
    const auto* u = std::get_if<Common::Updates>(&onRoot.base());
    if (!u) continue;
    for (const auto& child : std::get<Common::Dir>(u->content).children) {
      const auto* e = std::get_if<Common::Error>(&child.second.base());
      clash = clash || (e && e->message.find("identical except for case") != std::string::npos);
    }
  }
  EXPECT_TRUE(clash);
}

// Roots are compared only when both are on the same host. A remote root that names this machine
// counts as local, while the same path on another host is no overlap.
TEST_F(UicommonStartup, RootsOverlapOnOneHostOnly) {
  const std::string here = Os::localHostName();
  auto local = [](const char* p) {
    return Common::root{Common::Local{}, Fspath::localString2fspath(p)};
  };
  auto remote = [](const std::string& h, const char* p) {
    return Common::root{Common::Remote{h}, Fspath::localString2fspath(p)};
  };
  // Containment goes by whole path components: /d/a/p lies inside /d/a, but /d/ab does not, though
  // its text begins with /d/a. The labels one and two follow the position of the roots, so
  // swapping them changes which is named as the inner one.
  struct Case {
    Common::root r1, r2;
    const char* says;  // nullptr: no refusal
  } cases[] = {
      {local("/d/a"), local("/d/a"), "are the same directory (/d/a)"},
      {local("/d/a"), local("/d/a/p"), "The root two (/d/a/p) lies inside the root one (/d/a)"},
      {local("/d/a/p/q"), local("/d/a"), "The root one (/d/a/p/q) lies inside the root two"},
      {local("/"), local("/d"), "lies inside the root one (/)"},
      {local("/d/a"), local("/d/ab"), nullptr},
      {local("/d/a"), local("/e/a"), nullptr},
      {local("/d/a"), remote(here, "/d/a/p"), "lies inside"},
      {remote(here, "/d"), local("/d"), "are the same directory"},
      {local("/d/a"), remote("elsewhere.example", "/d/a"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Common::root2string(c.r1) + " and " + Common::root2string(c.r2));
    auto m = Uicommon::overlappingRootsMessage({"one", "two"}, {c.r1, c.r2});
    if (c.says == nullptr) {
      EXPECT_FALSE(m) << *m;
    } else {
      // An ASSERT is needed here because the next line dereferences the message.
      ASSERT_TRUE(m);
      EXPECT_NE(m->find(c.says), std::string::npos) << *m;
    }
  }
}
