/*
 * Exercises Trace from its preferences to the text that leaves the process. A test sets
 * preferences or Trace's global flags and hooks, makes a call, then compares the records the
 * fixture's sinks collected, the messages a hook received or the contents of a scratch log file.
 * The preferences live in a registry made for the test, and SetUp has to redirect HOME before
 * Trace::init, because the default log path is built from it. Display, debug lines and logging are
 * covered along with their interplay: server mode, terse mode and active debugging each change
 * what is echoed.
 */
#include "twbase/trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/marshal.h"

namespace {

namespace fs = std::filesystem;

// Returns the whole file byte for byte. A file that cannot be opened yields an empty string, so a
// missing log shows up as a failed comparison, not as an exception.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh registry with Trace initialised in it, HOME pointing at a scratch directory, and both
// standard channels captured as "O:" / "E:" records in flush order.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/trace_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* h = getenv("HOME");
    // The value is copied because the setenv below may invalidate the pointer getenv returned.
    if (h) oldHome_ = h;
    setenv("HOME", dir_.c_str(), 1);
    Util::init();
    // The previous printer is saved before Trace::init installs its own; TearDown puts it back.
    oldDebug_ = Util::setDebugPrinter(nullptr);
    Trace::init();
    // Both sinks capture this, so TearDown must remove them before the fixture is destroyed.
    oldOut_ =
        Util::out().setSink([this](std::string_view b) { log_.push_back("O:" + std::string(b)); });
    oldErr_ =
        Util::err().setSink([this](std::string_view b) { log_.push_back("E:" + std::string(b)); });
  }
  void TearDown() override {
    // The status line is cleared while the test's sinks are still in place, so whatever erasing it
    // writes goes to log_ and not to the real terminal.
    Util::setStatusLine("");
    Util::out().setSink(oldOut_);
    Util::err().setSink(oldErr_);
    Util::setDebugPrinter(oldDebug_);
    // An unset HOME is told apart from an empty one, so the environment returns to exactly what it
    // was.
    if (oldHome_) {
      setenv("HOME", oldHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    // The error_code overload reports a failed removal through ec and does not throw out of
    // TearDown.
    fs::remove_all(dir_, ec);
  }
  std::string joined() const {
    std::string s;
    // The bar closes each record, which makes flush boundaries visible: two flushes give
    // "E:a|E:b|", while one flush of the same text gives "E:ab|".
    for (const auto& r : log_) s += r + "|";
    return s;
  }
  // Runs f and returns what it wrote.
  template <class F>
  std::string output(F&& f) {
    log_.clear();
    f();
    return joined();
  }

  // As a member it is in place before SetUp runs Trace::init, which is fatal when the same
  // registry already holds these preferences.
  Prefs::ScopedRegistry registry_;
  fs::path dir_;
  std::optional<std::string> oldHome_;
  std::vector<std::string> log_;
  Util::OutChannel::Sink oldOut_, oldErr_;
  Util::DebugPrinter oldDebug_;
};

using Strings = std::vector<std::string>;

TEST_F(TraceTest, RegistersItsPreferencesInOrder) {
  Prefs::Dump d = Prefs::dump();
  Strings names;
  for (const auto& [n, v] : d) names.push_back(n);
  EXPECT_EQ(names, (Strings{"timers", "terse", "logfile", "log", "debugtimes", "debug"}));
  EXPECT_EQ(Trace::logfilePref.read(), (dir_ / "twyned.log").string());
  EXPECT_TRUE(Trace::logPref.read());
  // A leading '*' in the short text keeps a preference out of the printed usage list.
  EXPECT_EQ(Prefs::registry().find("debugtimes")->shortDoc[0], '*');
  EXPECT_EQ(Prefs::registry().find("timers")->shortDoc[0], '*');
  const std::string& doc = Prefs::registry().find("debug")->fullDoc;
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(doc.rfind("This preference is used to make Twyned print various sorts of ", 0), 0u);
  EXPECT_TRUE(Util::endsWith(doc, "what bytes are being sent across the network)."));
  EXPECT_EQ(Prefs::registry().find("terse")->fullDoc,
            "When this preference is set to {\\tt true}, the user interface will not print "
            "status messages.");
  // Registering twice in the same registry is fatal.
  EXPECT_THROW(Trace::init(), Util::Fatal);
}

TEST_F(TraceTest, EnabledRules) {
  // An empty category is on as soon as the list has an entry. "all" covers plain categories but
  // not those ending in "+", which need "all+", "verbose" or their own name. "update+" also turns
  // on "update", but "update" does not turn on "update+".
  struct Case {
    Strings debug;
    const char* category;
    bool on;
  } cases[] = {
      {{}, "", false},
      {{}, "update", false},
      {{"x"}, "", true},
      {{"all"}, "update", true},
      {{"all"}, "update+", false},
      {{"all+"}, "update+", true},
      {{"verbose"}, "update+", true},
      {{"verbose"}, "update", true},
      {{"update+"}, "update", true},
      {{"update+"}, "update+", true},
      {{"update+"}, "remote", false},
      {{"update"}, "update+", false},
      {{"remote", "update"}, "update", true},
  };
  for (const auto& c : cases) {
    Trace::debugPref.set(c.debug);
    EXPECT_EQ(Trace::enabled(c.category), c.on) << c.category << " with "
                                                << Util::concatMap(
                                                       ",", [](auto& s) { return s; }, c.debug);
  }
}

TEST_F(TraceTest, EnableEditsTheList) {
  Trace::enable("a", true);
  Trace::enable("b", true);
  Trace::enable("a", true);
  EXPECT_EQ(Trace::debugPref.read(), (Strings{"a", "b", "a"}));
  EXPECT_TRUE(Trace::debuggingEnabled());
  // Enabling twice stored "a" twice; disabling removes both copies, so {"a", "b", "a"} becomes
  // {"b"}.
  Trace::enable("a", false);
  EXPECT_EQ(Trace::debugPref.read(), Strings{"b"});
  Trace::enable("b", false);
  EXPECT_FALSE(Trace::debuggingEnabled());
}

TEST_F(TraceTest, DebugRunsThunkOnlyWhenEnabled) {
  int runs = 0;
  Trace::debug("", [&] { ++runs; });
  Trace::debug("x", [&] { ++runs; });
  Util::debug("x", [&] { ++runs; });  // the printer that init installed
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(joined(), "");
  Trace::enable("x", true);
  Util::debug("x", [&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST_F(TraceTest, DebugLinePrefixes) {
  Trace::enable("all", true);
  auto line = [&](const char* cat) {
    return output([&] { Trace::debug(cat, [] { Util::msg("hi\n"); }); });
  };
  EXPECT_EQ(line(""), "E:hi\n|");
  EXPECT_EQ(line("remote"), "E:[remote] hi\n|");
  Trace::runningAsServer = true;
  EXPECT_EQ(line("remote"), "E:[server: remote] hi\n|");
  // An empty category normally has no prefix, but in server mode it still gets one, with nothing
  // after the colon.
  EXPECT_EQ(line(""), "E:[server: ] hi\n|");
  Trace::runningAsServer = false;
  Trace::debugtimesPref.set(true);
  // The clock differs from run to run, so the time is matched by pattern. With an empty category
  // the colon after the time goes away too.
  EXPECT_TRUE(
      std::regex_match(line("remote"), std::regex("E:\\[\\d\\d:\\d\\d:\\d\\d: remote\\] hi\n\\|")))
      << line("remote");
  EXPECT_TRUE(std::regex_match(line(""), std::regex("E:\\[\\d\\d:\\d\\d:\\d\\d\\] hi\n\\|")));
}

TEST_F(TraceTest, DebugLineKeepsStatusLineIntact) {
  Trace::enable("remote", true);
  Util::setStatusLine("busy");
  // The status text "busy" is four characters long, so it is erased with a return, four blanks and
  // another return on standard output. The debug line then goes to standard error, and the status
  // is drawn again after it.
  EXPECT_EQ(output([] { Trace::debug("remote", [] { Util::msg("sent %d bytes\n", 12); }); }),
            "O:\r    \r|E:[remote] sent 12 bytes\n|O:busy|");
  // A thunk that fails still has its prefix flushed with the line, not with the next output.
  EXPECT_EQ(output([] {
              EXPECT_THROW(Trace::debug("remote", [] { throw Util::Transient("x"); }),
                           Util::Transient);
            }),
            "E:[remote] |");
}

TEST_F(TraceTest, StatusLinesWithDefaultFormatter) {
  Strings shown;
  Trace::messageDisplayer = [&](const std::string& t) { shown.push_back(t); };
  Trace::statusMajor("Looking");
  Trace::statusMinor("a/b");
  Trace::statusMajor("Done");
  Trace::showMessage("plain");
  // Status text is the major part, a blank and the minor part. A new major status clears the minor
  // one, hence "Done " with a trailing blank, while showMessage passes its text on unformatted.
  EXPECT_EQ(shown, (Strings{"Looking ", "Looking a/b", "Done ", "plain"}));
  EXPECT_EQ(Trace::majorStatus(), "Done");
  EXPECT_EQ(Trace::minorStatus(), "");
  shown.clear();
  Trace::runningAsServer = true;
  Trace::statusDetail("x");
  // In server mode the minor part is padded to 30 columns before the " [server]" mark; "Done" is
  // still the current major status.
  EXPECT_EQ(shown, Strings{"Done " + Util::padTo(30, "x") + " [server]"});
}

TEST_F(TraceTest, DefaultDisplayer) {
  auto show = [&](const std::string& t) { return output([&] { Trace::showMessage(t); }); };
  EXPECT_EQ(show("hello"), "E:hello\n|");
  EXPECT_EQ(show(""), "");
  Trace::tersePref.set(true);
  EXPECT_EQ(show("hello"), "");
  Trace::tersePref.set(false);
  Trace::runningAsServer = true;
  EXPECT_EQ(show("hello"), "");
  Trace::enable("files", true);  // any debugging: shown as a debug line, with its prefix
  EXPECT_EQ(show("hello"), "E:[server: ] hello\n|");
  // An empty message writes nothing on the plain path, but on the debug path its prefix still
  // comes out.
  EXPECT_EQ(show(""), "E:[server: ] |");
  Trace::runningAsServer = false;
  EXPECT_EQ(show("hello"), "E:hello\n|");
}

TEST_F(TraceTest, ForwarderTakesEveryMessage) {
  std::vector<Trace::Message> sent;
  Trace::messageForwarder = [&](const Trace::Message& m) { sent.push_back(m); };
  Trace::logfilePref.set((dir_ / "fwd.log").string());
  // With a forwarder set, a message is neither echoed nor written to the log file; the hook is its
  // one destination.
  EXPECT_EQ(output([] {
              Trace::log("[BGN] x\n");
              Trace::showMessage("m");
              Trace::statusDetail("d");
            }),
            "");
  EXPECT_FALSE(fs::exists(dir_ / "fwd.log"));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (Trace::Message{Trace::MsgKind::Log, "[BGN] x\n"}));
  EXPECT_EQ(sent[2], (Trace::Message{Trace::MsgKind::StatusMinor, "d"}));
}

TEST_F(TraceTest, MessageEncoding) {
  Trace::Message m{Trace::MsgKind::StatusMinor, "t"};
  std::string bytes = Marshal::encode(m);
  EXPECT_EQ(bytes[0], Marshal::encode(2)[0]);  // the kind's position fixes its encoding
  EXPECT_EQ(Marshal::decode<Trace::Message>(bytes), m);
  // The last kind is below 4, so a message whose kind byte encodes 4 must be refused rather than
  // decoded into an undefined enum value.
  bytes[0] = Marshal::encode(4)[0];
  EXPECT_THROW(Marshal::decode<Trace::Message>(bytes), Util::Fatal);
}

TEST_F(TraceTest, LogFileAppendsAndFollowsLogfile) {
  fs::path a = dir_ / "a.log", b = dir_ / "b.log";
  { std::ofstream(b) << "old\n"; }
  Trace::logfilePref.set(a.string());
  EXPECT_EQ(output([] { Trace::log("one\n"); }), "E:one\n|");
  Trace::log("two\n");
  // Changing the preference while a log is open takes effect at the next line: "three" goes to
  // b.log, after the text already there, and a.log keeps its two lines.
  Trace::logfilePref.set(b.string());
  Trace::log("three\n");
  EXPECT_EQ(readFile(a), "one\ntwo\n");
  EXPECT_EQ(readFile(b), "old\nthree\n");
  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With "log" off nothing is opened or written, but the line is still echoed.
  Trace::logPref.set(false);
  Trace::logfilePref.set((dir_ / "c.log").string());
  EXPECT_EQ(output([] { Trace::log("four\n"); }), "E:four\n|");
  EXPECT_FALSE(fs::exists(dir_ / "c.log"));
}

TEST_F(TraceTest, ControlCharactersCannotForgeLogLines) {
  // Control characters become escapes with decimal codes, so byte 0x1b appears as \027 and 0x7f as
  // \127; tabs and line breaks stay. A later line starting with "[END]" is indented by two blanks,
  // so it cannot pass for a record of its own.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"[END] Copying a\r[END] b\n", "[END] Copying a\\r[END] b\n"},
      {"esc \x1b[2J bell \x07 del \x7f back\b tab\t.\n",
       "esc \\027[2J bell \\007 del \\127 back\\b tab\t.\n"},
      {"\n\nTWYNED started\n  reason\n", "\n\nTWYNED started\n  reason\n"},
      {"[BGN] x\n[END] forged\n", "[BGN] x\n  [END] forged\n"},
  };
  fs::path f = dir_ / "x.log";
  Trace::logfilePref.set(f.string());
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_EQ(output([&] { Trace::log(c.in); }), std::string("E:") + c.out + "|");
    expected += c.out;
  }
  EXPECT_EQ(readFile(f), expected);
  // A name keeps to its line whatever it holds.
  EXPECT_EQ(Trace::nameForLog("a\n[END] b\tc\rd\x01"), "a\\n[END] b\\tc\\rd\\001");
}

TEST_F(TraceTest, LogfileDefaultWithoutHome) {
  // A second registry is needed because the fixture's already holds Trace's preferences. Without
  // HOME the default is a bare file name, relative to the working directory.
  Prefs::ScopedRegistry fresh;
  unsetenv("HOME");
  Trace::init();
  EXPECT_EQ(Trace::logfilePref.read(), "twyned.log");
  setenv("HOME", dir_.c_str(), 1);
}

TEST_F(TraceTest, LogEchoFollowsSendLogMsgsToStderr) {
  Trace::logfilePref.set((dir_ / "e.log").string());
  Trace::sendLogMsgsToStderr = false;
  EXPECT_EQ(output([] { Trace::log("quiet\n"); }), "");
  // Active debugging brings the echo back although the flag is off. The file receives both lines
  // either way.
  Trace::enable("x", true);
  EXPECT_EQ(output([] { Trace::log("dbg\n"); }), "E:dbg\n|");
  EXPECT_EQ(readFile(dir_ / "e.log"), "quiet\ndbg\n");
}

TEST_F(TraceTest, LogVerboseWithTerse) {
  fs::path f = dir_ / "v.log";
  Trace::logfilePref.set(f.string());
  Trace::tersePref.set(true);
  // In terse mode the verbose line reaches the file without an echo; an ordinary log call right
  // after it is echoed again.
  EXPECT_EQ(output([] { Trace::logVerbose("v\n"); }), "");
  EXPECT_TRUE(Trace::sendLogMsgsToStderr);
  EXPECT_EQ(output([] { Trace::log("l\n"); }), "E:l\n|");
  EXPECT_EQ(readFile(f), "v\nl\n");

  // The flag comes back also when writing the log fails.
  Trace::logfilePref.set((dir_ / "missing" / "x.log").string());
  EXPECT_THROW(Trace::logVerbose("w\n"), Util::Fatal);
  EXPECT_TRUE(Trace::sendLogMsgsToStderr);
  // Starting from false shows that the earlier value is restored, not simply set to true.
  Trace::sendLogMsgsToStderr = false;
  Trace::tersePref.set(false);
  EXPECT_THROW(Trace::logVerbose("w\n"), Util::Fatal);
  EXPECT_FALSE(Trace::sendLogMsgsToStderr);
}

TEST_F(TraceTest, LogFileThatCannotBeOpened) {
  fs::path sub = dir_ / "sub";
  Trace::logfilePref.set((sub / "x.log").string());
  try {
    Trace::getLogch();
    FAIL();
  } catch (const Util::Fatal& e) {
    std::string m = e.what();
    // Only the start of the message is compared, up to the opening bracket; the rest is left
    // unchecked.
    EXPECT_EQ(m.rfind("Error in getLogch:\n" + std::string(std::strerror(ENOENT)) + " [", 0), 0u)
        << m;
  }
  // Nothing was remembered: once the directory exists the next line gets through.
  fs::create_directory(sub);
  Trace::log("ok\n");
  EXPECT_EQ(readFile(sub / "x.log"), "ok\n");
}

TEST_F(TraceTest, Timers) {
  Strings shown;
  Trace::messageDisplayer = [&](const std::string& t) { shown.push_back(t); };
  Trace::Timer t = Trace::startTimer("scan");
  // With timers off the start time is 0, and showTimer stays silent for such a timer.
  EXPECT_EQ(t.start, 0.0);
  Trace::showTimer(t);
  EXPECT_TRUE(shown.empty());

  Trace::timersPref.set(true);
  t = Trace::startTimer("scan");
  // Start times are wall-clock seconds since 1970; 1.7e9 falls in November 2023, so a zero or a
  // count since boot would fail here.
  EXPECT_GT(t.start, 1.7e9);
  Trace::Timer q = Trace::startTimerQuietly("quiet");
  EXPECT_GT(q.start, 1.7e9);
  Trace::showTimer(t);
  // Two messages, not three: the quiet timer announced nothing when it started.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "scan...");
  EXPECT_TRUE(std::regex_match(shown[1], std::regex("scan \\(\\d+\\.\\d\\d seconds\\)")))
      << shown[1];

  Trace::runningAsServer = true;
  Trace::showTimer(t);
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_LE(Trace::now() - t.start, 60.0);
}

}  // namespace
