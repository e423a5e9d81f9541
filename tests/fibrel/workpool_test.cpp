#include "fibrel/workpool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fibrel/fibrel_unix.h"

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

TEST(Workpool, DrainDropsWaitingJobsWaitsForTheRunningOneAndGoesOn) {
  std::atomic<bool> inside{false}, release{false}, finished{false};
  Workpool::Pool pool(1);
  struct Release {
    std::atomic<bool>& r;
    ~Release() { r = true; }  // a failed check must not leave the job spinning
  } guard{release};
  std::future<void> running = pool.submit([&] {
    inside = true;
    while (!release.load()) std::this_thread::yield();
    finished = true;
  });
  std::future<void> waiting = pool.submit([] {});
  while (!inside.load()) std::this_thread::yield();
  std::future<void> drained = std::async(std::launch::async, [&] { pool.drain(); });
  // The queued job is dropped at once; the drain lasts while the running job does.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_THROW(waiting.get(), std::future_error);
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(finished.load());
  release = true;
  drained.get();
  EXPECT_TRUE(finished.load());
  running.get();
  EXPECT_EQ(pool.submit([] { return 3; }).get(), 3);
}

TEST(Workpool, AJobQueuedWhileTheWorkersSleepStillRuns) {
  // After jobs back to back (the workers then spin between jobs) and after jobs far apart (they
  // sleep at once), a job queued to an idle pool runs without any other job to push it.
  Workpool::Pool pool(2);
  auto runs = [&pool] {
    return pool.submit([] {}).wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(runs()) << round << " " << i;
      if (round == 1) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(runs()) << round;
  }
}

// Processor seconds of the whole process so far.
double processorSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TEST(Workpool, JobsFarApartDoNotKeepAWorkerSpinning) {
  // A job every 400 microseconds: an idle worker that kept looking for the next one would burn
  // a good share of a processor between them.
  Workpool::Pool pool(2);
  for (int i = 0; i < 50; ++i) pool.submit([] {}).get();
  const double cpu0 = processorSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    pool.submit([] {});
    std::this_thread::sleep_for(std::chrono::microseconds(400));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = processorSeconds() - cpu0;
  EXPECT_LT(cpu, 0.2 * wall) << cpu << " s of processor in " << wall << " s";
}

TEST(Workpool, TheDigestPoolHasOneToFourThreads) {
  EXPECT_GE(Workpool::digests().size(), 1);
  EXPECT_LE(Workpool::digests().size(), 4);
  EXPECT_EQ(Workpool::digests().submit([] { return 7; }).get(), 7);
}

TEST(WorkpoolPromise, SettlesUnderTheSchedulerWhileOtherThreadsGoOn) {
  Fibrel_unix::init();
  Workpool::Pool pool(2);
  // A job that ends only once a cooperative thread has run meanwhile: the scheduler must not
  // block on the job.
  std::atomic<bool> ticked{false};
  std::vector<Fibrel::Promise<int>> values;
  for (int i = 0; i < 50; ++i) values.push_back(Workpool::promise(pool, [i] { return i + 1; }));
  Fibrel::Promise<int> late = Workpool::promise(pool, [&ticked] {
    while (!ticked.load()) std::this_thread::yield();
    return 7;
  });
  Fibrel::Promise<Fibrel::Unit> tick = Fibrel::bind(Fibrel_unix::yield(), [&ticked](Fibrel::Unit) {
    ticked = true;
    return Fibrel::return_(Fibrel::Unit{});
  });
  EXPECT_EQ(Fibrel_unix::run(late), 7);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Fibrel_unix::run(values[static_cast<size_t>(i)]), i + 1);
  Fibrel_unix::run(tick);

  Fibrel::Promise<Fibrel::Unit> failed =
      Workpool::promise(pool, [] { throw std::runtime_error("unreadable"); });
  try {
    Fibrel_unix::run(failed);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unreadable");
  }
}

TEST(Workpool, QuiesceWaitsForEveryJobAndItsClosure) {
  Workpool::Pool pool(3);
  // Each job's closure holds a reference: once quiet, the pool holds none.
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 30; ++i) {
    (void)pool.submit([token, &ran] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++ran;
    });
  }
  pool.quiesce();
  EXPECT_EQ(ran.load(), 30);
  EXPECT_EQ(token.use_count(), 1);
  pool.quiesce();  // an idle pool returns at once
  EXPECT_EQ(pool.submit([] { return 5; }).get(), 5);
}

// A child forked without exec (as the tests' servers are) has none of its parent's worker
// threads: it gets a pool and a settler of its own, and the parent's go on working. A worker
// still freeing its last job at the fork would leave the child a copy of the allocator's lock
// held for ever: the pool is quiesced first.
TEST(WorkpoolPromise, AForkedChildGetsAPoolOfItsOwn) {
  Fibrel_unix::init();
  EXPECT_EQ(Fibrel_unix::run(Workpool::promise(Workpool::digests(), [] { return 1; })), 1);
  Workpool::quiesceForFork();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);  // a child waiting for ever fails the test instead of hanging it
    Fibrel_unix::init();
    int v = Fibrel_unix::run(Workpool::promise(Workpool::digests(), [] { return 2; }));
    ::_exit(v == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Fibrel_unix::run(Workpool::promise(Workpool::digests(), [] { return 3; })), 3);
}

}  // namespace

// A server resets the scheduler between clients while jobs of the last one may still be out:
// the jobs of the next client must still settle.
TEST(WorkpoolPromise, JobsSettleAfterTheSchedulerIsReset) {
  Fibrel_unix::init();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  Fibrel::Promise<int> abandoned = Workpool::promise(Workpool::digests(), [gate] {
    gate.wait();
    return 1;
  });
  Fibrel_unix::init();  // drops the queued wait for ended jobs
  release.set_value();
  EXPECT_EQ(Fibrel_unix::run(Workpool::promise(Workpool::digests(), [] { return 2; })), 2);
  (void)abandoned;
}
