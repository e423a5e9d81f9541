// Long chains settle in constant stack depth, in the Debug + sanitizer build: each case measures
// the span of stack addresses its steps run at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "fibrel/fibrel.h"
#include "fibrel/fibrel_util.h"

using Fibrel::Promise;
using Fibrel::Unit;

namespace {

constexpr int kSteps = 1000000;
constexpr std::uintptr_t kMaxSpan = std::uintptr_t{64} * 1024;

struct StackSpan {
  std::uintptr_t lo = UINTPTR_MAX, hi = 0;
  void probe() {
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    lo = std::min(lo, here);
    hi = std::max(hi, here);
  }
  std::uintptr_t span() const { return hi - lo; }
};

StackSpan span;

// One pending step at a time, settled by the test's own loop as a scheduler would.
std::optional<Promise<Unit>> nextStep;

Promise<Unit> step() {
  auto p = Fibrel::wait<Unit>();
  nextStep = p;
  return p;
}

void drive() {
  while (nextStep) {
    Promise<Unit> p = std::move(*nextStep);
    nextStep.reset();
    span.probe();
    Fibrel::wakeup(p, Unit{});
  }
}

// A recursive loop: one waiting step, then the rest bound onto it.
Promise<int> bindLoop(int n) {
  if (n == 0) return Fibrel::return_(0);
  return Fibrel::bind(step(), [n] {
    span.probe();
    return Fibrel::bind(bindLoop(n - 1), [](int v) { return Fibrel::return_(v + 1); });
  });
}

Promise<Unit> plainBindLoop(int n) {
  if (n == 0) return Fibrel::return_(Unit{});
  return step() >> [n] {
    span.probe();
    return plainBindLoop(n - 1);
  };
}

Promise<long> coroutineLoop(int n) {
  long count = 0;
  for (int i = 0; i < n; i++) {
    co_await step();
    span.probe();
    count++;
  }
  co_return count;
}

Promise<int> link(Promise<int> p) {
  int v = co_await std::move(p);
  span.probe();
  co_return v + 1;
}

Promise<int> ready(int i) { co_return i; }

Promise<long> readyAwaits(int n) {
  long sum = 0;
  for (int i = 0; i < n; i++) {
    sum += co_await Fibrel::return_(1);
    sum += co_await ready(1);
  }
  span.probe();
  co_return sum;
}

}  // namespace

TEST(FibrelStack, MillionStepWaitingLoopWithBind) {
  span = {};
  auto r = plainBindLoop(kSteps);
  drive();
  EXPECT_TRUE(r.isResolved());
  EXPECT_LT(span.span(), kMaxSpan);
}

TEST(FibrelStack, MillionStepLoopWhoseResultsUnwindThroughAMillionBinds) {
  // Every step leaves a pending bind behind it; the last step settles the whole chain at once.
  span = {};
  auto r = bindLoop(kSteps);
  drive();
  ASSERT_TRUE(r.isResolved());
  EXPECT_EQ(r.value(), kSteps);
  EXPECT_LT(span.span(), kMaxSpan);
}

TEST(FibrelStack, MillionLinkConnectChain) {
  span = {};
  auto root = Fibrel::wait<int>();
  Promise<int> p = root;
  for (int i = 0; i < kSteps; i++) {
    auto next = Fibrel::wait<int>();
    Fibrel::connect(next, p);
    p = next;
  }
  int seen = 0;
  auto last = Fibrel::bind(p, [&](int v) {
    span.probe();
    seen = v;
    return Fibrel::return_(Unit{});
  });
  span.probe();
  Fibrel::wakeup(root, 5);
  EXPECT_EQ(seen, 5);
  EXPECT_TRUE(last.isResolved());
  EXPECT_LT(span.span(), kMaxSpan);
}

TEST(FibrelStack, MillionStepCoroutineWaitingLoop) {
  span = {};
  auto r = coroutineLoop(kSteps);
  drive();
  ASSERT_TRUE(r.isResolved());
  EXPECT_EQ(r.value(), kSteps);
  EXPECT_LT(span.span(), kMaxSpan);
}

TEST(FibrelStack, MillionLinkCoroutineChain) {
  span = {};
  auto root = Fibrel::wait<int>();
  Promise<int> p = root;
  for (int i = 0; i < kSteps; i++) p = link(std::move(p));
  span.probe();
  Fibrel::wakeup(root, 0);
  ASSERT_TRUE(p.isResolved());
  EXPECT_EQ(p.value(), kSteps);
  EXPECT_LT(span.span(), kMaxSpan);
}

TEST(FibrelStack, MillionReadyAwaitsInOneCoroutine) {
  span = {};
  span.probe();
  auto r = readyAwaits(kSteps);
  ASSERT_TRUE(r.isResolved());
  EXPECT_EQ(r.value(), 2L * kSteps);
  EXPECT_LT(span.span(), kMaxSpan);
}

TEST(FibrelStack, AbandonedMillionLinkChainIsFreedWithoutRecursion) {
  {
    auto root = Fibrel::wait<int>();
    Promise<int> p = root;
    for (int i = 0; i < kSteps; i++) p = link(std::move(p));
    Promise<int> q = Fibrel::wait<int>();
    for (int i = 0; i < kSteps; i++) {
      auto next = Fibrel::wait<int>();
      Fibrel::connect(next, q);
      q = next;
    }
  }
  SUCCEED();
}

TEST(FibrelStack, LongListsCollectInConstantStack) {
  // Settled from the last element to the first: collecting the first value then runs through
  // every later one inside one call.
  constexpr int kElements = 100000;
  span = {};
  std::vector<Promise<int>> gates;
  std::vector<int> xs;
  for (int i = 0; i < kElements; i++) {
    gates.push_back(Fibrel::wait<int>());
    xs.push_back(i);
  }
  auto mapped = Fibrel_util::map([&](int i) { return gates[i]; }, xs);
  std::vector<Promise<Unit>> units;
  for (auto& g : gates)
    units.push_back(Fibrel::bind(g, [](int) {
      span.probe();
      return Fibrel::return_(Unit{});
    }));
  auto joined = Fibrel_util::join(units);
  for (int i = kElements - 1; i >= 0; i--) Fibrel::wakeup(gates[i], i);
  ASSERT_TRUE(mapped.isResolved());
  EXPECT_EQ(mapped.value().size(), static_cast<std::size_t>(kElements));
  EXPECT_EQ(mapped.value().back(), kElements - 1);
  EXPECT_TRUE(joined.isResolved());
  EXPECT_LT(span.span(), kMaxSpan);
}

TEST(FibrelStack, LongLimiterQueueOfBodiesThatFinishAtOnce) {
  // One leave admits the next caller, whose body finishes at once and leaves in turn: a hundred
  // thousand of them must not nest inside one another.
  constexpr int kCallers = 100000;
  span = {};
  auto l = Fibrel_util::makeLimiter(1);
  auto gate = Fibrel::wait<Unit>();
  auto first = Fibrel_util::runLimited(l, 1, [gate] { return gate; });
  int ran = 0;
  std::vector<Promise<Unit>> rs;
  for (int i = 0; i < kCallers; i++) {
    rs.push_back(Fibrel_util::runLimited(l, 1, [&ran] {
      span.probe();
      ran++;
      return Fibrel::return_(Unit{});
    }));
  }
  Fibrel::wakeup(gate, Unit{});
  EXPECT_EQ(ran, kCallers);
  EXPECT_EQ(l.inUse(), 0);
  EXPECT_TRUE(first.isResolved());
  for (auto& r : rs) ASSERT_TRUE(r.isResolved());
  EXPECT_LT(span.span(), kMaxSpan);
}
