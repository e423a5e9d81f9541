/*
 * Checks how a reconciliation item gets its direction, and how a user's wish for one root, or for
 * the newer or older file, changes it. The tests act at three levels: on one item through
 * setItemDirection and revertDirection, on a list through applyForcedDirections, and on a whole
 * run through reconcileAll. Preferences, roots_ and paths_ are the shared input, and they must be
 * set before the call that reads them. Tests on ReconDirections use the fake environment of Env,
 * while the last fixture leaves it out and reads roots, paths and merge patterns from real
 * preferences.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/recon.h"
#include "fibrel/fibrel_unix.h"
#include "platform/failure.h"
#include "recon_fixture.h"
#include "replica/clroot.h"
#include "replica/fileinfo.h"
#include "replica/globals.h"
#include "replica/os.h"
#include "replica/remote.h"
#include "replica/terminal.h"
#include "replica/units_fixture.h"

namespace {

using namespace ReconTest;
using Recon::request;
using Recon::strength;

// A file item with modification times t1 and t2 on the two replicas.
Common::reconItem timed(const std::string& path, status s1, double t1, status s2, double t2,
                        direction def) {
  // `def` goes in as both the current and the default direction, so revertDirection has to come
  // back to it.
  Common::reconItem ri = different(path, s1, s2, def, def);
  auto& d = std::get<Common::Different>(ri.replicas);
  d.replica1.props = props(0644, t1);
  d.replica2.props = props(0644, t2);
  // A deleted side has no properties, so its time is discarded here; the 0 passed for such a side
  // in the tables has no effect.
  if (s1 == status::Deleted) d.replica1.props = Props::dummy;
  if (s2 == status::Deleted) d.replica2.props = Props::dummy;
  return ri;
}

// std::get throws on a Problem item, so this is only for items known to be Different.
direction dirOf(const Common::reconItem& ri) {
  return std::get<Common::Different>(ri.replicas).direction;
}

// Returns the message of a Util::Fatal thrown by f. A fixed text stands for a normal return, so a
// missing failure shows up as an unequal string; an exception this handler doesn't match
// propagates and fails the test.
std::string fatalText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Util::Fatal& e) {
    return e.what();
  }
  return "(no failure)";
}

// The counterpart of fatalText for Util::Transient; checkForcedRoots reports its two kinds of
// error through these two types.
std::string transientText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Util::Transient& e) {
    return e.what();
  }
  return "(no failure)";
}

class ReconDirections : public Env {};

TEST_F(ReconDirections, SetItemDirection) {
  // The fake shouldMerge tests this predicate, so path "m" can be merged and path "f" cannot.
  setPref("merge", "Name m -> cmd");
  const auto M = status::Modified, D = status::Deleted;
  const auto C = direction::Conflict, R12 = direction::Replica1ToReplica2,
             R21 = direction::Replica2ToReplica1, MG = direction::Merge;
  // Force changes an item whatever its direction, while Prefer acts only on a Conflict. With times
  // 5.5 and 2, Newer copies from replica 1; with 3 and 2.5, Older copies from replica 2. Under
  // Newer an existing file wins over a deleted one, but under Older a deletion leaves the
  // direction as it was, and so do equal times.
  struct Case {
    const char* what;
    Common::reconItem item;
    request r;
    strength s;
    direction expected;
  } cases[] = {
      {"force 1->2 on a one-sided item", timed("f", M, 1, M, 2, R21), request::Replica1ToReplica2,
       strength::Force, R12},
      {"force 2->1 on a conflict", timed("f", M, 1, M, 2, C), request::Replica2ToReplica1,
       strength::Force, R21},
      {"prefer leaves a one-sided item", timed("f", M, 1, M, 2, R21), request::Replica1ToReplica2,
       strength::Prefer, R21},
      {"prefer decides a conflict", timed("f", M, 1, M, 2, C), request::Replica2ToReplica1,
       strength::Prefer, R21},
      {"merge on a mergeable path", timed("m", M, 1, M, 2, C), request::Merge, strength::Force, MG},
      {"merge elsewhere: no change", timed("f", M, 1, M, 2, C), request::Merge, strength::Force, C},
      {"newer: replica 2 is later", timed("f", M, 1, M, 2, C), request::Newer, strength::Force,
       R21},
      {"newer: replica 1 is later", timed("f", M, 5.5, M, 2, C), request::Newer, strength::Force,
       R12},
      {"older: replica 1 is earlier", timed("f", M, 1, M, 2, C), request::Older, strength::Force,
       R12},
      {"older: replica 2 is earlier", timed("f", M, 3, M, 2.5, C), request::Older, strength::Prefer,
       R21},
      {"newer, equal times: no change", timed("f", M, 2, M, 2, C), request::Newer, strength::Force,
       C},
      {"older, equal times: no change", timed("f", M, 2, M, 2, R12), request::Older,
       strength::Force, R12},
      {"newer, deleted on 1", timed("f", D, 0, M, 2, C), request::Newer, strength::Force, R21},
      {"newer, deleted on 2", timed("f", M, 2, D, 0, C), request::Newer, strength::Force, R12},
      {"older, deleted on 1: no change", timed("f", D, 0, M, 2, C), request::Older, strength::Force,
       C},
      {"older, deleted on 2: no change", timed("f", M, 2, D, 0, R21), request::Older,
       strength::Force, R21},
      {"prefer newer leaves a one-sided item", timed("f", M, 1, M, 2, R12), request::Newer,
       strength::Prefer, R12},
  };
  // The items are taken by non-const reference because both calls change them in place.
  for (auto& c : cases) {
    Recon::setItemDirection(c.item, c.r, c.s);
    EXPECT_EQ(dirOf(c.item), c.expected) << c.what;
    // Reverting must restore the default after any request: the first case goes from 2->1 to 1->2
    // and then back to 2->1.
    Recon::revertDirection(c.item);
    EXPECT_EQ(dirOf(c.item), std::get<Common::Different>(c.item.replicas).defaultDirection)
        << c.what;
  }
  // A Problem has no direction, so both calls must leave the item equal to a newly built one.
  Common::reconItem p = problem("p");
  Recon::setItemDirection(p, request::Replica1ToReplica2, strength::Force);
  Recon::revertDirection(p);
  EXPECT_EQ(p, problem("p"));
}

TEST_F(ReconDirections, Root2Direction) {
  // The fake environment reads roots_ at each call, so assigning it here, after SetUp, still takes
  // effect.
  roots_ = {"/r1", "//host//r2"};
  EXPECT_EQ(Recon::root2direction("older"), request::Older);
  EXPECT_EQ(Recon::root2direction("newer"), request::Newer);
  EXPECT_EQ(Recon::root2direction("/r1"), request::Replica1ToReplica2);
  EXPECT_EQ(Recon::root2direction("//host//r2"), request::Replica2ToReplica1);
  // Roots are compared as exact text: the trailing slash alone makes "/r1/" unknown. The message
  // lists the current roots in order, one to a line.
  EXPECT_EQ(fatalText([] { Recon::root2direction("/r1/"); }),
            "/r1/ (given as argument to 'prefer' or 'force' preference)\n"
            "is not one of the current roots:\n  /r1\n  //host//r2");
  // The special words are tested before the roots.
  roots_ = {"newer", "/r2"};
  // "newer" is also the first root here, so testing the roots first would give Replica1ToReplica2.
  EXPECT_EQ(Recon::root2direction("newer"), request::Newer);
}

TEST_F(ReconDirections, ForceAndPreferOnAllItems) {
  // Builds a new list for each case, because applyForcedDirections rewrites the directions in
  // place.
  auto items = [] {
    return std::vector<Common::reconItem>{
        different("a", status::Modified, status::Modified, direction::Conflict,
                  direction::Conflict),
        different("b", status::Modified, status::Unchanged, direction::Replica1ToReplica2,
                  direction::Replica1ToReplica2),
        problem("c")};
  };
  // For each path the partial preference is looked up before the general one, and force before
  // prefer. In the last case "Path a" matches a but names no root, so force=/r2 is not used for a;
  // preferpartial then settles its conflict as 1->2, while b is still forced to 2->1.
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> prefs;
    std::vector<direction> expected;  // of a and b
  } cases[] = {
      {"nothing set", {}, {direction::Conflict, direction::Replica1ToReplica2}},
      {"prefer root 2",
       {{"prefer", "/r2"}},
       {direction::Replica2ToReplica1, direction::Replica1ToReplica2}},
      {"force root 2",
       {{"force", "/r2"}},
       {direction::Replica2ToReplica1, direction::Replica2ToReplica1}},
      {"force wins over prefer",
       {{"prefer", "/r2"}, {"force", "/r1"}},
       {direction::Replica1ToReplica2, direction::Replica1ToReplica2}},
      {"forcepartial overrides force",
       {{"force", "/r1"}, {"forcepartial", "Path b -> /r2"}},
       {direction::Replica1ToReplica2, direction::Replica2ToReplica1}},
      {"forcepartial wins over preferpartial",
       {{"preferpartial", "Path a -> /r1"}, {"forcepartial", "Path a -> /r2"}},
       {direction::Replica2ToReplica1, direction::Replica1ToReplica2}},
      {"preferpartial acts on conflicts only",
       {{"preferpartial", "Path a -> /r2"}, {"preferpartial", "Path b -> /r2"}},
       {direction::Replica2ToReplica1, direction::Replica1ToReplica2}},
      {"a partial pattern without a root text gives no choice",
       {{"force", "/r2"}, {"forcepartial", "Path a"}, {"preferpartial", "Path a -> /r1"}},
       {direction::Replica1ToReplica2, direction::Replica2ToReplica1}},
  };
  for (const auto& c : cases) {
    // Without the reset, preferences of earlier cases would stay in force. Within a case the
    // values of a partial preference add up: the one with two preferpartial lines needs both
    // patterns.
    Prefs::registry().resetToDefaults();
    for (const auto& [name, value] : c.prefs) setPref(name, value);
    auto list = items();
    Recon::applyForcedDirections(list);
    EXPECT_EQ(dirOf(list[0]), c.expected[0]) << c.what;
    EXPECT_EQ(dirOf(list[1]), c.expected[1]) << c.what;
    EXPECT_EQ(list[2], problem("c")) << c.what;
  }
}

TEST_F(ReconDirections, ForcedRootsUnderASubtree) {
  setPref("force", "/r1");
  // The pattern has to match the whole path: "sub" and "sub/x" go to /r2, while "subway" doesn't
  // match and falls back to force=/r1.
  setPref("forcepartial", "Regex sub(/.*)? -> /r2");
  std::vector<Common::reconItem> list;
  for (const char* p : {"a", "sub", "sub/x", "subway"})
    list.push_back(
        different(p, status::Modified, status::Modified, direction::Conflict, direction::Conflict));
  Recon::applyForcedDirections(list);
  std::vector<direction> got;
  for (const auto& ri : list) got.push_back(dirOf(ri));
  EXPECT_EQ(got,
            (std::vector<direction>{direction::Replica1ToReplica2, direction::Replica2ToReplica1,
                                    direction::Replica2ToReplica1, direction::Replica1ToReplica2}));
}

TEST_F(ReconDirections, ReconciliationAppliesThePreferencesToItsItems) {
  setPref("prefer", "/r2");
  // Each row passed to reconcileAll belongs to the path at the same index here, so f gets the
  // first row and g the second.
  paths_ = {P("f"), P("g")};
  auto changed = [](const char* fp) { return updates(file(fp), prevOf(fileType::FILE)); };
  // f has different new contents on the two sides, which is a conflict; g changed on replica 1
  // only.
  Recon::result r =
      Recon::reconcileAll({{changed("x"), changed("y")}, {changed("x"), noUpdates()}});
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(dirOf(r.items[0]), direction::Replica2ToReplica1);  // the conflict f, decided
  // The preference changes the current direction and leaves the default alone, so a later revert
  // would bring the conflict back.
  EXPECT_EQ(std::get<Common::Different>(r.items[0].replicas).defaultDirection, direction::Conflict);
  // prefer=/r2 must not turn round a change made on one side only.
  EXPECT_EQ(dirOf(r.items[1]), direction::Replica1ToReplica2);

  // A value that names no root fails the reconciliation.
  setPref("prefer", "/elsewhere");
  // Searching for a fragment also catches a missing failure, since "(no failure)" doesn't contain
  // it.
  EXPECT_NE(fatalText([&] {
              Recon::reconcileAll({{changed("x"), changed("y")}, {noUpdates(), noUpdates()}});
            }).find("is not one of the current roots"),
            std::string::npos);
}

TEST_F(ReconDirections, CheckForcedRoots) {
  // Two rules are checked: "newer" and "older" need times=true and otherwise give a Transient, and
  // other text must name a current root or the result is Fatal. When forcepartial and
  // preferpartial both break the first rule, forcepartial is the one reported. A pattern with no
  // root text has nothing to check.
  struct Case {
    std::vector<std::pair<const char*, const char*>> prefs;
    bool times;
    const char* transient;  // "" when none
    bool fatal;
  } cases[] = {
      {{}, false, "", false},
      {{{"force", "/r1"}, {"prefer", "/r2"}}, false, "", false},
      {{{"prefer", "newer"}},
       false,
       "The 'prefer=newer' preference can only be used with 'times=true'",
       false},
      {{{"force", "older"}},
       false,
       "The 'force=older' preference can only be used with 'times=true'",
       false},
      {{{"force", "older"}}, true, "", false},
      {{{"preferpartial", "Name x -> newer"}},
       false,
       "The 'preferpartial=newer' preference can only be used with 'times=true'",
       false},
      {{{"forcepartial", "Name x -> older"}, {"preferpartial", "Name x -> newer"}},
       false,
       "The 'forcepartial=older' preference can only be used with 'times=true'",
       false},
      // A root given with forward slashes, named with backslashes.
      {{{"prefer", "\\r2"}}, false, "", true},
      {{{"forcepartial", "Name x -> /r3"}}, true, "", true},
      {{{"forcepartial", "Name x"}}, false, "", false},
  };
  for (const auto& c : cases) {
    Prefs::registry().resetToDefaults();
    for (const auto& [name, value] : c.prefs) setPref(name, value);
    setPref("times", c.times ? "true" : "false");
    // Labels a failure with the value of the first preference, or "(none)" for the case that sets
    // nothing.
    std::string what = c.prefs.empty() ? "(none)" : std::string(c.prefs[0].second);
    // Fatal cases are picked out first, because they too have an empty transient text.
    if (c.fatal) {
      EXPECT_NE(
          fatalText([] { Recon::checkForcedRoots(); }).find("is not one of the current roots"),
          std::string::npos)
          << what;
    } else if (*c.transient) {
      EXPECT_EQ(transientText([] { Recon::checkForcedRoots(); }), c.transient) << what;
    } else {
      EXPECT_NO_THROW(Recon::checkForcedRoots()) << what;
    }
  }
}

// Without a test environment: the roots, paths and merge patterns come from Globals.
class ReconWithGlobals : public ::testing::Test {
 protected:
  // The scoped registry is created before the units are initialized, so that their preferences are
  // registered in it. No Recon::ScopedEnvironment is installed, which leaves Recon with its own
  // sources for roots, paths and merge patterns.
  void SetUp() override {
    Util::init();
    registry_ = std::make_unique<Prefs::ScopedRegistry>();
    Trace::init();
    Trace::messageDisplayer = [](const std::string&) {};
    TestFs::initUnitsThroughGlobals(std::filesystem::temp_directory_path() /
                                    "twyned-recon-progdir");
    Sortri::init();
    Recon::init();
  }
  // The environment variable belongs to the whole process, so it is removed here to keep it from
  // reaching later tests.
  void TearDown() override {
    ::unsetenv("TWYNED");
    registry_.reset();
  }
  std::unique_ptr<Prefs::ScopedRegistry> registry_;
};

TEST_F(ReconWithGlobals, RootsInTheOrderGivenAndMergePatterns) {
  // Passes each setting through processLines as a list of one. Repeated calls for `root` and
  // `path` add values and don't replace the earlier one.
  auto set = [](const std::string& name, const std::string& value) {
    Prefs::registry().processLines({Prefs::Setting{"<test>", 1, name, value}});
  };
  set("root", "/first");
  set("root", "/second");
  // The order in which the roots were set decides which is replica 1.
  EXPECT_EQ(Recon::root2direction("/first"), request::Replica1ToReplica2);
  EXPECT_EQ(Recon::root2direction("/second"), request::Replica2ToReplica1);

  set("merge", "Name *.txt -> diff3");
  auto item = different("a.txt", status::Modified, status::Modified, direction::Conflict,
                        direction::Conflict);
  // A merge request takes effect only on a path the merge patterns accept, so the result shows
  // that the pattern set above was found.
  Recon::setItemDirection(item, request::Merge, strength::Force);
  EXPECT_EQ(dirOf(item), direction::Merge);

  // Paths come from `path`; with no change the archives get an empty tree, which asks nothing
  // of the roots.
  set("path", "a");
  set("path", "b");
  // One row for each of the two paths set above.
  Recon::result r = Recon::reconcileAll({{noUpdates(), noUpdates()}, {noUpdates(), noUpdates()}});
  EXPECT_TRUE(r.items.empty());
}

}  // namespace
