/*
 * Runs a synchronization on a text terminal from start-up to the exit code: it finds changes,
 * shows each item with a one-key menu, propagates what was chosen and sums up the result. start
 * wraps startBody, which hands over to syncRepeatedly; from there syncWithRetries or watchMode
 * call syncOnce, which goes through reviewAndPropagate to propagateAndSummarize. Saved terminal
 * settings, the break flag, the byte counters and the owed commit are file-level variables shared
 * by these steps. init has to run first, because it creates the preferences and the remote command
 * the others use. Quitting from a menu and a first press of the break key both become
 * Uicommon::Terminated, and start then restores the terminal and unlocks the archives.
 */
#include "driver/uitext.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include "driver/uicommon.h"
#include "engine/recon.h"
#include "engine/transport.h"
#include "engine/update.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/fibrel_util.h"
#include "platform/posix.h"
#include "replica/globals.h"
#include "replica/remote.h"
#include "twbase/trace.h"
#include "twbase/twarg.h"
#include "twbase/util.h"

namespace Uitext {

using Common::reconItem;
using Fibrel::Promise;
using Fibrel::Unit;

// Checked by enterRawMode and leaveRawMode before they touch the terminal; startBody turns it on
// for silent runs.
Prefs::Pref<bool> dumbttyPref;
Prefs::Pref<bool> silentPref;

namespace {

// Runs suckOnWatcherFile for a given root; watchMode calls it on all roots and joins the answers
// into one list of changed paths.
Remote::RootCmd<std::string, std::vector<std::string>> suckCmd;

bool silent() { return silentPref.read(); }
bool batch() { return Globals::batch.read(); }
bool terse() { return Trace::tersePref.read(); }

std::string name() { return Twutil::programName(); }

// The text with the prefix in front, unless it already begins with it.
std::string withPrefix(const std::string& prefix, const std::string& text) {
  return Util::startsWith(text, prefix) ? text : prefix + text;
}

template <class... A>
std::string format(const char* fmt, A... args) {
  // A longer result is cut at 255 characters by snprintf; the clock texts made with it are far
  // shorter.
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// ---- Terminal state ----
// The saved settings live in plain globals: the signal handlers read them.

struct termios savedSettings;
// Set only after savedSettings has been filled; the handlers test it before they use those
// settings, and rawMode takes it as the sign of a changed terminal.
volatile sig_atomic_t haveSaved = 0;
// Makes rawMode answer true without any change to the real terminal; nothing is restored on its
// account.
bool pretendRaw = false;
// onBreak sets it and checkBreak clears it. A second press while it is still set ends the process
// inside the handler.
volatile sig_atomic_t breakPressed = 0;

InputSource inputSource;

// Reads one byte at a time with no buffer in between, so that the poll in nextByteOfSameKey sees
// exactly the bytes not yet taken.
std::optional<char> readStdinByte() {
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n == 1) return c;
    if (n == 0) return std::nullopt;
    // A signal ended the blocked read. After the break key checkBreak throws from here; after
    // another signal, such as a resume, the read is simply started again.
    if (errno == EINTR) {
      checkBreak();
      continue;
    }
    throw Platform::UnixError(errno, "read", "standard input");
  }
}

std::optional<char> nextByte() {
  return Util::convertUnixErrorsToFatal("reading an answer from standard input", [] {
    return inputSource ? inputSource() : readStdinByte();
  });
}

// The next byte when one is already on its way: a terminal sends the bytes of one key together.
// A replaced input source has all its bytes at hand.
std::optional<char> nextByteOfSameKey() {
  if (!inputSource) {
    pollfd p{0, POLLIN, 0};
    // Time tells a lone ESC from the start of a longer key: when nothing follows within 50
    // milliseconds, or the poll itself fails, the key counts as complete.
    if (::poll(&p, 1, 50) != 1 || !(p.revents & POLLIN)) return std::nullopt;
  }
  return nextByte();
}

// The rest of a key that began with ESC: a control sequence (ESC [ parameters final, ESC O
// final) or ESC with one other key, as arrow, function and Alt keys send them.
std::string restOfEscapeKey() {
  // The whole sequence is gathered into one key. Otherwise an arrow key, sent as ESC [ A, would
  // leave "[" and "A" behind to be read as two further commands.
  std::string key(1, '\033');
  std::optional<char> c = nextByteOfSameKey();
  if (!c) return key;
  key.push_back(*c);
  if (*c == 'O') {
    if (auto f = nextByteOfSameKey()) key.push_back(*f);
  } else if (*c == '[') {
    // Parameter and intermediate bytes, then one final byte in @ to ~.
    for (std::optional<char> b; key.size() < 32 && (b = nextByteOfSameKey());) {
      // In ESC [ 1 ; 5 C the bytes 1, ; and 5 lie below @ and are just collected, while C lies in
      // the final range and ends the key. A sequence without a final byte stops at 32 characters.
      key.push_back(*b);
      if (*b >= '@' && *b <= '~') break;
    }
  }
  return key;
}

// Without a terminal nobody is there to answer: say how to run without questions.
[[noreturn]] void endOfInput() {
  throw Util::Fatal("Standard input ended while " + name() +
                    " was waiting for an answer.  To run " + name() +
                    " unattended (without a terminal), use -batch.");
}

void applyRawSettingsRaw() {
  if (!haveSaved) return;
  // Changes a copy, so that savedSettings keeps the settings the terminal must get back.
  struct termios t = savedSettings;
  // Without ICANON a key arrives without waiting for return; without ECHO the terminal shows
  // nothing, and readCommandKey echoes the key itself. ISIG is left alone, so the break and
  // suspend keys still raise their signals.
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_cc[VMIN] = 1;
  ::tcsetattr(0, TCSANOW, &t);
}

void restoreSavedSettingsRaw() {
  if (haveSaved) ::tcsetattr(0, TCSANOW, &savedSettings);
}

// Gives the shell a normal terminal before the process stops. The signal is then sent again under
// its default action, because that action does the stopping; onResume later puts this handler
// back.
void onSuspend(int) {
  int saved = errno;
  restoreSavedSettingsRaw();
  ::signal(SIGTSTP, SIG_DFL);
  ::kill(::getpid(), SIGTSTP);
  // The handler may have cut in between a failed call and the test of its errno, so the
  // interrupted code must find the old value.
  errno = saved;
}

// Runs on SIGCONT and is also called directly by enterRawMode: both times the suspend handler must
// be installed and the raw settings applied.
void onResume(int) {
  int saved = errno;
  ::signal(SIGTSTP, onSuspend);
  applyRawSettingsRaw();
  errno = saved;
}

// The first press only leaves a mark, since an exception cannot be thrown out of a signal handler
// into the interrupted code. The second press leaves from here, using calls that POSIX permits in
// a handler: tcsetattr, write and _exit.
void onBreak(int) {
  if (breakPressed) {
    // The interface did not get to the break in time: leave at once, with a sane terminal.
    restoreSavedSettingsRaw();
    static const char text[] = "\nTerminated!\n";
    ssize_t ignored = ::write(1, text, sizeof text - 1);
    (void)ignored;
    ::_exit(Uicommon::fatalExit);
  }
  breakPressed = 1;
}

// ---- Progress ----

Twutil::Filesize::t totalBytes = 0;
// Sum of the increments passed to showProgress; propagateItems sets it back to zero before each
// run.
Twutil::Filesize::t reportedBytes = 0;
double startTime = 0.0;

// ---- Run state ----

std::string lastMajor;

// Kept between two polls of the watcher file: the open descriptor remembers how far the file was
// read, and `partial` holds the start of a line whose newline has not been written yet.
struct Watcher {
  std::optional<Posix::Fd> fd;
  std::string partial;
  std::vector<std::string> complete;  // most recent first
};
Watcher& watcher() {
  static Watcher w;
  return w;
}

// Reconciliation found paths changed identically and left their commit to this run (batch mode,
// where propagation follows at once): it runs beside propagation, or alone where nothing follows.
bool equalCommitOwed = false;

void settleEqualCommit() {
  if (!equalCommitOwed) return;
  // Cleared before the commit, so that neither a failure in it nor a later call makes the same
  // commit be tried twice.
  equalCommitOwed = false;
  Update::commitUpdates();
}

}  // namespace

