/*
 * Prints debugging output, status messages, log entries and timings as the preferences registered
 * by init direct. A message passes through displayMessage, which gives it to messageForwarder when
 * one is set and otherwise to displayMessageLocally; there log entries go on to writeLog and the
 * other kinds to messageDisplayer. Debugging output takes its own path through debug, which
 * filters by category. The hooks, the current status texts and the open log file are state shared
 * by these functions, and init must run before them because it creates the preferences and
 * installs the displayer.
 */
#include "twbase/trace.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/posix.h"

namespace Trace {

Prefs::Pref<std::vector<std::string>> debugPref;
Prefs::Pref<bool> debugtimesPref;
Prefs::Pref<bool> logPref;
Prefs::Pref<std::string> logfilePref;
Prefs::Pref<bool> tersePref;
Prefs::Pref<bool> timersPref;

// When set, debug adds "server: " to its prefix, defaultDisplayer prints only while debugging is
// on, and showTimer prints nothing.
bool runningAsServer = false;
// When false, writeLog shows an entry only while debugging is on; the log file is not affected.
bool sendLogMsgsToStderr = true;
std::function<void(const std::string&)> messageDisplayer;
std::function<std::string(const std::string&, const std::string&)> statusFormatter;
// When set, it receives log entries too, so displayMessage then neither shows nor writes anything
// itself.
std::function<void(const Message&)> messageForwarder;

namespace {

std::string majorText;
std::string minorText;

// The name is kept beside the descriptor so that getLogch can notice a changed logfile preference.
struct LogChannel {
  Posix::Fd fd;
  std::string name;
};
std::optional<LogChannel> logch;

std::string defaultFormatter(const std::string& major, const std::string& minor) {
  return major + " " + minor;
}

const char* const kDebugDoc =
    "This preference is used to make Twyned print various sorts of information about\n"
    "     what it is doing internally on the standard error stream.  It can be used many\n"
    "     times, each time with the name of a module for which debugging information\n"
    "     should be printed.  Possible arguments for {\\tt debug} can be found by looking\n"
    "     for calls to {\\tt Util.debug} in the sources.  Setting {\\tt -debug all} causes\n"
    "     information from all modules to be printed (this is the first thing to try if\n"
    "     Twyned seems to be doing something wrong); {\\tt -debug verbose} turns on\n"
    "     additional debugging output from some modules (e.g., it will show exactly\n"
    "     what bytes are being sent across the network).";

}  // namespace

// Puts all the state back to its start values, so a repeated call begins afresh; the log file is
// opened again at the next entry that needs it.
void init() {
  runningAsServer = false;
  sendLogMsgsToStderr = true;
  messageDisplayer = defaultDisplayer;
  statusFormatter = defaultFormatter;
  messageForwarder = nullptr;
  majorText.clear();
  minorText.clear();
  logch.reset();

  debugPref = Prefs::createStringList(
      "debug", "debug module xxx ('all' -> everything, 'verbose' -> more)", kDebugDoc);
  debugtimesPref =
      Prefs::createBool("debugtimes", false, "*annotate debugging messages with timestamps", "");
  // Comes after debugPref and debugtimesPref are created, because debug reads both.
  Util::setDebugPrinter(debug);
  logPref = Prefs::createBool(
      "log", true, "record actions in file specified by logfile preference",
      "When this flag is set, Twyned will log all changes to the filesystems\n     on a file.");
  // Without HOME (a server started that way serves from its current directory) the log goes to
  // the current directory too: no start-up value may need HOME.
  logfilePref = Prefs::createString(
      "logfile", Posix::getenv("HOME") ? Util::fileInHomeDir("twyned.log") : "twyned.log",
      "Log file name",
      "By default, logging messages will be appended to the file\n"
      "     \\verb|twyned.log| in your HOME directory.  Set this preference if\n"
      "     you prefer another file.");
  tersePref = Prefs::createBool("terse", false, "suppress status messages",
                                "When this preference is set to {\\tt true}, the user "
                                "interface will not print status messages.");
  timersPref = Prefs::createBool("timers", false, "*print timing information", "");
}

// ---------------------------------------------------------------------------------------------
// Debugging

bool enabled(std::string_view category) {
  const std::vector<std::string>& l = debugPref.read();
  if (l.empty()) return false;
  // The empty category stands for output wanted as soon as some debugging is on.
  if (category.empty()) return true;
  auto has = [&](std::string_view x) { return std::find(l.begin(), l.end(), x) != l.end(); };
  if (has("verbose") || has("all+")) return true;
  // "all" leaves out the categories that end in '+'; those need "verbose", "all+" or their own
  // name.
  if (has("all") && !Util::endsWith(category, "+")) return true;
  if (has(category)) return true;
  // Listing "fs+" therefore enables both "fs+" and "fs", while listing "fs" enables "fs" alone.
  return has(std::string(category) + "+");
}

void enable(const std::string& category, bool on) {
  std::vector<std::string> l = debugPref.read();
  if (on) {
    // No check for duplicates: enabling twice stores two copies, and one disabling erases both.
    l.insert(l.begin(), category);
  } else {
    std::erase(l, category);
  }
  debugPref.set(std::move(l));
}

bool debuggingEnabled() { return !debugPref.read().empty(); }

bool orderedOutput() { return debuggingEnabled() || timersPref.read(); }

// The thunk runs only when the category is enabled, so costly text should be built inside it. With
// timestamps on, a server's line for "fs" begins "[12:05:09: server: fs] "; with no time, server
// or category there is no prefix.
void debug(std::string_view category, const std::function<void()>& thunk) {
  if (!enabled(category)) return;
  std::string server = runningAsServer ? "server: " : "";
  std::string time;
  if (debugtimesPref.read()) {
    Util::Tm t = Util::localtime(Util::time());
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.min, t.sec);
    time = buf;
    // The separator is added only when something follows, so a time alone gives "[12:05:09] ".
    if (!server.empty() || !category.empty()) time += ": ";
  }
  Util::OutChannel& err = Util::err();
  if (!time.empty() || !server.empty() || !category.empty()) {
    err.write("[" + time + server + std::string(category) + "] ");
  }
  // The line's prefix, text and flush stay together even when the thunk fails.
  struct Flush {
    Util::OutChannel& c;
    ~Flush() { c.flush(); }
  } flush{err};
  thunk();
}

