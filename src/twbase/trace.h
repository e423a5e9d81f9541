// trace.h — every kind of output that is not part of an interface's own display: debug lines
// switched on per category, the four kinds of messages with their one dispatch point, the log
// file, and simple timers.
//
// A debug category is a unit's channel ("update", "remote"); a category ending in "+" is the
// verbose channel of the same unit. The "debug" preference lists the enabled ones ("all" for every
// plain category, "all+" or "verbose" for everything). A debug line goes to standard error as
// "[<time>: <server mark><category>] " followed by the text that the thunk prints (with
// Util::msg), so that it keeps the status line on standard output intact.
//
// Messages are produced everywhere through showMessage, statusMajor, statusDetail and log; the
// interfaces decide how they look by replacing messageDisplayer and statusFormatter, and a process
// that serves a client installs messageForwarder so that every message travels to the client and
// is shown and logged there instead.
//
// The log file is opened lazily by the first log line while "log" is set, only ever appended to,
// and follows "logfile": when that changes, the next line goes to the new file.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "twbase/prefs.h"
#include "twbase/util.h"

namespace Trace {

// Registers "debug", "debugtimes", "log", "logfile", "terse" and "timers" (in that order) with the
// process-wide registry, sets every state cell below to its initial value, closes a log file that
// is open, and installs debug() as Util's debug printer. "logfile" defaults to "twyned.log" in the
// home directory, computed now.
void init();

// --- Preferences ------------------------------------------------------------------------------
extern Prefs::Pref<std::vector<std::string>> debugPref;  // "debug"
extern Prefs::Pref<bool> debugtimesPref;                 // "debugtimes"
extern Prefs::Pref<bool> logPref;                        // "log"
extern Prefs::Pref<std::string> logfilePref;             // "logfile"
extern Prefs::Pref<bool> tersePref;                      // "terse"
extern Prefs::Pref<bool> timersPref;                     // "timers"

// --- Debugging --------------------------------------------------------------------------------

// Whether debug output of `category` is on. Nothing is enabled while "debug" is empty, not even
// the empty category, which is enabled as soon as anything is.
bool enabled(std::string_view category);
// Puts the category in front of "debug" (on) or removes every copy of it (off).
void enable(const std::string& category, bool on);
// Whether "debug" is not empty.
bool debuggingEnabled();
// Whether debug or timer lines may be written: work that writes them then stays on the
// scheduler's thread, so that they come in order.
bool orderedOutput();
// When the category is enabled: writes the prefix to standard error (unflushed), runs the thunk,
// and flushes standard error. Otherwise does not run the thunk.
void debug(std::string_view category, const std::function<void()>& thunk);

// --- Messages ---------------------------------------------------------------------------------

// The order fixes the encoding of a message on the connection.
enum class MsgKind { Msg, StatusMajor, StatusMinor, Log };
constexpr std::pair<MsgKind, MsgKind> marshalEnumRange(MsgKind) {
  return {MsgKind::Msg, MsgKind::Log};
}

struct Message {
  MsgKind kind = MsgKind::Msg;
  std::string text;  // a Log text carries its own final newline
  bool operator==(const Message&) const = default;
  auto fields() { return std::tie(kind, text); }
  auto fields() const { return std::tie(kind, text); }
};

// Process-wide state; init() gives the initial values.
extern bool runningAsServer;      // false; set when the process serves a client
extern bool sendLogMsgsToStderr;  // true
extern std::function<void(const std::string&)> messageDisplayer;  // defaultDisplayer
// (major, minor) -> the status text; major + " " + minor.
extern std::function<std::string(const std::string&, const std::string&)> statusFormatter;
// Empty: messages are shown here. Set on the server to send them to the client.
extern std::function<void(const Message&)> messageForwarder;
const std::string& majorStatus();
const std::string& minorStatus();

// The single dispatch point: to the forwarder when one is installed, else displayed locally.
void displayMessage(const Message& m);
// Shows or logs a message in this process (also for messages that came from the server).
void displayMessageLocally(MsgKind kind, const std::string& text);
// Nothing when "terse"; as a debug line while any debugging is on; nothing on a server; else the
// text and a newline through Util::msg (nothing for an empty text).
void defaultDisplayer(const std::string& text);

void showMessage(const std::string& text);
void statusMajor(const std::string& text);
void statusMinor(const std::string& text);
// A minor status line; on a server padded to 30 bytes and followed by " [server]".
void statusDetail(const std::string& text);
void log(const std::string& text);
// Like log, but without the echo on standard error when "terse" is set. sendLogMsgsToStderr is
// restored afterwards, also when logging fails.
void logVerbose(const std::string& text);

// The descriptor of the log file named by "logfile", opened for appending (created 0600) when
// none is open under that name. Util::Fatal ("Error in getLogch: ...") when it cannot be opened;
// nothing is remembered then, so the next line tries again.
int getLogch();
// Echoes the text on standard error (or as a debug line when sendLogMsgsToStderr is false) and,
// when "log" is set, appends it to the log file.
// Before it is shown or written, a log text is made safe (logSafe): no control character can
// rewrite the terminal or the log's lines.
void writeLog(const std::string& text);

// The text with every control character but line feed and tab escaped (carriage return and
// backspace as \r and \b, the other bytes below 32 and 127 as a backslash and three decimal
// digits), and each line after the first non-blank one that begins with neither a space nor a
// tab indented by two spaces, so that it cannot pass for a log entry of its own. Blank lines and
// the final line feed stay.
std::string logSafe(std::string_view text);
// A name (a path, a file name) as a log line shows it: every control character escaped, line
// feed and tab as \n and \t, so that a name cannot forge a line of its own.
std::string nameForLog(std::string_view name);

// --- Timers -----------------------------------------------------------------------------------

struct Timer {
  std::string name;
  double start;  // seconds; 0.0 when "timers" was off
};
// The wall-clock time in seconds, with sub-second resolution.
double now();
// With "timers": shows "<name>..." and starts timing; otherwise (name, 0.0).
Timer startTimer(const std::string& name);
// The same without showing anything.
Timer startTimerQuietly(const std::string& name);
// With "timers" and not serving: shows "<name> (<seconds, 2 decimals> seconds)".
void showTimer(const Timer& t);

}  // namespace Trace