bool defaultDumbtty() {
  if (Util::osType() == Util::OsType::Win32) return true;
  // A variable that is set but empty counts as unset. The result is only the preference's default.
  const char* e = std::getenv("EMACS");
  return e != nullptr && *e != '\0';
}

void init() {
  dumbttyPref = Prefs::createBool(
      "dumbtty", defaultDumbtty(), "do not try to change terminal settings in text UI",
      "When set to true, this flag makes the text mode user interface avoid trying to change "
      "any of the terminal settings.  (Normally, Twyned puts the terminal in `raw mode', so "
      "that it can do things like overwriting the current line.)  This is useful, for "
      "example, when Twyned runs in a shell inside of Emacs.  When dumbtty is set, commands "
      "to the user interface need to be followed by a carriage return before Twyned will "
      "execute them.  (When it is off, Twyned recognizes keystrokes as soon as they are "
      "typed.)  This preference has no effect on the graphical user interface.");
  silentPref = Prefs::createBool(
      "silent", false, "print nothing (except error messages)",
      "When this preference is set to true, the textual user interface will print nothing at "
      "all, except in the case of errors.  Setting silent to true automatically sets the "
      "batch preference to true.");
  suckCmd = Remote::registerRootCmd<std::string, std::vector<std::string>>(
      "suckOnWatcherFile",
      std::function<Promise<std::vector<std::string>>(Fspath::t, std::string)>(suckOnWatcherFile));
  // From here on the run state goes back to its beginning, so a repeated call finds no old break,
  // input source or watcher position. The terminal is not restored here: leaveRawMode has to come
  // before a repeated call.
  haveSaved = 0;
  pretendRaw = false;
  breakPressed = 0;
  inputSource = nullptr;
  lastMajor.clear();
  resetWatcher();
}

// ==== Terminal ==================================================================================

InputSource setInputSource(InputSource source) {
  // The old source is handed back so that the caller can reinstall it later; an empty source means
  // standard input.
  InputSource old = std::move(inputSource);
  inputSource = std::move(source);
  return old;
}

void showAlways(const std::string& text) {
  // The progress line is drawn again by the next report, on a line of its own.
  Util::setStatusLine("");
  Util::out().write(text);
  // Prompts end without a newline, so they must be flushed to be visible before a key is awaited.
  Util::out().flush();
}

void showUnlessSilent(const std::string& text) {
  if (!silent()) showAlways(text);
}

void showUnlessBatch(const std::string& text) {
  // Covers silent runs too once startBody has turned batch on for them.
  if (!batch()) showAlways(text);
}

void logLine(const std::string& text) { Trace::log(text + "\n"); }

bool rawMode() { return haveSaved || pretendRaw; }

bool outputIsTerminal() { return Posix::isatty(1); }

void newlineIfRaw() {
  if (rawMode()) showUnlessSilent("\n");
}

void carriageReturnIfRaw() {
  // Moves the cursor back to the start of the line, so that the next text overwrites what stands
  // there.
  if (rawMode()) showUnlessSilent("\r");
}

std::string readCommandKey() {
  checkBreak();
  // Without raw mode an answer is a whole line and its first character is the key: "yes" gives
  // "y", and a bare return gives "", the same key that raw mode gives for return.
  if (!rawMode()) {
    std::string line;
    bool any = false;
    for (;;) {
      std::optional<char> c = nextByte();
      if (!c) {
        // Input that ends after some characters still counts as an answer, so "y" without a
        // newline gives "y". Only an end before the first byte is fatal.
        if (!any) endOfInput();
        break;
      }
      any = true;
      if (*c == '\n') break;
      line.push_back(*c);
    }
    checkBreak();
    return line.empty() ? std::string() : line.substr(0, 1);
  }
  std::optional<char> c = nextByte();
  if (!c) endOfInput();
  checkBreak();
  if (*c == '\n') return "";
  // An escape sequence is not echoed: the terminal would act on it.
  if (*c == '\033') return restOfEscapeKey();
  std::string key(1, *c);
  // The terminal's own echo is off in raw mode, so the key is shown here.
  showUnlessSilent(key);
  return key;
}

std::string keyName(const std::string& key) {
  if (key.empty()) return "<ret>";
  if (key == " ") return "<spc>";
  return key;
}