// ---------------------------------------------------------------------------------------------
// Messages

const std::string& majorStatus() { return majorText; }
const std::string& minorStatus() { return minorText; }

void displayMessage(const Message& m) {
  if (messageForwarder) {
    messageForwarder(m);
  } else {
    displayMessageLocally(m.kind, m.text);
  }
}

void displayMessageLocally(MsgKind kind, const std::string& text) {
  // The displayer current at the call, even if showing the message replaces it.
  auto d = messageDisplayer;
  switch (kind) {
    case MsgKind::Msg:
      d(text);
      break;
    case MsgKind::StatusMajor:
      majorText = text;
      // A new major status starts without a detail, so the minor text of the previous one is not
      // shown beside it.
      minorText.clear();
      d(statusFormatter(majorText, minorText));
      break;
    case MsgKind::StatusMinor:
      minorText = text;
      d(statusFormatter(majorText, minorText));
      break;
    case MsgKind::Log:
      // Log entries bypass the displayer, so the terse preference does not silence them here.
      writeLog(text);
      break;
  }
}

void defaultDisplayer(const std::string& text) {
  // The order of the tests matters: terse wins over debugging, and debugging is tested before
  // runningAsServer, so a server being debugged still prints.
  if (tersePref.read()) return;
  if (enabled("")) {
    debug("", [&] {
      if (!text.empty()) Util::msg("%s\n", text);
    });
    return;
  }
  if (runningAsServer) return;
  if (!text.empty()) Util::msg("%s\n", text);
}

void showMessage(const std::string& text) { displayMessage({MsgKind::Msg, text}); }
void statusMajor(const std::string& text) { displayMessage({MsgKind::StatusMajor, text}); }
void statusMinor(const std::string& text) { displayMessage({MsgKind::StatusMinor, text}); }

