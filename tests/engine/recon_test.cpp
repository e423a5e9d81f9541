/*
 * Feeds hand-built pairs of update items to reconciliation and checks the items, equality records
 * and emptied paths that come out. Most tests go through reconcile or reconcile1 of Env, which
 * fill paths_ and call Recon::reconcileAll; the fake environment then appends each tree of equal
 * changes to marked_ and counts commits in commits_. Both keep growing within a test, so a test
 * that reconciles repeatedly and reads them has to clear them first. The early tests cover single
 * nodes as tables, and the later ones cover walks into directories, result order, batching and
 * stack use.
 */
#include "engine/recon.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "recon_fixture.h"

namespace {

using namespace ReconTest;
using Common::permChange;

// What one reconciled node came to.
struct Outcome {
  // Nothing means neither an item nor an equality record; Equal means that both replicas made the
  // same change, which goes to the archives and gives no item.
  enum Kind { Nothing, Equal, Problem, Item } kind;
  // Read only for Problem; the type, status and direction fields below are read only for Item. The
  // defaults let a case be written as just {Outcome::Nothing}.
  std::string problem = {};
  fileType t1 = fileType::ABSENT;
  status s1 = status::Unchanged;
  fileType t2 = fileType::ABSENT;
  status s2 = status::Unchanged;
  direction dir = direction::Conflict;
};

// The one direction given is expected both as the default and as the current direction, since no
// preference interferes in these cases.
Outcome item(fileType t1, status s1, fileType t2, status s2, direction d) {
  return {Outcome::Item, "", t1, s1, t2, s2, d};
}

// One path's update items on replica 1 and replica 2, with what they should come to.
struct NodeCase {
  const char* what;
  updateItem ui1, ui2;
  Outcome expected;
};

// Adds a checker for single nodes to the fake environment.
class ReconWalk : public Env {
 protected:
  void check(const NodeCase& c) {
    // Both members collect over all calls in a test, so without this a case would see the records
    // of the cases before it.
    marked_.clear();
    commits_ = 0;
    Recon::result r = reconcile1(c.ui1, c.ui2);
    // Counts the equality records in the last tree handed over. One node fits in a single batch,
    // so looking at the last tree is enough.
    size_t equals = marked_.empty() ? 0 : Tree::sizeFrom(0, marked_.back());
    switch (c.expected.kind) {
      case Outcome::Nothing:
        EXPECT_TRUE(r.items.empty()) << c.what;
        EXPECT_FALSE(r.anyEqual) << c.what;
        // The archives are committed only when an equal change was recorded.
        EXPECT_EQ(commits_, 0) << c.what;
        return;
      case Outcome::Equal:
        EXPECT_TRUE(r.items.empty()) << c.what;
        EXPECT_TRUE(r.anyEqual) << c.what;
        EXPECT_EQ(equals, 1u) << c.what;
        EXPECT_EQ(commits_, 1) << c.what;
        return;
      case Outcome::Problem:
        // A failed ASSERT returns from check only, so the caller's loop still runs the remaining
        // cases. It also guards the indexing below.
        ASSERT_EQ(r.items.size(), 1u) << c.what;
        EXPECT_EQ(r.items[0].replicas, Common::replicas(Common::Problem{c.expected.problem}))
            << c.what;
        return;
      case Outcome::Item: {
        ASSERT_EQ(r.items.size(), 1u) << c.what;
        // get_if turns an unexpected Problem into a labelled failure, where std::get would throw
        // and end the test.
        const auto* d = std::get_if<Common::Different>(&r.items[0].replicas);
        ASSERT_NE(d, nullptr) << c.what;
        EXPECT_EQ(d->replica1.fileType, c.expected.t1) << c.what;
        EXPECT_EQ(d->replica1.status, c.expected.s1) << c.what;
        EXPECT_EQ(d->replica2.fileType, c.expected.t2) << c.what;
        EXPECT_EQ(d->replica2.status, c.expected.s2) << c.what;
        EXPECT_EQ(d->defaultDirection, c.expected.dir) << c.what;
        EXPECT_EQ(d->direction, c.expected.dir) << c.what;
        // The item must carry the update items exactly as they were passed in, because they hold
        // the detail of the change.
        EXPECT_EQ(d->replica1.updateItem, c.ui1) << c.what;
        EXPECT_EQ(d->replica2.updateItem, c.ui2) << c.what;
        EXPECT_FALSE(r.anyEqual) << c.what;
      }
    }
  }
};

const fileType FILE_ = fileType::FILE, DIR_ = fileType::DIRECTORY, LINK = fileType::SYMLINK,
               NONE = fileType::ABSENT;

TEST_F(ReconWalk, PairsOfUpdateItems) {
  updateItem changed = updates(file("x"), prevOf(FILE_));
  // A change on one side points from that side to the other, and the unchanged side is described
  // by the previous state: a file created on 1 (newPath) makes side 2 ABSENT, a changed one makes
  // it FILE. A link counts as Created where a file was and as Modified where a link was. An error
  // wins over any update, and the error of replica 1 wins over that of replica 2.
  const NodeCase cases[] = {
      {"error on 1", error("e1"), changed, {Outcome::Problem, "e1"}},
      {"error on 1 wins", error("e1"), error("e2"), {Outcome::Problem, "e1"}},
      {"error on 2", noUpdates(), error("e2"), {Outcome::Problem, "e2"}},
      {"updates, error on 2", changed, error("e2"), {Outcome::Problem, "e2"}},
      {"no change", noUpdates(), noUpdates(), {Outcome::Nothing}},
      {"changed on 2", noUpdates(), changed,
       item(FILE_, status::Unchanged, FILE_, status::Modified, direction::Replica2ToReplica1)},
      {"changed on 1", changed, noUpdates(),
       item(FILE_, status::Modified, FILE_, status::Unchanged, direction::Replica1ToReplica2)},
      {"created on 1", updates(file("x"), newPath), noUpdates(),
       item(FILE_, status::Created, NONE, status::Unchanged, direction::Replica1ToReplica2)},
      {"deleted on 2", noUpdates(), updates(absent(), prevOf(FILE_)),
       item(FILE_, status::Unchanged, NONE, status::Deleted, direction::Replica2ToReplica1)},
      {"props on 1", updates(file("", props(0600)), prevOf(FILE_)), noUpdates(),
       item(FILE_, status::PropsChanged, FILE_, status::Unchanged, direction::Replica1ToReplica2)},
      {"link replaced file on 2", noUpdates(), updates(symlink("t"), prevOf(FILE_)),
       item(FILE_, status::Unchanged, LINK, status::Created, direction::Replica2ToReplica1)},
      {"link changed on 1", updates(symlink("t"), prevOf(LINK)), noUpdates(),
       item(LINK, status::Modified, LINK, status::Unchanged, direction::Replica1ToReplica2)},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(ReconWalk, BothChanged) {
  // A Name pattern looks at the last part of the path, so "d/m" matches as well as "m", while the
  // default path "f" does not.
  setPref("merge", "Name m -> cmd");
  // Gives both sides the same previous type. Passing NONE means that nothing was there before, so
  // a file on either side counts as Created.
  auto both = [](Common::updateContent c1, Common::updateContent c2, fileType prev = FILE_) {
    return std::make_pair(updates(std::move(c1), prevOf(prev)),
                          updates(std::move(c2), prevOf(prev)));
  };
  // Equal results give no item, even on a mergeable path. With equal digests "x" but modes 0600
  // and 0644, only the properties still differ, so both sides are PropsChanged and not Modified.
  // For a directory against a link where a directory was before, the directory is Modified and the
  // link is Created. Two new directories with different modes are PropsChanged, not Created.
  struct Case {
    const char* what;
    std::pair<updateItem, updateItem> uis;
    Outcome expected;
    // Most cases don't depend on the path; only the mergeable ones name another.
    const char* path = "f";
  } cases[] = {
      {"both deleted", both(absent(), absent()), {Outcome::Equal}},
      {"deleted vs modified", both(absent(), file("x")),
       item(NONE, status::Deleted, FILE_, status::Modified, direction::Conflict)},
      {"same props change", both(file("", props(0600)), file("", props(0600))), {Outcome::Equal}},
      {"different props changes", both(file("", props(0600)), file("", props(0640))),
       item(FILE_, status::PropsChanged, FILE_, status::PropsChanged, direction::Conflict)},
      {"props vs contents", both(file(""), file("x")),
       item(FILE_, status::PropsChanged, FILE_, status::Modified, direction::Conflict)},
      {"contents vs props", both(file("x"), file("")),
       item(FILE_, status::Modified, FILE_, status::PropsChanged, direction::Conflict)},
      {"same contents", both(file("x"), file("x")), {Outcome::Equal}},
      {"same contents, other props", both(file("x", props(0600)), file("x", props(0644))),
       item(FILE_, status::PropsChanged, FILE_, status::PropsChanged, direction::Conflict)},
      {"different contents", both(file("x"), file("y")),
       item(FILE_, status::Modified, FILE_, status::Modified, direction::Conflict)},
      {"different contents, mergeable", both(file("x"), file("y")),
       item(FILE_, status::Modified, FILE_, status::Modified, direction::Merge), "d/m"},
      {"same contents on a mergeable path", both(file("x"), file("x")), {Outcome::Equal}, "m"},
      {"created both, different", both(file("x"), file("y"), NONE),
       item(FILE_, status::Created, FILE_, status::Created, direction::Conflict)},
      {"file vs deleted", both(file("x"), absent()),
       item(FILE_, status::Modified, NONE, status::Deleted, direction::Conflict)},
      {"file vs dir", both(file("x"), dir()),
       item(FILE_, status::Modified, DIR_, status::Created, direction::Conflict)},
      {"dir vs link, replica 1's previous type for both", both(dir(), symlink("t"), DIR_),
       item(DIR_, status::Modified, LINK, status::Created, direction::Conflict)},
      {"dir with props vs deleted", both(dir({}, permChange::PropsUpdated), absent(), DIR_),
       item(DIR_, status::PropsChanged, NONE, status::Deleted, direction::Conflict)},
      {"same link", both(symlink("t"), symlink("t"), LINK), {Outcome::Equal}},
      {"different links", both(symlink("t"), symlink("u"), LINK),
       item(LINK, status::Modified, LINK, status::Modified, direction::Conflict)},
      {"link vs file", both(symlink("t"), file("x"), LINK),
       item(LINK, status::Modified, FILE_, status::Created, direction::Conflict)},
      {"dirs without props changes", both(dir(), dir(), DIR_), {Outcome::Nothing}},
      {"dirs with similar props",
       both(dir({}, permChange::PropsUpdated, props(0700)),
            dir({}, permChange::PropsUpdated, props(0700)), DIR_),
       {Outcome::Equal}},
      {"dir props on 1 only", both(dir({}, permChange::PropsUpdated, props(0700)), dir(), DIR_),
       item(DIR_, status::PropsChanged, DIR_, status::Unchanged, direction::Replica1ToReplica2)},
      {"dir props on both, different",
       both(dir({}, permChange::PropsUpdated, props(0700)),
            dir({}, permChange::PropsUpdated, props(0750)), DIR_),
       item(DIR_, status::PropsChanged, DIR_, status::PropsChanged, direction::Conflict)},
      {"new dirs on both, different props: described as directories before",
       both(dir({}, permChange::PropsUpdated, props(0700)),
            dir({}, permChange::PropsUpdated, props(0750)), NONE),
       item(DIR_, status::PropsChanged, DIR_, status::PropsChanged, direction::Conflict)},
  };
  for (const auto& c : cases) {
    // Reset for each case, since the commit count is checked for exactly 0 or 1 below.
    marked_.clear();
    commits_ = 0;
    Recon::result r = reconcile1(c.uis.first, c.uis.second, c.path);
    const Outcome& e = c.expected;
    if (e.kind == Outcome::Item) {
      // Unlike in check(), this ASSERT stands in the test body, so a failure ends the whole table.
      ASSERT_EQ(r.items.size(), 1u) << c.what;
      const auto& d = std::get<Common::Different>(r.items[0].replicas);
      EXPECT_EQ(r.items[0].path, P(c.path)) << c.what;
      EXPECT_EQ(d.replica1.fileType, e.t1) << c.what;
      EXPECT_EQ(d.replica1.status, e.s1) << c.what;
      EXPECT_EQ(d.replica2.fileType, e.t2) << c.what;
      EXPECT_EQ(d.replica2.status, e.s2) << c.what;
      EXPECT_EQ(d.direction, e.dir) << c.what;
      EXPECT_EQ(d.defaultDirection, e.dir) << c.what;
      // The update items are kept as detection gave them, also for a props-only conflict.
      EXPECT_EQ(d.replica1.updateItem, c.uis.first) << c.what;
      EXPECT_EQ(d.replica2.updateItem, c.uis.second) << c.what;
    } else {
      // The cases that come here are Nothing and Equal; the two lines after the branch tell them
      // apart.
      EXPECT_TRUE(r.items.empty()) << c.what;
    }
    // The flag and the commit go together: an equal change sets anyEqual and causes exactly one
    // commit, and otherwise neither happens.
    EXPECT_EQ(r.anyEqual, e.kind == Outcome::Equal) << c.what;
    EXPECT_EQ(commits_, e.kind == Outcome::Equal ? 1 : 0) << c.what;
  }
}

TEST_F(ReconWalk, EqualRecordsCarryTheNewContents) {
  // Both versions of the directory get mode 0700, so its own change is equal on the two sides,
  // although only the second lists a changed child.
  auto d1 = dir({}, permChange::PropsUpdated, props(0700));
  auto d2 =
      dir({{N("a"), updates(absent(), prevOf(FILE_))}}, permChange::PropsUpdated, props(0700));
  reconcile({{"x", {updates(file("z"), newPath), updates(file("z"), newPath)}},
             {"d", {updates(d1, prevOf(DIR_)), updates(d2, prevOf(DIR_))}}});
  // Two records are far below the batch size, so they arrive in one tree.
  ASSERT_EQ(marked_.size(), 1u);
  auto flat =
      Tree::flatten(marked_[0], Path::empty,
                    [](const Path::t& p, const Name::t& n) { return Path::child(p, n); }, {});
  // The deletion of d/a happened on replica 2 only. It becomes an item and must not be recorded as
  // equal.
  ASSERT_EQ(flat.size(), 2u);
  // Paths are walked in order: d before x. A directory is recorded without its children.
  EXPECT_EQ(flat[0].first, P("d"));
  // The recorded directory has no children and says PropsSame, although both inputs said
  // PropsUpdated; only the new properties are kept.
  Common::updateContent bare = dir({}, permChange::PropsSame, props(0700));
  EXPECT_EQ(flat[0].second, std::make_pair(bare, bare));
  // x was passed first but is recorded second, because the paths are sorted before the walk.
  EXPECT_EQ(flat[1].first, P("x"));
  EXPECT_EQ(flat[1].second, std::make_pair(file("z"), file("z")));
}

TEST_F(ReconWalk, NestedErrorsMakeAWholeConflictAProblem) {
  // The error lies two levels down, so it is found only if the search goes through the whole new
  // subtree.
  auto deep = dir({{N("sub"), updates(dir({{N("bad"), error("unreadable")}}), newPath)}});
  auto newDir = updates(deep, newPath);
  // In both cases a file on one side meets a directory on the other, where a file or nothing was
  // before. The directory holds something unreadable, so the conflict is replaced by a problem
  // whose text starts with the root concerned.
  struct Case {
    const char* what;
    updateItem ui1, ui2;
    const char* problem;
  } cases[] = {
      {"conflict, error on 2", updates(file("x"), prevOf(FILE_)), newDir, "[root 2]: unreadable"},
      {"conflict, error on 1", updates(dir({{N("e"), error("first")}}), prevOf(FILE_)),
       updates(file("x"), prevOf(FILE_)), "[root 1]: first"},
  };
  for (const auto& c : cases) {
    Recon::result r = reconcile1(c.ui1, c.ui2, "d");
    // There is one problem, at "d" itself, and no separate item at the path of the nested error.
    ASSERT_EQ(r.items.size(), 1u) << c.what;
    EXPECT_EQ(r.items[0].path, P("d")) << c.what;
    EXPECT_EQ(r.items[0].replicas, Common::replicas(Common::Problem{c.problem})) << c.what;
  }
}

TEST_F(ReconWalk, ErrorsInsideANewDirectoryAreProblemsOfTheirOwnPaths) {
  // Errors stand first, last and inside a subdirectory, around one readable file, so that removing
  // them is tested at both ends of the list and in depth.
  auto deep = dir({{N("a"), error("first")},
                   {N("f"), updates(file("x"), newPath)},
                   {N("sub"), updates(dir({{N("bad"), error("unreadable")}}), newPath)},
                   {N("z"), error("last")}});
  for (int side : {1, 2}) {
    SCOPED_TRACE(side);
    auto newDir = updates(deep, newPath);
    Recon::result r =
        side == 1 ? reconcile1(newDir, noUpdates(), "d") : reconcile1(noUpdates(), newDir, "d");
    // One item for the directory and one for each of the three errors.
    ASSERT_EQ(r.items.size(), 4u);
    // Points into r.items, so the map is valid only while r is alive and unchanged. Looking up by
    // path keeps the checks independent of the order of the items.
    std::map<std::string, const Common::replicas*> byPath;
    for (const auto& ri : r.items) byPath[Path::toString(ri.path)] = &ri.replicas;
    // Needed before the lookup below: operator[] would insert a null pointer for a missing path,
    // and reading through it is undefined.
    ASSERT_EQ(byPath.count("d"), 1u);
    const auto& d = std::get<Common::Different>(*byPath["d"]);
    EXPECT_EQ(d.direction,
              side == 1 ? direction::Replica1ToReplica2 : direction::Replica2ToReplica1);
    // The directory goes without what could not be read.
    const auto& u =
        std::get<Common::Updates>((side == 1 ? d.replica1 : d.replica2).updateItem.base());
    const auto& top = std::get<Common::Dir>(u.content);
    // Of a, f, sub and z, the two errors a and z are gone and the other two keep their order.
    ASSERT_EQ(top.children.size(), 2u);
    EXPECT_EQ(top.children[0].first, N("f"));
    EXPECT_EQ(top.children[1].first, N("sub"));
    const auto& sub = std::get<Common::Updates>(top.children[1].second.base());
    // sub stays although its only child was removed; an empty directory is still to be created.
    EXPECT_TRUE(std::get<Common::Dir>(sub.content).children.empty());
    const std::pair<const char*, const char*> problems[] = {
        {"d/a", "first"}, {"d/sub/bad", "unreadable"}, {"d/z", "last"}};
    for (const auto& [path, message] : problems) {
      ASSERT_EQ(byPath.count(path), 1u) << path;
      EXPECT_EQ(*byPath[path], Common::replicas(Common::Problem{message})) << path;
    }
  }
}

TEST_F(ReconWalk, ChangedDirectoryGivesItsOwnItemAndTheChildrensItems) {
  // Props changed on replica 2 only, a file changed inside on replica 1.
  auto ui1 = updates(dir({{N("f"), updates(file("x"), prevOf(FILE_))}}), prevOf(DIR_));
  // This side's own change is its mode. Its list of children is empty, so f counts as unchanged
  // here.
  auto ui2 = updates(dir({}, permChange::PropsUpdated, props(0700)), prevOf(DIR_));
  Recon::result r = reconcile1(ui1, ui2, "d");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].path, P("d"));
  const auto& d = std::get<Common::Different>(r.items[0].replicas);
  EXPECT_EQ(d.defaultDirection, direction::Replica2ToReplica1);
  // Replica 1 does have an update item for d, but only something inside changed, so the directory
  // itself counts as Unchanged.
  EXPECT_EQ(d.replica1.status, status::Unchanged);
  EXPECT_EQ(d.replica2.status, status::PropsChanged);
  // The child keeps its own direction, opposite to that of its directory.
  EXPECT_EQ(r.items[1].path, P("d/f"));
  EXPECT_EQ(std::get<Common::Different>(r.items[1].replicas).defaultDirection,
            direction::Replica1ToReplica2);
}

// Only conflicts are searched for nested errors. The mode of d changed on one side, so d remains a
// normal item that can be carried out, and the unreadable child becomes a problem of its own.
TEST_F(ReconWalk, DirectoryItemIsNotCheckedForNestedErrors) {
  auto ui1 =
      updates(dir({{N("e"), error("gone")}}, permChange::PropsUpdated, props(0700)), prevOf(DIR_));
  auto ui2 = updates(dir(), prevOf(DIR_));
  Recon::result r = reconcile1(ui1, ui2, "d");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Common::Different>(r.items[1].replicas));
  EXPECT_EQ(r.items[0].path, P("d/e"));  // problems sort first
  EXPECT_EQ(r.items[0].replicas, Common::replicas(Common::Problem{"gone"}));
}

