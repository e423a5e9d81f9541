#include "fibrel/workpool.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>

#include "fibrel/fibrel_unix.h"
#include "platform/posix.h"
#include "twbase/twarg.h"

namespace Workpool {

namespace {

// How long a worker that ran out of jobs keeps looking before it sleeps. A wakeup costs the
// poster and the sleeper a few microseconds of processor; a spin costs all of its length, so it
// pays only when the next job comes within about that. The jobs of a file scan or a copy come
// tens of microseconds apart: there the workers sleep and the spin stays off.
constexpr auto kSpin = std::chrono::microseconds(20);
// The last 16 jobs that found a worker idle, one bit each (1: it came within kSpin); a worker
// spins only while at least 12 of them did.
constexpr unsigned kGapsMask = 0xffff;
constexpr int kSpinWhen = 12;

}  // namespace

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

void Pool::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::deque<std::function<void()>> dropped;
  dropped.swap(jobs_);
  queued_.store(0, std::memory_order_relaxed);
  // The dropped tasks break their promises outside the lock, before the wait.
  lock.unlock();
  dropped.clear();
  if (onWorker()) return;  // a job cannot wait for itself to end
  lock.lock();
  idle_.wait(lock, [this] { return running_ == 0; });
}

void Pool::post(std::function<void()> job) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (jobs_.empty() && spinning_ + sleeping_ > 0) {
      // Whether a worker spinning since the last one went idle would have taken this job.
      const bool soon = std::chrono::steady_clock::now() - idleSince_ <= kSpin;
      recentGaps_ = ((recentGaps_ << 1) | (soon ? 1u : 0u)) & kGapsMask;
    }
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    // A spinning worker takes the job without a wakeup, which costs the poster a system call and
    // the sleeper's processor an interrupt.
    wake = sleeping_ > 0 && jobs_.size() > static_cast<std::size_t>(spinning_);
  }
  if (wake) ready_.notify_one();
}

void Pool::quiesce() {
  // Polled rather than signalled, to leave the workers' path alone; a fork is rare.
  std::unique_lock<std::mutex> lock(mutex_);
  while (!jobs_.empty() || sleeping_ < size()) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    lock.lock();
  }
}

namespace {
thread_local bool isWorker = false;
}

bool onWorker() { return isWorker; }

namespace {

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

std::optional<std::function<void()>> Pool::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool spun = false;
  for (;;) {
    if (stopping_) return std::nullopt;
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      ++running_;
      return job;
    }
    if (!spun) idleSince_ = std::chrono::steady_clock::now();
    // One worker at a time spins, and only while the recent jobs came close behind each other:
    // enough to take the next job of a busy scheduler without a wakeup, without keeping a
    // processor busy waiting for jobs that come farther apart.
    if (!spun && spinning_ == 0 && std::popcount(recentGaps_) >= kSpinWhen) {
      spun = true;
      ++spinning_;
      const auto until = idleSince_ + kSpin;
      lock.unlock();
      for (int i = 0; queued_.load(std::memory_order_acquire) == 0; ++i) {
        relax();
        if (i % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
      }
      lock.lock();
      --spinning_;
      continue;
    }
    ++sleeping_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --sleeping_;
    spun = false;
  }
}

void Pool::work() {
  isWorker = true;
  // The handlers of terminating signals run on the other threads, which may then wait for the
  // file work of the workers (see Os::TempCreation).
  sigset_t terminating;
  sigemptyset(&terminating);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&terminating, sig);
  ::pthread_sigmask(SIG_BLOCK, &terminating, nullptr);
  while (std::optional<std::function<void()>> job = next()) {
    (*job)();     // a packaged task: its exception goes to its future
    job.reset();  // its captures go while the pool still counts it as running
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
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
  std::size_t outstanding = 0;       // scheduler's thread only
  bool reading = false;              // scheduler's thread only
  unsigned long readGeneration = 0;  // the scheduler's generation when the read was queued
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
  // A reset of the scheduler (a server between clients) dropped the read queued before it.
  if (s.reading && s.readGeneration != Fibrel_unix::generation()) s.reading = false;
  if (s.reading || s.outstanding == 0) return;
  s.reading = true;
  s.readGeneration = Fibrel_unix::generation();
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
    // Jobs ended before this one and not settled yet have already counted the eventfd up, and
    // the scheduler takes the whole queue after its read: one count is enough.
    if (!first) return;
    const std::uint64_t one = 1;
    ssize_t n = ::write(s.fd, &one, sizeof one);  // an overflowing count already wakes the reader
    (void)n;
  });
}

namespace {
// The fork generation whose digest pool exists; -1 while none does.
std::atomic<int> digestsMadeIn{-1};
}  // namespace

Pool& digests() {
  // More threads than this only contend for the disk and the memory bus.
  static const int threads =
      static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  static Pool pool(threads);
  static const int madeIn = [] {
    // A job still running when the process tears down could use what is already gone.
    Twarg::beforeExit([] { pool.drain(); });
    const int generation = forkGeneration.load(std::memory_order_relaxed);
    digestsMadeIn.store(generation, std::memory_order_relaxed);
    return generation;
  }();
  const int now = forkGeneration.load(std::memory_order_relaxed);
  if (now == madeIn) return pool;
  // The parent's pool has no threads here; its own is never destroyed, as its settler.
  static Pool* forked = nullptr;
  static int forkedIn = -1;
  if (forkedIn != now) {
    forked = new Pool(threads);
    forkedIn = now;
    digestsMadeIn.store(now, std::memory_order_relaxed);
    Twarg::beforeExit([p = forked] { p->drain(); });
  }
  return *forked;
}

void quiesceForFork() {
  const int now = forkGeneration.load(std::memory_order_relaxed);
  if (digestsMadeIn.load(std::memory_order_relaxed) == now) digests().quiesce();
}

}  // namespace Workpool
