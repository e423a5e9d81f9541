/*
 * Takes an interface from its command line to two connected, checked roots, and words the items,
 * warnings and ignore patterns that it shows. init comes first: it creates the preferences, builds
 * the usage texts and registers the platform question. startInterface then settles on a profile
 * and hands it to loadProfileAndConnect, which reads the settings, connects, refuses overlapping
 * roots and sets up the hosts. That second step can be repeated for another profile, and
 * firstTime_ tells the two cases apart. The text functions further down read the installed roots
 * and whether archives were found, so they belong after the connection.
 */
#include "driver/uicommon.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "engine/copy.h"
#include "engine/files.h"
#include "engine/recon.h"
#include "engine/stasher.h"
#include "engine/update.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/fibrel_util.h"
#include "platform/posix.h"
#include "replica/case.h"
#include "replica/clroot.h"
#include "replica/fileinfo.h"
#include "replica/globals.h"
#include "replica/name.h"
#include "replica/os.h"
#include "replica/osx.h"
#include "replica/xferhint.h"
#include "twbase/trace.h"
#include "twbase/twarg.h"
#include "twbase/twprintf.h"
#include "twbase/util.h"

namespace Uicommon {

// These handles get their preferences in init(); the readers below rely on that having run.
Prefs::Pref<bool> autoPref;
Prefs::Pref<int> heightPref;
Prefs::Pref<bool> reuseWindowsPref;
Prefs::Pref<bool> expertPref;
Prefs::Pref<std::string> labelPref;
Prefs::Pref<std::string> keyPref;
Prefs::Pref<bool> contactQuietlyPref;
Prefs::Pref<std::string> repeatPref;
Prefs::Pref<int> retryPref;
Prefs::Pref<bool> confirmMergePref;
Prefs::Pref<bool> selftestPref;
Prefs::Pref<bool> showprevPref;
Prefs::Pref<std::vector<std::string>> restPref;
Prefs::Pref<bool> testServerPref;

namespace {

std::string usageBase_, usageText_, shortUsageText_;
// Stays true until a load has run to its end. While it is true the command line is parsed and the
// preferences are not reset.
bool firstTime_ = true;

// A function-local static is built on first use, so a hook can be installed at any time, even
// during static initialisation.
std::function<void()>& selftestHook() {
  static std::function<void()> hook;
  return hook;
}

// Filled by init() and called once per root in loadProfileAndConnect to learn the platform of that
// root's host.
Remote::RootCmd<Unit, std::pair<bool, bool>> architectureCmd;

// A debug line of the category "startup".
template <class... A>
void debugStartup(std::string_view fmt, const A&... args) {
  // The message is built inside the closure, so the formatting is done only when Trace::debug
  // calls it.
  Trace::debug("startup", [&] { Util::msg(fmt, args...); });
}

bool quietContact() { return contactQuietlyPref.read() || Trace::tersePref.read(); }

// Tests whether the name occurs, not what value it was given, and works before parseCmdLine has
// set anything.
bool onCommandLine(const std::string& name) {
  return Prefs::scanCmdLine(usageText()).count(name) > 0;
}

bool fileExists(const std::string& path) { return Posix::accessible(path, F_OK); }

bool isLocal(const Common::root& r) { return std::holds_alternative<Common::Local>(r.first); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Initialisation

void init() {
  const std::string& name = Twutil::programName();
  usageBase_ = "Usage: " + name + " [options]\n" + "    or " + name + " root1 root2 [options]\n" +
               "    or " + name + " profilename [options]\n";
  usageText_ = usageBase_ + "\nOptions: ";
  shortUsageText_ = usageBase_ + "\n" + "For a list of options, type \"" + name + " -help\".\n" +
                    "For a tutorial on basic usage, type \"" + name + " -doc tutorial\".\n" +
                    "For other documentation, type \"" + name + " -doc topics\".\n";
  // Set here again so that a repeated init() also starts over with a first load.
  firstTime_ = true;

  autoPref = Prefs::createBool(
      "auto", false, "automatically accept default actions",
      "When set, the interface does not ask about non-conflicting changes: after one item it "
      "moves on over all non-conflicting items to the next conflict.");
  heightPref =
      Prefs::createInt("height", 20, "height (in lines) of main window in graphical interface",
                       "The height, in lines, of the main window of the graphical "
                       "interface.");
  reuseWindowsPref = Prefs::createBool("reusewindows", false,
                                       "*reuse top-level windows instead of making new ones", "");
  // The alias is made from the handle, so the preference has to be created first.
  Prefs::alias(reuseWindowsPref, "rw");
  expertPref = Prefs::createBool("expert", false,
                                 "*Enable some developers-only functionality in the UI", "");
  labelPref = Prefs::createString(
      "label", "", "provide a descriptive string label for this profile",
      "Used in a profile to describe its settings; useful when switching between profiles in "
      "the graphical interface.");
  keyPref = Prefs::createString(
      "key", "", "define a keyboard shortcut for this profile (in some UIs)",
      "Used in a profile to define a numeric key (0-9) that switches the graphical interface to "
      "this profile.");
  contactQuietlyPref = Prefs::createBool(
      "contactquietly", false, "Suppress the 'contacting server' message during startup",
      "When set, the message shown while connecting to the server is skipped during start-up.");
  repeatPref = Prefs::createString(
      "repeat", "", "synchronize repeatedly (text interface only)",
      "When set, the text interface synchronizes repeatedly instead of once; a number means a "
      "pause of that many seconds between runs.");
  retryPref = Prefs::createInt(
      "retry", 0, "re-try failed synchronizations N times (text interface only)",
      "When set to N, the text interface tries again, N times, the paths whose synchronization "
      "failed.");
  confirmMergePref = Prefs::createBool(
      "confirmmerge", true, "ask for confirmation before commiting results of a merge",
      "When set, both interfaces ask whether the result of a merge may be committed to the "
      "replicas.  It has no effect in batch mode.");
  selftestPref = Prefs::createBool(
      "selftest", false, "run internal tests and exit",
      "Runs the internal self-test and exits.  Command line only; no profile is read.  The "
      "roots and the backup directory are overwritten, so their names must contain \"test\"; "
      "without them, test directories in the current directory are used.");
  showprevPref = Prefs::createBool("showprev", false,
                                   "*Show previous properties, if they differ from current", "");
  // Collects the arguments without an option name; startInterface reads them from a scan of the
  // command line, before this preference is set.
  restPref = Prefs::createStringList("rest", "*roots or profile name", "");
  testServerPref = Prefs::createBool(
      "testserver", false, "exit immediately after the connection to the server",
      "Connects to the server and exits as soon as that succeeds; useful to check an "
      "installation.  Not meant for profiles.");
  Prefs::alias(testServerPref, "testServer");

  // The handler answers for the process it runs in, so the same registration gives each end's own
  // platform.
  architectureCmd = Remote::registerRootCmd<Unit, std::pair<bool, bool>>(
      "architecture", std::function<Promise<std::pair<bool, bool>>(Fspath::t, Unit)>(architecture));
}

const std::string& usageBase() { return usageBase_; }
const std::string& usageText() { return usageText_; }
const std::string& shortUsageText() { return shortUsageText_; }

// A failure outranks a skip: with both flags set the result is failedExit.
int exitCodeFor(bool someSkipped, bool someFailed) {
  if (someFailed) return failedExit;
  if (someSkipped) return skippyExit;
  return perfectExit;
}

std::string connectingMessage() { return "Contacting server..."; }

void setSelftestHook(std::function<void()> hook) { selftestHook() = std::move(hook); }

bool firstTime() { return firstTime_; }

// ---------------------------------------------------------------------------------------------
// Start-up

void startInterface(ErrorReporter reportError, ErrorReporter /*reportUsageError*/,
                    WaitMessage displayWaitMessage, Asker getProfile, Asker getFirstRoot,
                    Asker getSecondRoot, TermInteract termInteract) {
  // Comes first because the search for profiles below looks in this directory.
  Os::createProgramDir();

  // The anonymous arguments in the order given on the command line.
  std::vector<std::string> args;
  {
    // Only a scan: the profile's name has to be known before the profile is loaded, and the real
    // parsing has to wait until after that.
    auto scan = Prefs::scanCmdLine(usageText());
    auto it = scan.find("rest");
    // The scan holds the values latest first, so they are read backwards. For the arguments "work
    // a b" it holds b, a, work, and args becomes work, a, b.
    if (it != scan.end()) args.assign(it->second.rbegin(), it->second.rend());
  }
  std::optional<std::string> profile;
  std::optional<std::pair<std::string, std::string>> roots;
  // The count alone decides the meaning: one argument is a profile, two are roots, three are a
  // profile followed by two roots.
  switch (args.size()) {
    case 0:
      break;
    case 1:
      profile = args[0];
      break;
    case 2:
      roots.emplace(args[0], args[1]);
      break;
    case 3:
      profile = args[0];
      roots.emplace(args[1], args[2]);
      break;
    default:
      reportError(
          Twprintf::sprintf("%s was invoked incorrectly (too many roots)", Twutil::programName()));
      Twarg::exit(1);
  }
  // Raw roots are kept with the second one first, so "a b" is stored as {b, a}. Having them set
  // here also keeps the questions for a profile and for roots from being asked below.
  if (roots) Globals::setRawRoots({roots->second, roots->first});

  Trace::debug("startup",
               [] { Util::msg("%s, version %s\n\n", Twutil::programName(), Twutil::version()); });
  debugStartup("initializing UI\n");
  if (profile)
    debugStartup("Profile '%s' given on command line\n", *profile);
  else
    debugStartup("No profile given on command line\n");
  if (roots)
    debugStartup("Roots '%s' and '%s' given on command line\n", roots->second, roots->first);
  else
    debugStartup("No roots given on command line\n");

  std::string chosen;
  if (profile) {
    const std::string path = Prefs::profilePathname(*profile);
    // A profile named on the command line must exist; a mistyped name ends the run instead of
    // starting with empty settings.
    if (!fileExists(path)) {
      reportError(Twprintf::sprintf("Profile %s does not exist", path));
      Twarg::exit(1);
    }
    chosen = *profile;
  } else if (!Files::ls(Fspath::toString(Os::programDir()), "*.prf").empty() &&
             Globals::rawRoots().empty()) {
    // Asked only when there is at least one profile file to choose from and no roots were given.
    // No answer means that the user gave up, which is a normal exit.
    auto answer = getProfile();
    if (!answer) Twarg::exit(0);
    chosen = *answer;
  } else {
    // This name is not checked for existence here; loadProfileAndConnect copes with a profile that
    // has no file yet.
    chosen = "default";
  }

  loadProfileAndConnect(chosen, displayWaitMessage, getFirstRoot, getSecondRoot, termInteract,
                        true);

  // Tested before the self-test, so with both preferences set the process exits here and the
  // self-test does not run.
  if (testServerPref.read()) Twarg::exit(0);
  if (selftestPref.read()) {
    auto& hook = selftestHook();
    if (!hook) throw std::logic_error("Uicommon: no self-test installed");
    // A hook that returns counts as success, since exit code 0 follows; a failed test has to throw
    // or end the process itself.
    hook();
    Twarg::exit(0);
  }
}

void loadProfileAndConnect(const std::string& profile, WaitMessage displayWaitMessage,
                           Asker getFirstRoot, Asker getSecondRoot, TermInteract termInteract,
                           bool checkCommitLogs) {
  // When profiles are switched, settings of the previous one must not leak into the next. The
  // first load skips this, since startInterface may already have stored roots.
  if (!firstTime_) Prefs::resetToDefaults();
  Prefs::setProfileName(profile);

  // The command line is asked directly because selftestPref does not have its command-line value
  // yet at this point.
  if (!onCommandLine("selftest")) {
    if (!fileExists(Prefs::profilePathname(profile))) Prefs::addComment("Twyned preferences file");
    debugStartup("about to load prefs\n");
    Prefs::loadProfile();
    // The command line is not parsed yet on a first load and does not name the option, so a true
    // value here comes from the profile.
    if (selftestPref.read())
      throw Util::Fatal("The 'test' flag should only be given on the command line");
  }

  // Parsed after the profile so that the command line's settings are applied last. A later load
  // does not apply them again.
  if (firstTime_) {
    debugStartup("about to parse command line\n");
    Prefs::parseCmdLine(usageText());
  }

  if (selftestPref.read()) {
    // Defaults for a self-test without roots; the names contain "test", as the preference's
    // description demands of anything the test overwrites.
    if (Globals::rawRoots().empty()) Prefs::loadStrings({"root = test-a.tmp", "root = test-b.tmp"});
    if (Stasher::backupdir.read().empty()) Prefs::loadStrings({"backupdir = test-backup.tmp"});
  }

  Trace::debug("startup", [] { Prefs::dumpPrefsToStderr(); });

  // Neither the profile nor the command line named a root, so the user is the last source.
  if (Globals::rawRoots().empty()) askForRoots(getFirstRoot, getSecondRoot);

  // Has to come before installRoots, which may wait for a server. The callback may be empty, hence
  // the last test.
  if (firstTime_ && !quietContact() && displayWaitMessage) displayWaitMessage();

  // Connects and puts the roots in canonical form; what follows reads the result through
  // Globals::rootsList and Globals::roots.
  Fibrel_unix::run(Globals::installRoots(termInteract));

  const auto installed = Globals::rootsList();
  // With no remote root there is no transfer over a connection to save, so the option is switched
  // off even if the profile set it.
  if (std::all_of(installed.begin(), installed.end(), isLocal)) Xferhint::xferbycopying.set(false);
  // From here on at least one root is local. The overlap check below and rootColumnNames depend on
  // it.
  if (std::count_if(installed.begin(), installed.end(),
                    [](const Common::root& r) { return !isLocal(r); }) > 1)
    throw Util::Fatal("cannot synchronize more than one remote root");
  {
    const auto raw = Globals::rawRoots();  // (second, first)
    const auto roots = Globals::roots();
    // The raw list is turned round so that each text stands beside the root it describes.
    if (auto refusal = overlappingRootsMessage({raw.at(1), raw.at(0)}, roots)) {
      // For two local roots the refusal is final. Otherwise exactly one root is remote, since two
      // were ruled out above.
      if (!isLocal(roots.first) || !isLocal(roots.second)) {
        // Host names are not unique (cloned machines, containers): ask the other end.
        const auto& remote = isLocal(roots.first) ? roots.second : roots.first;
        const std::optional<bool> here = remoteRootIsHere(remote);
        // An empty optional does not equal false, so an unknown answer leaves the refusal
        // standing; only a definite "not here" lifts it.
        if (here == false) refusal.reset();
        // The refusal still holds a text here, because it was reset only for a definite answer.
        // The advice is added when the probe could not decide.
        if (!here) *refusal += sameHostNameAdvice(std::get<Common::Remote>(remote.first).hostName);
      }
      if (refusal) throw Util::Fatal(*refusal);
    }
  }

  // No paths given means the whole replica, written as the single empty path. This must happen
  // before the wildcards are expanded.
  if (Globals::pathsPref.read().empty()) Globals::pathsPref.set({Path::empty});
  Globals::expandWildcardPaths();

  // Must precede the getRootsName call below, which reads the stored name.
  Update::storeRootsName();
  if (!quietContact())
    Util::msg("Connected [%s]\n", Util::replaceSubstring(Update::getRootsName(), ", ", " -> "));

  Trace::debug("startup", [&] {
    Util::msg("Roots: \n");
    for (const auto& r : Globals::rawRoots()) Util::msg("        %s\n", r);
    Util::msg("  i.e. \n");
    for (const auto& r : Globals::rawRoots())
      Util::msg("        %s\n", Clroot::clroot2string(Clroot::parseRoot(r)));
    Util::msg("  i.e. (in canonical order)\n");
    auto sorted = installed;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return Common::compareRoots(a, b) < 0; });
    for (const auto& r : sorted) Util::msg("       %s\n", Common::root2string(r));
    Util::msg("\n");
  });

