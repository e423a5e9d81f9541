/*
 * Checks in which order the list helpers start their callbacks, collect values and pick a failure,
 * and how a limiter admits, queues and releases weighted callers. No scheduler runs here: a test
 * settles promises by hand, and the continuations have run by the time that call returns, so the
 * next line can check their effects. Gates serves as the callback whose work stays pending, and
 * limited puts such a callback behind a limiter. A name has to be started before the test can
 * settle it. Tests share nothing mutable, only the constant list xyz.
 */
#include "fibrel/fibrel_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fibrel/failure_fixture.h"

using Fibrel::Promise;
using Fibrel::Unit;

namespace {

using FibrelTest::boom;
using FibrelTest::Boom;
using FibrelTest::failure;

// Threads that wait until the test settles them, one pending promise per name.
struct Gates {
  // Keyed by name, and emplace keeps an existing entry, so names must be unique within one Gates:
  // a second start under the same name would return a promise that resolve and fail can't reach.
  std::map<std::string, Promise<int>> open;
  // Start order, duplicates included. Entries are never removed, so it still shows who started
  // after their promises have settled.
  std::vector<std::string> started;
  Promise<int> operator()(const std::string& name) {
    started.push_back(name);
    auto p = Fibrel::wait<int>();
    open.emplace(name, p);
    return p;
  }
  // at() throws std::out_of_range for a name that never started, so settling a gate also proves
  // that its callback ran.
  void resolve(const std::string& name, int v) { Fibrel::wakeup(open.at(name), v); }
  void fail(const std::string& name) { Fibrel::wakeup_exn(open.at(name), boom(name.c_str())); }
};

const std::vector<std::string> xyz{"x", "y", "z"};

}  // namespace

TEST(FibrelUtilIter, StartsEveryElementInOrderBeforeReturning) {
  std::vector<std::string> calls;
  auto pending = Fibrel::wait<Unit>();
  auto r = Fibrel_util::iter(
      [&](const std::string& x) {
        calls.push_back(x);
        return x == "y" ? pending : Fibrel::return_(Unit{});
      },
      xyz);
  // Only y is pending, yet z is already in calls: iter doesn't wait for one element before it
  // starts the next.
  EXPECT_EQ(calls, xyz);
  EXPECT_TRUE(r.isPending());
  Fibrel::wakeup(pending, Unit{});
  EXPECT_TRUE(r.isResolved());
}

TEST(FibrelUtilIter, RaisingCallbackLeavesAtOnce) {
  std::vector<std::string> calls;
  // The exception leaves iter itself instead of becoming a failed promise, and z is never called.
  EXPECT_THROW(Fibrel_util::iter(
                   [&](const std::string& x) -> Promise<Unit> {
                     calls.push_back(x);
                     if (x == "y") throw Boom("y");
                     return Fibrel::return_(Unit{});
                   },
                   xyz),
               Boom);
  EXPECT_EQ(calls, (std::vector<std::string>{"x", "y"}));
}

TEST(FibrelUtilJoin, FirstFailureInListOrderOnceEarlierOnesResolved) {
  for (bool aFails : {false, true}) {
    auto a = Fibrel::wait<Unit>();
    auto b = Fibrel::wait<Unit>();
    auto r = Fibrel_util::join({a, b});
    Fibrel::wakeup_exn(b, boom("b"));
    // b has failed, but a comes earlier in the list and is still open, so the outcome can't be
    // decided yet: if a fails too, "a" is reported, otherwise "b".
    EXPECT_TRUE(r.isPending());
    if (aFails) {
      Fibrel::wakeup_exn(a, boom("a"));
    } else {
      Fibrel::wakeup(a, Unit{});
    }
    EXPECT_EQ(failure(r), aFails ? "a" : "b");
  }
  EXPECT_TRUE(Fibrel_util::join({}).isResolved());
}

