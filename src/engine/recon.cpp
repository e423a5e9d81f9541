/*
 * Turns the update trees of two replicas into a flat list of reconciliation items, where an item
 * is a Different with a proposed direction or a Problem with an error message. reconcileAll drives
 * a Walk over both trees of a path in step: a change on one side points towards the other side,
 * while changes on both sides are either recorded as equal or stored as a conflict or merge. Equal
 * records build up in a separate tree and are passed to the current Environment in batches. After
 * the walk the items are sorted and the force and prefer preferences overwrite their directions,
 * leaving defaultDirection alone so that revertDirection can restore it. init() sets up the
 * preferences that this last step reads.
 */
#include "engine/recon.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/sortri.h"
#include "engine/update.h"
#include "platform/failure.h"
#include "replica/globals.h"
#include "replica/pred.h"
#include "replica/props.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace Recon {

using Common::Different;
using Common::direction;
using Common::replicaContent;
using Common::status;
using Common::updateContent;
using Common::updateItem;
using Fileinfo::fileType;

namespace {

struct State {
  Prefs::Pref<std::string> force;
  Pred::t forcePartial;
  Prefs::Pref<std::string> prefer;
  Pred::t preferPartial;
};

// A function-local static is built on first use, so it does not depend on the order in which other
// files initialize their statics. init() assigns the four fields; globalChoice, pathChoice and
// checkForcedRoots read them.
State& state() {
  static State s;
  return s;
}

Environment defaultEnvironment();

// The one environment slot that environment() exposes and ScopedEnvironment swaps. It starts out
// with the default hooks the first time it is asked for.
Environment& currentEnvironment() {
  static Environment e = defaultEnvironment();
  return e;
}

// --- Describing one side ---

fileType previousType(const Common::prevState& prev) {
  if (const auto* p = std::get_if<Common::Previous>(&prev)) return p->fileType;
  return fileType::ABSENT;
}

// Props::dummy stands in when there is no previous state, matching the ABSENT that previousType
// gives for the same case.
Props::t previousProps(const Common::prevState& prev) {
  if (const auto* p = std::get_if<Common::Previous>(&prev)) return p->props;
  return Props::dummy;
}

// Everything but the update item, which the caller copies or moves in.
replicaContent describe(bool conflict, const updateContent& c, fileType prevType) {
  replicaContent rc;
  if (std::holds_alternative<Common::Absent>(c)) {
    rc.fileType = fileType::ABSENT;
    rc.status = status::Deleted;
    rc.props = Props::dummy;
  } else if (const auto* f = std::get_if<Common::File>(&c)) {
    rc.fileType = fileType::FILE;
    rc.props = f->props;
    // Unchanged contents mean that the properties are what changed, whatever prevType says. With
    // new contents, prevType decides: a file that replaces a directory is Created, a file that was
    // a file is Modified.
    if (std::holds_alternative<Common::ContentsSame>(f->contents))
      rc.status = status::PropsChanged;
    else
      rc.status = prevType != fileType::FILE ? status::Created : status::Modified;
  } else if (const auto* d = std::get_if<Common::Dir>(&c)) {
    rc.fileType = fileType::DIRECTORY;
    rc.props = d->props;
    // The conflict flag matters in this branch alone. A directory that was already a directory and
    // has no property update is Unchanged when described for a one-sided or property item, but
    // Modified when it takes part in a conflict, where it stands for the changes below it.
    if (prevType != fileType::DIRECTORY)
      rc.status = status::Created;
    else if (d->perm == Common::permChange::PropsUpdated)
      rc.status = status::PropsChanged;
    else
      rc.status = conflict ? status::Modified : status::Unchanged;
  } else {
    rc.fileType = fileType::SYMLINK;
    rc.props = Props::dummy;
    rc.status = prevType != fileType::SYMLINK ? status::Created : status::Modified;
  }
  return rc;
}

// The message of the first Error inside the item, depth first in children order. An explicit
// stack: a subtree as deep as the replica does not deepen the call stack.
const std::string* firstNestedError(const updateItem& top) {
  // The returned pointer refers to the message inside the item, so it must be used before the item
  // is moved or changed. An Error at the top itself counts too.
  std::vector<const updateItem*> pending{&top};
  while (!pending.empty()) {
    const updateItem* ui = pending.back();
    pending.pop_back();
    if (const auto* e = std::get_if<Common::Error>(&ui->base())) return &e->message;
    const auto* u = std::get_if<Common::Updates>(&ui->base());
    if (!u) continue;
    const auto* d = std::get_if<Common::Dir>(&u->content);
    if (!d) continue;
    // Pushed in reverse because the stack pops from the back: children a, b are pushed as b, a, so
    // a and its whole subtree are searched before b.
    for (auto it = d->children.rbegin(); it != d->children.rend(); ++it)
      pending.push_back(&it->second);
  }
  return nullptr;
}

// Takes every Error out of the directory's subtree (`at` is the directory's path) and returns
// them with their paths, depth first in children order. An explicit stack, as above.
std::vector<std::pair<Path::t, std::string>> takeNestedErrors(Common::Dir& top, const Path::t& at) {
  struct Frame {
    // Points into the children of the frame below. It stays valid because a directory erases its
    // errors only when its own frame is finished, by which time the frames above it are gone.
    Common::Dir* dir;
    Path::t path;
    size_t next = 0;
  };
  auto isError = [](const auto& child) {
    return std::holds_alternative<Common::Error>(child.second.base());
  };
  std::vector<std::pair<Path::t, std::string>> errors;
  std::vector<Frame> stack{{&top, at}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    auto& children = f.dir->children;
    // Erasing waits until the last child has been visited. Doing it earlier would shift the
    // children, which would upset the index in next and the Dir pointers held by deeper frames.
    if (f.next == children.size()) {
      std::erase_if(children, isError);
      stack.pop_back();
      continue;
    }
    auto& [name, item] = children[f.next++];
    Path::t p = Path::child(f.path, name);
    if (auto* e = std::get_if<Common::Error>(&item.base())) {
      // The message is moved out and leaves an emptied Error behind, which still matches isError
      // and is erased when the directory's frame ends.
      errors.emplace_back(std::move(p), std::move(e->message));
    } else if (auto* u = std::get_if<Common::Updates>(&item.base())) {
      // The push may reallocate the stack and leave f dangling, so it has to be the last step of
      // the iteration; the next round fetches the frame again.
      if (auto* d = std::get_if<Common::Dir>(&u->content)) stack.push_back({d, std::move(p)});
    }
  }
  return errors;
}

// Raises UpdateError for a nested error; the caller turns it into a Problem.
void checkNestedErrors(const Different& d) {
  // Replica 1 is searched first and the first error found ends the search, so an item with errors
  // on both sides reports just the one from root 1.
  if (const std::string* m = firstNestedError(d.replica1.updateItem))
    throw UpdateError("[root 1]: " + *m);
  if (const std::string* m = firstNestedError(d.replica2.updateItem))
    throw UpdateError("[root 2]: " + *m);
}

// Counts an update to Absent as emptied, as well as a directory that carries the emptied flag.
// NoUpdates and Error give false.
bool isEmptied(const updateItem& ui) {
  const auto* u = std::get_if<Common::Updates>(&ui.base());
  if (!u) return false;
  if (std::holds_alternative<Common::Absent>(u->content)) return true;
  const auto* d = std::get_if<Common::Dir>(&u->content);
  return d && d->emptied;
}

// --- The walk ---

constexpr int equalBatch = 5000;

using EqualBuilder = Tree::builder<Name::t, std::pair<updateContent, updateContent>>;

// The items are kept in the order in which they are stored, which is the order in which a tree
// of them would be flattened (a node before its children, children in walk order); a tree
// builder would copy a directory item's whole update item at every child entered below it.
class Walk {
 public:
  // Keeps a reference, so the environment must outlive the walk.
  explicit Walk(const Environment& env) : env_(env) {}

