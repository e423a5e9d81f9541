// uicommon.h — the layer both interfaces share: start-up from the command line to two connected
// roots, the host platforms, usage texts and exit codes; and the texts of items, exceptions and
// ignore patterns.
//
// The start-up steps ask the interface for what only it can provide (a profile, a root, an error
// display) through callbacks. The first call of loadProfileAndConnect reads the profile with the
// command line over it; every later call (a profile switch in the graphical interface) starts
// from the defaults and reads the new profile only.
//
// The item texts have fixed widths: the graphical interface cuts an item line into columns at
// fixed positions, so the widths are part of the contract.
#pragma once
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/files.h"
#include "fibrel/fibrel.h"
#include "replica/common.h"
#include "replica/fspath.h"
#include "replica/path.h"
#include "replica/props.h"
#include "replica/remote.h"
#include "replica/twutil.h"
#include "twbase/prefs.h"

namespace Uicommon {

using Fibrel::Promise;
using Fibrel::Unit;

// Builds the usage texts and registers, in this order: auto, height, reusewindows (alias rw),
// expert, label, key, contactquietly, repeat, retry, confirmmerge, selftest, showprev, rest,
// testserver (alias testServer), then the root command "architecture". Resets the first-time
// flag. Debug output uses the category "startup".
void init();

// The cells (empty handles before init()).
extern Prefs::Pref<bool> autoPref;
extern Prefs::Pref<int> heightPref;
extern Prefs::Pref<bool> reuseWindowsPref;
extern Prefs::Pref<bool> expertPref;
extern Prefs::Pref<std::string> labelPref;
extern Prefs::Pref<std::string> keyPref;
extern Prefs::Pref<bool> contactQuietlyPref;
extern Prefs::Pref<std::string> repeatPref;
extern Prefs::Pref<int> retryPref;
extern Prefs::Pref<bool> confirmMergePref;
extern Prefs::Pref<bool> selftestPref;
extern Prefs::Pref<bool> showprevPref;
extern Prefs::Pref<std::vector<std::string>> restPref;
extern Prefs::Pref<bool> testServerPref;

// --- Usage texts and exit codes ---

// "Usage: twyned [options]\n    or twyned root1 root2 [options]\n    or twyned profilename
// [options]\n".
const std::string& usageBase();
// usageBase() + "\nOptions: " (what the command-line parser and the usage printer get).
const std::string& usageText();
// usageBase() + "\n" + the three lines pointing at -help, -doc tutorial and -doc topics.
const std::string& shortUsageText();

inline constexpr int perfectExit = 0;  // everything done
inline constexpr int skippyExit = 1;   // some items skipped
inline constexpr int failedExit = 2;   // some items failed
inline constexpr int fatalExit = 3;    // fatal error, or the user quit

// failedExit when some item failed, else skippyExit when some was skipped, else perfectExit.
int exitCodeFor(bool someSkipped, bool someFailed);

// "Contacting server...".
std::string connectingMessage();

// --- Start-up ---

// Shows a fatal start-up error; the caller exits with code 1 right after it returns.
using ErrorReporter = std::function<void(const std::string&)>;
// Announces that the connection is being made.
using WaitMessage = std::function<void()>;
// Asks for a profile name or a root text; none ends the process with exit code 0.
using Asker = std::function<std::optional<std::string>()>;
// Answers the remote shell's prompts (passwords); none in the text interface.
using TermInteract = std::optional<Remote::PasswordCallback>;

// The whole interface-independent start-up, with the seven callbacks in this order. Returns when
// the interface should go on with its first synchronization; ends the process (Twarg::exit) for
// too many roots, a missing profile named on the command line (code 1), a cancelled question,
// testserver and selftest (code 0). Other failures propagate.
void startInterface(ErrorReporter reportError, ErrorReporter reportUsageError,
                    WaitMessage displayWaitMessage, Asker getProfile, Asker getFirstRoot,
                    Asker getSecondRoot, TermInteract termInteract);

// Loads one profile and connects its roots (also for every profile switch of the graphical
// interface). Roots that overlap (overlappingRootsMessage) stop it with Util::Fatal before
// anything is scanned. With `checkCommitLogs` (and unless testserver is set) the commit log of
// every host is checked as well (Files::processCommitLogs), in the same round trip as the
// backups' set-up.
void loadProfileAndConnect(const std::string& profile, WaitMessage displayWaitMessage,
                           Asker getFirstRoot, Asker getSecondRoot, TermInteract termInteract,
                           bool checkCommitLogs = false);

// The refusal of two installed roots (with their texts as given) that are the same directory or
// one inside the other on one host; none when they lie apart or on different hosts. Whether a
// remote root is on this host is decided here by the host name its server reports; the start-up
// then checks with remoteRootIsHere.
std::optional<std::string> overlappingRootsMessage(
    const std::pair<std::string, std::string>& texts,
    const std::pair<Common::root, Common::root>& roots);

// Whether a remote root whose host has this host's name is on this host after all: a file made
// here at the root's path is seen by its server (true) or not (false); none when no such file can
// be made here. The file is removed again.
std::optional<bool> remoteRootIsHere(const Common::root& remote);
// The sentence added to an overlap refusal that could not be checked: the hosts' equal name and
// the environment variable that sets a host's name.
std::string sameHostNameAdvice(const std::string& hostName);

// Asks for both roots (none ends the process with exit code 0), sets `root` to (second, first)
// and appends both to the profile.
void askForRoots(Asker getFirstRoot, Asker getSecondRoot);

// (host runs Windows, host runs Mac OS X) of each root's host, applied.
void applyHostPlatforms(const std::vector<std::pair<bool, bool>>& answers);
// This host's pair, as it answers "architecture".
std::pair<bool, bool> platformHere();
// The server side of "architecture".
Promise<std::pair<bool, bool>> architecture(Fspath::t root, Unit);

// The self-test; the self-test's unit installs it at its initialisation. The initial hook throws
// std::logic_error.
void setSelftestHook(std::function<void()> hook);

// Whether the next loadProfileAndConnect is the first one (tests).
bool firstTime();

// --- Item texts ---

// Five characters: "<-?->", "<-M->", "---->", "<----".
std::string directionArrow(Common::direction d);
// Eight characters naming the state of one replica (std::logic_error for a combination that
// cannot occur).
std::string replicaStateShort(const Common::replicaContent& rc);
// "" unless showprev; then " (new)" or " (was: <properties>)" from the update item.
std::string previousPropsText(const Props::t& props, const Common::updateItem& ui);
// The 17-character label, the separator, the properties and the previous properties.
std::string replicaStateText(const Common::replicaContent& rc, const std::string& sep);
// The two root columns, each cut or padded to `width`.
std::pair<std::string, std::string> rootColumnNames(
    std::size_t width, const std::pair<Common::root, Common::root>& roots);
// "<col1>   <col2>       " over the installed roots at width 12.
std::string rootsHeaderText();
// "Error: <text>\n" for a problem; the two long states under their column names otherwise.
std::string itemDetailsText(const Common::reconItem& ri, const std::string& sep);
// "/" for the root; three blanks per leading name shared with `previous`, then the rest.
std::string indentedPathText(const Path::t& previous, const Path::t& path);
// One line without newline: states and arrow (or "error"), the status text, the indented path.
std::string itemLineText(const Path::t& previous, const Common::reconItem& ri,
                         const std::string& statusText);

// Raised by the console's break handler; shown as "Terminated!".
class Terminated : public std::exception {
 public:
  const char* what() const noexcept override { return "Terminated"; }
};

// "Terminated!", "Fatal error: <m>" (also for Prefs::IllegalValue), "Error: <m>" or "Uncaught
// exception <printed form>" (left to programming errors).
std::string exceptionText(std::exception_ptr e);

// Runs the external diff when both replicas hold files; a Util::Transient from it, or a reason
// why there is nothing to diff, goes to `error`.
void showFileDifferences(const Common::reconItem& ri, const Files::DisplayFunction& show,
                         const std::function<void(const std::string&)>& error, Twutil::File::t id);

// The warning about paths emptied on one replica.
std::string emptiedPathsWarning(const std::vector<Path::t>& paths);

// --- Ignore patterns ---

// "{" + the text with "\" before every "*", "?", "[" and "{" + "}".
std::string quotePattern(const std::string& text);
// "Path {<path>}".
std::string patternForPath(const Path::t& path);
// "Name {<last name>}" (std::logic_error for the root path).
std::string patternForName(const Path::t& path);
// "Name {,.}*{<.ext>}" for a last name holding a "."; patternForName otherwise.
std::string patternForExtension(const Path::t& path);

// Puts the pattern in front of `ignore`, appends it to the profile, shows the confirmation as
// the major status and sends the preferences to the server. Util::Transient "Can't ignore the
// root path!" for the root path's pattern (nothing changes).
void ignorePermanently(const std::string& pattern);

}  // namespace Uicommon
