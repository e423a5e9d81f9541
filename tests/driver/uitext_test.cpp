// The text interface's console: key reading, command menus, the item review with scripted keys,
// the status formatter, progress times, the pager and the watcher file.
#include "driver/uitext.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "driver/uicommon.h"
#include "engine/update.h"
#include "replica/common.h"
#include "replica/globals.h"
#include "replica/path.h"
#include "replica/props.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"

namespace {

using Common::direction;
using Common::status;
using T = Fileinfo::fileType;

Path::t P(const char* s) { return Path::fromString(s); }

// Properties and contents stay at neutral values, so type and status are all that sets one side
// apart from another.
Common::replicaContent rc(T type, status st) {
  return Common::replicaContent{type, st, Props::dummy, Common::NoUpdates{}};
}

// The left side is Modified and the right Unchanged whatever d is, so an item may point right to
// left although only its left side changed. The tests look at the direction, not at the statuses.
Common::reconItem changed(const char* path, direction d) {
  return {P(path),
          Common::Different{rc(T::FILE, status::Modified), rc(T::FILE, status::Unchanged), d, d}};
}
// Both sides are Modified and no direction is recommended, so such an item has no default action
// until a key gives it one.
Common::reconItem conflict(const char* path) {
  return {P(path), Common::Different{rc(T::FILE, status::Modified), rc(T::FILE, status::Modified),
                                     direction::Conflict, direction::Conflict}};
}

// Only for items built by changed() or conflict(): on a Problem, std::get throws
// bad_variant_access.
direction dirOf(const Common::reconItem& ri) {
  return std::get<Common::Different>(ri.replicas).direction;
}

// Holds the text interface's scope for one test. Keys are scripted through keys() or forbidden
// through noKeys(), and the text printed is compared in `out`. Raw mode and the watcher position
// outlive a test unless they are reset, so TearDown does that.
class Uitext_ : public DriverTest::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // The scope takes tmp, so it can begin only after the base fixture is set up.
    ui_.emplace(tmp);
    Trace::logPref.set(false);
    Trace::sendLogMsgsToStderr = false;
  }
  // The interface's scope ends before the base fixture that it was built on. Raw mode is switched
  // off here too, because a failed ASSERT leaves a test before its own reset.
  void TearDown() override {
    ui_.reset();
    Uitext::setRawModeForTesting(false);
    Uitext::resetWatcher();
    Trace::sendLogMsgsToStderr = true;
    Fixture::TearDown();
  }

  // Keys come from `script`; reading past its end is the end of input.
  void keys(std::string script) {
    // The source outlives this call. Shared pointers keep the script alive and give any copy of
    // the lambda the same read position.
    auto s = std::make_shared<std::string>(std::move(script));
    auto pos = std::make_shared<size_t>(0);
    Uitext::setInputSource([s, pos]() -> std::optional<char> {
      // Running out of script is reported on each further call, so a reader that keeps asking gets
      // the end again rather than stray bytes.
      if (*pos >= s->size()) return std::nullopt;
      return (*s)[(*pos)++];
    });
  }
  void noKeys() {
    Uitext::setInputSource([]() -> std::optional<char> {
      // ADD_FAILURE marks the test failed and carries on, which a lambda with a return value
      // needs; FAIL would return nothing. The nullopt that follows ends the read.
      ADD_FAILURE() << "read a key";
      return std::nullopt;
    });
  }

  // The empty key stands for Return and makes "follow" the default. "a" is listed twice on
  // purpose: the earlier entry wins, so the second is reached only through "b".
  static Uitext::Menu<std::string> menu() {
    return {
        {{"", "f", " "}, "follow", [] { return std::string("follow"); }},
        {{"a"}, "first a", [] { return std::string("a1"); }},
        {{"a", "b"}, "second a", [] { return std::string("a2"); }},
    };
  }

  // The marker written by the redisplay callback shows in `out` where the menu asked for its item
  // to be drawn again.
  std::string choose(std::optional<std::string> batchKey = std::nullopt) {
    return Uitext::chooseCommand<std::string>(batchKey, menu(), [this] { out += "<redisplay>"; });
  }

 private:
  // Optional, so that the scope's life is bounded by SetUp and TearDown instead of by the
  // fixture's constructor and destructor.
  std::optional<DriverTest::TextInterfaceScope> ui_;
};

