// recon.h — reconciliation: the update items of both replicas become reconciliation items, and
// the directions of those items are set by the force and prefer preferences or on request.
//
// For every synchronized path the two update trees are walked side by side. Where both replicas
// changed identically nothing is left to propagate and the archives learn of it at once (in
// batches of 5000 nodes, so the tree of identical changes stays small); where one replica changed
// the item goes away from it; where both changed differently the item is a conflict (or a merge
// for a mergeable path); where detection failed it is a problem with the detection's text. A new,
// deleted or replaced directory is one item for its whole subtree.
//
// The walk recurses once per directory level and loops over the children of a directory, so the
// stack grows with the depth of the tree, never with the number of entries.
#pragma once
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "replica/common.h"
#include "replica/name.h"
#include "replica/path.h"
#include "replica/tree.h"

namespace Recon {

// Registers force, forcepartial, prefer and preferpartial, in that order. Registering twice in
// one registry is Util::Fatal. Debug output goes to the category "recon".
void init();

// --- Reconciliation ---

// Pairs of new contents (replica 1, replica 2) at the paths that changed identically.
using equalTree = Tree::t<Name::t, std::pair<Common::updateContent, Common::updateContent>>;

// What reconcileAll found.
struct result {
  // Sorted for display, forced and preferred directions applied.
  std::vector<Common::reconItem> items;
  // Some path changed identically on both replicas.
  bool anyEqual = false;
  // The archives still have to be committed for those paths (reconcileAll was told to leave it).
  bool commitOwed = false;
  // Synchronized paths deleted or emptied on exactly one replica, the last processed first.
  std::vector<Path::t> emptied;
};

// Raised inside the walk for an error nested in a subtree that became one item; it never leaves
// reconcileAll (the item becomes a Problem).
class UpdateError : public std::exception {
 public:
  explicit UpdateError(std::string m) : msg_(std::move(m)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& message() const noexcept { return msg_; }

 private:
  std::string msg_;
};

// `updates` holds one entry per synchronized path (the `path` preference, same order), each the
// two update items of that path, replica 1 first, as detection returns them. Hands identical
// changes to the archives (markEqual) and commits them when there were any (commitUpdates).
// An entry without exactly two items is a programming error (std::logic_error); failures of the
// archives and of the forced directions (Util::Fatal) pass through.
result reconcileAll(const std::vector<std::vector<Common::updateItem>>& updates);
// The same, taking the update items that become reconciliation items out of `updates` instead of
// copying them; what is left of `updates` is unspecified. With `commitLater` the commit is left to
// the caller (commitOwed), who may run it beside propagation.
result reconcileAll(std::vector<std::vector<Common::updateItem>>&& updates,
                    bool commitLater = false);

// --- Directions ---

enum class request { Replica1ToReplica2, Replica2ToReplica1, Merge, Older, Newer };
// Force acts on every Different item, Prefer only on items whose default direction is Conflict.
enum class strength { Force, Prefer };

// Changes the item's current direction in place, or leaves it (a Problem always). Merge needs
// a path that the merge patterns cover; Older and Newer compare the modification times of the two
// sides (equal times change nothing; Newer picks the surviving side of a deletion, Older leaves a
// deletion alone).
void setItemDirection(Common::reconItem& item, request r, strength s);

// The current direction of a Different item back to its default.
void revertDirection(Common::reconItem& item);

// "older" -> Older, "newer" -> Newer, the text of root 1 -> Replica1ToReplica2, of root 2 ->
// Replica2ToReplica1 (byte equality with the `root` texts in the order given). Anything else:
// Util::Fatal "<text> (given as argument to 'prefer' or 'force' preference)\nis not one of the
// current roots:\n  <root 1>\n  <root 2>".
request root2direction(const std::string& text);

// force (or else prefer) on every item in order, then forcepartial (or else preferpartial) per
// path. A partial pattern that matches but carries no "->" text gives its path no choice.
void applyForcedDirections(std::vector<Common::reconItem>& items);

// Checks the values of the four preferences: "newer"/"older" need times=true
// (Util::Transient "The '<pref>=<value>' preference can only be used with 'times=true'"), any
// other non-empty value must name a root (root2direction's Util::Fatal).
void checkForcedRoots();

// --- What reconciliation reads and calls outside itself ---

// The defaults read the `root` and `path` preferences and the merge patterns of Globals and call
// Update's markEqual and commitUpdates. Tests put their own in place with ScopedEnvironment.
struct Environment {
  // The root texts in the order given: root 1 first.
  std::function<std::vector<std::string>()> rootTexts;
  // The synchronized paths, in the order of the `path` preference.
  std::function<std::vector<Path::t>()> paths;
  // Whether the merge patterns cover the path.
  std::function<bool(const Path::t&)> shouldMerge;
  std::function<void(const equalTree&)> markEqual;
  // The same without waiting for the hosts' answers, for a commit left to the caller; markEqual
  // serves where it is empty.
  std::function<void(const equalTree&)> markEqualBeside;
  std::function<void()> commitUpdates;
};

const Environment& environment();

// Installs an environment for its lifetime; the previous one comes back afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(Environment e);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  Environment previous_;
};

}  // namespace Recon