void enterRawMode() {
  if (Util::osType() != Util::OsType::Unix || dumbttyPref.read()) return;
  // With input from a file or a pipe there are no settings to change, and readCommandKey goes on
  // reading whole lines.
  if (!::isatty(0)) return;
  struct termios t;
  if (::tcgetattr(0, &t) != 0) {
    leaveRawMode();
    return;
  }
  // The order matters: first the settings are saved, then haveSaved is raised, and only then can
  // the resume handler run, which relies on both.
  savedSettings = t;
  haveSaved = 1;
  struct sigaction sa {};
  sa.sa_handler = onResume;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGCONT, &sa, nullptr) != 0) {
    leaveRawMode();
    return;
  }
  // Calling the handler directly installs the suspend handler and applies the raw settings, just
  // as after a resume.
  onResume(0);
}

void leaveRawMode() {
  // The handlers go first: a resume after this point must not put the terminal back into raw mode.
  // A second call finds haveSaved at zero and restores nothing, so this may be called on every way
  // out.
  if (Util::osType() == Util::OsType::Unix && !dumbttyPref.read() && haveSaved) {
    ::signal(SIGCONT, SIG_DFL);
    ::signal(SIGTSTP, SIG_DFL);
  }
  restoreSavedSettingsRaw();
  haveSaved = 0;
  pretendRaw = false;
}

void setRawModeForTesting(bool on) { pretendRaw = on; }

void catchBreakKey() {
  breakPressed = 0;
  struct sigaction sa {};
  sa.sa_handler = onBreak;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);  // no SA_RESTART: a blocked read returns to check
}

void checkBreak() {
  if (breakPressed) {
    // Cleared before the throw, so that one press is reported once and the next press is again a
    // first one, which leaves time to clean up.
    breakPressed = 0;
    throw Uicommon::Terminated();
  }
}

namespace detail {

void showDefaultKey(const std::vector<std::vector<std::string>>& keys) {
  // The default is the entry whose first key is "", shown under its second name: {"", "f", " "}
  // prints "[f] ". An entry such as {"n", "q", "x", ""} has "" in last place, so it is not
  // advertised and the prompt reads "[] ".
  std::string s = "[";
  for (const auto& k : keys)
    if (!k.empty() && k[0].empty() && k.size() > 1) s += keyName(k[1]);
  showUnlessSilent(s + "] ");
}

void showHelp(const std::vector<std::vector<std::string>>& keys,
              const std::vector<std::string>& helps) {
  newlineIfRaw();
  showUnlessSilent("Commands:\n");
  // `helps` is indexed along with `keys` and must be at least as long.
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string line = "  ";
    for (size_t j = 0; j < keys[i].size(); ++j) {
      if (j > 0) line += " or ";
      line += keyName(keys[i][j]);
    }
    // Help texts start at column 24. "  y or g" has 8 characters and gets 16 blanks; a line of 22
    // gets two. From 23 on the text moves to the right, so that two blanks still separate it from
    // the keys.
    if (line.size() + 2 > 24) {
      line += "  ";
    } else {
      line.append(24 - line.size(), ' ');
    }
    showUnlessSilent(line + helps[i] + "\n");
  }
}

std::string escapeKey(const std::string& key) { return Remote::escape(key); }

void showUnrecognized(const std::string& key) {
  newlineIfRaw();
  // An empty key here means that return was pressed in a menu that binds nothing to it.
  if (key.empty()) {
    showUnlessSilent("No default command [type '?' for help]\n");
  } else {
    showUnlessSilent("Unrecognized command '" + escapeKey(key) +
                     "': try again  [type '?' for help]\n");
  }
}

}  // namespace detail

// ==== Review ====================================================================================