TEST_F(ReconWalk, ChildrenArePairedByName) {
  // a is listed only here, b only on the other side and c on both. e is on both too, but with no
  // change on replica 2, which must give the same result as not being listed.
  auto ch1 = dir({{N("a"), updates(file("x"), prevOf(FILE_))},
                  {N("c"), updates(file("x"), prevOf(FILE_))},
                  {N("e"), updates(file("x"), prevOf(FILE_))}});
  auto ch2 = dir({{N("b"), updates(file("y"), prevOf(FILE_))},
                  {N("c"), updates(file("y"), prevOf(FILE_))},
                  {N("e"), noUpdates()}});
  Recon::result r = reconcile1(updates(ch1, prevOf(DIR_)), updates(ch2, prevOf(DIR_)), "d");
  ASSERT_EQ(r.items.size(), 4u);
  // The conflict at c first, then the others in path order.
  EXPECT_EQ(r.items[0].path, P("d/c"));
  EXPECT_EQ(std::get<Common::Different>(r.items[0].replicas).direction, direction::Conflict);
  std::vector<std::pair<std::string, direction>> rest;
  // Starts at 1 to skip the conflict, which sorts before the rest.
  for (size_t i = 1; i < r.items.size(); ++i)
    rest.emplace_back(Path::toString(r.items[i].path),
                      std::get<Common::Different>(r.items[i].replicas).direction);
  EXPECT_EQ(rest, (std::vector<std::pair<std::string, direction>>{
                      {"d/a", direction::Replica1ToReplica2},
                      {"d/b", direction::Replica2ToReplica1},
                      {"d/e", direction::Replica1ToReplica2}}));
}

