#include "fibrel/workpool.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "fibrel/fibrel_unix.h"
#include "platform/posix.h"

namespace Workpool {

Pool::Pool(int threads) {
  const int n = std::max(1, threads);
  workers_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

Pool::~Pool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  ready_.notify_all();
  for (std::thread& t : workers_) t.join();
  // `dropped` goes here, outside the lock: its tasks break their promises.
}

void Pool::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

namespace {
thread_local bool isWorker = false;
}

bool onWorker() { return isWorker; }

void Pool::work() {
  isWorker = true;
  // The handlers of terminating signals run on the other threads, which may then wait for the
  // file work of the workers (see Os::TempCreation).
  sigset_t terminating;
  sigemptyset(&terminating);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&terminating, sig);
  ::pthread_sigmask(SIG_BLOCK, &terminating, nullptr);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();  // a packaged task: its exception goes to its future
  }
}

namespace {

// Counts the forks that this process came out of as the child. A child forked without exec has
// none of its parent's worker threads, and shares the parent's eventfd: it makes its own pool
// and settler on first use.
std::atomic<int> forkGeneration{0};
const int atforkRegistered = ::pthread_atfork(
    nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });

// Jobs ended on the workers whose promises are still to be settled. A worker queues the
// settling step and counts the eventfd up; the scheduler's read of the eventfd then settles
// everything queued. The read is queued only while jobs are out, so an idle program waits on
// nothing of ours.
struct Settler {
  std::mutex mutex;
  std::vector<std::function<void()>> ended;
  int fd = -1;
  std::size_t outstanding = 0;  // scheduler's thread only
  bool reading = false;         // scheduler's thread only
  std::array<char, 8> count{};
};

Settler& settler() {
  // Never destroyed: workers of a pool that outlives main's return may still queue to it.
  static Settler* s = nullptr;
  static int madeIn = -1;
  if (madeIn != forkGeneration.load(std::memory_order_relaxed)) {
    auto* made = new Settler;
    made->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made->fd < 0) Posix::fail("eventfd", "", errno);
    s = made;
    madeIn = forkGeneration.load(std::memory_order_relaxed);
  }
  return *s;
}

void settleEnded();

void readEnded() {
  Settler& s = settler();
  if (s.reading || s.outstanding == 0) return;
  s.reading = true;
  Fibrel::Promise<long> r = Fibrel_unix::read(s.fd, s.count, 0, 8);
  Fibrel::Promise<Fibrel::Unit> done = Fibrel::bindOrHandle(
      r,
      [](long) {
        settleEnded();
        return Fibrel::return_(Fibrel::Unit{});
      },
      [](std::exception_ptr e) -> Fibrel::Promise<Fibrel::Unit> {
        settler().reading = false;
        return Fibrel::fail<Fibrel::Unit>(e);
      });
  (void)done;
}

void settleEnded() {
  Settler& s = settler();
  s.reading = false;
  std::vector<std::function<void()>> ended;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ended.swap(s.ended);
  }
  s.outstanding -= ended.size();
  readEnded();
  // A waiter that raises must not leave the other promises pending for ever.
  std::exception_ptr first;
  for (auto& settle : ended) {
    try {
      settle();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace

void detail::postSettled(Pool& pool, std::function<void()> work, std::function<void()> settle) {
  Settler& s = settler();
  ++s.outstanding;
  readEnded();
  pool.post([&s, work = std::move(work), settle = std::move(settle)]() mutable {
    work();
    bool first;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      first = s.ended.empty();
      s.ended.push_back(std::move(settle));
    }
    // The scheduler takes every ended job at each wakeup: only the first since it last took
    // them needs to wake it.
    if (!first) return;
    const std::uint64_t one = 1;
    ssize_t n = ::write(s.fd, &one, sizeof one);  // an overflowing count already wakes the reader
    (void)n;
  });
}

Pool& digests() {
  // More threads than this only contend for the disk and the memory bus.
  static const int threads =
      static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  static Pool pool(threads);
  static const int madeIn = forkGeneration.load(std::memory_order_relaxed);
  const int now = forkGeneration.load(std::memory_order_relaxed);
  if (now == madeIn) return pool;
  // The parent's pool has no threads here; its own is never destroyed, as its settler.
  static Pool* forked = nullptr;
  static int forkedIn = -1;
  if (forkedIn != now) {
    forked = new Pool(threads);
    forkedIn = now;
  }
  return *forked;
}

}  // namespace Workpool