namespace {

// Null when the item holds a problem instead of two replica states; each caller has to test for
// that.
const Common::Different* different(const reconItem& ri) {
  return std::get_if<Common::Different>(&ri.replicas);
}
Common::Different* different(reconItem& ri) { return std::get_if<Common::Different>(&ri.replicas); }

bool isConflict(const reconItem& ri) {
  const auto* d = different(ri);
  return d != nullptr && d->direction == Common::direction::Conflict;
}

// Problems and conflicts are shown even in silent mode.
bool shownAlways(const reconItem& ri) {
  const auto* d = different(ri);
  return d == nullptr || d->direction == Common::direction::Conflict;
}

// Ends the item's line where no typed key did: nothing else must run on after it.
void endItemLine(const reconItem& ri) {
  if (shownAlways(ri)) {
    showAlways("\n");
  } else {
    showUnlessSilent("\n");
  }
}

void setDirection(reconItem& ri, Common::direction dir) {
  // Does nothing for a problem item. defaultDirection stays as it was, which lets showItemLine
  // mark the user's change.
  if (auto* d = different(ri)) d->direction = dir;
}

void redisplayItem(const reconItem& ri) {
  carriageReturnIfRaw();
  showItemLine(ri);
  showUnlessSilent("\n");
}

void listItem(const reconItem& ri, bool details) {
  showItemLine(ri);
  if (!silent()) showAlways("\n  ");
  if (details) showItemDetails(ri);
}

// Tells itemLoop how to go on: Next passes the current item, Back returns to the one before, and
// Proceed ends the review. Same and Filtered both show the front item again, but after Filtered
// that may be another item, since ignored ones have been taken out.
enum class Step { Next, Same, Back, Proceed, Filtered };

using Items = std::vector<reconItem*>;

// The place reached in the review: the front of `toCome` is the current item, and all() puts both
// parts together in display order. It holds pointers only; the items belong to the caller and must
// outlive it.
struct Position {
  Items passed;  // oldest first, so the display order is kept
  std::deque<reconItem*> toCome;
  Items all() const {
    Items v = passed;
    v.insert(v.end(), toCome.begin(), toCome.end());
    return v;
  }
};

void ignoreAndFilter(Position& pos, const std::string& pattern, const std::string& description) {
  if (rawMode()) showUnlessSilent("\n");
  showUnlessSilent("  ");
  // Comes before the lists are changed: the root path's pattern makes it throw, and both lists are
  // then still as they were.
  Uicommon::ignorePermanently(pattern);
  if (!silent()) {
    showAlways("  Permanently ignoring " + description + "\n");
    std::string file = Prefs::profileName() ? Prefs::profilePathname(*Prefs::profileName()) : "";
    showAlways("  To un-ignore, edit " + file + " and restart " + name() + "\n");
  }
  // The current item counts as passed before the filter runs. If the new pattern does not ignore
  // it after all, it stays in the review with its present direction and is not asked about again.
  pos.passed.push_back(pos.toCome.front());
  pos.toCome.pop_front();
  auto ignored = [](reconItem* ri) { return Globals::shouldIgnore(ri->path); };
  std::erase_if(pos.passed, ignored);
  std::erase_if(pos.toCome, ignored);
}

// The item menu's step for the current item.
Step offerItemMenu(Position& pos, const std::pair<std::string, std::string>& hosts) {
  // The menu's actions keep this reference. It stays valid after ignoreAndFilter has dropped the
  // item from the lists, because the item itself lives in the caller's vector.
  reconItem& ri = *pos.toCome.front();
  // For a conflict in an interactive run, return and space are left unbound, so that no stray key
  // passes over it. In batch mode they stay bound, because the automatic answer " " needs them.
  const bool conflictAsked = isConflict(ri) && !batch();
  std::string ltr, rtl;
  // With equal host names "a to a" would not tell the two directions apart, so the sides are named
  // instead.
  if (hosts.first == hosts.second) {
    ltr = "left to right";
    rtl = "right to left";
  } else {
    ltr = hosts.first + " to " + hosts.second;
    rtl = hosts.second + " to " + hosts.first;
  }
  // Builds the action for one direction: it stores the choice, draws the line again with the new
  // arrow and goes on to the next item.
  auto changeTo = [&ri](Common::direction d) {
    return [&ri, d] {
      setDirection(ri, d);
      redisplayItem(ri);
      return Step::Next;
    };
  };
  auto listAll = [&pos](bool details) {
    return [&pos, details] {
      showUnlessSilent("\n");
      for (reconItem* r : pos.toCome) listItem(*r, details);
      showUnlessSilent("\n");
      return Step::Same;
    };
  };
  Menu<Step> menu = {
      {conflictAsked ? std::vector<std::string>{"f"} : std::vector<std::string>{"", "f", " "},
       "follow " + name() + "'s recommendation (if any)",
       [&ri] {
         if (batch() && !rawMode()) {
           endItemLine(ri);
         } else {
           newlineIfRaw();
         }
         // "f" has nothing to follow here: the item is offered again until a direction, a skip or
         // another command is chosen.
         if (isConflict(ri) && !batch()) {
           showUnlessSilent("No default action [type '?' for help]\n");
           return Step::Same;
         }
         return Step::Next;
       }},
      {{"I"},
       "ignore this path permanently",
       [&pos, &ri] {
         ignoreAndFilter(pos, Uicommon::patternForPath(ri.path), "this path");
         return Step::Filtered;
       }},
      {{"E"},
       "permanently ignore files with this extension",
       [&pos, &ri] {
         ignoreAndFilter(pos, Uicommon::patternForExtension(ri.path), "files with this extension");
         return Step::Filtered;
       }},
      {{"N"},
       "permanently ignore paths ending with this name",
       [&pos, &ri] {
         ignoreAndFilter(pos, Uicommon::patternForName(ri.path), "files with this name");
         return Step::Filtered;
       }},
      {{"m"}, "merge the versions", changeTo(Common::direction::Merge)},
      {{"d"},
       "show differences",
       [&ri] {
         newlineIfRaw();
         Uicommon::showFileDifferences(
             ri, showThroughPager, [](const std::string& m) { showAlways(m + "\n"); },
             Twutil::File::dummy);
         return Step::Same;
       }},
      {{"x"},
       "show details",
       [&ri] {
         showUnlessSilent("\n");
         if (!silent()) showItemDetails(ri);
         return Step::Same;
       }},
      {{"L"}, "list all suggested changes tersely", listAll(false)},
      {{"l"}, "list all suggested changes with details", listAll(true)},
      {{"p", "b"},
       "go back to previous item",
       [] {
         newlineIfRaw();
         return Step::Back;
       }},
      {{"g"}, "proceed immediately to propagating changes", [] { return Step::Proceed; }},
      {{"q"},
       "exit " + name() + " without propagating any changes",
       []() -> Step { throw Uicommon::Terminated(); }},
      {{"/"}, "skip", changeTo(Common::direction::Conflict)},
      {{">", "."}, "propagate from " + ltr, changeTo(Common::direction::Replica1ToReplica2)},
      {{"<", ","}, "propagate from " + rtl, changeTo(Common::direction::Replica2ToReplica1)},
  };
  // In batch mode the answer " " takes the first entry, so the recommendation is followed. A
  // conflict keeps its direction that way and is passed over unresolved.
  return chooseCommand<Step>(batch() ? std::optional<std::string>(" ") : std::nullopt, menu,
                             [&ri] { showItemLine(ri); });
}

ReviewResult itemLoop(Position pos, const std::pair<std::string, std::string>& hosts) {
  for (;;) {
    // All items were seen. The false makes reviewAndPropagatePointers ask once more before
    // propagating, whereas "g" returns true and skips that question.
    if (pos.toCome.empty()) return {false, pos.all()};
    reconItem& ri = *pos.toCome.front();
    showItemLine(ri);
    auto advance = [&pos] {
      pos.passed.push_back(pos.toCome.front());
      pos.toCome.pop_front();
    };
    if (const auto* p = std::get_if<Common::Problem>(&ri.replicas)) {
      endItemLine(ri);
      showUnlessSilent(p->message + "\n");
      advance();
      continue;
    }
    // With auto set only conflicts reach the menu; other items pass with the direction they
    // already have.
    if (Uicommon::autoPref.read() && !isConflict(ri)) {
      showUnlessSilent("\n");
      advance();
      continue;
    }
    if (!batch()) {
      showUnlessSilent("\n");
      if (!terse() && !silent()) showItemDetails(ri);
    }
    switch (offerItemMenu(pos, hosts)) {
      case Step::Next:
        advance();
        break;
      case Step::Back:
        // At the first item there is nothing to go back to, and the same item is shown again.
        if (!pos.passed.empty()) {
          pos.toCome.push_front(pos.passed.back());
          pos.passed.pop_back();
        }
        break;
      case Step::Proceed:
        // Items not yet reached are included with the directions they have at this moment.
        return {true, pos.all()};
      case Step::Same:
      case Step::Filtered:
        break;
    }
  }
}

}  // namespace