TEST_F(ReconWalk, OneSidedWalkEntersOnlyDirectoriesThatWereDirectories) {
  // One created and one deleted child, so that the walk is checked with both kinds.
  auto children = std::vector<std::pair<Name::t, updateItem>>{
      {N("a"), updates(file("x"), newPath)}, {N("b"), updates(absent(), prevOf(FILE_))}};
  // The previous type decides. A directory that was one before is entered and gives an item for
  // each changed child, plus one for itself if its properties changed. A new directory, or one
  // that replaced a file, is copied whole and gives the single item "d".
  struct Case {
    const char* what;
    updateItem ui;
    std::vector<std::string> paths;
  } cases[] = {
      {"old dir", updates(dir(children), prevOf(DIR_)), {"d/a", "d/b"}},
      {"old dir with new props",
       updates(dir(children, permChange::PropsUpdated), prevOf(DIR_)),
       {"d", "d/a", "d/b"}},
      {"new dir", updates(dir(children), newPath), {"d"}},
      {"dir replaced a file", updates(dir(children), prevOf(FILE_)), {"d"}},
  };
  for (const auto& c : cases) {
    // The walk has to find the same paths whichever replica holds the change.
    for (int side = 1; side <= 2; ++side) {
      Recon::result r =
          side == 1 ? reconcile1(c.ui, noUpdates(), "d") : reconcile1(noUpdates(), c.ui, "d");
      std::vector<std::string> got;
      for (const auto& it : r.items) got.push_back(Path::toString(it.path));
      EXPECT_EQ(got, c.paths) << c.what << " on " << side;
    }
  }
  // A new directory is one Created item holding the whole subtree.
  Recon::result r = reconcile1(updates(dir(children), newPath), noUpdates(), "d");
  const auto& d = std::get<Common::Different>(r.items[0].replicas);
  EXPECT_EQ(d.replica1.status, status::Created);
  // The children travel inside the update item, which is why they get no items of their own.
  EXPECT_EQ(d.replica1.updateItem, updates(dir(children), newPath));
  // The other side is described by the previous state, and newPath means that nothing was there.
  EXPECT_EQ(d.replica2.fileType, NONE);
  EXPECT_EQ(d.replica2.status, status::Unchanged);
}

