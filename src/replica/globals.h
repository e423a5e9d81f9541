// globals.h — the pair of roots of this run, and the preferences every later stage shares.
//
// The two roots start as the texts of the `root` preference; installRoots parses and connects
// them and keeps the canonical roots in the order they were given. Operations that concern both
// replicas run on both roots at once, in canonical order (local before remote), except that a
// local root first yields five times to the scheduler when the other root is remote, so the
// remote side (usually the slower one) starts first. The unit also owns `path` with the
// expansion of a final "*", the copy of the client's preferences to the server ("installPrefs"),
// the ignore and merge predicates, and a few flags the driver and interfaces read.
#pragma once
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fibrel/fibrel.h"
#include "fibrel/fibrel_util.h"
#include "replica/common.h"
#include "replica/path.h"
#include "replica/pred.h"
#include "replica/remote.h"
#include "twbase/prefs.h"
#include "twbase/safelist.h"

namespace Globals {

using Fibrel::Promise;
using Fibrel::Unit;

// Registers, in this order: root, path, the host command "installPrefs", batch,
// confirmbigdeletes, ignore, ignorenot, merge, someHostIsRunningWindows,
// allHostsAreRunningWindows. Empties the installed roots. Debug output uses the category
// "globals".
// Remote::init must have run.
void init();

// The cells (empty handles before init()).
extern Prefs::Pref<std::vector<std::string>> rootsPref;  // "root": most recently given first
extern Prefs::Pref<std::vector<Path::t>> pathsPref;      // "path": in the order given
extern Prefs::Pref<bool> batch;
extern Prefs::Pref<bool> confirmBigDeletes;
extern Prefs::Pref<bool> someHostIsRunningWindows;
extern Prefs::Pref<bool> allHostsAreRunningWindows;
extern Pred::t ignorePred;
extern Pred::t ignorenotPred;
extern Pred::t shouldMergePred;

// --- Roots ---

// The `root` list as stored (most recently given first), and a new value for it.
std::vector<std::string> rawRoots();
void setRawRoots(std::vector<std::string> roots);

// Parses both texts of `root` and connects them (Remote::canonizeRoot, with the callback), the
// first given first and the second started without waiting for the first; then installs the
// two canonical roots in the order given. For any other count the promise fails at once with
// Util::Fatal "Wrong number of roots: 2 expected, but <n> provided (<texts>)\n(Maybe you gave
// roots both on the command line and in the profile?)", the texts as stored, joined by ", ".
// Failures of parsing and connecting pass through unchanged; the installed roots stay as they
// were after a failure.
Promise<Unit> installRoots(std::optional<Remote::PasswordCallback> passwordCallback);

// Installs the roots of the `root` texts without connecting (Remote::canonize): every remote
// host must already be connected. The count is not checked.
void installRoots2();

// The two installed roots; any other number is a programming error (assertion).
std::pair<Common::root, Common::root> roots();
// The installed roots in the order given.
std::vector<Common::root> rootsList();
// The installed roots sorted (stable) by Common::compareRoots.
std::vector<Common::root> rootsInCanonicalOrder();

// Replaces the installed roots (tests; the driver uses installRoots).
void setInstalledRootsForTesting(std::vector<Common::root> roots);

namespace detail {
// Resolved at once, or after five scheduler turns when `r` is local and some installed root is
// remote.
Promise<Unit> waitForRemote(const Common::root& r);
// Runs f(args...) after waitForRemote(r); an exception f throws fails the promise.
template <class F, class... A>
auto afterWait(const Common::root& r, F& f, const A&... args) {
  return Fibrel::bind(waitForRemote(r), [f, r, args...]() mutable {
    return Fibrel::apply([&] { return f(r, args...); });
  });
}
}  // namespace detail

// Runs f(root) -> Promise<Unit> on every installed root, in canonical order, all started before
// any is awaited. Resolved when all are done; fails with the first failure in canonical order.
template <class F>
Promise<Unit> allRootsIter(F f) {
  return Fibrel_util::iter([&f](const Common::root& r) { return detail::afterWait(r, f); },
                           rootsInCanonicalOrder());
}

// Runs f(root, value) -> Promise<Unit> on each installed root with the value at the same
// position of `values` (Platform::InvalidArgument "Util.combine", thrown at once, when the
// lengths differ), in the canonical order of the roots.
template <class V, class F>
Promise<Unit> allRootsIter2(F f, const std::vector<V>& values) {
  auto pairs = Safelist::combine(rootsList(), values);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return Common::compareRoots(a.first, b.first) < 0;
  });
  return Fibrel_util::iter(
      [&f](const std::pair<Common::root, V>& p) { return detail::afterWait(p.first, f, p.second); },
      pairs);
}