void showItemLine(const reconItem& ri) {
  std::string line = Uicommon::itemLineText(Path::empty, ri, "");
  const auto* d = different(ri);
  // A direction that differs from the recommendation is drawn with "=": "---->" becomes "====>".
  // Both forms have five characters, so the columns stay in place.
  if (d != nullptr && d->direction != d->defaultDirection)
    line =
        Util::replaceSubstrings(line, {{"<-?->", "<=?=>"}, {"---->", "====>"}, {"<----", "<===="}});
  line += "  ";
  if (shownAlways(ri)) {
    showAlways(line);
  } else {
    showUnlessSilent(line);
  }
}

void showItemDetails(const reconItem& ri) {
  showAlways(Uicommon::itemDetailsText(ri, "  ") + "\n");
}

ReviewResult reviewItems(std::vector<reconItem*> items) {
  auto [r1, r2] = Globals::roots();
  std::pair<std::string, std::string> hosts{Common::root2hostname(r1), Common::root2hostname(r2)};
  if (!batch()) showUnlessSilent("\n" + Uicommon::rootsHeaderText() + "\n");
  Position pos;
  pos.toCome.assign(items.begin(), items.end());
  return itemLoop(std::move(pos), hosts);
}

namespace {

Outcome reviewAndPropagatePointers(const std::vector<reconItem*>& items) {
  ReviewResult r = reviewItems(items);
  int skipped = 0, toPropagate = 0;
  // Problems and unresolved conflicts count as skipped, everything else as work to do.
  for (reconItem* ri : r.items) (Common::problematic(*ri) ? skipped : toPropagate)++;
  // propagateAndSummarize is not reached in this case, so a commit still owed for identical
  // changes has to be made here.
  if (toPropagate == 0) {
    settleEqualCommit();
    showUnlessSilent("No updates to propagate\n");
    return {skipped > 0, false, {}};
  }
  if (r.proceedNow) return propagateAndSummarize(r.items, toPropagate, skipped);
  showUnlessBatch("\nProceed with propagating updates? ");
  Menu<Outcome> menu = {
      {{"y", "g"},
       "Yes: proceed with updates as selected above",
       [&] { return propagateAndSummarize(r.items, toPropagate, skipped); }},
      {{"n"},
       "No: go through selections again",
       [&] {
         // With auto left on, the second pass would run past every item that is not a conflict
         // without asking. Directions chosen in the first pass are kept, since they are stored in
         // the items.
         Uicommon::autoPref.set(false);
         newlineIfRaw();
         return reviewAndPropagatePointers(items);
       }},
      {{"q"},
       "exit " + name() + " without propagating any changes",
       []() -> Outcome { throw Uicommon::Terminated(); }},
  };
  return chooseCommand<Outcome>(batch() ? std::optional<std::string>("y") : std::nullopt, menu,
                                [] { showUnlessSilent("Proceed with propagating updates? "); });
}

}  // namespace

Outcome reviewAndPropagate(std::vector<reconItem>& items) {
  std::vector<reconItem*> ptrs;
  for (auto& ri : items) ptrs.push_back(&ri);
  return reviewAndPropagatePointers(ptrs);
}

void showThroughPager(const std::string& title, const std::string& text) {
  const std::string body = "\n" + title + "\n\n" + text + "\n\n";
  const char* pager = std::getenv("PAGER");
  if (pager == nullptr || *pager == '\0') {  // an empty command would swallow the text
    showAlways(body);
    return;
  }
  // The user's own command runs through the shell; the texts only travel on its input.
  const bool wasRaw = haveSaved;
  // The pager needs a terminal with its normal settings. This call clears haveSaved, which is why
  // its value was taken beforehand.
  leaveRawMode();
  Fibrel_unix::OutCh ch = Fibrel_unix::run(Fibrel_unix::openProcessOut(pager));
  try {
    ch->output(body);
  } catch (const Platform::UnixError& e) {
    if (e.code() != EPIPE) throw;  // a pager quit before reading everything is no failure
  }
  try {
    // Waits for the pager to end before raw mode is entered again; the two must not use the
    // terminal at once.
    Fibrel_unix::run(Fibrel_unix::close_process_out(ch));
  } catch (const Platform::UnixError& e) {
    if (e.code() != EPIPE) throw;
  }
  if (wasRaw) enterRawMode();
}

// ==== Propagation ===============================================================================

std::string etaText(double percentage, double elapsed) {
  // Also keeps the division below away from zero.
  if (percentage <= 0.0) return "--:--";
  if (percentage >= 100.0) return "00:00";
  // The remaining share takes as long per percent as the finished one: 25 percent after 30 seconds
  // leaves 75 * 30 / 25 = 90 seconds, shown as "01:30". Adding 0.5 rounds to the nearest second.
  // Minutes are not turned into hours, so one hour reads "60:00".
  long seconds = static_cast<long>((100.0 - percentage) * elapsed / percentage + 0.5);
  return format("%02ld:%02ld", seconds / 60, seconds % 60);
}

void showProgress(Twutil::File::t, Twutil::Filesize::t bytes, const std::string&) {
  checkBreak();
  // `bytes` is what was copied since the last report, not a total, so it is added up over all
  // items of the run.
  reportedBytes = Twutil::Filesize::add(reportedBytes, bytes);
  double pct = Twutil::Filesize::percentageOfTotal(reportedBytes, totalBytes);
  Util::setStatusLine(Util::percent2string(pct) + "  " + etaText(pct, Util::time() - startTime) +
                      " ETA");
}