  // Moves the path stack and the equal-tree builder down together, so that items and equal records
  // both land at the current path. Each enter needs a matching leave.
  void enter(const Name::t& n) {
    paths_.push_back(Path::child(paths_.back(), n));
    equal_ = Tree::enter(equal_, n);
  }
  void leave() {
    paths_.pop_back();
    equal_ = Tree::leave(equal_);
  }

  // Takes the update items that become reconciliation items out of the trees it walks.
  void node(updateItem& ui1, updateItem& ui2);

  std::vector<Common::reconItem> takeItems() { return std::move(items_); }
  equalTree finishEqual() { return Tree::finish(equal_); }
  bool anyEqual() const { return anyEqual_; }

 private:
  const Path::t& path() const { return paths_.back(); }
  void store(Common::replicas r) { items_.push_back({path(), std::move(r)}); }
  void problem(const std::string& m) { store(Common::Problem{m}); }
  // Stores the item, or a Problem for an error nested inside it.
  void storeChecked(Different d) {
    // Used for items that carry a whole subtree. One unreadable entry inside turns the entire item
    // into a Problem at the current path, so that no direction can be given to it.
    try {
      checkNestedErrors(d);
    } catch (const UpdateError& e) {
      problem(e.message());
      return;
    }
    store(std::move(d));
  }
  void recordEqual(updateContent c1, updateContent c2);
  void conflict(updateItem& ui1, const updateContent& c1, updateItem& ui2, const updateContent& c2,
                const Common::prevState& prev1, direction dir);
  void contents(updateItem& ui1, Common::Updates& u1, updateItem& ui2, Common::Updates& u2);
  void dirPair(updateItem& ui1, Common::Dir& d1, updateItem& ui2, Common::Dir& d2);
  void oneSided(updateItem& ui, int replica);
  // With `take`, the item's update item is moved out of `ui`; otherwise it is copied.
  Different oneSidedItem(updateItem& ui, int replica, bool take) const;