// ---- Keys and menus ----

TEST_F(Uitext_, LineModeKeysSelectCommands) {
  // In line mode the first character of a line is the key and the rest is dropped: "abc" gives a,
  // and "\tx" is the unusable tab, not x. A line holding one space is the space key, not an empty
  // line.
  struct Case {
    const char* script;
    const char* result;
  } cases[] = {
      {"\n", "follow"},  {"f\n", "follow"}, {"abc\n", "a1"},    {"b\n", "a2"},
      {" \n", "follow"}, {"z\nb\n", "a2"},  {"\tx\na\n", "a1"},
  };
  for (const auto& c : cases) {
    keys(c.script);
    EXPECT_EQ(choose(), c.result) << c.script;
  }
  // The prompt names the default command's second key; unusable keys are reported and the menu
  // comes again.
  out.clear();
  // Three lines give three prompts: z and the tab are each reported and followed by a redisplay,
  // then a is accepted. The last prompt has nothing after it, since line mode does not echo the
  // key.
  keys("z\n\t\na\n");
  choose();
  EXPECT_EQ(out,
            "[f] Unrecognized command 'z': try again  [type '?' for help]\n<redisplay>"
            "[f] Unrecognized command '\\t': try again  [type '?' for help]\n<redisplay>[f] ");
}

TEST_F(Uitext_, MenuWithoutDefaultAndEscapes) {
  // No entry has the empty key, so the prompt's brackets are empty and Return is answered with a
  // message before y is read.
  Uitext::Menu<int> m = {{{"y"}, "yes", [] { return 1; }}};
  keys("\ny\n");
  EXPECT_EQ(Uitext::chooseCommand<int>(std::nullopt, m, [] {}), 1);
  EXPECT_EQ(out, "[] No default command [type '?' for help]\n[] ");
  // Control and high bytes are written as three decimal digits, not octal: 0xff becomes \255.
  // Characters with a short escape use that instead.
  struct Case {
    std::string key;
    const char* escaped;
  } cases[] = {{"\n", "\\n"},  {"\r", "\\r"},     {"\b", "\\b"},     {"\\", "\\\\"},
               {"\"", "\\\""}, {"\x01", "\\001"}, {"\xff", "\\255"}, {"q", "q"}};
  for (const auto& c : cases) EXPECT_EQ(Uitext::detail::escapeKey(c.key), c.escaped);
}

TEST_F(Uitext_, HelpListing) {
  // The third entry is there for its width. Key names are padded to 20 columns and followed by two
  // spaces, so "y" lines up with "<ret> or f or <spc>" (19 characters), while the 31 characters of
  // the last list push its text to the right.
  Uitext::Menu<int> m = {
      {{"", "f", " "}, "follow", [] { return 0; }},
      {{"y"}, "yes", [] { return 1; }},
      {{"a", "b", "c", "d", "e", "g", "h"}, "many", [] { return 2; }},
  };
  // Help is not a choice: after the listing the item is redisplayed and the prompt comes again,
  // and y then ends the menu.
  keys("?\ny\n");
  EXPECT_EQ(Uitext::chooseCommand<int>(std::nullopt, m, [this] { out += "<r>"; }), 1);
  EXPECT_EQ(out,
            "[f] Commands:\n"
            "  <ret> or f or <spc>   follow\n"
            "  y                     yes\n"
            "  a or b or c or d or e or g or h  many\n"
            "<r>[f] ");
}