namespace {

// Shared by all items of one propagation. Both batches use the same object, so item numbers run on
// into the deletions and the failures of both end in one list.
struct PropagationState {
  long counter = 0;
  std::vector<Path::t> failed;
};

// Once an item has propagated, only its path and direction are read again: its update items,
// as large as its subtree, go at once.
void releaseUpdateItems(reconItem& item) {
  if (auto* d = std::get_if<Common::Different>(&item.replicas)) {
    d->replica1.updateItem = Common::NoUpdates{};
    d->replica2.updateItem = Common::NoUpdates{};
  }
}

// `item` and `roots` stay alive until the batch's run ends.
Promise<Unit> propagationThread(const std::shared_ptr<PropagationState>& st,
                                const std::pair<Common::root, Common::root>& roots,
                                reconItem& item) {
  Twutil::File::t id = ++st->counter;
  const Path::t& path = item.path;
  // A Util::Transient is shown, noted in `failed` and turned into success, so one bad item does
  // not stop the others. Any other exception stays a failure and ends the whole run.
  Promise<Unit> done = Fibrel::recover(
      Fibrel::apply([&] {
        return Transport::dispatchItemInPlace(roots.first, roots.second, item, id,
                                              confirmMergeResult);
      }),
      [st, path](std::exception_ptr e) -> Promise<Unit> {
        try {
          std::rethrow_exception(e);
        } catch (const Util::Transient& t) {
          showAlways("Failed [" + Path::toString(path) + "]: " + t.message() + "\n");
          st->failed.push_back(path);
          return Fibrel::return_(Unit{});
        } catch (...) {
          return Fibrel::fail<Unit>(std::current_exception());
        }
      });
  // Also runs after a transient failure, because that has become a success by now; only a failure
  // that ends the run leaves the update items in place.
  return Fibrel::bind(done, [&item] {
    releaseUpdateItems(item);
    return Fibrel::return_(Unit{});
  });
}

void runBatch(const std::shared_ptr<PropagationState>& st, const std::vector<reconItem*>& items,
              bool deletions) {
  // The threads hold references to this pair, so it has to live until the run below has finished.
  const auto roots = Globals::roots();
  std::vector<Promise<Unit>> threads;
  for (reconItem* ri : items)
    if (Common::isDeletion(*ri) == deletions) threads.push_back(propagationThread(st, roots, *ri));
  Fibrel_unix::run(Fibrel_util::join(threads));
}

}  // namespace

std::vector<Path::t> propagateItems(const std::vector<reconItem*>& items) {
  totalBytes = 0;
  // The total is needed before the first report, since each percentage is taken from it.
  for (reconItem* ri : items) totalBytes = Twutil::Filesize::add(totalBytes, Common::riLength(*ri));
  reportedBytes = 0;
  startTime = Util::time();
  // Progress frames overwrite each other on a terminal only; in a file or a pipe the log's begin
  // and end lines say enough.
  if (!terse() && !Trace::debuggingEnabled()) {
    if (outputIsTerminal()) {
      Twutil::setProgressPrinter(showProgress);
    } else {
      // Nothing drawn, but the break key is still seen during a long copy.
      Twutil::setProgressPrinter(
          [](Twutil::File::t, Twutil::Filesize::t, const std::string&) { checkBreak(); });
    }
  }
  auto st = std::make_shared<PropagationState>();
  auto quiet = [] {
    // Replaced by a printer that does nothing, so that a report arriving after the run neither
    // draws a progress line nor adds to the counters.
    Twutil::setProgressPrinter([](Twutil::File::t, Twutil::Filesize::t, const std::string&) {});
    Util::setStatusLine("");
  };
  try {
    Transport::logStart();
    // Two runs one after the other: the first deletion starts only when every other item has been
    // dealt with.
    runBatch(st, items, false);
    runBatch(st, items, true);
    Transport::logFinish();
  } catch (...) {
    quiet();
    throw;
  }
  quiet();
  return st->failed;
}

Outcome propagateAndSummarize(const std::vector<reconItem*>& items, int toPropagate, int skipped) {
  if (!batch() && !terse()) newlineIfRaw();
  if (!terse()) Trace::statusMajor("Propagating updates");
  Trace::Timer timer = Trace::startTimer("Transmitting all files");
  if (equalCommitOwed) {
    // The commit of identical changes runs while the files are copied. The flag goes down first,
    // so that settleEqualCommit cannot make it a second time.
    equalCommitOwed = false;
    Update::commitUpdatesBeside();
  }
  std::vector<Path::t> failed;
  try {
    failed = propagateItems(items);
  } catch (...) {
    // Its locks are not left behind; the propagation's failure is the one reported.
    try {
      Update::finishCommitBeside();
    } catch (...) {
    }
    throw;
  }
  const int failures = static_cast<int>(failed.size());
  Trace::showTimer(timer);
  if (!terse()) Trace::statusMajor("Saving synchronizer state");
  // Reached even when single items failed, because those come back in `failed` rather than as an
  // exception; what did succeed is thus recorded.
  Update::commitUpdates();
  // With three items to propagate, one failure and one skipped item, the log reads "incomplete  (2
  // items transferred, 1 skipped, 1 failure)".
  const int transferred = toPropagate - failures;
  Trace::log("Synchronization " + std::string(failures == 0 ? "complete" : "incomplete") + "  (" +
             std::to_string(transferred) + " item" + (transferred == 1 ? "" : "s") +
             " transferred, " + std::to_string(skipped) + " skipped, " + std::to_string(failures) +
             " failure" + (failures == 1 ? "" : "s") + ")\n");
  if (skipped > 0)
    for (reconItem* ri : items)
      if (Common::problematic(*ri)) logLine("  skipped: " + Path::toString(ri->path));
  for (const Path::t& p : failed) logLine("  failed: " + Path::toString(p));
  return {skipped > 0, failures > 0, failed};
}

bool confirmMergeResult(const std::string&, const std::string& text) {
  showAlways(text + "\n");
  // The merge output above is shown in every mode, but without a user to ask, or without
  // confirmmerge, the result is accepted at once.
  if (batch() || !Uicommon::confirmMergePref.read()) return true;
  showUnlessSilent("Commit results of merge? ");
  Menu<bool> menu = {
      {{"y", "g"}, "Yes: commit", [] { return true; }},
      {{"n"}, "No: leave this file unchanged", [] { return false; }},
  };
  return chooseCommand<bool>(std::nullopt, menu,
                             [] { showUnlessSilent("Commit results of merge? "); });
}

namespace {
[[noreturn]] void exitAfterQuestion() {
  showAlways("\n");
  leaveRawMode();
  Twarg::exit(Uicommon::fatalExit);
}
}  // namespace