  // The bottom entry of paths_ is the empty path and stays there, since leave() undoes only what
  // enter() pushed; path() therefore has something to return even at the root.
  const Environment& env_;
  std::vector<Path::t> paths_{Path::empty};
  std::vector<Common::reconItem> items_;
  EqualBuilder equal_;
  int equalCount_ = 0;
  bool anyEqual_ = false;
};

void Walk::recordEqual(updateContent c1, updateContent c2) {
  equal_ = Tree::add(equal_, std::make_pair(std::move(c1), std::move(c2)));
  anyEqual_ = true;
  // Hands over full batches during the walk to limit the size of the tree being built. With 12000
  // equal records, two batches of 5000 go out from here and finishEqual() returns the remaining
  // 2000.
  if (++equalCount_ == equalBatch) {
    equalCount_ = 0;
    auto [finished, fresh] = Tree::slice(equal_);
    // The walk is usually deep inside a directory at this point and goes on calling leave() for
    // the names still open, so the fresh builder has to stand at the same position as the one it
    // replaces.
    equal_ = std::move(fresh);
    env_.markEqual(finished);
  }
}

void Walk::conflict(updateItem& ui1, const updateContent& c1, updateItem& ui2,
                    const updateContent& c2, const Common::prevState& prev1, direction dir) {
  // Replica 1's previous type serves both sides.
  fileType t = previousType(prev1);
  Different d{describe(true, c1, t), describe(true, c2, t), dir, dir};
  // The contents may lie inside the items: they are described before the items move.
  d.replica1.updateItem = std::move(ui1);
  d.replica2.updateItem = std::move(ui2);
  storeChecked(std::move(d));
}

void Walk::node(updateItem& ui1, updateItem& ui2) {
  // Errors and NoUpdates are sorted out first, which is what makes the plain std::get calls below
  // valid. If both sides hold an Error, the message of replica 1 is the one stored. An Error on
  // one side also wins over an update on the other, except that an update in replica 1 is tested
  // against NoUpdates first, with the same outcome.
  if (const auto* e = std::get_if<Common::Error>(&ui1.base())) return problem(e->message);
  if (std::holds_alternative<Common::NoUpdates>(ui1.base())) {
    if (const auto* e = std::get_if<Common::Error>(&ui2.base())) return problem(e->message);
    return oneSided(ui2, 2);
  }
  auto& u1 = std::get<Common::Updates>(ui1.base());
  if (std::holds_alternative<Common::NoUpdates>(ui2.base())) return oneSided(ui1, 1);
  if (const auto* e = std::get_if<Common::Error>(&ui2.base())) return problem(e->message);
  contents(ui1, u1, ui2, std::get<Common::Updates>(ui2.base()));
}

void Walk::contents(updateItem& ui1, Common::Updates& u1, updateItem& ui2, Common::Updates& u2) {
  updateContent& c1 = u1.content;
  updateContent& c2 = u2.content;
  // The contents passed for the description may differ from those in the items, as in the
  // properties-only case below. The items that get moved are still the complete ui1 and ui2.
  auto conflictWith = [&](const updateContent& x1, const updateContent& x2, direction dir) {
    conflict(ui1, x1, ui2, x2, u1.prev, dir);
  };
  if (std::holds_alternative<Common::Absent>(c1)) {
    // Deleted on both sides: nothing needs to be propagated, but the agreement is still recorded.
    if (std::holds_alternative<Common::Absent>(c2)) return recordEqual(c1, c2);
    return conflictWith(c1, c2, direction::Conflict);
  }
  if (const auto* f1 = std::get_if<Common::File>(&c1)) {
    const auto* f2 = std::get_if<Common::File>(&c2);
    if (!f2) return conflictWith(c1, c2, direction::Conflict);
    const auto* up1 = std::get_if<Common::ContentsUpdated>(&f1->contents);
    const auto* up2 = std::get_if<Common::ContentsUpdated>(&f2->contents);
    bool similar = Props::similar(f1->props, f2->props);
    // Neither side has new data, so the properties alone decide whether the files agree.
    if (!up1 && !up2) {
      if (similar) return recordEqual(c1, c2);
      return conflictWith(c1, c2, direction::Conflict);
    }
    // New data on one side and a change of properties alone on the other is a conflict. The
    // fingerprints are compared only when both sides have new contents.
    if (!up1 || !up2) return conflictWith(c1, c2, direction::Conflict);
    if (up1->fingerprint == up2->fingerprint) {
      if (similar) return recordEqual(c1, c2);
      // Same data, different properties: only the properties conflict.
      return conflictWith(Common::File{f1->props, Common::ContentsSame{}},
                          Common::File{f2->props, Common::ContentsSame{}}, direction::Conflict);
    }
    // Reached only for two files with different new contents, so this is the one place where the
    // walk proposes Merge as the default.
    if (env_.shouldMerge(path())) return conflictWith(c1, c2, direction::Merge);
    return conflictWith(c1, c2, direction::Conflict);
  }
  if (auto* d1 = std::get_if<Common::Dir>(&c1)) {
    if (auto* d2 = std::get_if<Common::Dir>(&c2)) return dirPair(ui1, *d1, ui2, *d2);
    return conflictWith(c1, c2, direction::Conflict);
  }
  // Absent, File and Dir have returned by now, so c1 must be a Symlink. The second side may still
  // be something else, in which case l2 is null and the pair conflicts.
  const auto& l1 = std::get<Common::Symlink>(c1);
  const auto* l2 = std::get_if<Common::Symlink>(&c2);
  if (l2 && l1.target == l2->target) return recordEqual(c1, c2);
  conflictWith(c1, c2, direction::Conflict);
}

void Walk::dirPair(updateItem& ui1, Common::Dir& d1, updateItem& ui2, Common::Dir& d2) {
  using Common::permChange;
  // Handles the properties of the directory itself, apart from its children. If neither side
  // changed them there is nothing to store or record at this path.
  if (d1.perm != permChange::PropsSame || d2.perm != permChange::PropsSame) {
    if (Props::similar(d1.props, d2.props)) {
      // The record has an empty child list, because it speaks for the directory's own properties
      // only. Children that agree get their own records further down the walk.
      recordEqual(Common::Dir{d1.props, {}, permChange::PropsSame, false},
                  Common::Dir{d2.props, {}, permChange::PropsSame, false});
    } else {
      // The side that kept its properties receives those of the other: if d1 is PropsSame and d2
      // is not, the direction is from replica 2 to replica 1. When both changed and are not
      // similar, it is a conflict.
      direction dir = d1.perm == permChange::PropsSame   ? direction::Replica2ToReplica1
                      : d2.perm == permChange::PropsSame ? direction::Replica1ToReplica2
                                                         : direction::Conflict;
      // The children are walked next: the items are copied, not taken.
      Different d{describe(false, updateContent(d1), fileType::DIRECTORY),
                  describe(false, updateContent(d2), fileType::DIRECTORY), dir, dir};
      d.replica1.updateItem = ui1;
      d.replica2.updateItem = ui2;
      // Stored without the check for nested errors, since the walk below reports them at their own
      // paths. The check would turn this property item into a Problem because of an unrelated
      // child.
      store(std::move(d));
    }
  }
  // Both lists are sorted by Name::compare: pair them up by merging.
  updateItem none = Common::NoUpdates{};
  auto i1 = d1.children.begin(), e1 = d1.children.end();
  auto i2 = d2.children.begin(), e2 = d2.children.end();
  while (i1 != e1 || i2 != e2) {
    // A negative c takes a child from side 1 alone, a positive one from side 2 alone, and zero
    // takes both; an exhausted side forces the other's turn. For a, c against b, c the steps are a
    // alone, b alone, then c as a pair. Unsorted lists would split equal names into two one-sided
    // items.
    int c = i1 == e1 ? 1 : i2 == e2 ? -1 : Name::compare(i1->first, i2->first);
    const Name::t& name = c <= 0 ? i1->first : i2->first;
    // The shared placeholder can be reused for many children because node() sends a NoUpdates side
    // to oneSided() on the other item and does not move from the placeholder.
    updateItem& child1 = c <= 0 ? i1->second : none;
    updateItem& child2 = c >= 0 ? i2->second : none;
    enter(name);
    node(child1, child2);
    leave();
    if (c <= 0) ++i1;
    if (c >= 0) ++i2;
  }
}

Different Walk::oneSidedItem(updateItem& ui, int replica, bool take) const {
  const auto* u = std::get_if<Common::Updates>(&ui.base());
  if (!u) throw std::logic_error("Recon: one-sided item of an item without updates");
  // Both descriptions are finished before the move below, because u points into ui. The other side
  // is described by the previous state of the changed side, as it has not changed since: for a
  // modified file it is FILE and Unchanged, and for a newly created one it is ABSENT.
  replicaContent changed = describe(false, u->content, previousType(u->prev));
  replicaContent other{previousType(u->prev), status::Unchanged, previousProps(u->prev),
                       Common::NoUpdates{}};
  if (take)
    changed.updateItem = std::move(ui);
  else
    changed.updateItem = ui;
  if (replica == 1)
    return Different{std::move(changed), std::move(other), direction::Replica1ToReplica2,
                     direction::Replica1ToReplica2};
  return Different{std::move(other), std::move(changed), direction::Replica2ToReplica1,
                   direction::Replica2ToReplica1};
}

void Walk::oneSided(updateItem& ui, int replica) {
  if (std::holds_alternative<Common::NoUpdates>(ui.base())) return;
  if (const auto* e = std::get_if<Common::Error>(&ui.base())) return problem(e->message);
  auto& u = std::get<Common::Updates>(ui.base());
  auto* d = std::get_if<Common::Dir>(&u.content);
  // A directory that already existed is split up: an item for its own properties if they changed,
  // then one item for each change below it. This lets the user decide on the children separately.
  // The property item is copied, not taken, because the children are still to be walked.
  if (d && previousType(u.prev) == fileType::DIRECTORY) {
    if (d->perm == Common::permChange::PropsUpdated) store(oneSidedItem(ui, replica, false));
    for (auto& [name, child] : d->children) {
      enter(name);
      oneSided(child, replica);
      leave();
    }
    return;
  }
  // A new, deleted or replaced directory is one item for its whole subtree; what inside a new
  // directory could not be read (a fifo, a socket, a device, an unreadable directory) is a
  // problem of its own path, as in a directory that existed before, and the rest goes ahead.
  std::vector<std::pair<Path::t, std::string>> errors;
  if (d) errors = takeNestedErrors(*d, path());
  // The errors have been taken out by now, so the check finds none in a new directory. Left
  // inside, a single unreadable entry would make the whole directory a Problem.
  storeChecked(oneSidedItem(ui, replica, true));
  for (auto& [p, m] : errors) items_.push_back({std::move(p), Common::Problem{std::move(m)}});
}

// --- Choosing directions from the preferences ---

struct Choice {
  std::string text;
  strength s = strength::Force;
};

// force hides prefer when both are set. An empty text means that no global choice was made, and
// applyForcedDirections tests for that.
Choice globalChoice() {
  const State& st = state();
  if (!st.force.read().empty()) return {st.force.read(), strength::Force};
  if (!st.prefer.read().empty()) return {st.prefer.read(), strength::Prefer};
  return {};
}

// The associated text of the first matching pattern that has one; none when none does.
std::optional<std::string> assocOf(const Pred::t& p, const Path::t& path) {
  // A path can match a pattern that has no associated text, so the test alone is not enough and
  // NotFound from assoc also counts as no choice.
  if (!Pred::test(p, path)) return std::nullopt;
  try {
    return Pred::assoc(p, path);
  } catch (const Platform::NotFound&) {
    return std::nullopt;
  }
}

Choice pathChoice(const Path::t& path) {
  const State& st = state();
  // A matching forcepartial entry with a text hides preferpartial for this path; without one the
  // lookup falls through to preferpartial.
  if (auto t = assocOf(st.forcePartial, path)) return {*t, strength::Force};
  if (auto t = assocOf(st.preferPartial, path)) return {*t, strength::Prefer};
  return {};
}

void checkValue(const std::string& prefName, const std::string& text) {
  if (text.empty()) return;
  // Choosing by age compares the modification times in the properties, which is why times must be
  // on. Other texts have to name a root; root2direction is called just for the Fatal it throws
  // when they do not.
  if (text == "newer" || text == "older") {
    if (!Props::Time::times())
      throw Util::Transient("The '" + prefName + "=" + text +
                            "' preference can only be used with 'times=true'");
    return;
  }
  root2direction(text);
}

Environment defaultEnvironment() {
  Environment e;
  // The hooks read the preferences when they are called, not when the environment is built, so
  // values set after the first use are still seen.
  e.rootTexts = [] {
    // The preference holds the most recently given root first.
    std::vector<std::string> roots = Globals::rawRoots();
    std::reverse(roots.begin(), roots.end());
    return roots;
  };
  e.paths = [] { return Globals::pathsPref.read(); };
  e.shouldMerge = [](const Path::t& p) { return Globals::shouldMerge(p); };
  e.markEqual = [](const equalTree& t) { Update::markEqual(t); };
  e.markEqualBeside = [](const equalTree& t) { Update::markEqualBeside(t); };
  e.commitUpdates = [] { Update::commitUpdates(); };
  return e;
}

}  // namespace