TEST_F(ReconWalk, OtherSideOfAOneSidedItemIsThePreviousState) {
  // These values differ from the defaults of props(), so the check fails if the previous
  // properties are not the ones carried over.
  Props::t old = props(0640, 7, 99);
  Recon::result r = reconcile1(noUpdates(), updates(absent(), prevOf(FILE_, old)));
  const auto& d = std::get<Common::Different>(r.items[0].replicas);
  EXPECT_EQ(d.replica1, (Common::replicaContent{FILE_, status::Unchanged, old, noUpdates()}));
  // A deleted file has no properties of its own, so it gets the dummy value and not the old ones.
  EXPECT_EQ(d.replica2.props, Props::dummy);
}

TEST_F(ReconWalk, SynchronizedPathsAreWalkedInPathOrderAndEmptiedPathsReported) {
  auto deleted = updates(absent(), prevOf(FILE_));
  // The last argument sets the directory's emptied flag, the second way, besides deletion, for a
  // synchronized path to be reported.
  auto emptiedDir = updates(dir({}, permChange::PropsSame, props(0755), true), prevOf(DIR_));
  Recon::result r = reconcile({{"c", {noUpdates(), deleted}},
                               {"a", {deleted, noUpdates()}},
                               {"both", {deleted, deleted}},
                               {"b", {emptiedDir, noUpdates()}},
                               {"same", {updates(file("x"), prevOf(FILE_)), noUpdates()}}});
  // Processed a, b, both, c, same: the list holds them last first.
  EXPECT_EQ(r.emptied, (std::vector<Path::t>{P("c"), P("b"), P("a")}));
  // Both results come from "both", the only path with the same change on each side.
  EXPECT_TRUE(r.anyEqual);
  EXPECT_EQ(commits_, 1);
}