void confirmDangerousPaths(const std::vector<Path::t>& emptied) {
  if (!Globals::confirmBigDeletes.read() || emptied.empty()) return;
  // Logged before any question or exit, so that the reason for a stopped run can be found in the
  // log.
  logLine(Uicommon::emptiedPathsWarning(emptied));
  // Nobody can confirm in batch mode, so the run stops with the fatal exit code before anything is
  // propagated.
  if (batch()) {
    showAlways("Aborting...\n");
    leaveRawMode();
    Twarg::exit(Uicommon::fatalExit);
  }
  showUnlessBatch("Do you really want to proceed? ");
  // Return is among the keys that exit: only a deliberate "y" lets the emptied paths through.
  Menu<Unit> menu = {
      {{"y"}, "Continue", [] { return Unit{}; }},
      {{"n", "q", "x", ""}, "Exit", []() -> Unit { exitAfterQuestion(); }},
  };
  chooseCommand<Unit>(std::nullopt, menu,
                      [] { showUnlessBatch("Do you really want to proceed? "); });
}

// ==== Run modes and start =======================================================================

Main::Interface textInterface() { return Main::Interface{start, Main::InterfaceChoice::Text}; }

// The warning printer during start-up, before the terminal and the break key are set up for
// questions: a warning at that stage ends the run. startBody later replaces it with
// warnInteractively.
void warnFatally(const std::string& message) {
  showAlways(withPrefix("Error: ", message) + "\n");
  Twarg::exit(Uicommon::fatalExit);
}

void warnInteractively(const std::string& message) {
  showAlways(withPrefix("Warning: ", message));
  // A batch run shows the warning and goes on without waiting for a key.
  if (batch()) return;
  showUnlessSilent("Press return to continue.");
  Menu<Unit> menu = {
      // In raw mode the key is not echoed as a line end: end the prompt's line here.
      {{"", " ", "y"},
       "Continue",
       [] {
         newlineIfRaw();
         return Unit{};
       }},
      {{"n", "q", "x"},
       "Exit",
       []() -> Unit {
         showAlways("\n");
         leaveRawMode();
         // This exit does not go back to the code that holds the archives, so their locks are
         // released here first.
         Fibrel_unix::run(Update::unlockArchives());
         Twarg::exit(Uicommon::fatalExit);
       }},
  };
  chooseCommand<Unit>(std::nullopt, menu, [] { showUnlessSilent("Press return to continue."); });
}

std::string statusText(const std::string& major, const std::string& minor) {
  std::string s;
  // Under an unchanged major text only the minor one is shown: ("Looking for changes", "") gives
  // the phase, and ("Looking for changes", "a/b") after it gives just "  a/b". A new phase with a
  // minor text gives both lines.
  if (major == lastMajor) {
    s = "  " + minor;
  } else if (minor.empty()) {
    s = major;
  } else {
    s = major + "\n  " + minor;
  }
  lastMajor = major;
  return s;
}

std::pair<int, std::vector<Path::t>> syncOnce() {
  Trace::statusMajor("Looking for changes");
  // The detected trees go as soon as the items are taken out of them.
  // A path named twice, or inside another one, would make two items race for one file.
  Globals::pathsPref.set(Globals::mergePaths(Globals::pathsPref.read()));
  Recon::result r =
      Recon::reconcileAll(Update::findUpdatesOnPaths(Globals::pathsPref.read()), batch());
  equalCommitOwed = r.commitOwed;
  // Without items no propagation follows to carry the commit. With emptied paths the question
  // below may end the process, so the commit is made before it is asked.
  if (r.items.empty() || !r.emptied.empty()) settleEqualCommit();
  if (r.items.empty()) {
    Trace::statusMajor(r.anyEqual ? "Nothing to do: replicas have been changed only in identical "
                                    "ways since last sync."
                                  : "Nothing to do: replicas have not changed since last sync.");
    // lastly, no changes count as full success, and the empty path list tells the callers that
    // there is nothing to retry.
    return {Uicommon::perfectExit, {}};
  }
  confirmDangerousPaths(r.emptied);
  Outcome o = reviewAndPropagate(r.items);
  return {Uicommon::exitCodeFor(o.skipped, o.failed), o.failedPaths};
}

int syncWithRetries() {
  const std::vector<Path::t> remembered = Globals::pathsPref.read();
  int n = Uicommon::retryPref.read();
  for (;;) {
    auto [code, failed] = syncOnce();
    // With retry set to 2, n goes 2, 1, 0 and there are at most three runs. A negative number
    // moves away from zero, so the runs go on until nothing fails. The code returned is that of
    // the last run.
    if (failed.empty() || n == 0) {
      // The retries narrowed the preference to the failed paths; the next round of a repeated run
      // must see the full selection again.
      Globals::pathsPref.set(remembered);
      return code;
    }
    Globals::pathsPref.set(failed);
    --n;
  }
}

namespace {

// The break key interrupts the scheduler's wait, so the sleep ends as soon as it is pressed. A
// break that lands between the check and the wait is seen at the end of a slice of at most a
// second.
void sleepSeconds(long seconds) {
  using Clock = std::chrono::steady_clock;
  // A fixed end on the steady clock: neither the slices nor a change of the system time shifts it.
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    checkBreak();
    const double left = std::chrono::duration<double>(end - Clock::now()).count();
    if (left <= 0.0) return;
    Promise<Unit> slept = Fibrel_unix::sleep(std::min(left, 1.0));
    // The wait also ends when the break flag is set, and checkBreak at the top of the loop then
    // throws.
    Fibrel_unix::detail::runUntil([&slept] { return !slept.isPending() || breakPressed != 0; });
  }
}

[[noreturn]] void watchMode(const std::string& file) {
  std::vector<Path::t> failed;
  for (;;) {
    checkBreak();
    auto perRoot = Fibrel_unix::run(
        Globals::allRootsMap([file](const Common::root& r) { return suckCmd(r, file); }));
    std::vector<std::string> lines;
    for (auto& l : perRoot) lines.insert(lines.end(), l.begin(), l.end());
    if (!lines.empty())
      showUnlessSilent("Changed paths:\n  " +
                       Util::concatMap(
                           "\n  ", [](const std::string& s) { return s; }, lines) +
                       "\n");
    // Paths that failed in the last round are tried again even if the watcher does not report
    // them. A path that appears twice does no harm, since syncOnce merges the list.
    std::vector<Path::t> paths = failed;
    for (const auto& l : lines) paths.push_back(Path::fromString(l));
    if (paths.empty()) {
      Util::debug("ui", [] { Util::msg("Nothing changed: sleeping for %d seconds...\n", 10); });
      sleepSeconds(10);
      failed.clear();
      continue;
    }
    Globals::pathsPref.set(paths);
    // Only the failed paths matter here; the exit code is dropped, because this loop ends by an
    // exception alone.
    failed = syncOnce().second;
    Util::debug("ui", [] { Util::msg("Sleeping for %d seconds...\n", 10); });
    sleepSeconds(10);
  }
}

}  // namespace