// --- Public operations ---

void init() {
  State& s = state();
  s.force = Prefs::createString(
      "force", "", "force changes from this replica to the other",
      "Including the preference \\texttt{-force \\ARG{root}} causes Twyned to resolve all "
      "differences (even non-conflicting changes) in favor of \\ARG{root}.  This effectively "
      "changes Twyned from a synchronizer into a mirroring utility.  \n\nYou can also specify "
      "\\verb|-force newer| (or \\verb|-force older|) to force Twyned to choose the file with the "
      "later (earlier) modtime.  In this case, the \\verb|-times| preference must also be "
      "enabled.\n\nThis preference is overridden by the \\verb|forcepartial| preference.\n\nThis "
      "preference should be used only if you are {\\em sure} you know what you are doing!");
  s.forcePartial = Pred::create(
      "forcepartial",
      "Including the preference \\texttt{forcepartial \\ARG{PATHSPEC} -> \\ARG{root}} causes "
      "Twyned to resolve all differences (even non-conflicting changes) in favor of \\ARG{root} "
      "for the files in \\ARG{PATHSPEC} (see \\sectionref{pathspec}{Path Specification} for more "
      "information).  This effectively changes Twyned from a synchronizer into a mirroring "
      "utility.  \n\nYou can also specify \\verb|forcepartial PATHSPEC -> newer| (or "
      "\\verb|forcepartial PATHSPEC older|) to force Twyned to choose the file with the later "
      "(earlier) modtime.  In this case, the \\verb|-times| preference must also be "
      "enabled.\n\nThis preference should be used only if you are {\\em sure} you know what you "
      "are doing!");
  s.prefer = Prefs::createString(
      "prefer", "", "choose this replica's version for conflicting changes",
      "Including the preference \\texttt{-prefer \\ARG{root}} causes Twyned always to resolve "
      "conflicts in favor of \\ARG{root}, rather than asking for guidance from the user.  (The "
      "syntax of \\ARG{root} is the same as for the \\verb|root| preference, plus the special "
      "values \\verb|newer| and \\verb|older|.)  \n\nThis preference is overridden by the "
      "\\verb|preferpartial| preference.\n\nThis preference should be used only if you are {\\em "
      "sure} you know what you are doing!");
  s.preferPartial = Pred::create(
      "preferpartial",
      "Including the preference \\texttt{preferpartial \\ARG{PATHSPEC} -> \\ARG{root}} causes "
      "Twyned always to resolve conflicts in favor of \\ARG{root}, rather than asking for "
      "guidance from the user, for the files in \\ARG{PATHSPEC} (see "
      "\\sectionref{pathspec}{Path Specification} for more information).  (The syntax of "
      "\\ARG{root} is the same as for the \\verb|root| preference, plus the special values "
      "\\verb|newer| and \\verb|older|.)  \n\nThis preference should be used only if you are "
      "{\\em sure} you know what you are doing!");
}

