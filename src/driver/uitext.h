// uitext.h — the text interface: the console with single-key command menus, the review of the
// reconciliation items, propagation with a progress line, and the run modes (once, with retries,
// repeated, or driven by a watcher file).
//
// Everything is shown on standard output. Keys come from one input source, by default standard
// input; tests install a scripted source instead. Raw mode (keys act as soon as they are typed,
// no echo) is used only when standard input is a terminal and `dumbtty` is off; otherwise every
// command is a line. Every exit of the text interface leaves raw mode first.
//
// The review works on the caller's items in place: a direction changed during the review is the
// one that propagation uses and the one a restarted review shows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/main.h"
#include "fibrel/fibrel.h"
#include "replica/common.h"
#include "replica/fspath.h"
#include "replica/path.h"
#include "replica/twutil.h"
#include "twbase/prefs.h"

namespace Uitext {

// Registers, in this order, "dumbtty" and "silent", then the root command "suckOnWatcherFile".
// Resets the run state (raw mode off, last major status, watcher state, input source).
void init();

extern Prefs::Pref<bool> dumbttyPref;  // "dumbtty"
extern Prefs::Pref<bool> silentPref;   // "silent"

// The default of dumbtty: true on Windows; elsewhere true exactly when EMACS is set and not empty.
bool defaultDumbtty();

// ==== Terminal ================================================================================

// The source of input bytes: the next byte, or none at the end of input.
using InputSource = std::function<std::optional<char>()>;
// Replaces the input source (an empty function restores standard input). Returns the previous one.
InputSource setInputSource(InputSource source);

// Output on standard output, flushed after each call. showAlways clears the status line first,
// so a text never runs on after a progress frame.
void showAlways(const std::string& text);
void showUnlessSilent(const std::string& text);  // nothing while `silent`
void showUnlessBatch(const std::string& text);   // nothing while `batch`
// The text and "\n" as a log line.
void logLine(const std::string& text);
void newlineIfRaw();         // "\n" in raw mode (unless silent)
void carriageReturnIfRaw();  // "\r" in raw mode (unless silent)

// One key: the empty text for Return. Line mode: the first byte of a line (the rest dropped).
// Raw mode: one byte, echoed unless silent; a key that sends an escape sequence (an arrow key)
// is its whole sequence, not echoed. The end of input, and a failure to read standard
// input, throw Util::Fatal (the end of input with the advice to use -batch); the break key throws
// Uicommon::Terminated.
std::string readCommandKey();

// "<ret>" for the empty key, "<spc>" for the blank, the key itself otherwise.
std::string keyName(const std::string& key);

// Raw mode is on exactly while terminal settings are saved.
bool rawMode();
// Whether standard output is a terminal: only there are progress frames drawn, each over the
// last.
bool outputIsTerminal();
// On Unix without dumbtty, and only when standard input is a terminal: saves its settings,
// installs the continue/stop handlers and applies raw settings. A system error leaves raw mode
// off.
void enterRawMode();
// Puts the saved settings back and removes the handlers. Safe when raw mode is off.
void leaveRawMode();
// Pretends raw mode without touching the terminal (tests of the raw-mode output).
void setRawModeForTesting(bool on);

// The break key (SIGINT) from now on raises Uicommon::Terminated at the interface's next step
// (reading a key, a progress report, between synchronizations); a second break key before that
// ends the process at once with exit code 3 after restoring the terminal.
void catchBreakKey();
// Throws Uicommon::Terminated when the break key was pressed since the last check.
void checkBreak();

// ==== Command menus ===========================================================================

template <class R>
struct Command {
  std::vector<std::string> keys;  // each at most one byte; "" is Return
  std::string help;
  std::function<R()> action;
};
template <class R>
using Menu = std::vector<Command<R>>;

namespace detail {
// "[" + the second key of every command whose first key is Return + "] ", unless silent.
void showDefaultKey(const std::vector<std::vector<std::string>>& keys);
// The help listing ("Commands:\n" and one line per command).
void showHelp(const std::vector<std::vector<std::string>>& keys,
              const std::vector<std::string>& helps);
// The text for a key that no command lists.
void showUnrecognized(const std::string& key);
// The key with newline, tab, carriage return, backspace, backslash and double quote escaped,
// other non-printable bytes as a backslash and three decimal digits.
std::string escapeKey(const std::string& key);
}  // namespace detail

// Runs the action of the command chosen by the batch key (at once, without prompt) or by a key
// read after the default-key prompt; "?" lists the commands, an unusable key is reported; both
// call `redisplay` and start over.
template <class R>
R chooseCommand(std::optional<std::string> batchKey, const Menu<R>& menu,
                const std::function<void()>& redisplay) {
  std::vector<std::vector<std::string>> keys;
  std::vector<std::string> helps;
  for (const auto& c : menu) {
    keys.push_back(c.keys);
    helps.push_back(c.help);
  }
  for (;;) {
    std::string key;
    if (batchKey) {
      key = *batchKey;
    } else {
      detail::showDefaultKey(keys);
      key = readCommandKey();
    }
    if (key == "?") {
      detail::showHelp(keys, helps);
    } else {
      for (const auto& c : menu)
        for (const auto& k : c.keys)
          if (k == key) return c.action();
      detail::showUnrecognized(key);
    }
    redisplay();
  }
}

// ==== Review and propagation ==================================================================

// (some item skipped, some item failed, failed paths in the order of failure).
struct Outcome {
  bool skipped = false;
  bool failed = false;
  std::vector<Path::t> failedPaths;
};

// The review result: whether to propagate at once, and the reviewed items in display order
// (pointers into the caller's list).
struct ReviewResult {
  bool proceedNow = false;
  std::vector<Common::reconItem*> items;
};

// Reviews the items (asking, or following recommendations in batch mode), propagates the
// accepted ones, commits the archives and logs the summary.
Outcome reviewAndPropagate(std::vector<Common::reconItem>& items);
ReviewResult reviewItems(std::vector<Common::reconItem*> items);

// The item line (arrows doubled when the direction differs from the recommendation), two
// blanks, no newline. The review ends the line: with the key typed on a terminal, or with a
// newline in batch mode.
void showItemLine(const Common::reconItem& ri);
void showItemDetails(const Common::reconItem& ri);

// Shows "\n<title>\n\n<text>\n\n" through the command in PAGER (run by the shell; title and
// text go to its standard input, never into its command line), or on standard output.
void showThroughPager(const std::string& title, const std::string& text);

// Propagation of the reviewed items: non-deletions, then deletions, then the commit and the log.
// The progress line is drawn only when standard output is a terminal.
// An item's update items are dropped once it has propagated; its path and direction stay.
Outcome propagateAndSummarize(const std::vector<Common::reconItem*>& items, int toPropagate,
                              int skipped);
std::vector<Path::t> propagateItems(const std::vector<Common::reconItem*>& items);

// The progress printer installed during propagation.
void showProgress(Twutil::File::t id, Twutil::Filesize::t bytes, const std::string& kind);
// "--:--", "00:00" or "%02d:%02d" of the remaining time, from the percentage done and the
// seconds elapsed.
std::string etaText(double percentage, double elapsed);

// The merge confirmation: prints the text; true in batch mode or without confirmmerge,
// otherwise asks.
bool confirmMergeResult(const std::string& unused, const std::string& text);

// Before the review: with confirmbigdeletes and emptied paths, logs the warning and asks (batch
// mode: "Aborting...\n" and exit code 3).
void confirmDangerousPaths(const std::vector<Path::t>& emptied);

// ==== Run modes and start =====================================================================

// The record that the text-only program hands to the driver: {start, Text}.
Main::Interface textInterface();

// Runs startBody; any exception releases the archive locks this run still holds, is logged (and
// shown when log lines are not echoed) and ends the process with exit code 3. The choice is not
// used.
[[noreturn]] void start(Main::InterfaceChoice choice);
[[noreturn]] void startBody();

// The warning printers before and after the interface is ready. Each puts "Error: " or
// "Warning: " in front of a message that does not already begin with it.
[[noreturn]] void warnFatally(const std::string& message);
void warnInteractively(const std::string& message);

// The status line from the major and minor texts; the major text becomes the last one.
std::string statusText(const std::string& major, const std::string& minor);

// (exit code, failed paths) of one synchronization of the `path` preference.
std::pair<int, std::vector<Path::t>> syncOnce();
int syncWithRetries();
// Returns only when `repeat` is empty or a negative number. The break key ends a sleep between
// runs at once (Uicommon::Terminated).
int syncRepeatedly();

// The server side of "suckOnWatcherFile": the complete lines that appeared in the file since the
// previous call in this process, most recent first. Util::Fatal when the file cannot be read.
Fibrel::Promise<std::vector<std::string>> suckOnWatcherFile(Fspath::t root, std::string file);
// The same without the promise (what the command runs).
std::vector<std::string> readWatcherLines(const std::string& file);
// Closes the watcher file and forgets its state (tests).
void resetWatcher();

}  // namespace Uitext