TEST_F(ReconWalk, NoChangeAtAll) {
  // The empty string is the root path itself, so the no-change case is checked there as well as on
  // a named path.
  Recon::result r =
      reconcile({{"a", {noUpdates(), noUpdates()}}, {"", {noUpdates(), noUpdates()}}});
  EXPECT_TRUE(r.items.empty());
  EXPECT_FALSE(r.anyEqual);
  EXPECT_TRUE(r.emptied.empty());
  EXPECT_EQ(commits_, 0);
  // One tree is handed over even when there is nothing to record; it is empty, and no commit
  // follows it.
  ASSERT_EQ(marked_.size(), 1u);
  EXPECT_TRUE(Tree::isEmpty(marked_[0]));
}

// n files deleted on both replicas inside the directory "d".
std::pair<updateItem, updateItem> bothDeletedChildren(int n) {
  // Builds a list whose name order equals its number order.
  std::vector<std::pair<Name::t, updateItem>> children;
  // Room for "f", five digits and the terminating zero; the largest count used here is 12001.
  char name[16];
  for (int i = 0; i < n; ++i) {
    // Zero padding makes f00999 sort before f01000. The tests rely on this when they work out
    // which file starts a batch.
    std::snprintf(name, sizeof name, "f%05d", i);
    children.emplace_back(N(name), updates(absent(), prevOf(FILE_)));
  }
  auto ui = updates(dir(children), prevOf(DIR_));
  // Both sides get the same item, so each child is one equality record. The directory itself has
  // no property change and adds none.
  return {ui, ui};
}