TEST_F(Uitext_, BatchKeyReadsNothingAndEndOfInputFails) {
  noKeys();
  // The given key picks its entry directly, with neither a prompt nor a read.
  EXPECT_EQ(choose(" "), "follow");
  EXPECT_EQ(out, "");
  // Without a terminal the end of input is a plain fatal error that says how to run unattended.
  keys("");
  try {
    choose();
    ADD_FAILURE() << "no failure at the end of input";
  } catch (const Util::Fatal& e) {
    // The wording is checked only for its advice; an exception of another type would escape this
    // handler and fail the test.
    EXPECT_NE(e.message().find("use -batch"), std::string::npos) << e.message();
  }
  keys("ab");  // a last line without its newline still counts
  EXPECT_EQ(choose(), "a1");
}

TEST_F(Uitext_, SilentHidesPromptsButStillReads) {
  Uitext::silentPref.set(true);
  // Both ? and z would print something in normal mode. Here their text is dropped, but each still
  // triggers the redisplay callback, hence two markers.
  keys("?\nz\nb\n");
  EXPECT_EQ(choose(), "a2");
  EXPECT_EQ(out, "<redisplay><redisplay>");
}

TEST_F(Uitext_, RawModeReadsSingleKeysAndEchoes) {
  Uitext::setRawModeForTesting(true);
  // Without line editing the newline is a key of its own: b answers the first menu and the newline
  // answers the second with its default.
  keys("b\n");
  EXPECT_EQ(choose(), "a2");
  EXPECT_EQ(choose(), "follow");
  // b is echoed by the interface, as the terminal no longer does it; Return leaves no echo.
  EXPECT_EQ(out, "[f] b[f] ");
  out.clear();
  Uitext::newlineIfRaw();
  Uitext::carriageReturnIfRaw();
  EXPECT_EQ(out, "\n\r");
  // Back in line mode both helpers must print nothing, or they would add stray characters to
  // ordinary output.
  Uitext::setRawModeForTesting(false);
  out.clear();
  Uitext::newlineIfRaw();
  Uitext::carriageReturnIfRaw();
  EXPECT_EQ(out, "");
  // With dumbtty (or without a terminal) raw mode never starts.
  Uitext::enterRawMode();
  EXPECT_FALSE(Uitext::rawMode());
  Uitext::leaveRawMode();
}

TEST_F(Uitext_, RawModeReadsAnEscapeSequenceAsOneKey) {
  Uitext::setRawModeForTesting(true);
  // An arrow key (CSI and SS3 forms), a function key, Alt-x, then a usable key.
  keys("\033[A\033OB\033[15~\033xb");
  EXPECT_EQ(choose(), "a2");
  // No Return has ended the prompt's line in raw mode, so each report starts with a newline. The
  // escape byte, octal 033 in the script, appears as decimal 027. Had a sequence been split, its
  // later bytes would have brought reports of their own.
  EXPECT_EQ(out,
            "[f] \nUnrecognized command '\\027[A': try again  [type '?' for help]\n<redisplay>"
            "[f] \nUnrecognized command '\\027OB': try again  [type '?' for help]\n<redisplay>"
            "[f] \nUnrecognized command '\\027[15~': try again  [type '?' for help]\n<redisplay>"
            "[f] \nUnrecognized command '\\027x': try again  [type '?' for help]\n<redisplay>"
            "[f] b");
  Uitext::setRawModeForTesting(false);
}

// Standard input on the slave side of a pseudo-terminal for the duration of a test.
class PtyStdin {
 public:
  // Gives up at the first step that fails. savedStdin_ is set only once both ends are open, so
  // ok() stays false and standard input is left untouched.
  PtyStdin() {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) return;
    savedStdin_ = ::dup(0);
    ::dup2(slave_, 0);
  }
  // Undoes only what the constructor reached. Standard input is put back before the slave and
  // master are closed.
  ~PtyStdin() {
    if (savedStdin_ >= 0) {
      ::dup2(savedStdin_, 0);
      ::close(savedStdin_);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return savedStdin_ >= 0; }

 private:
  // -1 marks a descriptor that was not opened, or not saved.
  int master_ = -1, slave_ = -1, savedStdin_ = -1;
};