  Recon::checkForcedRoots();
  // The rest of the start-up goes out in one round trip, on the guess that every host runs the
  // platform that this one runs: the question of the hosts' platforms, the preferences, the
  // backups' set-up, the commit-log check and, as the scan that follows begins with it, the
  // optimistic load (each host runs them in this order; a failure of the first is the one
  // reported). Where a host answers otherwise (Windows or Mac OS X: names, permissions and
  // preferences then change), everything after the question is done again under the answers.
  const std::vector<std::pair<bool, bool>> guess(Globals::rootsList().size(), platformHere());
  // Sets preferences as well as local modes, so it has to run before setUp sends the preferences
  // out.
  applyHostPlatforms(guess);
  // With testserver the process exits right after this function, so neither the log check nor the
  // early load is worth starting.
  const bool checkLogs = checkCommitLogs && !testServerPref.read();
  const bool loadEarly = checkLogs && !selftestPref.read();
  // Each call starts the steps anew and returns a promise for all of them. It runs a second time
  // when the guess was wrong.
  auto setUp = [checkLogs] {
    std::vector<Promise<Unit>> steps{Globals::propagatePrefs(), Stasher::initBackupsOnAllRoots()};
    if (checkLogs) steps.push_back(Files::processCommitLogsOnAllHosts());
    return Fibrel_util::join(steps);
  };
  // Started before setUp so that the platform question goes out ahead of the work that rests on
  // the guess.
  Promise<std::vector<std::pair<bool, bool>>> asked =
      Globals::allRootsMap([](const Common::root& r) { return architectureCmd(r, Unit{}); });
  Promise<std::vector<std::pair<bool, bool>>> setUpOnGuess =
      Fibrel_util::bothSettled(std::move(asked), setUp());
  // Not awaited here: its answer serves the load sequence.
  std::optional<Promise<bool>> early;
  // Started before anything is waited for, so the request leaves together with the others.
  if (loadEarly) early = Update::loadArchivesEarly();
  const std::vector<std::pair<bool, bool>> platforms = Fibrel_unix::run(std::move(setUpOnGuess));
  // On a match the set-up already done stands, and nothing is repeated.
  if (platforms != guess) {
    if (early) {
      try {
        // The load begun under the wrong guess must be over before the platform modes change
        // beneath it. Its result is dropped, and so are its fatal and transient failures; other
        // exceptions pass through.
        Fibrel_unix::run(std::move(*early));
      } catch (const Util::Fatal&) {
        // Asked again below.
      } catch (const Util::Transient&) {
      }
    }
    // Same order as the first pass: modes and preferences first, then their propagation, then the
    // load.
    applyHostPlatforms(platforms);
    Fibrel_unix::run(setUp());
    if (loadEarly) Update::loadArchivesEarly();
  }
  // Reached only on success. After an exception the next attempt still counts as the first: it
  // parses the command line and does not reset.
  firstTime_ = false;
}

namespace {

// The host a root's files live on; a remote root's name is the one its server reports.
std::string hostOf(const Common::root& r) {
  if (const auto* h = std::get_if<Common::Remote>(&r.first)) return h->hostName;
  return Os::localHostName();
}

// Whether the canonical path `inner` is `outer` or lies below it.
bool within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  // The slash keeps siblings apart: "/data/ab" starts with "/data/a" but not with "/data/a/". An
  // outer path that already ends in a slash, such as "/", gets no second one.
  return Util::startsWith(inner, Util::endsWith(outer, "/") ? outer : outer + "/");
}

// The root as the user gave it, with the directory it names when that reads differently.
std::string described(const std::string& text, const Common::root& r) {
  const std::string& path = r.second.text();
  return text == path ? text : text + " (" + path + ")";
}

}  // namespace