TEST_F(ReconWalk, IdenticalChangesReachTheArchivesInBatchesOf5000) {
  // A batch is sent as soon as it holds 5000 records, and what remains is sent at the end even if
  // that is nothing. So 4999 gives one batch, 5000 gives a full one and an empty one, and 12001
  // gives 5000 + 5000 + 2001.
  struct Case {
    int n;
    std::vector<size_t> batches;
  } cases[] = {{4999, {4999}}, {5000, {5000, 0}}, {12001, {5000, 5000, 2001}}};
  for (const auto& c : cases) {
    marked_.clear();
    commits_ = 0;
    Recon::result r = reconcile({{"d", bothDeletedChildren(c.n)}});
    std::vector<size_t> sizes;
    for (const auto& t : marked_) sizes.push_back(Tree::sizeFrom(0, t));
    EXPECT_EQ(sizes, c.batches) << c.n;
    EXPECT_TRUE(r.anyEqual) << c.n;
    // There is one commit for the whole run, however many batches were sent.
    EXPECT_EQ(commits_, 1) << c.n;
    EXPECT_TRUE(r.items.empty()) << c.n;
  }
  // The batches do not overlap and keep the paths below "d".
  marked_.clear();
  // With numbering from 0, the first batch takes f00000 to f04999 and f05000 is left alone in the
  // second.
  reconcile({{"d", bothDeletedChildren(5001)}});
  ASSERT_EQ(marked_.size(), 2u);
  // Tells flatten how to form a child's path from its parent's; starting from the empty path gives
  // full paths that include "d".
  auto ext = [](const Path::t& p, const Name::t& n) { return Path::child(p, n); };
  auto second = Tree::flatten(marked_[1], Path::empty, ext, {});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].first, P("d/f05000"));
  EXPECT_EQ(Tree::flatten(marked_[0], Path::empty, ext, {}).back().first, P("d/f04999"));
}