TEST_F(Uitext_, RawModeOnATerminalAndBack) {
  // A local object, so standard input is restored on every way out, including the skip and a
  // failed ASSERT.
  PtyStdin pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal";
  struct termios before;
  ASSERT_EQ(::tcgetattr(0, &before), 0);
  // The terminal must start in canonical mode, or finding ICANON cleared later would prove
  // nothing.
  ASSERT_TRUE(before.c_lflag & ICANON);
  // With dumbtty set, enterRawMode leaves the terminal alone, as the end of this test shows.
  Uitext::dumbttyPref.set(false);
  Uitext::enterRawMode();
  EXPECT_TRUE(Uitext::rawMode());
  struct termios raw;
  ASSERT_EQ(::tcgetattr(0, &raw), 0);
  EXPECT_FALSE(raw.c_lflag & ICANON);
  EXPECT_FALSE(raw.c_lflag & ECHO);
  // VMIN of 1 makes a read wait for one byte and return with it, which single-key commands need.
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  Uitext::leaveRawMode();
  EXPECT_FALSE(Uitext::rawMode());
  struct termios after;
  ASSERT_EQ(::tcgetattr(0, &after), 0);
  // ICANON and ECHO both live in c_lflag, so comparing that word shows that leaving raw mode undid
  // them.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  // dumbtty keeps the terminal as it is.
  Uitext::dumbttyPref.set(true);
  Uitext::enterRawMode();
  EXPECT_FALSE(Uitext::rawMode());
}

TEST_F(Uitext_, BreakKeyBecomesTerminated) {
  // The handler applies to the whole process, so the default action is put back at the end of the
  // test. raise() returns after the handler has run, which makes the order of events certain.
  Uitext::catchBreakKey();
  ::raise(SIGINT);
  keys("a\n");
  // The signal only leaves a note, and the next key read turns it into the exception. It does so
  // without consuming a key: "a" is still there for the read after it.
  EXPECT_THROW(Uitext::readCommandKey(), Uicommon::Terminated);
  EXPECT_EQ(Uitext::readCommandKey(), "a");  // the break is reported once
  ::signal(SIGINT, SIG_DFL);
}

TEST_F(Uitext_, KeyNames) {
  EXPECT_EQ(Uitext::keyName(""), "<ret>");
  EXPECT_EQ(Uitext::keyName(" "), "<spc>");
  EXPECT_EQ(Uitext::keyName("x"), "x");
}

// ---- Status and progress ----

TEST_F(Uitext_, StatusFormatter) {
  // The formatter remembers the last heading, so the order of these calls matters. "Looking" is
  // not repeated above a/b, while "Propagating" is new and comes on a line before its detail.
  EXPECT_EQ(Uitext::statusText("Looking", ""), "Looking");
  EXPECT_EQ(Uitext::statusText("Looking", "a/b"), "  a/b");
  EXPECT_EQ(Uitext::statusText("Propagating", "x"), "Propagating\n  x");
  EXPECT_EQ(Uitext::statusText("Saving", ""), "Saving");
}

TEST_F(Uitext_, OutputClearsTheProgressLineFirst) {
  // The status text is 15 characters long, which is the number of blanks expected below between
  // the two carriage returns.
  Util::setStatusLine(" 56%  00:00 ETA");
  out.clear();
  Uitext::showAlways("Failed [a.txt]: gone\n");
  EXPECT_EQ(out, "\r" + std::string(15, ' ') + "\rFailed [a.txt]: gone\n");
  EXPECT_EQ(Util::statusLine(), "");
}

TEST_F(Uitext_, WarningsNeverDoubleTheirPrefix) {
  // Batch mode prints the warning without waiting for Return, so no keys are scripted.
  Globals::batch.set(true);
  Uitext::warnInteractively("Warning: twyned may have terminated abnormally last time.\n");
  Uitext::warnInteractively("No archive files were found.\n");
  EXPECT_EQ(out,
            "Warning: twyned may have terminated abnormally last time.\n"
            "Warning: No archive files were found.\n");
  out.clear();
  // warnFatally ends the program, so exitCodeOf is used to get the code it ends with. A missing
  // prefix is added and the line is ended.
  EXPECT_EQ(exitCodeOf([] { Uitext::warnFatally("Error: twice"); }), Uicommon::fatalExit);
  EXPECT_EQ(exitCodeOf([] { Uitext::warnFatally("once"); }), Uicommon::fatalExit);
  EXPECT_EQ(out, "Error: twice\nError: once\n");
}

