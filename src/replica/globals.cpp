/*
 * Keeps the preferences and the list of installed roots in namespace-level variables, which the
 * functions here share without a lock. init comes first, since it creates the preferences and
 * registers the command that carries them to a server. Once the root texts are set, installRoots
 * or installRoots2 turns them into the installed list, from which the root pair, the canonical
 * order, the host iteration and the wildcard expansion are derived. propagatePrefs sends the
 * values current at its call, so changes meant for the servers must precede it.
 */
#include "replica/globals.h"

#include <algorithm>
#include <cassert>

#include "fibrel/fibrel_unix.h"
#include "replica/clroot.h"
#include "replica/fileutil.h"
#include "replica/os.h"
#include "twbase/util.h"

namespace Globals {

// These handles are assigned in init; the functions below use them without checking that this has
// happened.
Prefs::Pref<std::vector<std::string>> rootsPref;
Prefs::Pref<std::vector<Path::t>> pathsPref;
Prefs::Pref<bool> batch;
Prefs::Pref<bool> confirmBigDeletes;
Prefs::Pref<bool> someHostIsRunningWindows;
Prefs::Pref<bool> allHostsAreRunningWindows;
Pred::t ignorePred;
Pred::t ignorenotPred;
Pred::t shouldMergePred;

namespace {

// In the order the user gave them, first root first, which need not be the canonical order.
std::vector<Common::root> installedRoots;
Remote::HostCmd<Prefs::Dump, Unit> installPrefsCmd;

bool isLocal(const Common::root& r) { return std::holds_alternative<Common::Local>(r.first); }

}  // namespace

namespace {

// A path is given as plain names: "." and ".." would mean another path on each host (the server
// refuses them outright), and an empty name is a slip.
void checkPathText(const std::string& text) {
  // Trailing slashes go first, so "dir/" is accepted. A text of slashes alone, or an empty one,
  // leaves no component to test.
  const std::string rest = Fileutil::removeTrailingSlashes(text);
  std::size_t i = 0;
  while (i <= rest.size() && !rest.empty()) {
    std::size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    const std::string_view name = std::string_view(rest).substr(i, j - i);
    // An empty name at position 0 comes from a leading "/" and is left to Path::fromString. In
    // "a//b" the second name starts at 2 and is empty, so the text is refused.
    if ((name.empty() && i > 0) || name == "." || name == "..") {
      throw Prefs::IllegalValue("The path preference '" + text +
                                "' has a \".\", \"..\" or empty component: give the path "
                                "from the root as plain names, such as 'dir/file'");
    }
    i = j + 1;
  }
}

}  // namespace

void init() {
  // A repeated init in the same process must not start with the roots of the run before.
  installedRoots.clear();
  rootsPref = Prefs::createStringList(
      "root", "root of a replica",
      "Each use of this preference names the root of one of the replicas for Twyned to "
      "synchronize. Exactly two roots are needed, so normal modes of usage are either to give "
      "two values for root in the profile, or to give no values in the profile and provide two "
      "on the command line. Details of the syntax of roots can be found in the section on roots "
      "of the manual.\n\n"
      "The two roots can be given in either order; Twyned will sort them into a canonical order "
      "before doing anything else. It also tries to `canonize' the machine names and paths "
      "that appear in the roots, so that, if Twyned is invoked later with a slightly different "
      "name for the same root, it will be able to locate the correct archives.");
  pathsPref = Prefs::create<std::vector<Path::t>>(
      "path", {}, "path to synchronize",
      "When no path preference is given, Twyned will simply synchronize the two entire "
      "replicas, beginning from the given pair of roots. If one or more path preferences are "
      "given, then Twyned will synchronize only these paths and their children. (This is useful "
      "for doing a fast sync of just one directory, for example.) Note that path preferences "
      "are interpreted literally---they are not regular expressions.",
      [](const std::vector<Path::t>& current, const std::string& text) {
        // The text is checked before anything is built, and the new path goes into a copy, so a
        // refused text leaves the current list as it was. Duplicates are kept here; mergePaths can
        // drop them.
        checkPathText(text);
        std::vector<Path::t> next = current;
        next.push_back(Path::fromString(text));
        return next;
      },
      [](const std::vector<Path::t>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(Path::toString(p));
        return out;
      });
  installPrefsCmd = Remote::registerHostCmd<Prefs::Dump, Unit>(
      "installPrefs", std::function<Promise<Unit>(Prefs::Dump)>([](Prefs::Dump dump) {
        // Loading must come before the check, which would otherwise look at the patterns that were
        // in force before this dump.
        Prefs::load(dump);
        Pred::checkAll();  // the client's patterns are refused here, not at their first use
        return Fibrel::return_(Unit{});
      }));
  batch = Prefs::createBool(
      "batch", false, "batch mode: ask no questions at all",
      "When this is set to true, the user interface will ask no questions at all. "
      "Non-conflicting changes will be propagated; conflicts will be skipped.");
  confirmBigDeletes = Prefs::createBool(
      "confirmbigdeletes", true, "request confirmation for whole-replica deletes",
      "When this is set to true, Twyned will request an extra confirmation if it appears that "
      "the entire replica has been deleted, before propagating the change. If the batch flag "
      "is also set, synchronization will be aborted. When the path preference is used, the "
      "same confirmation will be requested for top-level paths. (At the moment, this flag only "
      "affects the text user interface.) See also the mountpoint preference.");
  ignorePred = Pred::create(
      "ignore",
      "Including the preference ignore = pathspec causes Twyned to completely ignore paths "
      "that match pathspec (as well as their children). This is useful for avoiding "
      "synchronizing temporary files, object files, etc. The syntax of pathspec is described "
      "in the section on path specifications of the manual.");
  ignorenotPred = Pred::create(
      "ignorenot",
      "This preference overrides the preference ignore. It gives a list of patterns (in the "
      "same format as ignore) for paths that should definitely not be ignored, whether or not "
      "they happen to match one of the ignore patterns.\n\n"
      "Note that the semantics of ignore and ignorenot is a little counter-intuitive. When "
      "detecting updates, Twyned examines paths in depth-first order, starting from the roots "
      "of the replicas and working downwards. Before examining each path, it checks whether it "
      "matches ignore and does not match ignorenot; in this case it skips this path and all "
      "its descendants. This means that, if some parent of a given path matches an ignore "
      "pattern, then it will be skipped even if the path itself matches an ignorenot pattern. "
      "To select paths to synchronize, use the path preference.");
  shouldMergePred = Pred::create(
      "merge",
      "This preference can be used to run a merge program which will create a new version for "
      "each of the files and the backup, with the last backup and both replicas. The syntax "
      "of pathspec -> cmd is described in the section on merging of the manual. A path that "
      "is merged is also backed up.");
  someHostIsRunningWindows = Prefs::createBool("someHostIsRunningWindows", false, "*", "");
  allHostsAreRunningWindows = Prefs::createBool("allHostsAreRunningWindows", false, "*", "");
}

// --- Roots ---

std::vector<std::string> rawRoots() { return rootsPref.read(); }
// Expects the stored order, latest root first, because both install functions read the list
// backwards: setting {b, a} makes a the first root.
void setRawRoots(std::vector<std::string> roots) { rootsPref.set(std::move(roots)); }

Promise<Unit> installRoots(std::optional<Remote::PasswordCallback> passwordCallback) {
  const std::vector<std::string> raw = rawRoots();
  // Counted before any root is parsed or canonized, so a wrong number fails without contacting a
  // host. The message lists the texts in stored order, the latest first.
  if (raw.size() != 2) {
    std::string texts;
    for (std::size_t i = 0; i < raw.size(); ++i) texts += (i ? ", " : "") + raw[i];
    throw Util::Fatal("Wrong number of roots: 2 expected, but " + std::to_string(raw.size()) +
                      " provided (" + texts +
                      ")\n(Maybe you gave roots both on the command line and in the profile?)");
  }
  // The stored list holds the most recently given root first.
  const std::string first = raw[1], second = raw[0];
  // Both canonizations are requested before either is awaited, so the second need not wait for the
  // first to finish.
  Promise<Common::root> r1 =
      Remote::canonizeRoot(first, Clroot::parseRoot(first), passwordCallback);
  Promise<Common::root> r2 =
      Remote::canonizeRoot(second, Clroot::parseRoot(second), passwordCallback);
  // Awaited by value: a frame holding the promise it waits on would keep itself alive when a
  // fatal error leaves that promise unsettled.
  Common::root c1 = co_await std::move(r1);
  Common::root c2 = co_await std::move(r2);
  // Assigned only when both results are there: a failure in either leaves the former list
  // untouched, never half replaced.
  installedRoots = {c1, c2};
  co_return Unit{};
}

void installRoots2() {
  Util::debug("globals", [] { Util::msg("Installing roots..."); });
  const std::vector<std::string> raw = rawRoots();
  std::vector<Common::root> roots;
  // Walking backwards undoes the stored order: {b, a} installs {a, b}. The number of roots is not
  // checked here; roots() does that when the pair is asked for. The list is built aside, so an
  // exception from parsing or canonizing keeps the old one.
  for (auto it = raw.rbegin(); it != raw.rend(); ++it)
    roots.push_back(Remote::canonize(Clroot::parseRoot(*it)));
  installedRoots = std::move(roots);
}

std::pair<Common::root, Common::root> roots() {
  assert(installedRoots.size() == 2 && "Globals.roots: not two installed roots");
  // Without assertions, still never an access out of range.
  if (installedRoots.size() != 2) throw Util::Fatal("Internal error: Globals.roots");
  return {installedRoots[0], installedRoots[1]};
}

std::vector<Common::root> rootsList() { return installedRoots; }

std::vector<Common::root> rootsInCanonicalOrder() {
  std::vector<Common::root> out = installedRoots;
  // The sort works on a copy and is stable: roots that compare equal keep their installed order,
  // so repeated calls agree.
  std::stable_sort(out.begin(), out.end(), [](const Common::root& a, const Common::root& b) {
    return Common::compareRoots(a, b) < 0;
  });
  return out;
}

void setInstalledRootsForTesting(std::vector<Common::root> roots) {
  installedRoots = std::move(roots);
}

namespace detail {

namespace {
Promise<Unit> yieldFiveTimes() {
  // A sleep of zero length asks for no delay; it gives other cooperative threads a turn, here five
  // times.
  for (int i = 0; i < 5; ++i) co_await Fibrel_unix::sleep(0.0);
  co_return Unit{};
}
}  // namespace

Promise<Unit> waitForRemote(const Common::root& r) {
  bool someRemote = std::any_of(installedRoots.begin(), installedRoots.end(),
                                [](const Common::root& x) { return !isLocal(x); });
  // Only the local root steps back, and only when a remote one is installed, so that threads
  // dealing with the remote host can run before local work takes over the process. With two local
  // roots, or for a remote root, there is nothing to wait for.
  if (someRemote && isLocal(r)) return yieldFiveTimes();
  return Fibrel::return_(Unit{});
}

// Also true when the two roots compare equal, since the stable sort then leaves them in place.
bool canonicalIsInstalledOrder() { return rootsInCanonicalOrder() == installedRoots; }

}  // namespace detail

// --- Hosts ---

std::string hostOf(const Common::root& r) {
  if (const auto* remote = std::get_if<Common::Remote>(&r.first)) return remote->hostName;
  // The empty name stands for the local host, so a function given to allHostsIter must accept it.
  return "";
}

Promise<Unit> allHostsIter(std::function<Promise<Unit>(std::string)> f) {
  // A copy, because the installed list may be replaced while this coroutine is suspended.
  const std::vector<Common::root> roots = installedRoots;
  // Strictly one after another: f is called for the next root only when the promise for the one
  // before has been fulfilled. Two roots on the same host give two calls with the same name.
  for (const auto& r : roots) co_await Fibrel::apply([&] { return f(hostOf(r)); });
  co_return Unit{};
}

// --- Paths ---

void expandWildcardPaths() {
  std::optional<Fspath::t> base;
  if (installedRoots.size() == 2) {
    Common::root first = rootsInCanonicalOrder().front();
    // The directory has to be readable from this process, so base stays unset when the first root
    // in canonical order is remote. That matters only if a wildcard turns up; plain paths pass
    // through either way.
    if (isLocal(first)) base = first.second;
  }
  std::vector<Path::t> expanded;
  for (const Path::t& p : pathsPref.read()) {
    const std::string text = Path::toString(p);
    Util::debug("globals", [&] { Util::msg("Checking path '%s' for expansions\n", text); });
    auto last = Path::deconstructRev(p);
    if (last && Name::toString(last->first) == "*") {
      Util::debug("globals", [&] { Util::msg("Expanding path %s\n", text); });
      if (!base)
        throw Util::Fatal("Path " + text + " ends with *, " +
                          "but first root (after canonizing) is non-local");
      const Path::t& parent = last->second;
      for (const Name::t& n : Os::childrenOf(*base, parent))
        expanded.push_back(Path::child(parent, n));
    } else {
      expanded.push_back(p);
    }
  }
  // Stored after the loop, so an error on a later path leaves the preference unexpanded as a
  // whole.
  pathsPref.set(std::move(expanded));
}

// Drops each path that repeats another or lies below it, and returns the others in their given
// order. For "a/b", "c", "a", "a" the sorted order is a, a, a/b, c: the first a is kept, the
// second and a/b fall under it, and the result is "c", "a". The empty path is a prefix of all
// others, so if present it alone remains.
std::vector<Path::t> mergePaths(const std::vector<Path::t>& paths) {
  // Sorting and the prefix test must rest on the same comparison; otherwise names counted as equal
  // might not be neighbours and the sweep would miss them.
  auto same = [](const Name::t& x, const Name::t& y) { return Name::compare(x, y) == 0; };
  auto before = [](const Name::t& x, const Name::t& y) { return Name::compare(x, y) < 0; };
  // Each pointer leads back into `paths`, so the sweep can recover the path's original index by
  // subtraction after the sort has moved the entries.
  std::vector<std::pair<std::vector<Name::t>, const Path::t*>> named;
  named.reserve(paths.size());
  for (const Path::t& p : paths) named.emplace_back(Path::toNames(p), &p);
  // In this order a path's descendants come right after it, so one sweep drops them.
  std::stable_sort(named.begin(), named.end(), [&](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(),
                                        b.first.end(), before);
  });
  std::vector<bool> keep(paths.size(), false);
  const std::vector<Name::t>* kept = nullptr;
  for (const auto& [names, path] : named) {
    // Comparing with the last kept path is enough, because whatever lies below a dropped path lies
    // below the kept one too. The length test must come first: std::equal reads as many names from
    // the second list as the first one has.
    if (kept && kept->size() <= names.size() &&
        std::equal(kept->begin(), kept->end(), names.begin(), same))
      continue;
    kept = &names;
    keep[static_cast<size_t>(path - paths.data())] = true;
  }
  std::vector<Path::t> merged;
  for (size_t i = 0; i < paths.size(); ++i)
    if (keep[i]) merged.push_back(paths[i]);
  return merged;
}

