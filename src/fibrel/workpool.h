// workpool.h — a small pool of worker threads for blocking work, such as reading and digesting
// files, that would otherwise hold up the one thread on which every cooperative thread runs.
//
// A job is any callable; its result (or its exception) comes back through a std::future, so the
// caller decides when to wait, or through a promise that the scheduler settles (`promise`), so
// that other cooperative threads go on meanwhile. Jobs start in the order they were submitted, on
// as many threads as the pool has. A job must not touch state of the cooperative threads: it runs
// on another thread.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "fibrel/fibrel.h"

namespace Workpool {

class Pool;

namespace detail {
// Runs `settle` on the scheduler's thread once `work` has run on a thread of `pool`: the worker
// queues it and wakes the scheduler through a descriptor that a queued read watches.
void postSettled(Pool& pool, std::function<void()> work, std::function<void()> settle);
}  // namespace detail

class Pool {
 public:
  // Starts `threads` worker threads (at least one).
  explicit Pool(int threads);
  // Drops the jobs that have not started (their futures report std::future_errc::broken_promise)
  // and waits for the running ones.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int size() const { return static_cast<int>(workers_.size()); }

  // Drops the jobs that have not started, as the destructor does, and waits until no job runs
  // (called from a job, it only drops); the pool takes jobs again afterwards.
  void drain();

  // Queues f(); the future gives its value or rethrows its exception.
  template <class F>
  auto submit(F f) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> result = task->get_future();
    post([task] { (*task)(); });
    return result;
  }

  // Blocks until no job is queued or running and every worker sleeps between jobs, holding no
  // lock (a finished job's closure is destroyed before its worker sleeps). A fork without exec
  // right after copies no lock a worker held halfway, such as the allocator's. Waits for the
  // running jobs: never call it while a job waits on the caller, nor while other threads submit.
  void quiesce();

 private:
  friend void detail::postSettled(Pool&, std::function<void()>, std::function<void()>);
  void post(std::function<void()> job);
  void work();

  // Takes the next job, spinning a little before sleeping while recent jobs came close behind
  // each other; none once the pool stops.
  std::optional<std::function<void()>> next();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;  // a job ended
  std::deque<std::function<void()>> jobs_;
  // Jobs queued, readable without the lock by a spinning worker.
  std::atomic<std::size_t> queued_{0};
  int spinning_ = 0;  // workers looking at queued_ between jobs (under mutex_)
  int sleeping_ = 0;  // workers waiting on ready_ (under mutex_)
  int running_ = 0;   // jobs taken and not ended (under mutex_)
  // When a worker last found no job, and whether the recent jobs that found a worker idle came
  // soon after that (under mutex_).
  std::chrono::steady_clock::time_point idleSince_;
  unsigned recentGaps_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Runs f() on `pool`; the promise settles with its value (Fibrel::Unit for a void f) or its
// exception when the scheduler runs after the job ended. Call from the scheduler's thread.
template <class F>
auto promise(Pool& pool, F f) {
  using R0 = std::invoke_result_t<F&>;
  using R = std::conditional_t<std::is_void_v<R0>, Fibrel::Unit, R0>;
  struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  Fibrel::Promise<R> p = Fibrel::wait<R>();
  detail::postSettled(
      pool,
      [outcome, f = std::move(f)]() mutable {
        try {
          if constexpr (std::is_void_v<R0>) {
            f();
            outcome->value.emplace();
          } else {
            outcome->value.emplace(f());
          }
        } catch (...) {
          outcome->error = std::current_exception();
        }
      },
      [outcome, p] {
        if (outcome->error) {
          Fibrel::wakeup_exn(p, outcome->error);
        } else {
          Fibrel::wakeup(p, std::move(*outcome->value));
        }
      });
  return p;
}

// Whether the caller runs on a thread of some pool (where waiting for another job could wait for
// ever).
bool onWorker();

// The process's pool for file digests and other file work: up to four threads, fewer on a
// smaller machine; made on first use, and again in a child forked without exec (which has none
// of its parent's threads). Twarg::exit drains it before the process tears down what its jobs
// use (the digest library's state among them).
Pool& digests();

// Quiesces the digest pool of this process, if it was made. For a process that forks and then
// runs code of its own without exec (test servers do); the program's own forks exec at once and
// must not wait for long digests.
void quiesceForFork();

}  // namespace Workpool