TEST_F(Uitext_, AWarningAnsweredInRawModeEndsItsLine) {
  Uitext::setRawModeForTesting(true);
  // Two keys for two warnings: Return leaves no echo and y is echoed, yet in both cases the line
  // must be ended before the next text.
  keys("\ny");
  Uitext::warnInteractively("No archive files were found.\n");
  Uitext::warnInteractively("Again.\n");
  EXPECT_EQ(out,
            "Warning: No archive files were found.\nPress return to continue.[<spc>] \n"
            "Warning: Again.\nPress return to continue.[<spc>] y\n");
  Uitext::setRawModeForTesting(false);
}

TEST_F(Uitext_, EstimatedTime) {
  // The estimate is elapsed * (100 - pct) / pct: 10% after 10 s leaves 90 s, "01:30", and 1% after
  // 100 s leaves 9900 s, "165:00", as minutes do not roll over into hours. Zero or less gives no
  // estimate, which also avoids the division; 100 or more gives zero.
  struct Case {
    double pct, elapsed;
    const char* eta;
  } cases[] = {{0.0, 5.0, "--:--"},   {-1.0, 5.0, "--:--"},  {100.0, 5.0, "00:00"},
               {150.0, 5.0, "00:00"}, {50.0, 30.0, "00:30"}, {10.0, 10.0, "01:30"},
               {1.0, 100.0, "165:00"}};
  for (const auto& c : cases) EXPECT_EQ(Uitext::etaText(c.pct, c.elapsed), c.eta) << c.pct;
}

// ---- Review ----

class UitextReview : public Uitext_ {
 protected:
  // The pointers lead into the caller's vector, and the review writes directions through them.
  // They are valid only until that vector grows.
  std::vector<Common::reconItem*> ptrs(std::vector<Common::reconItem>& v) {
    std::vector<Common::reconItem*> p;
    for (auto& ri : v) p.push_back(&ri);
    return p;
  }
  static std::vector<std::string> paths(const Uitext::ReviewResult& r) {
    std::vector<std::string> v;
    for (auto* ri : r.items) v.push_back(Path::toString(ri->path));
    return v;
  }
};

TEST_F(UitextReview, BatchFollowsRecommendationsWithoutAsking) {
  Globals::batch.set(true);
  noKeys();
  std::vector<Common::reconItem> items = {changed("a", direction::Replica1ToReplica2),
                                          conflict("b")};
  auto r = Uitext::reviewItems(ptrs(items));
  EXPECT_FALSE(r.proceedNow);
  EXPECT_EQ(paths(r), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dirOf(items[0]), direction::Replica1ToReplica2);
  // With nobody to choose, the conflict keeps its direction and stays in the result, so later
  // steps can count it as skipped.
  EXPECT_EQ(dirOf(items[1]), direction::Conflict);
  EXPECT_EQ(out.find("Commands"), std::string::npos);
  // Prompts start with a bracket, so its absence shows that nothing was asked.
  EXPECT_EQ(out.find("["), std::string::npos);
  // Nobody typed a key, so the review ends each item's line itself; in silent mode only the
  // conflict and the problem are shown, each on its own line too.
  const std::string a = Uicommon::itemLineText(Path::empty, items[0], "") + "  \n";
  const std::string b = Uicommon::itemLineText(Path::empty, items[1], "") + "  \n";
  EXPECT_EQ(out, a + b);
  Uitext::silentPref.set(true);
  // Growing the vector may move its items, so the pointers in r must not be used from here on;
  // ptrs() is called again below.
  items.push_back({P("p"), Common::Problem{"cannot read"}});
  out.clear();
  Uitext::reviewItems(ptrs(items));
  const std::string p = Uicommon::itemLineText(Path::empty, items[2], "") + "  \n";
  EXPECT_EQ(out, b + p) << out;
}