const Environment& environment() { return currentEnvironment(); }

// Moves the current environment into this object and installs the new one. Nested scopes must end
// in reverse order of creation, as each puts back what it found: with C set inside B, ending C
// brings back B.
ScopedEnvironment::ScopedEnvironment(Environment e) : previous_(std::move(currentEnvironment())) {
  currentEnvironment() = std::move(e);
}

ScopedEnvironment::~ScopedEnvironment() { currentEnvironment() = std::move(previous_); }

// The walk moves update items out of its input, so callers that still need their updates use this
// overload and pay for a full copy.
result reconcileAll(const std::vector<std::vector<updateItem>>& updates) {
  std::vector<std::vector<updateItem>> copy = updates;
  return reconcileAll(std::move(copy));
}

result reconcileAll(std::vector<std::vector<updateItem>>&& updates, bool commitLater) {
  const Environment& env = environment();
  Trace::statusMajor("Reconciling changes");
  Util::debug("recon", [] { Util::msg("reconcileAll\n"); });

  std::vector<Path::t> paths = env.paths();
  if (paths.size() != updates.size())
    throw std::logic_error("Recon.reconcileAll: one entry of updates per synchronized path");
  // Sorts indices instead of the paths, because updates[i] belongs to paths[i] and the two must
  // stay paired. The stable sort keeps equal paths in the order given.
  std::vector<std::size_t> order(paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return Path::compare(paths[a], paths[b]) < 0;
  });

  Walk walk(env);
  result r;
  for (std::size_t i : order) {
    const Path::t& path = paths[i];
    std::vector<updateItem>& uis = updates[i];
    if (uis.size() != 2)
      throw std::logic_error("Recon.reconcileAll: a path needs exactly two update items");
    std::vector<Name::t> names = Path::toNames(path);
    // Enters the names of the path one by one, so that the equal tree gets a level for each, and
    // leaves the same number afterwards. The walk is then back at the root for the next path.
    for (const Name::t& n : names) walk.enter(n);
    // Before the walk takes the items.
    if (isEmptied(uis[0]) != isEmptied(uis[1])) r.emptied.push_back(path);
    walk.node(uis[0], uis[1]);
    for (std::size_t k = 0; k < names.size(); ++k) walk.leave();
  }
  // Paths were added in ascending order, so the result is in descending order. A path is listed
  // only if exactly one side is emptied: if both are, the replicas agree on it.
  std::reverse(r.emptied.begin(), r.emptied.end());

  r.items = walk.takeItems();
  Util::debug("recon",
              [&] { Util::msg("reconcile: %d results\n", static_cast<long>(r.items.size())); });
  equalTree last = walk.finishEqual();
  // Asked of the walk rather than of the last tree, which may hold no records. After exactly 5000
  // of them the only batch has already been handed over, yet it still needs a commit.
  r.anyEqual = walk.anyEqual();
  if (r.anyEqual && commitLater) {
    // The caller's commit waits for these records; nothing here does.
    (env.markEqualBeside ? env.markEqualBeside : env.markEqual)(last);
    // Tells the caller that the commit is now its duty. This is set only when something was
    // recorded; with no equal records nothing is owed, even if commitLater was given.
    r.commitOwed = true;
  } else {
    env.markEqual(last);
    if (r.anyEqual) env.commitUpdates();
  }

  Sortri::sortItems(r.items);
  applyForcedDirections(r.items);
  return r;
}