namespace detail {
// Results collected in canonical order, given back in the installed order.
template <class T>
std::vector<T> toInstalledOrder(std::vector<T> results);
bool canonicalIsInstalledOrder();
}  // namespace detail

// Runs f(root) -> Promise<T> on every installed root as allRootsIter does; the results in the
// order the roots were given.
template <class F>
auto allRootsMap(F f) {
  auto collected = Fibrel_util::map([&f](const Common::root& r) { return detail::afterWait(r, f); },
                                    rootsInCanonicalOrder());
  using Vec = std::remove_cvref_t<decltype(collected.value())>;
  return Fibrel::bind(collected,
                      [](const Vec& v) { return Fibrel::return_(detail::toInstalledOrder(v)); });
}

// As allRootsMap, calling notice(root) just before each root's result is awaited (in canonical
// order).
template <class F, class N>
auto allRootsMapNotifying(F f, N notice) {
  auto collected =
      Fibrel_util::mapNotifying([&f](const Common::root& r) { return detail::afterWait(r, f); },
                                notice, rootsInCanonicalOrder());
  using Vec = std::remove_cvref_t<decltype(collected.value())>;
  return Fibrel::bind(collected,
                      [](const Vec& v) { return Fibrel::return_(detail::toInstalledOrder(v)); });
}

// --- Hosts ---

// "" for a local root, the host name for a remote one.
std::string hostOf(const Common::root& r);

// Runs f(host) -> Promise<Unit> on the host of each installed root, in installed order, each
// after the previous one resolved.
Promise<Unit> allHostsIter(std::function<Promise<Unit>(std::string)> f);

// f(host) for the host of each installed root, in installed order, outside any thread.
template <class F>
auto allHostsMap(F f) {
  std::vector<std::remove_cvref_t<std::invoke_result_t<F&, const std::string&>>> out;
  for (const auto& r : rootsList()) out.push_back(f(hostOf(r)));
  return out;
}

// --- Paths ---

// Replaces every path of `path` whose last name is exactly "*" by the children of its parent
// on the first root in canonical order, which must be local (Util::Fatal "Path <p> ends with *,
// but first root (after canonizing) is non-local" otherwise; `path` keeps its old value).
void expandWildcardPaths();

// The paths of one scan, each once (two items for one file would race): a path given again, or
// lying below another given path (the empty path lies above all), is dropped, names compared by
// the case rule of Name. The others keep their order.
std::vector<Path::t> mergePaths(const std::vector<Path::t>& paths);

// --- Preferences on the server ---

// Sends Prefs::dump() to the host of every remote root ("installPrefs"); local roots do
// nothing.
Promise<Unit> propagatePrefs();

// --- Predicates ---

// Whether `ignore` matches the path and `ignorenot` does not.
bool shouldIgnore(const Path::t& path);
// Puts the pattern in front of `ignore`, checked first (Prefs::IllegalValue: nothing changes).
// Saving it in a profile and sending the preferences again are the caller's steps.
void addRegexpToIgnore(const std::string& pattern);
// Whether `merge` matches the path.
bool shouldMerge(const Path::t& path);
// The command of the first `merge` pattern that matches; Platform::NotFound when none does.
std::string mergeCommand(const Path::t& path);

// --- Templates ---

template <class T>
std::vector<T> detail::toInstalledOrder(std::vector<T> results) {
  if (!canonicalIsInstalledOrder()) std::reverse(results.begin(), results.end());
  return results;
}

}  // namespace Globals
