/*
 * Exercises a priority queue whose operations return a new queue and leave the old one usable.
 * Each test gets its operations from Pqueue::make with a comparison function, grows queues through
 * add and union_, and reads them back by repeated findMin and removeMin, mostly through drain.
 * Expected contents are written out or kept in a plain vector that is sorted for comparison.
 */
#include "fibrel/pqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

int compareInts(const int& a, const int& b) { return a < b ? -1 : a > b ? 1 : 0; }

// An element whose tag does not take part in the ordering, to see which of equal elements wins.
struct Tagged {
  int key;
  char tag;
};
int compareKeys(const Tagged& a, const Tagged& b) { return compareInts(a.key, b.key); }

// Takes the queue by value and rebinds that copy, so the caller can drain the same queue again.
// The isEmpty check has to come first, since findMin throws on an empty queue.
template <class Ops, class Q>
std::vector<int> drain(const Ops& ops, Q q) {
  std::vector<int> out;
  while (!ops.isEmpty(q)) {
    out.push_back(ops.findMin(q));
    q = ops.removeMin(q);
  }
  return out;
}

TEST(Pqueue, EmptyQueueRaisesNotFound) {
  auto ops = Pqueue::make<int>(compareInts);
  EXPECT_TRUE(ops.isEmpty(ops.empty()));
  EXPECT_THROW(ops.findMin(ops.empty()), Platform::NotFound);
  EXPECT_THROW(ops.removeMin(ops.empty()), Platform::NotFound);
  auto one = ops.add(7, ops.empty());
  EXPECT_FALSE(ops.isEmpty(one));
  EXPECT_TRUE(ops.isEmpty(ops.removeMin(one)));
}

TEST(Pqueue, DrainsInOrderWithDuplicates) {
  auto ops = Pqueue::make<int>(compareInts);
  std::mt19937 rng(42);
  // Values lie in 0 to 49, so sizes from 100 up must contain duplicates. The other sizes step
  // across 8 and 1024, where a queue made of linked trees is likely to change shape.
  for (int n : {1, 2, 3, 7, 8, 9, 100, 1023, 1024, 1025}) {
    std::vector<int> xs;
    auto q = ops.empty();
    for (int i = 0; i < n; ++i) {
      xs.push_back(static_cast<int>(rng() % 50));
      q = ops.add(xs.back(), q);
    }
    std::sort(xs.begin(), xs.end());
    EXPECT_EQ(drain(ops, q), xs) << n;
  }
}