void setItemDirection(Common::reconItem& item, request rq, strength s) {
  auto* d = std::get_if<Different>(&item.replicas);
  if (!d) return;
  // Tests the default, not the current direction, so a Prefer can replace what an earlier Force
  // set on a conflict. With force on root 1 and preferpartial on root 2, a conflicting item ends
  // up going from 2 to 1, while a one-sided change keeps the forced direction. A default of Merge
  // is also left alone by Prefer.
  if (s == strength::Prefer && d->defaultDirection != direction::Conflict) return;
  switch (rq) {
    case request::Replica1ToReplica2:
      d->direction = direction::Replica1ToReplica2;
      return;
    case request::Replica2ToReplica1:
      d->direction = direction::Replica2ToReplica1;
      return;
    case request::Merge:
      // Without a merge rule for the path the request is ignored and the direction stays as it
      // was.
      if (environment().shouldMerge(item.path)) d->direction = direction::Merge;
      return;
    case request::Older:
    case request::Newer:
      break;
  }
  bool deleted1 = d->replica1.status == status::Deleted;
  bool deleted2 = d->replica2.status == status::Deleted;
  if (!deleted1 && !deleted2) {
    // For Older, times 100 and 200 give -100, so replica 1 is copied over replica 2. Newer flips
    // the sign and picks replica 2. Equal times leave the direction unchanged.
    double diff = Props::time(d->replica1.props) - Props::time(d->replica2.props);
    if (rq == request::Newer) diff = -diff;
    if (diff < 0)
      d->direction = direction::Replica1ToReplica2;
    else if (diff > 0)
      d->direction = direction::Replica2ToReplica1;
    return;
  }
  // A deleted side has no time to compare. Older then changes nothing, while Newer lets the
  // surviving side win over the deletion.
  if (rq == request::Older) return;
  d->direction = deleted1 ? direction::Replica2ToReplica1 : direction::Replica1ToReplica2;
}

