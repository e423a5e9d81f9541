// workpool.h — a small pool of worker threads for blocking work, such as reading and digesting
// files, that would otherwise hold up the one thread on which every cooperative thread runs.
//
// A job is any callable; its result (or its exception) comes back through a std::future, so the
// caller decides when to wait. Jobs start in the order they were submitted, on as many threads as
// the pool has. A job must not touch state of the cooperative threads: it runs on another thread.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace Workpool {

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

  // Queues f(); the future gives its value or rethrows its exception.
  template <class F>
  auto submit(F f) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> result = task->get_future();
    post([task] { (*task)(); });
    return result;
  }

 private:
  void post(std::function<void()> job);
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The process's pool for file digests: up to four threads, fewer on a smaller machine; made on
// first use.
Pool& digests();

}  // namespace Workpool