// Returns a message when the roots share a host name and one directory equals or contains the
// other, otherwise nothing. The comparison uses the canonical paths; the user's texts serve only
// for the wording.
std::optional<std::string> overlappingRootsMessage(
    const std::pair<std::string, std::string>& texts,
    const std::pair<Common::root, Common::root>& roots) {
  const auto& [t1, t2] = texts;
  const auto& [r1, r2] = roots;
  if (!Util::nocaseEqual(hostOf(r1), hostOf(r2))) return std::nullopt;
  const std::string &p1 = r1.second.text(), &p2 = r2.second.text();
  // Equality is handled before containment because within() is also true for equal paths.
  if (p1 == p2)
    return Twprintf::sprintf(
        "The roots %s and %s are the same directory (%s): a directory cannot be synchronized "
        "with itself.  Give two different directories.",
        t1, t2, p1);
  // With "/a/b" and "/a" the first is inside the second, so /a/b is reported as the inner root;
  // the other way round the texts swap places.
  const bool firstInside = within(p1, p2);
  if (!firstInside && !within(p2, p1)) return std::nullopt;
  const std::string inner = firstInside ? described(t1, r1) : described(t2, r2);
  const std::string outer = firstInside ? described(t2, r2) : described(t1, r1);
  return Twprintf::sprintf(
      "The root %s lies inside the root %s: synchronizing them would copy each replica into the "
      "other.  Give two directories that do not contain each other.",
      inner, outer);
}