// --- Preferences on the server ---

Promise<Unit> propagatePrefs() {
  // Taken once and shared, so the remote hosts get the same values even if a preference changes
  // between the calls, and the dump lives as long as the callback that uses it.
  auto dump = std::make_shared<const Prefs::Dump>(Prefs::dump());
  return allRootsIter([dump](const Common::root& r) -> Promise<Unit> {
    // The local root needs no call: the dump was taken from this very process.
    if (isLocal(r)) return Fibrel::return_(Unit{});
    return installPrefsCmd(hostOf(r), *dump);
  });
}

// --- Predicates ---

bool shouldIgnore(const Path::t& path) {
  // ignorenot is consulted only after ignore has matched, and it wins: a path matching both is not
  // ignored. Parents are not examined here, so the caller has to stop descending at an ignored
  // directory.
  return Pred::test(ignorePred, path) && !Pred::test(ignorenotPred, path);
}

// Changes the predicate in this process only; a pattern added after propagatePrefs has taken its
// dump is not part of what the servers receive.
void addRegexpToIgnore(const std::string& pattern) { Pred::addPattern(ignorePred, pattern); }

bool shouldMerge(const Path::t& path) { return Pred::test(shouldMergePred, path); }

// Reads the same predicate as shouldMerge, which tells beforehand whether a pattern matches the
// path at all.
std::string mergeCommand(const Path::t& path) { return Pred::assoc(shouldMergePred, path); }

}  // namespace Globals