int syncRepeatedly() {
  for (;;) {
    const std::string repeat = Uicommon::repeatPref.read();
    // The preference picks the mode: empty means one synchronization with its retries, a number is
    // the pause in seconds between rounds, and other text names a watcher file. "30" synchronizes
    // and sleeps 30 seconds in turn, while "-1" synchronizes once and returns.
    if (repeat.empty()) return syncWithRetries();
    std::optional<std::int64_t> n = Twarg::parseInt(repeat);
    // watchMode does not return, so `n` holds a number from here on.
    if (!n) watchMode(repeat);
    int code = syncWithRetries();
    if (*n < 0) return code;
    Trace::statusMajor("\nSleeping for " + std::to_string(*n) + " seconds...\n");
    sleepSeconds(static_cast<long>(*n));
  }
}

namespace {
[[noreturn]] void usageExit() {
  Util::msg("%s", Uicommon::shortUsageText());
  Twarg::exit(1);
}
}  // namespace

void startBody() {
  Util::setWarnPrinter(warnFatally);
  Uicommon::startInterface(
      [](const std::string& m) {
        // The command line has to name everything this interface needs: the callbacks below answer
        // "default" for the profile, and a missing root ends with the usage text instead of a
        // question.
        Util::msg("%s\n%s\n", m, Uicommon::shortUsageText());
        Twarg::exit(1);
      },
      [](const std::string&) { usageExit(); },
      [] {
        if (!silent()) Util::msg("%s\n", Uicommon::connectingMessage());
      },
      [] { return std::optional<std::string>("default"); },
      []() -> std::optional<std::string> { usageExit(); },
      []() -> std::optional<std::string> { usageExit(); }, std::nullopt);
  // Checked only after startInterface, which reads the command line and the profile; before that
  // the preference would still have its default.
  if (silent()) {
    Globals::batch.set(true);
    Trace::tersePref.set(true);
    dumbttyPref.set(true);
    Trace::sendLogMsgsToStderr = false;
  }
  // A repeated run goes on without anyone to answer, so its questions take their batch answers.
  if (!Uicommon::repeatPref.read().empty()) Globals::batch.set(true);
  catchBreakKey();
  if (!batch()) enterRawMode();
  // The terminal and the break key are ready now, so a warning may wait for an answer.
  Util::setWarnPrinter(warnInteractively);
  // Off a terminal the scan's paths would read like a list of changes: only the phases show.
  if (Posix::isatty(2)) {
    Trace::statusFormatter = statusText;
  } else {
    Trace::statusFormatter = [](const std::string& major, const std::string&) {
      // The minor text is dropped here: a phase shows once when it begins, and further reports
      // under it give an empty text.
      return major == lastMajor ? std::string() : statusText(major, "");
    };
  }
  int code = syncRepeatedly();
  leaveRawMode();
  Twarg::exit(code);
}

void start(Main::InterfaceChoice) {
  // Whatever the run throws ends here, including the Terminated of "q" and of the break key, and
  // leads to the fatal exit code.
  try {
    startBody();
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    // A key typed in raw mode (q, or the break key) left the cursor after the prompt.
    newlineIfRaw();
    leaveRawMode();
    // An interrupt at a question asked while the archives are locked (the first-run warning)
    // must not leave this run's locks behind to refuse every later run.
    try {
      Fibrel_unix::run(Update::unlockArchives());
    } catch (...) {
    }
    const std::string text = Uicommon::exceptionText(e);
    try {
      Trace::log(text + "\n");
    } catch (...) {
      // A log file that cannot be written must not hide the failure itself.
    }
    // When log messages do not go to standard error, the reason for the end would appear only in
    // the log, so it is shown on the terminal as well.
    if (!Trace::sendLogMsgsToStderr) showAlways("\n" + text + "\n");
    Twarg::exit(Uicommon::fatalExit);
  }
}

// ==== Watcher file ==============================================================================

std::vector<std::string> readWatcherLines(const std::string& file) {
  return Util::convertUnixErrorsToFatal(
      "Reading changes from watcher process in file " + file, [&] {
        Watcher& w = watcher();
        // The descriptor stays open between calls, so each call goes on where the last one
        // stopped. It is used whatever name is passed, until resetWatcher drops it.
        if (!w.fd) {
          // A file that does not exist yet counts as no changes, and the next call looks for it
          // again.
          if (!Posix::accessible(file, F_OK)) return std::vector<std::string>{};
          w.fd = Posix::open(file, O_RDONLY);
        }
        char buf[4096];
        for (;;) {
          size_t n = Posix::read(w.fd->get(), buf, sizeof buf);
          // The end of what has been written so far; lines added later are read by the next call.
          if (n == 0) break;
          for (size_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
              // After "a\nb\nc" the list is {b, a}, newest first, and "c" waits in `partial` until
              // its newline arrives.
              w.complete.insert(w.complete.begin(), std::move(w.partial));
              // A string that was moved from has no defined content, so it is emptied explicitly
              // before the next line is collected.
              w.partial.clear();
            } else {
              w.partial.push_back(buf[i]);
            }
          }
        }
        std::vector<std::string> out = std::move(w.complete);
        w.complete.clear();
        return out;
      });
}

Promise<std::vector<std::string>> suckOnWatcherFile(Fspath::t, std::string file) {
  // The root is not used: the file name is taken as given and not looked up below the root.
  return Fibrel::apply([&] { return Fibrel::return_(readWatcherLines(file)); });
}

void resetWatcher() {
  Watcher& w = watcher();
  // Without a descriptor the next reading opens the file again and starts at its beginning.
  w.fd.reset();
  w.partial.clear();
  w.complete.clear();
}

}  // namespace Uitext