TEST_F(ReconWalk, MalformedEntryIsAProgrammingError) {
  // Calls reconcileAll directly, because reconcile always builds two update items for a path. The
  // one entry here has a single item, for one replica only.
  paths_ = {P("a")};
  EXPECT_THROW(Recon::reconcileAll({{noUpdates()}}), std::logic_error);
}

// Runs f on a thread with a 1 MiB stack: a walk that recursed once per child would overflow it.
template <class F>
void onSmallStack(F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 1 << 20 bytes is the 1 MiB. The size must be set in the attributes before the thread is
  // created.
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t th;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // f is passed through the void pointer.
  auto run = [](void* p) -> void* {
    (*static_cast<F*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, run, &f), 0);
  // The thread uses f, which is local to this function, so it must end before this function
  // returns.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

TEST_F(ReconWalk, WideDirectoriesDoNotDeepenTheStack) {
  constexpr int n = 10000;
  std::vector<std::pair<Name::t, updateItem>> ch1, ch2;
  char name[16];
  for (int i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "f%05d", i);
    ch1.emplace_back(N(name), updates(file("x"), prevOf(FILE_)));
    // Odd files also changed on replica 2, with other contents, and become conflicts; even ones
    // changed on replica 1 only. The paired walk thus handles both kinds among its 10000 children.
    ch2.emplace_back(N(name), i % 2 ? updates(file("y"), prevOf(FILE_)) : noUpdates());
  }
  auto both1 = updates(dir(ch1), prevOf(DIR_)), both2 = updates(dir(ch2), prevOf(DIR_));
  auto oneSided = updates(dir(ch1), prevOf(DIR_));
  // Declared outside the lambda so that the results outlive the thread and can be checked after it
  // has ended.
  Recon::result paired, walked;
  // Two walks are tried: one that pairs the children of both replicas, and one that follows a
  // single side.
  onSmallStack([&] {
    paired = reconcile1(both1, both2, "d");
    walked = reconcile1(oneSided, noUpdates(), "d");
  });
  ASSERT_EQ(paired.items.size(), size_t(n));
  // File 0 is even and so no conflict, which makes f00001 the first conflict and the first item.
  EXPECT_EQ(paired.items[0].path, P("d/f00001"));  // conflicts first
  ASSERT_EQ(walked.items.size(), size_t(n));
  // This list has no conflicts, so it is in path order and the highest number comes last.
  EXPECT_EQ(walked.items.back().path, P("d/f09999"));
}

TEST_F(ReconWalk, DeepTreesWork) {
  // Here the walk has to go down one level for each directory, on the normal stack.
  constexpr int depth = 300;
  updateItem ui = updates(file("x"), prevOf(FILE_));
  // Wraps the item from the inside out. Each level is a directory that was one before, so the walk
  // has to enter all 300 of them to reach the file.
  for (int i = 0; i < depth; ++i) ui = updates(dir({{N("d"), ui}}), prevOf(DIR_));
  // Replica 2 has a directory at the top with no changed children, so the levels are paired only
  // at "top" and are one-sided below it.
  Recon::result r = reconcile1(ui, updates(dir(), prevOf(DIR_)), "top");
  ASSERT_EQ(r.items.size(), 1u);
  std::string expected = "top";
  // The outermost directory is "top" itself, so the file lies at "top" followed by 300 times "/d".
  for (int i = 0; i < depth; ++i) expected += "/d";
  EXPECT_EQ(Path::toString(r.items[0].path), expected);
}

}  // namespace