// Unlike join, it waits for the second whatever the first does, and keeps the first's failure.
TEST(FibrelUtilBothSettled, WaitsForBothAndReportsTheFirstFailure) {
  struct Case {
    bool firstFails, secondFails;
    const char* failure;  // nullptr: the first one's value
  } cases[] = {{false, false, nullptr}, {false, true, "b"}, {true, false, "a"}, {true, true, "a"}};
  for (const auto& c : cases) {
    // Labels a failed check with the case, for example "10" when only the first promise fails.
    SCOPED_TRACE(std::to_string(c.firstFails) + std::to_string(c.secondFails));
    auto a = Fibrel::wait<int>();
    auto b = Fibrel::wait<Unit>();
    auto r = Fibrel_util::bothSettled(a, b);
    if (c.firstFails) {
      Fibrel::wakeup_exn(a, boom("a"));
    } else {
      Fibrel::wakeup(a, 7);
    }
    EXPECT_TRUE(r.isPending());
    if (c.secondFails) {
      Fibrel::wakeup_exn(b, boom("b"));
    } else {
      Fibrel::wakeup(b, Unit{});
    }
    if (c.failure) {
      EXPECT_EQ(failure(r), c.failure);
    } else {
      ASSERT_TRUE(r.isResolved());
      EXPECT_EQ(r.value(), 7);
    }
  }
}