// True means that both paths are one directory, false that they are not, and an empty result that
// the probe could not tell.
std::optional<bool> remoteRootIsHere(const Common::root& remote) {
  // A file of a random name made here, at the remote root's path, is seen there only when both
  // paths are one directory.
  std::random_device random;
  // Two numbers of eight hex digits make 16 characters; with the newline the file holds 17 bytes,
  // the size compared below.
  const std::string token = Twprintf::sprintf("%08x%08x", random(), random());
  const std::string name = Os::tempFilePrefix + "rootcheck-" + token + Os::tempFileSuffixFixed;
  const std::string dir = remote.second.text();
  const std::string local = Util::endsWith(dir, "/") ? dir + name : dir + "/" + name;
  try {
    // O_EXCL makes the call fail rather than touch a file that already has this name.
    Posix::Fd fd = Posix::open(local, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    Posix::writeAll(fd.get(), token + "\n");
  } catch (const Platform::UnixError&) {
    // Failing to write the probe, for instance in a read-only directory, proves nothing about the
    // remote side, so the answer is unknown.
    return std::nullopt;
  }
  // The guard outlives the question to the remote root, so the file is still there while its size
  // is being asked for. Errors are swallowed because an exception leaving a destructor would end
  // the process.
  struct Remove {
    std::string path;
    ~Remove() {
      try {
        Posix::unlink(path);
      } catch (const Platform::UnixError&) {
      }
    }
  } remove{local};
  try {
    // Any other size is taken as false. A transient error gives an unknown answer, while other
    // errors go on to the caller.
    return Fibrel_unix::run(Copy::fileSizeOnRoot(remote, Path::fromString(name))) ==
           static_cast<Twutil::Filesize::t>(token.size() + 1);
  } catch (const Util::Transient&) {
    return std::nullopt;
  }
}

std::string sameHostNameAdvice(const std::string& hostName) {
  // Starts with two blanks because it is appended to the finished sentence of the refusal.
  return Twprintf::sprintf(
      "  (Both hosts are called %s, so the program cannot tell them apart; if they are different "
      "machines, give one of them another name with the environment variable "
      "VOVIZEVAVIVOZODORER.)",
      hostName);
}

void askForRoots(Asker getFirstRoot, Asker getSecondRoot) {
  auto first = getFirstRoot();
  // Giving up at either question is a normal exit, and nothing has been stored by then.
  if (!first) Twarg::exit(0);
  auto second = getSecondRoot();
  if (!second) Twarg::exit(0);
  // Stored second root first, as in startInterface, while the Prefs::add calls keep the user's
  // order.
  Globals::setRawRoots({*second, *first});
  Prefs::add("root", *first);
  Prefs::add("root", *second);
}

void applyHostPlatforms(const std::vector<std::pair<bool, bool>>& answers) {
  // For the answers (false, false) and (false, true) only someMacOSX becomes true. allWindows
  // starts true and is cleared by the first host that is not Windows.
  bool someWindows = false, allWindows = true, someMacOSX = false;
  for (const auto& [windows, macosx] : answers) {
    someWindows = someWindows || windows;
    allWindows = allWindows && windows;
    someMacOSX = someMacOSX || macosx;
  }
  // One Windows or Mac host is enough to change how names are compared on both sides, so the modes
  // follow "some host" and not this host. A second call replaces the modes set by the first.
  Case::init(someWindows || someMacOSX);
  Props::init(someWindows);
  Osx::init(someMacOSX);
  Globals::someHostIsRunningWindows.set(someWindows);
  Globals::allHostsAreRunningWindows.set(allWindows);
}

std::pair<bool, bool> platformHere() {
  // The order is Windows, then Mac OS X; applyHostPlatforms unpacks the pairs in the same order.
  return {Util::osType() == Util::OsType::Win32, Osx::isMacOSX()};
}

Promise<std::pair<bool, bool>> architecture(Fspath::t, Unit) {
  return Fibrel::return_(platformHere());
}

// ---------------------------------------------------------------------------------------------
// Item texts

std::string directionArrow(Common::direction d) {
  // The four arrows are five characters wide, which itemLineText relies on to keep its columns
  // straight.
  switch (d) {
    case Common::direction::Conflict:
      return "<-?->";
    case Common::direction::Merge:
      return "<-M->";
    case Common::direction::Replica1ToReplica2:
      return "---->";
    case Common::direction::Replica2ToReplica1:
      return "<----";
  }
  throw std::logic_error("Uicommon.directionArrow");
}

namespace {
// Being noreturn, it can stand at the end of a function that has to return a value.
[[noreturn]] void impossibleState(const char* where) {
  throw std::logic_error(std::string("Uicommon.") + where + ": impossible state");
}
}  // namespace

// Every text is padded to eight characters. A pairing of type and status that has no text, such as
// a symlink with only its properties changed, drops out of the switch and throws.
std::string replicaStateShort(const Common::replicaContent& rc) {
  using Common::status;
  using T = Fileinfo::fileType;
  // Without archives nothing is known of an earlier state, so "new" would be misleading and is
  // left out.
  const bool found = Update::foundArchives;
  if (rc.status == status::Unchanged) return "        ";
  switch (rc.fileType) {
    case T::ABSENT:
      if (rc.status == status::Deleted) return "deleted ";
      break;
    case T::FILE:
      if (rc.status == status::Created) return found ? "new file" : "file    ";
      if (rc.status == status::Modified) return "changed ";
      if (rc.status == status::PropsChanged) return "props   ";
      break;
    case T::SYMLINK:
      if (rc.status == status::Created) return found ? "new link" : "link    ";
      if (rc.status == status::Modified) return "chgd lnk";
      break;
    case T::DIRECTORY:
      if (rc.status == status::Created) return found ? "new dir " : "dir     ";
      if (rc.status == status::Modified) return "chgd dir";
      if (rc.status == status::PropsChanged) return "props   ";
      break;
  }
  impossibleState("replicaStateShort");
}

std::string previousPropsText(const Props::t&, const Common::updateItem& ui) {
  if (!showprevPref.read()) return "";
  const auto* u = std::get_if<Common::Updates>(&ui.base());
  if (u == nullptr) return "";
  // A new item has no previous properties to show; ruling it out here makes the std::get below
  // valid.
  if (std::holds_alternative<Common::New>(u->prev)) return " (new)";
  return " (was: " + Props::toString(std::get<Common::Previous>(u->prev).props) + ")";
}

std::string replicaStateText(const Common::replicaContent& rc, const std::string& sep) {
  using Common::status;
  using T = Fileinfo::fileType;
  const bool found = Update::foundArchives;
  // An absent replica has no properties worth showing, so these texts end without the separator.
  if (rc.fileType == T::ABSENT) {
    if (rc.status == status::Deleted) return "deleted";
    if (rc.status == status::Unchanged) return "absent";
    impossibleState("replicaStateText");
  }
  if (rc.status == status::Unchanged) {
    // "unchanged " is ten characters and the type is cut or padded to seven, giving the same 17
    // columns as the labels below.
    std::string type = Fileinfo::type2string(rc.fileType).substr(0, 7);
    return "unchanged " + Util::padTo(7, type) + sep + Props::toString(rc.props);
  }
  // Remains null when no case below matches the pairing of type and status, and that is caught
  // after the switch.
  const char* label = nullptr;
  switch (rc.fileType) {
    case T::FILE:
      if (rc.status == status::Created) label = found ? "new file         " : "file             ";
      if (rc.status == status::Modified) label = "changed file     ";
      if (rc.status == status::PropsChanged) label = "changed props    ";
      break;
    case T::SYMLINK:
      if (rc.status == status::Created) label = found ? "new symlink      " : "symlink          ";
      if (rc.status == status::Modified) label = "changed symlink  ";
      break;
    case T::DIRECTORY:
      if (rc.status == status::Created) label = found ? "new dir          " : "dir              ";
      if (rc.status == status::Modified) label = "changed dir      ";
      if (rc.status == status::PropsChanged) label = "dir props changed";
      break;
    case T::ABSENT:
      break;
  }
  if (label == nullptr) impossibleState("replicaStateText");
  return label + sep + Props::toString(rc.props) + previousPropsText(rc.props, rc.updateItem);
}

std::pair<std::string, std::string> rootColumnNames(
    std::size_t width, const std::pair<Common::root, Common::root>& roots) {
  const auto& [r1, r2] = roots;
  std::pair<std::string, std::string> names;
  if (isLocal(r1) && isLocal(r2)) {
    // Two local roots have no host names to tell them apart, so the parts in which their paths
    // differ are used instead.
    names = Fspath::differentSuffix(r1.second, r2.second);
  } else if (isLocal(r1)) {
    names = {"local", std::get<Common::Remote>(r2.first).hostName};
  } else if (isLocal(r2)) {
    names = {std::get<Common::Remote>(r1.first).hostName, "local"};
  } else {
    throw std::logic_error("Uicommon.rootColumnNames: two remote roots");
  }
  return {Util::truncateString(names.first, width), Util::truncateString(names.second, width)};
}

std::string rootsHeaderText() {
  auto [n1, n2] = rootColumnNames(12, Globals::roots());
  return Twprintf::sprintf("%s   %s       ", n1, n2);
}

std::string itemDetailsText(const Common::reconItem& ri, const std::string& sep) {
  // This text ends with a newline and the one for differing replicas does not, which matters to a
  // caller that adds its own.
  if (const auto* p = std::get_if<Common::Problem>(&ri.replicas))
    return Twprintf::sprintf("Error: %s\n", p->message);
  const auto& d = std::get<Common::Different>(ri.replicas);
  auto [n1, n2] = rootColumnNames(12, Globals::roots());
  return Twprintf::sprintf("%s : %s\n%s : %s", n1, replicaStateText(d.replica1, sep), n2,
                           replicaStateText(d.replica2, sep));
}

std::string indentedPathText(const Path::t& previous, const Path::t& path) {
  if (Path::isEmpty(path)) return "/";
  const auto names = Path::toNames(path);
  const auto prev = Path::toNames(previous);
  std::size_t shared = 0;
  while (shared < names.size() && shared < prev.size() &&
         Name::compare(names[shared], prev[shared]) == 0)
    ++shared;
  // Three blanks stand for each leading name shared with the previous path: after a/b/c, the path
  // a/b/d/e becomes six blanks and "d/e".
  std::string out(3 * shared, ' ');
  for (std::size_t i = shared; i < names.size(); ++i) {
    if (i > shared) out += "/";
    out += names[i].text();
  }
  return out;
}

std::string itemLineText(const Path::t& previous, const Common::reconItem& ri,
                         const std::string& statusText) {
  std::string line;
  if (const auto* d = std::get_if<Common::Different>(&ri.replicas)) {
    line = replicaStateShort(d->replica1) + " " + directionArrow(d->direction) + " " +
           replicaStateShort(d->replica2) + "  " + statusText;
  } else {
    // Padded to 25 characters, the width of the other branch: 8 + 1 + 5 + 1 + 8 + 2. The status
    // text thus starts in the same column.
    line = "         error           " + statusText;
  }
  return line + " " + indentedPathText(previous, ri.path);
}

std::string exceptionText(std::exception_ptr e) {
  try {
    // The pointer must not be null, as std::rethrow_exception requires. Rethrowing lets the
    // handlers below pick the wording by type.
    std::rethrow_exception(e);
  } catch (const Terminated&) {
    return "Terminated!";
  } catch (const Util::Fatal& f) {
    return "Fatal error: " + f.message();
  } catch (const Util::Transient& t) {
    return "Error: " + t.message();
  } catch (const Prefs::IllegalValue& v) {
    // A value refused where no caller gave it its context: still the user's mistake.
    return "Fatal error: " + v.message();
  } catch (...) {
    return "Uncaught exception " + Util::printException(std::current_exception());
  }
}

void showFileDifferences(const Common::reconItem& ri, const Files::DisplayFunction& show,
                         const std::function<void(const std::string&)>& error, Twutil::File::t id) {
  const auto* d = std::get_if<Common::Different>(&ri.replicas);
  if (d == nullptr) {
    error("Can't diff files: there was a problem during update detection");
    return;
  }
  // Deleted, absent, symlink and directory replicas end here, so Files::diff is given two files.
  if (d->replica1.fileType != Fileinfo::fileType::FILE ||
      d->replica2.fileType != Fileinfo::fileType::FILE) {
    error("Can't diff: path doesn't refer to a file in both replicas");
    return;
  }
  auto [root1, root2] = Globals::roots();
  try {
    Files::diff(root1, ri.path, d->replica1.updateItem, root2, ri.path, d->replica2.updateItem,
                show, id);
  } catch (const Util::Transient& t) {
    error(t.message());
  }
}

std::string emptiedPathsWarning(const std::vector<Path::t>& paths) {
  // The root has an empty path that would read as '' in the list, so it gets a wording of its own.
  if (paths.size() == 1 && Path::isEmpty(paths[0]))
    return "The root of one of the replicas has been completely emptied.\n"
           "Twyned may delete everything in the other replica.";
  std::string list = Util::concatMap(
      "\n  ", [](const Path::t& p) { return "'" + Path::toString(p) + "'"; }, paths);
  return "The following paths have been completely emptied in one replica:\n  " + list +
         "\nTwyned may delete everything below these paths in the other replica.";
}

// ---------------------------------------------------------------------------------------------
// Ignore patterns

std::string quotePattern(const std::string& text) {
  std::string out = "{";
  for (char c : text) {
    // A backslash makes these characters literal: "a*b" becomes "{a\*b}".
    if (c == '*' || c == '?' || c == '[' || c == '{') out += '\\';
    out += c;
  }
  return out + "}";
}

std::string patternForPath(const Path::t& path) {
  return "Path " + quotePattern(Path::toString(path));
}

namespace {
std::string lastName(const Path::t& path, const char* where) {
  auto n = Path::finalName(path);
  // The root path has no last name, so callers must not offer a name or extension pattern for it.
  if (!n) throw std::logic_error(std::string("Uicommon.") + where + ": the root path");
  return n->text();
}
}  // namespace

std::string patternForName(const Path::t& path) {
  return "Name " + quotePattern(lastName(path, "patternForName"));
}

std::string patternForExtension(const Path::t& path) {
  const std::string name = lastName(path, "patternForExtension");
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return patternForName(path);
  // Only the part from the last dot counts: "x.tar.gz" gives "Name {,.}*{.gz}". The first group
  // allows for a leading dot in the file name. A name without a dot falls back to its own name
  // pattern above.
  return "Name {,.}*" + quotePattern(name.substr(dot));
}

void ignorePermanently(const std::string& pattern) {
  // The root is recognised by its pattern text, "Path {}"; ignoring it would leave nothing to
  // synchronize.
  if (pattern == patternForPath(Path::empty)) throw Util::Transient("Can't ignore the root path!");
  // Takes effect in this process first, so a pattern refused with an exception is not recorded.
  // The propagation comes last, to give the other host the extended list.
  Globals::addRegexpToIgnore(pattern);
  Trace::statusMajor(Prefs::add("ignore", pattern));
  Fibrel_unix::run(Globals::propagatePrefs());
}

}  // namespace Uicommon