void revertDirection(Common::reconItem& item) {
  if (auto* d = std::get_if<Different>(&item.replicas)) d->direction = d->defaultDirection;
}

request root2direction(const std::string& text) {
  if (text == "older") return request::Older;
  if (text == "newer") return request::Newer;
  std::vector<std::string> roots = environment().rootTexts();
  std::string root1 = roots.size() > 0 ? roots[0] : "";
  std::string root2 = roots.size() > 1 ? roots[1] : "";
  Util::debug("recon", [&] {
    Util::msg("root2direction called to choose %s from %s and %s\n", text, root1, root2);
  });
  // The text must equal a root exactly as rootTexts() gives it. The first root is tested first and
  // wins if both are the same; the size tests keep a missing root from matching.
  if (roots.size() > 0 && text == root1) return request::Replica1ToReplica2;
  if (roots.size() > 1 && text == root2) return request::Replica2ToReplica1;
  throw Util::Fatal(text +
                    " (given as argument to 'prefer' or 'force' preference)\nis not one of the "
                    "current roots:\n  " +
                    root1 + "\n  " + root2);
}

void applyForcedDirections(std::vector<Common::reconItem>& items) {
  // The global choice is applied to the whole list first and the path choices second, so that a
  // partial preference overrides the global one for its paths.
  Choice global = globalChoice();
  if (!global.text.empty()) {
    request rq = root2direction(global.text);
    for (Common::reconItem& item : items) setItemDirection(item, rq, global.s);
  }
  for (Common::reconItem& item : items) {
    Choice c = pathChoice(item.path);
    if (!c.text.empty()) setItemDirection(item, root2direction(c.text), c.s);
  }
}

// Resolves the preference values without any items, so a bad one raises its error before
// directions are applied. If force is set, prefer is not looked at, since globalChoice would not
// use it.
void checkForcedRoots() {
  const State& st = state();
  Choice global = globalChoice();
  if (!global.text.empty())
    checkValue(global.s == strength::Force ? "force" : "prefer", global.text);
  for (const std::string& t : Pred::associatedStrings(st.forcePartial))
    checkValue("forcepartial", t);
  for (const std::string& t : Pred::associatedStrings(st.preferPartial))
    checkValue("preferpartial", t);
}

}  // namespace Recon