TEST(FibrelUtilMap, ValuesInListOrderWhateverTheFinishingOrder) {
  Gates g;
  // std::ref makes map call this very g; a copy would record the starts and promises where the
  // test can't see them.
  auto r = Fibrel_util::map(std::ref(g), xyz);
  EXPECT_EQ(g.started, xyz);
  g.resolve("z", 3);
  g.resolve("x", 1);
  EXPECT_TRUE(r.isPending());
  g.resolve("y", 2);
  ASSERT_TRUE(r.isResolved());
  EXPECT_EQ(r.value(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(Fibrel_util::map(std::ref(g), std::vector<std::string>{}).value().empty());
}

TEST(FibrelUtilMap, FailsWithFirstFailureInListOrder) {
  Gates g;
  auto r = Fibrel_util::map(std::ref(g), xyz);
  g.fail("z");
  g.fail("y");
  // z failed before y, but neither counts while x is open. Once x resolves, the list is read in
  // order and y is the first failure met.
  EXPECT_TRUE(r.isPending());
  g.resolve("x", 1);
  EXPECT_EQ(failure(r), "y");
}

TEST(FibrelUtilMapNotifying, NoticeFollowsTheCollecting) {
  Gates g;
  std::vector<std::string> log;
  auto f = [&](const std::string& x) {
    log.push_back("start " + x);
    return g(x);
  };
  auto notice = [&](const std::string& x) { log.push_back("notice " + x); };
  auto r = Fibrel_util::mapNotifying(f, notice, xyz);
  // The notice for x comes before any start because collecting begins there with nothing to wait
  // for. The later notices wait for their predecessors' values, while the starts don't.
  EXPECT_EQ(log, (std::vector<std::string>{"notice x", "start x", "start y", "start z"}));
  log.clear();
  g.resolve("y", 2);  // finished early: its notice still waits for x
  EXPECT_TRUE(log.empty());
  g.resolve("x", 1);
  // x's value moves the collecting on to y, which has already resolved, so it passes straight on
  // to z and both notices appear within one call.
  EXPECT_EQ(log, (std::vector<std::string>{"notice y", "notice z"}));
  g.resolve("z", 3);
  EXPECT_EQ(r.value(), (std::vector<int>{1, 2, 3}));
}

TEST(FibrelUtilMapNotifying, NoNoticeAfterAFailure) {
  Gates g;
  std::vector<std::string> notices;
  auto r = Fibrel_util::mapNotifying(
      std::ref(g), [&](const std::string& x) { notices.push_back(x); }, xyz);
  g.fail("x");
  g.resolve("y", 2);
  EXPECT_EQ(notices, std::vector<std::string>{"x"});
  // z is never settled: the failure of x alone is enough to fail the result.
  EXPECT_EQ(failure(r), "x");
}

TEST(FibrelUtilMapHeadFirst, RestStartsOnlyAfterTheFirstResolved) {
  Gates g;
  auto r = Fibrel_util::mapHeadFirst(std::ref(g), xyz);
  EXPECT_EQ(g.started, std::vector<std::string>{"x"});
  g.resolve("x", 1);
  EXPECT_EQ(g.started, xyz);
  g.resolve("z", 3);
  g.resolve("y", 2);
  EXPECT_EQ(r.value(), (std::vector<int>{1, 2, 3}));

  Gates h;
  auto s = Fibrel_util::mapHeadFirst(std::ref(h), xyz);
  h.fail("x");
  EXPECT_EQ(h.started, std::vector<std::string>{"x"});
  EXPECT_EQ(failure(s), "x");
  EXPECT_TRUE(Fibrel_util::mapHeadFirst(std::ref(h), std::vector<std::string>{}).value().empty());
}

// ---- Limiters ---------------------------------------------------------------------------------

namespace {

// runLimited with a body that waits at a gate of its own name.
Promise<int> limited(const Fibrel_util::Limiter& l, int weight, Gates& g, const std::string& name) {
  // The name is captured by value because a queued body runs long after this call has returned. g
  // is captured by reference, so it must outlive every queued body.
  return Fibrel_util::runLimited(l, weight, [&g, name] { return g(name); });
}

}  // namespace

TEST(FibrelUtilLimiter, QueuedCallerStartsWhenOneLeaves) {
  Gates g;
  auto l = Fibrel_util::makeLimiter(2);
  auto a = limited(l, 1, g, "a");
  auto b = limited(l, 1, g, "b");
  auto c = limited(l, 1, g, "c");
  EXPECT_EQ(g.started, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(l.inUse(), 2);
  EXPECT_EQ(l.queued(), 1u);
  // a's weight goes back and c takes it within this call: 2 - 1 + 1 leaves 2 in use.
  g.resolve("a", 1);
  EXPECT_EQ(g.started, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(l.inUse(), 2);
  EXPECT_EQ(a.value(), 1);
  g.resolve("b", 2);
  g.resolve("c", 3);
  EXPECT_EQ(l.inUse(), 0);
  EXPECT_EQ(c.value(), 3);
}

TEST(FibrelUtilLimiter, HeavyCallerOverTheCapacityAdmitsNobodyWhenLeaving) {
  Gates g;
  auto l = Fibrel_util::makeLimiter(2);
  // Dropping the returned promise doesn't cancel the caller; its progress shows through g and the
  // limiter's counters.
  limited(l, 1, g, "light");
  // Admission asks whether there is any room left, not whether the weight fits: 1 of 2 is in use,
  // so a weight of 2 gets in and brings the load to 3.
  limited(l, 2, g, "heavy");
  EXPECT_EQ(l.inUse(), 3);
  limited(l, 1, g, "queued");
  EXPECT_EQ(l.queued(), 1u);
  g.resolve("heavy", 0);
  // The load was 3, above the capacity of 2, when heavy left. It drops to 1 without admitting
  // anyone, and the queued caller has to wait for light to leave.
  EXPECT_EQ(l.inUse(), 1);
  EXPECT_EQ(l.queued(), 1u);
  g.resolve("light", 0);
  EXPECT_EQ(g.started.back(), "queued");
  EXPECT_EQ(l.inUse(), 1);
  EXPECT_EQ(l.queued(), 0u);
}

TEST(FibrelUtilLimiter, FailuresGiveTheWeightBack) {
  Gates g;
  auto l = Fibrel_util::makeLimiter(1);
  // Unlike with iter, an exception thrown by the body ends up in the returned promise. The
  // explicit return type is needed because a lambda that only throws would be deduced as returning
  // void.
  auto early = Fibrel_util::runLimited(l, 1, []() -> Promise<int> { throw Boom("early"); });
  EXPECT_EQ(failure(early), "early");
  EXPECT_EQ(l.inUse(), 0);
  auto late = limited(l, 1, g, "late");
  auto next = limited(l, 1, g, "next");
  g.fail("late");
  EXPECT_EQ(failure(late), "late");
  EXPECT_EQ(g.started.back(), "next");
  EXPECT_EQ(l.inUse(), 1);
  // A queued caller whose body raises gives its weight back too.
  auto raising = Fibrel_util::runLimited(l, 1, []() -> Promise<int> { throw Boom("queued"); });
  g.resolve("next", 0);
  EXPECT_EQ(failure(raising), "queued");
  EXPECT_EQ(l.inUse(), 0);
}

TEST(FibrelUtilLimiter, ResizeAdmitsNobodyButLaterArrivalsGoAhead) {
  Gates g;
  auto l = Fibrel_util::makeLimiter(1);
  limited(l, 1, g, "a");
  limited(l, 1, g, "queued");
  // Raising the capacity doesn't look at the queue; a waiting caller moves only when another one
  // leaves.
  Fibrel_util::resizeLimiter(l, 2);
  EXPECT_EQ(l.queued(), 1u);
  limited(l, 1, g, "late");  // room left: admitted ahead of the queued one
  EXPECT_EQ(g.started, (std::vector<std::string>{"a", "late"}));
  g.resolve("a", 0);
  EXPECT_EQ(g.started.back(), "queued");
}

TEST(FibrelUtilLimiter, QueuedCallersStartOneAnotherInsideOneLeave) {
  Gates g;
  auto l = Fibrel_util::makeLimiter(1);
  limited(l, 1, g, "first");
  std::vector<int> ran;
  std::vector<Promise<Unit>> rs;
  for (int i = 0; i < 3; i++) {
    rs.push_back(Fibrel_util::runLimited(l, 1, [&ran, i] {
      ran.push_back(i);
      return Fibrel::return_(Unit{});
    }));
  }
  // Body 0 settles at once, so its own leaving starts body 1, which starts body 2 in the same way,
  // all before this call returns.
  g.resolve("first", 0);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(l.inUse(), 0);
  for (auto& r : rs) EXPECT_TRUE(r.isResolved());
}

TEST(FibrelUtilLimiter, CapacityBelowOneActsAsOne) {
  for (int capacity : {0, -3}) {
    Gates g;
    auto l = Fibrel_util::makeLimiter(capacity);
    EXPECT_EQ(l.capacity(), 1);
    auto a = limited(l, 1, g, "a");
    auto b = limited(l, 1, g, "b");
    EXPECT_EQ(g.started, std::vector<std::string>{"a"});
    g.resolve("a", 1);
    g.resolve("b", 2);
    EXPECT_EQ(b.value(), 2);
    // Resizing applies the same lower bound of 1 as creation; with a capacity of 0, the caller
    // below could never be admitted.
    Fibrel_util::resizeLimiter(l, capacity);
    EXPECT_EQ(l.capacity(), 1);
    EXPECT_TRUE(Fibrel_util::runLimited(l, 1, [] { return Fibrel::return_(3); }).isResolved());
  }
}

// A producer that waits for room before building each caller keeps the queue to itself.
TEST(FibrelUtilLimiter, AdmitWaitsForRoomAndRunAdmittedGivesItBack) {
  Gates g;
  auto l = Fibrel_util::makeLimiter(1);
  // A resolved admit already holds the weight. runAdmitted takes none itself and only gives it
  // back, so each admit must be followed by a runAdmitted of the same weight.
  EXPECT_TRUE(Fibrel_util::admit(l, 1).isResolved());
  auto held = Fibrel_util::runAdmitted(l, 1, [&g] { return g("held"); });
  auto room = Fibrel_util::admit(l, 1);
  EXPECT_FALSE(room.isResolved());
  EXPECT_EQ(l.queued(), 1u);
  g.resolve("held", 1);
  EXPECT_TRUE(room.isResolved());
  // The released weight has passed to room although no body has started for it yet.
  EXPECT_EQ(l.inUse(), 1);
  auto raising = Fibrel_util::runAdmitted(l, 1, []() -> Promise<int> { throw Boom("admitted"); });
  EXPECT_EQ(failure(raising), "admitted");
  // The raising body used the weight held by room, so the count falls from 1 to 0 even on failure.
  EXPECT_EQ(l.inUse(), 0);
  EXPECT_EQ(held.value(), 1);
}