TEST_F(UitextReview, ConflictNeedsAnExplicitChoice) {
  std::vector<Common::reconItem> items = {conflict("c")};
  // Return meets "No default command", f meets "No default action", and only > settles the item.
  keys("\nf\n>\n");
  auto r = Uitext::reviewItems(ptrs(items));
  EXPECT_EQ(dirOf(items[0]), direction::Replica1ToReplica2);
  EXPECT_EQ(r.items.size(), 1u);
  EXPECT_NE(out.find("No default command [type '?' for help]\n"), std::string::npos);
  EXPECT_NE(out.find("No default action [type '?' for help]\n"), std::string::npos);
  // The changed direction is shown with the doubled arrow.
  EXPECT_NE(out.find("====>"), std::string::npos);
}

TEST_F(UitextReview, DirectionKeysBackAndProceed) {
  std::vector<Common::reconItem> items = {changed("x", direction::Replica1ToReplica2),
                                          changed("y", direction::Replica1ToReplica2),
                                          changed("z", direction::Replica1ToReplica2)};
  // p on the first item keeps it; < on x, / on y, b goes back to y, m merges it, g proceeds.
  keys("p\n<\n/\nb\nm\ng\n");
  auto r = Uitext::reviewItems(ptrs(items));
  EXPECT_TRUE(r.proceedNow);
  // Going back does not repeat or reorder items: y was visited twice but is listed once.
  EXPECT_EQ(paths(r), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(dirOf(items[0]), direction::Replica2ToReplica1);
  EXPECT_EQ(dirOf(items[1]), direction::Merge);
  EXPECT_EQ(dirOf(items[2]), direction::Replica1ToReplica2);
}

TEST_F(UitextReview, HelpNamesTheDirectionsAndQuitTerminates) {
  std::vector<Common::reconItem> items = {changed("x", direction::Replica1ToReplica2)};
  keys("?\nq\n");
  // q leaves by an exception rather than by a result, so a caller cannot go on to propagate by
  // mistake.
  EXPECT_THROW(Uitext::reviewItems(ptrs(items)), Uicommon::Terminated);
  EXPECT_NE(out.find("  > or .                propagate from left to right\n"), std::string::npos);
  EXPECT_NE(out.find("  < or ,                propagate from right to left\n"), std::string::npos);
  EXPECT_NE(out.find("  <ret> or f or <spc>   follow twyned's recommendation (if any)\n"),
            std::string::npos);
  EXPECT_NE(out.find("  q                     exit twyned without propagating any changes\n"),
            std::string::npos);
}

TEST_F(UitextReview, AutoPassesNonConflicts) {
  Uicommon::autoPref.set(true);
  std::vector<Common::reconItem> items = {changed("a", direction::Replica1ToReplica2),
                                          conflict("b"),
                                          changed("c", direction::Replica2ToReplica1)};
  // Had a or c asked as well, the script would have run out and the review would have failed.
  keys("<\n");  // only the conflict asks
  auto r = Uitext::reviewItems(ptrs(items));
  EXPECT_EQ(r.items.size(), 3u);
  EXPECT_EQ(dirOf(items[1]), direction::Replica2ToReplica1);
}

TEST_F(UitextReview, ProblemsAreShownAndPassed) {
  std::vector<Common::reconItem> items = {{P("p"), Common::Problem{"cannot read"}},
                                          changed("q", direction::Replica1ToReplica2)};
  // One key for two items: the problem takes none, so g is the answer for q.
  keys("g\n");
  auto r = Uitext::reviewItems(ptrs(items));
  EXPECT_TRUE(r.proceedNow);
  EXPECT_NE(out.find("error"), std::string::npos);
  EXPECT_NE(out.find("\ncannot read\n"), std::string::npos);
}

TEST_F(UitextReview, IgnoringAnExtensionFiltersTheRest) {
  ASSERT_EQ(::mkdir((tmp / "progdir").c_str(), 0700), 0);
  Prefs::setProfileName("default");
  std::vector<Common::reconItem> items = {conflict("a.txt"), conflict("b.c"), conflict("d/e.txt"),
                                          conflict("f")};
  // E on a.txt drops d/e.txt too; / skips b.c and f; nothing is left to propagate, so the
  // proceed question does not come.
  keys("E\n/\n/\n");
  Uitext::Outcome o = Uitext::reviewAndPropagate(items);
  // b.c and f are still conflicts when the review ends, which makes the outcome skipped but not
  // failed.
  EXPECT_TRUE(o.skipped);
  EXPECT_FALSE(o.failed);
  EXPECT_NE(out.find("  Permanently ignoring files with this extension\n"), std::string::npos);
  EXPECT_NE(out.find("No updates to propagate\n"), std::string::npos);
  // d/e.txt was filtered out before its turn came, so its name was not printed at all.
  EXPECT_EQ(out.find("e.txt"), std::string::npos);
  // The new pattern takes effect at once and also covers paths that were not among the items.
  EXPECT_TRUE(Globals::shouldIgnore(P("x/y.txt")));
  // The pattern went into the profile.
  EXPECT_NE(tmp.read("progdir/default.prf").find("ignore = Name {,.}*{.txt}"), std::string::npos);
}

TEST_F(UitextReview, NoAtTheProceedQuestionReviewsTheFirstListAgain) {
  Prefs::setProfileName("default");
  std::vector<Common::reconItem> items = {changed("a.txt", direction::Replica1ToReplica2),
                                          changed("b", direction::Replica1ToReplica2)};
  // Ignore a.txt by its name, accept b, say no; the second review shows a.txt again; quit there.
  keys("N\n\nn\nq\n");
  EXPECT_THROW(Uitext::reviewAndPropagate(items), Uicommon::Terminated);
  const auto first = out.find("a.txt");
  ASSERT_NE(first, std::string::npos);
  const auto question = out.find("Proceed with propagating updates? ");
  ASSERT_NE(question, std::string::npos);
  // The search starts at the question, so only a second showing of a.txt can satisfy it.
  EXPECT_NE(out.find("a.txt", question), std::string::npos);
}

TEST_F(UitextReview, ImpossibleIgnoreOfTheRootPropagates) {
  // The empty path is the root itself, for which no ignore pattern can be made. The error must
  // leave the review instead of being swallowed.
  std::vector<Common::reconItem> items = {changed("", direction::Replica1ToReplica2)};
  keys("I\n");
  EXPECT_THROW(Uitext::reviewItems(ptrs(items)), Util::Transient);
}

TEST_F(UitextReview, EmptiedReplicaInBatchModeAborts) {
  Globals::batch.set(true);
  Globals::confirmBigDeletes.set(true);
  // Nobody can confirm in batch mode, so the run ends before the emptied side is propagated.
  EXPECT_EQ(exitCodeOf([] { Uitext::confirmDangerousPaths({Path::empty}); }), 3);
  EXPECT_NE(out.find("Aborting...\n"), std::string::npos);
  out.clear();
  Uitext::confirmDangerousPaths({});  // nothing emptied: no question
  EXPECT_EQ(out, "");
}

TEST_F(UitextReview, EmptiedReplicaQuestion) {
  Globals::confirmBigDeletes.set(true);
  keys("y\n");
  // Returning normally is the consent; a refusal exits, as the second half shows.
  Uitext::confirmDangerousPaths({P("d")});
  EXPECT_NE(out.find("Do you really want to proceed? "), std::string::npos);
  keys("\n");  // Return is Exit
  EXPECT_EQ(exitCodeOf([] { Uitext::confirmDangerousPaths({P("d")}); }), 3);
}

TEST_F(UitextReview, MergeConfirmation) {
  keys("n\n");
  EXPECT_FALSE(Uitext::confirmMergeResult("", "merged text"));
  EXPECT_NE(out.find("merged text\nCommit results of merge? "), std::string::npos);
  keys("g\n");
  EXPECT_TRUE(Uitext::confirmMergeResult("", "t"));
  // No key may be read from here on: the merge is accepted first because the preference is off,
  // then because of batch mode.
  noKeys();
  Uicommon::confirmMergePref.set(false);
  EXPECT_TRUE(Uitext::confirmMergeResult("", "t"));
  // Switched on again so that batch mode alone accounts for the next answer.
  Uicommon::confirmMergePref.set(true);
  Globals::batch.set(true);
  EXPECT_TRUE(Uitext::confirmMergeResult("", "t"));
}

// ---- Pager ----

TEST_F(Uitext_, PagerGetsTheTextOnItsInputNeverInItsCommand) {
  const std::string sink = tmp / "paged";
  // A shell that expanded this title would create the file pwned. It must arrive in the pager's
  // input character for character.
  const std::string evil = "$(touch " + (tmp / "pwned") + ") `touch " + (tmp / "pwned") + "`";
  ::setenv("PAGER", ("cat > '" + sink + "'").c_str(), 1);
  Uitext::showThroughPager(evil, "diff'\"text");
  ::unsetenv("PAGER");
  EXPECT_EQ(tmp.read("paged"), "\n" + evil + "\n\ndiff'\"text\n\n");
  EXPECT_FALSE(tmp.exists("pwned"));
  EXPECT_EQ(out, "");
  // With PAGER unset the same layout goes to the interface's own output.
  Uitext::showThroughPager("t", "x");
  EXPECT_EQ(out, "\nt\n\nx\n\n");
  out.clear();
  ::setenv("PAGER", "", 1);  // an empty command would swallow the text
  Uitext::showThroughPager("t", "x");
  ::unsetenv("PAGER");
  EXPECT_EQ(out, "\nt\n\nx\n\n");
}

TEST_F(Uitext_, PagerThatQuitsEarlyIsNoFailure) {
  ::setenv("PAGER", "true", 1);
  // A megabyte is more than a pipe normally buffers, so writing goes on after the pager has quit.
  // Neither the failed write nor its signal may end the run.
  EXPECT_NO_THROW(Uitext::showThroughPager("t", std::string(1 << 20, 'x')));
  ::unsetenv("PAGER");
}

// ---- Watcher file ----

TEST_F(Uitext_, WatcherFileDeliversCompleteLinesOnce) {
  const std::string f = tmp / "watch";
  EXPECT_TRUE(Uitext::readWatcherLines(f).empty());  // not there yet
  tmp.write("watch", "a/b\nc\npart");
  // The newest line comes first. "part" has no newline yet and is held back.
  EXPECT_EQ(Uitext::readWatcherLines(f), (std::vector<std::string>{"c", "a/b"}));
  // The read position is kept between calls, so lines already delivered do not come again.
  EXPECT_TRUE(Uitext::readWatcherLines(f).empty());
  {
    // The inner scope closes the stream, which flushes the new text before the next read.
    std::ofstream app(f, std::ios::app);
    app << "ial\nd\n";
  }
  // The held "part" is joined with "ial" into one path, and the order is again newest first.
  EXPECT_EQ(Uitext::readWatcherLines(f), (std::vector<std::string>{"d", "partial"}));
}

TEST_F(Uitext_, UnreadableWatcherFileIsFatal) {
  // A directory exists but cannot be read as a file, unlike a missing file, which simply gives no
  // lines.
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0700), 0);
  try {
    Uitext::readWatcherLines(tmp / "dir");
    FAIL() << "no failure";
  } catch (const Util::Fatal& e) {
    // Only the start of the message is compared, because the system's own reason may follow it.
    EXPECT_TRUE(Util::startsWith(
        e.message(), "Error in Reading changes from watcher process in file " + (tmp / "dir")))
        << e.message();
  }
}

}  // namespace