void statusDetail(const std::string& text) {
  statusMinor(runningAsServer ? Util::padTo(30, text) + " [server]" : text);
}

void log(const std::string& text) { displayMessage({MsgKind::Log, text}); }

void logVerbose(const std::string& text) {
  // Restores the saved value rather than true, as the flag may already have been false, and does
  // so even when log throws.
  struct Restore {
    bool saved;
    ~Restore() { sendLogMsgsToStderr = saved; }
  } restore{sendLogMsgsToStderr};
  if (tersePref.read()) sendLogMsgsToStderr = false;
  log(text);
}

// Opens the log at first use and reuses it while the name is unchanged. logch keeps ownership:
// callers must not close the descriptor, nor hold it across init or a change of the logfile
// preference.
int getLogch() {
  return Util::convertUnixErrorsToFatal("getLogch", [] {
    const std::string& name = logfilePref.read();
    if (logch && logch->name == name) return logch->fd.get();
    // Dropped before the open, so that a failed open leaves no channel behind and the next call
    // tries again.
    logch.reset();
    // O_APPEND puts each write at the current end of the file, even if another process has
    // extended it; mode 0600 matters only when the file is created.
    Posix::Fd fd = Posix::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    logch.emplace(LogChannel{std::move(fd), name});
    return logch->fd.get();
  });
}

namespace {

// Control characters as escapes: \n \t \r \b, the others below 32 and 127 as a backslash and
// three decimal digits. With `keepLines` line feeds and tabs stay, and a line inside the text
// is indented (see logSafe).
std::string escapeControls(std::string_view text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  bool opening = true;  // still in the blank lines that may open a message
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 128 up, as in UTF-8 text, are not negative and do not fall
    // under the test for values below 32.
    const auto b = static_cast<unsigned char>(text[i]);
    if (keepLines) {
      // A line inside a message is indented, so that it cannot pass for a line of its own;
      // blank lines, and the first line after the blank lines that open a message, stay.
      const bool lineStart = i > 0 && text[i - 1] == '\n';
      // "a", line feed, "b" becomes "a", line feed, "  b"; a line that already starts with a space
      // or tab gets no more.
      if (lineStart && !opening && b != ' ' && b != '\t' && b != '\n') out += "  ";
      // Cleared after the test above, so the first line with text is itself not indented.
      if (b != '\n') opening = false;
    }
    if (keepLines && (b == '\n' || b == '\t')) {
      out += static_cast<char>(b);
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\b') {
      out += "\\b";
    } else if (b < 32 || b == 127) {
      // Room for the backslash, three digits and the closing zero; byte 27 becomes \027, in
      // decimal.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(b));
      out += buf;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace

std::string logSafe(std::string_view text) { return escapeControls(text, true); }

// Line feeds are escaped as well, so a name stays on one line.
std::string nameForLog(std::string_view name) { return escapeControls(name, false); }

void writeLog(const std::string& raw) {
  const std::string text = logSafe(raw);
  // No line end is added here or for the file, so the text must bring its own.
  if (sendLogMsgsToStderr) {
    Util::msg("%s", text);
  } else {
    debug("", [&] { Util::msg("%s", text); });
  }
  if (logPref.read()) {
    int fd = getLogch();
    Util::convertUnixErrorsToFatal("writing the log file", [&] { Posix::writeAll(fd, text); });
  }
}

// ---------------------------------------------------------------------------------------------
// Timers

double now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Timer startTimer(const std::string& name) {
  // The 0.0 is a mere placeholder, as showTimer prints nothing while the preference stays off.
  if (!timersPref.read()) return {name, 0.0};
  showMessage(name + "...");
  return {name, now()};
}

Timer startTimerQuietly(const std::string& name) { return {name, timersPref.read() ? now() : 0.0}; }

void showTimer(const Timer& t) {
  if (runningAsServer || !timersPref.read()) return;
  char buf[64];
  std::snprintf(buf, sizeof buf, " (%.2f seconds)", now() - t.start);
  showMessage(t.name + buf);
}

}  // namespace Trace