TEST(Pqueue, OperationsLeaveTheirArgumentsUnchanged) {
  auto ops = Pqueue::make<int>(compareInts);
  auto a = ops.empty();
  for (int x : {5, 1, 4}) a = ops.add(x, a);
  auto b = ops.empty();
  for (int x : {3, 2, 6, 0}) b = ops.add(x, b);
  // All five queues exist before the first drain, so a node changed in place by union_, add or
  // removeMin would show up in another queue's contents.
  auto u = ops.union_(a, b);
  auto a2 = ops.add(-1, a);
  auto u2 = ops.removeMin(u);
  EXPECT_EQ(drain(ops, a), (std::vector<int>{1, 4, 5}));
  EXPECT_EQ(drain(ops, b), (std::vector<int>{0, 2, 3, 6}));
  EXPECT_EQ(drain(ops, u), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(drain(ops, u2), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(drain(ops, a2), (std::vector<int>{-1, 1, 4, 5}));
}

// Elements are shared between queues and freed with the last queue that holds them.
TEST(Pqueue, ElementsLiveAsLongAsSomeQueueHoldsThem) {
  using Elt = std::shared_ptr<int>;
  auto ops = Pqueue::make<Elt>([](const Elt& a, const Elt& b) { return compareInts(*a, *b); });
  std::vector<Elt> elts;
  // 37 and 100 share no factor, so the products give each value from 0 to 99 once, in scrambled
  // order: 0, 37, 74, 11 and so on.
  for (int i = 0; i < 100; ++i) elts.push_back(std::make_shared<int>((i * 37) % 100));
  {
    auto q = ops.empty();
    for (const auto& e : elts) q = ops.add(e, q);
    auto half = q;
    // Taking out the 50 least values leaves 50 to 99. The union with q then holds 150 elements,
    // which is why 150 removals empty it below.
    for (int i = 0; i < 50; ++i) half = ops.removeMin(half);
    auto both = ops.union_(q, half);
    q = ops.empty();
    for (int i = 0; i < 150; ++i) both = ops.removeMin(both);
    EXPECT_TRUE(ops.isEmpty(both));
    EXPECT_EQ(*ops.findMin(half), 50);
  }
  // A count of 1 is the vector's own reference. A discarded or recycled node that kept its element
  // would leave a higher count.
  for (const auto& e : elts) EXPECT_EQ(e.use_count(), 1) << *e;
}

// Each thread keeps its own recycled nodes; a thread's queues end with it.
TEST(Pqueue, QueuesOnSeveralThreads) {
  auto ops = Pqueue::make<int>(compareInts);
  std::vector<std::vector<int>> drained(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto q = ops.empty();
      // 7919 and 2000 share no factor, so each thread adds a permutation of 0 to 1999, shifted by
      // t. The largest product is below 16 million and fits an int.
      for (int i = 0; i < 2000; ++i) q = ops.add((i * 7919 + t) % 2000, q);
      // The vector has its four slots before the threads start and each thread writes its own, so
      // no lock is needed; the results are read after the joins.
      drained[static_cast<std::size_t>(t)] = drain(ops, q);
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& d : drained) {
    ASSERT_EQ(d.size(), 2000u);
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
  }
}

TEST(Pqueue, UnionOfRandomQueuesHoldsEverything) {
  auto ops = Pqueue::make<int>(compareInts);
  std::mt19937 rng(7);
  for (int trial = 0; trial < 30; ++trial) {
    std::vector<int> all;
    auto a = ops.empty(), b = ops.empty();
    // The bound is drawn once, in the initialiser. It can be 0, so a union with an empty queue may
    // occur too.
    for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i) {
      all.push_back(static_cast<int>(rng() % 100));
      a = ops.add(all.back(), a);
    }
    for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i) {
      all.push_back(static_cast<int>(rng() % 100));
      b = ops.add(all.back(), b);
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(drain(ops, ops.union_(a, b)), all);
  }
}

TEST(Pqueue, EqualRootsLaterTreeWins) {
  auto ops = Pqueue::make<Tagged>(compareKeys);
  // Adding a and b links them into one tree with b at its root (the carried tree goes first);
  // c then forms a tree of rank 0 in front of it: two trees with equal roots, c before b.
  auto q = ops.empty();
  for (char t : {'a', 'b', 'c'}) q = ops.add(Tagged{1, t}, q);
  EXPECT_EQ(ops.findMin(q).tag, 'b');
  // removeMin takes out the very element findMin gave.
  auto rest = ops.removeMin(q);
  std::string tags;
  while (!ops.isEmpty(rest)) {
    tags += ops.findMin(rest).tag;
    rest = ops.removeMin(rest);
  }
  // The two elements left compare equal, so their order is not part of the check.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, "ac");
}

TEST(Pqueue, LargeQueueDoesNotExhaustTheStack) {
  auto ops = Pqueue::make<int>(compareInts);
  auto q = ops.empty();
  // Descending values make each added element the new minimum. After 1000 removals 99000 elements
  // remain, to be released when q goes out of scope.
  for (int i = 100000; i > 0; --i) q = ops.add(i, q);
  EXPECT_EQ(ops.findMin(q), 1);
  for (int i = 1; i <= 1000; ++i) q = ops.removeMin(q);
  EXPECT_EQ(ops.findMin(q), 1001);
}

}  // namespace
