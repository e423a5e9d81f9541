#include "fibrel/workpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(Workpool, EveryJobGivesItsOwnResult) {
  Workpool::Pool pool(3);
  EXPECT_EQ(pool.size(), 3);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 200; ++i) results.push_back(pool.submit([i] { return i * i; }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(results[static_cast<size_t>(i)].get(), i * i);
}

TEST(Workpool, AJobsExceptionReachesItsFutureOnly) {
  Workpool::Pool pool(2);
  auto bad = pool.submit([]() -> std::string { throw std::runtime_error("unreadable"); });
  auto good = pool.submit([] { return std::string("digest"); });
  try {
    bad.get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unreadable");
  }
  EXPECT_EQ(good.get(), "digest");
}

TEST(Workpool, JobsRunOnAllThreadsAtOnce) {
  // Each job waits until all have started: with fewer threads than jobs they never would.
  constexpr int n = 4;
  Workpool::Pool pool(n);
  std::atomic<int> started{0};
  std::vector<std::future<bool>> results;
  for (int i = 0; i < n; ++i) {
    results.push_back(pool.submit([&started] {
      ++started;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (started.load() < n)
        if (std::chrono::steady_clock::now() > deadline) return false;
      return true;
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
}

TEST(Workpool, DestructionDropsWaitingJobsAndWaitsForRunningOnes) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::future<void> running, waiting;
  {
    Workpool::Pool pool(1);
    std::atomic<bool> inside{false};
    running = pool.submit([&] {
      inside = true;
      while (!release.load()) std::this_thread::yield();
      finished = true;
    });
    waiting = pool.submit([] {});
    while (!inside.load()) std::this_thread::yield();
    release = true;
  }
  EXPECT_TRUE(finished.load());
  running.get();
  try {
    waiting.get();
    // The worker may have taken the second job before it saw the stop: then it ran.
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(Workpool, TheDigestPoolHasOneToFourThreads) {
  EXPECT_GE(Workpool::digests().size(), 1);
  EXPECT_LE(Workpool::digests().size(), 4);
  EXPECT_EQ(Workpool::digests().submit([] { return 7; }).get(), 7);
}

}  // namespace
