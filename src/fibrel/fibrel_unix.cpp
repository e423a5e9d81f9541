#include "fibrel/fibrel_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "fibrel/pqueue.h"
#include "platform/posix.h"

namespace Fibrel_unix {

using Fibrel::Promise;
using Fibrel::Unit;

// A change of the time of day neither wakes sleepers early nor holds them.
double clockNow() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// ---- Clock and scheduler state ----------------------------------------------------------------

struct Sleeper {
  double time;  // 0.0: at the next pass
  std::uint64_t generation;
  Promise<Unit> promise;
};

int compareSleepers(const Sleeper& a, const Sleeper& b) {
  if (a.time != b.time) return a.time < b.time ? -1 : 1;
  if (a.generation != b.generation) return a.generation < b.generation ? -1 : 1;
  return 0;
}

using SleepOps = Pqueue::Ops<Sleeper, int (*)(const Sleeper&, const Sleeper&)>;
const SleepOps sleepOps(compareSleepers);

// A queued request. The loop tries it when its descriptor is ready; once it has an outcome it is
// taken off its queue and only then settled, so continuations see the queue without it.
struct Request {
  explicit Request(int fd) : fd(fd) {}
  virtual ~Request() = default;
  // Performs the action: false when it cannot complete yet, true once the outcome is stored.
  virtual bool attempt() = 0;
  virtual void settle() = 0;
  int fd;  // the descriptor; -1 for a child wait
  bool queued = true;
};

bool cannotCompleteYet(const Platform::UnixError& e) {
  return e.code() == EAGAIN || e.code() == EWOULDBLOCK || e.code() == EINTR;
}

// `Action` returns std::optional<T>: nothing while it cannot complete yet.
template <class T, class Action>
struct ActionRequest final : Request {
  ActionRequest(int fd, Promise<T> p, Action a)
      : Request(fd), promise(std::move(p)), action(std::move(a)) {}
  bool attempt() override {
    try {
      std::optional<T> r = action();
      if (!r) return false;
      result.emplace(std::move(*r));
    } catch (const Platform::UnixError& e) {
      if (cannotCompleteYet(e)) return false;
      error = std::current_exception();
    } catch (...) {
      error = std::current_exception();
    }
    return true;
  }
  void settle() override {
    if (error) {
      Fibrel::wakeup_exn(promise, error);
    } else {
      Fibrel::wakeup(promise, std::move(*result));
    }
  }
  Promise<T> promise;
  Action action;
  std::optional<T> result;
  std::exception_ptr error;
};

// Oldest first: the queue order (most recently queued first) is the reverse.
using Queue = std::vector<std::shared_ptr<Request>>;

struct State {
  // The sleepers: those due at the next pass (wake-up time 0.0) in a first-in first-out queue,
  // the timed ones in the persistent timer queue. The order is the one of a single queue ordered
  // by (time, generation): 0.0 comes before every real time, and among the 0.0 sleepers the
  // generations grow in the order they were queued. Yielding, the common case, stays O(1).
  std::deque<Sleeper> nextPass;
  SleepOps::Q sleepQueue;
  std::uint64_t sleepCounter = 0;
  Queue inputQueue;   // Read, Accept, Wait
  Queue outputQueue;  // Write, CheckSocket
  Queue childList;
  double cachedTime = -1.0;  // per pass; -1.0: not read yet
};

// Never destroyed: at exit, pending promises must not be freed after the promise library's own
// per-thread state is gone.
State& state = *new State;

// Set by the SIGCHLD handler, which also writes a byte to the signal pipe: every wait watches its
// read end, so a child that ends just before the wait still ends it.
volatile sig_atomic_t childFlag = 0;
int signalPipe[2] = {-1, -1};

extern "C" void onChildEnded(int) {
  int saved = errno;
  childFlag = 1;
  if (signalPipe[1] >= 0) {
    char b = 0;
    ssize_t r = ::write(signalPipe[1], &b, 1);  // a full pipe already says it all
    (void)r;
  }
  errno = saved;
}

void drainSignalPipe() {
  if (signalPipe[0] < 0) return;
  char buf[64];
  while (::read(signalPipe[0], buf, sizeof buf) > 0) {
  }
}

double now() {
  if (state.cachedTime < 0) state.cachedTime = clockNow();
  return state.cachedTime;
}

template <class T, class Action>
Promise<T> enqueue(Queue& q, int fd, Action a) {
  auto p = Fibrel::wait<T>();
  q.push_back(std::make_shared<ActionRequest<T, Action>>(fd, p, std::move(a)));
  return p;
}

// ---- The loop ------------------------------------------------------------------------------

const char kNothingQueued[] =
    "Internal error: Fibrel_unix.run would wait for ever: the promise is pending and nothing "
    "can settle it (no sleeper, no queued input or output, no child to wait for)";

std::optional<double> nextSleeper() {
  if (!state.nextPass.empty()) return 0.0;
  if (sleepOps.isEmpty(state.sleepQueue)) return std::nullopt;
  return sleepOps.findMin(state.sleepQueue).time;
}

struct Ready {
  std::vector<std::shared_ptr<Request>> readers, writers;
};

// The wait: for a queued descriptor to become ready, for at most `delay` seconds (-1.0: no limit,
// 0.0: a mere check); with no descriptor just a pause ended early by a child-ended signal.
void selectStep(double delay, Ready& ready) {
  State& s = state;
  if (s.inputQueue.empty() && s.outputQueue.empty()) {
    if (delay == 0.0) return;
    if (delay < 0.0 && s.childList.empty()) throw Util::Fatal(kNothingQueued);
  }
  std::vector<std::shared_ptr<Request>> watched;
  std::vector<pollfd> fds;
  watched.reserve(s.inputQueue.size() + s.outputQueue.size());
  fds.reserve(s.inputQueue.size() + s.outputQueue.size() + 1);
  for (auto it = s.inputQueue.rbegin(); it != s.inputQueue.rend(); ++it) {
    watched.push_back(*it);
    fds.push_back({(*it)->fd, POLLIN, 0});
  }
  const std::size_t inputs = fds.size();
  for (auto it = s.outputQueue.rbegin(); it != s.outputQueue.rend(); ++it) {
    watched.push_back(*it);
    fds.push_back({(*it)->fd, POLLOUT, 0});
  }
  fds.push_back({signalPipe[0], POLLIN, 0});  // ignored by poll while negative

  timespec limit{};
  timespec* limitp = nullptr;
  if (delay >= 0.0) {
    double secs = std::min(delay, 1e9);
    limit.tv_sec = static_cast<time_t>(secs);
    limit.tv_nsec = static_cast<long>((secs - static_cast<double>(limit.tv_sec)) * 1e9);
    limit.tv_nsec = std::clamp(limit.tv_nsec, 0L, 999999999L);
    limitp = &limit;
  }
  int rc = ::ppoll(fds.data(), fds.size(), limitp, nullptr);
  int err = errno;
  // The wait may have ended before the delay ran out (a descriptor, a signal): read the clock
  // again rather than assume the whole delay passed, so that no sleeper wakes early.
  if (delay != 0.0) s.cachedTime = -1.0;
  if (rc < 0) {
    if (err == EINTR) return;  // serves nobody this pass
    Posix::fail("poll", "", err);
  }
  if (fds.back().revents & POLLIN) {
    drainSignalPipe();
    childFlag = 1;
  }
  if (rc == 0) return;
  // POLLNVAL is the bad-descriptor report of one descriptor: serve it, so that its request fails
  // with the system's error.
  const short anyIn = POLLIN | POLLHUP | POLLERR | POLLNVAL;
  const short anyOut = POLLOUT | POLLHUP | POLLERR | POLLNVAL;
  for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
    if (i < inputs) {
      if (fds[i].revents & anyIn) ready.readers.push_back(watched[i]);
    } else if (fds[i].revents & anyOut) {
      ready.writers.push_back(watched[i]);
    }
  }
}

void wakeSleepers() {
  State& s = state;
  const std::uint64_t bound = s.sleepCounter;
  for (;;) {
    std::optional<Promise<Unit>> p;
    if (!s.nextPass.empty()) {  // the least sleeper is there whenever there is one
      if (s.nextPass.front().generation > bound) return;  // created during this step
      p.emplace(std::move(s.nextPass.front().promise));
      s.nextPass.pop_front();
    } else {
      if (sleepOps.isEmpty(s.sleepQueue)) return;
      const Sleeper& least = sleepOps.findMin(s.sleepQueue);
      if (least.time > now()) return;
      if (least.generation > bound) return;
      p.emplace(least.promise);
      s.sleepQueue = sleepOps.removeMin(s.sleepQueue);
    }
    Fibrel::wakeup(*p, Unit{});
  }
}

// The request step. A request already gone was served by a nested run: skip it.
void serve(Queue& q, const std::shared_ptr<Request>& r) {
  if (!r->queued) return;
  if (!r->attempt()) return;
  r->queued = false;
  q.erase(std::find(q.begin(), q.end(), r));
  r->settle();
}

void pass() {
  State& s = state;
  s.cachedTime = -1.0;
  std::optional<double> next = nextSleeper();
  double delay = -1.0;
  if (next) delay = *next == 0.0 ? 0.0 : std::max(0.0, *next - now());
  Ready ready;
  selectStep(delay, ready);
  wakeSleepers();
  for (const auto& r : ready.readers) serve(s.inputQueue, r);
  for (const auto& w : ready.writers) serve(s.outputQueue, w);
  if (childFlag) {
    childFlag = 0;
    drainSignalPipe();
    Queue children(s.childList.rbegin(), s.childList.rend());
    try {
      for (const auto& c : children) serve(s.childList, c);
    } catch (...) {
      childFlag = 1;  // the entries not looked at yet may have ended too: look again next pass
      throw;
    }
  }
}

// ---- Channels --------------------------------------------------------------------------------

constexpr std::size_t kChannelBuffer = 65536;

bool badRange(std::size_t size, long position, long length) {
  return position < 0 || length < 0 || static_cast<std::size_t>(length) > size ||
         static_cast<std::size_t>(position) > size - static_cast<std::size_t>(length);
}

bool wouldBlock(const Platform::UnixError& e) {
  return e.code() == EAGAIN || e.code() == EWOULDBLOCK;
}

[[noreturn]] void badDescriptor() { throw Platform::SysError("Bad file descriptor"); }

// Waits, blocking the process, until `fd` can take more bytes.
void waitWritable(int fd) {
  std::vector<pollfd> fds{{fd, POLLOUT, 0}};
  Posix::poll(fds, -1);
}

Promise<Unit> waitReadable(int fd) {
  return enqueue<Unit>(state.inputQueue, fd, [] { return std::optional<Unit>(Unit{}); });
}

}  // namespace

namespace detail {

struct ChannelAccess {
  static std::string& buffer(OutChannel& c) { return c.buf_; }
  static bool isOpen(const OutChannel& c) { return c.open_; }
};

void runUntil(const std::function<bool()>& settled) {
  while (!settled()) pass();
}

}  // namespace detail

std::shared_ptr<InChannel> InChannel::ofDescriptor(int fd) {
  return std::make_shared<InChannel>(fd);
}

InChannel::InChannel(int fd) : fd_(fd), buf_(kChannelBuffer) {}

InChannel::~InChannel() {
  if (open_) ::close(fd_);
}

bool InChannel::fill() {
  if (!open_) badDescriptor();
  std::size_t n;
  try {
    n = Posix::read(fd_, buf_.data(), buf_.size());
  } catch (const Platform::UnixError& e) {
    if (wouldBlock(e)) throw Platform::SysBlockedIo();
    throw;
  }
  pos_ = 0;
  end_ = n;
  return n > 0;
}

char InChannel::inputChar() {
  if (!open_) badDescriptor();
  if (pos_ == end_ && !fill()) throw Platform::EndOfFile();
  return buf_[pos_++];
}

long InChannel::input(std::span<char> buf, long position, long length) {
  if (badRange(buf.size(), position, length)) throw Platform::InvalidArgument("input");
  if (!open_) badDescriptor();
  if (length == 0) return 0;
  if (pos_ == end_ && !fill()) return 0;
  std::size_t n = std::min(static_cast<std::size_t>(length), end_ - pos_);
  std::memcpy(buf.data() + position, buf_.data() + pos_, n);
  pos_ += n;
  return static_cast<long>(n);
}

void InChannel::close() {
  if (!open_) return;
  open_ = false;
  pos_ = end_ = 0;
  Posix::close(fd_);
}

std::shared_ptr<OutChannel> OutChannel::ofDescriptor(int fd) {
  return std::make_shared<OutChannel>(fd);
}

OutChannel::OutChannel(int fd) : fd_(fd) {}

OutChannel::~OutChannel() {
  if (open_) ::close(fd_);
}

void OutChannel::check() const {
  if (!open_) badDescriptor();
}

void OutChannel::output(std::string_view bytes) {
  check();
  buf_.append(bytes);
  if (buf_.size() >= kChannelBuffer) flush();
}

void OutChannel::flush() {
  check();
  std::size_t done = 0;
  try {
    while (done < buf_.size()) {
      try {
        done += Posix::write(fd_, buf_.data() + done, buf_.size() - done);
      } catch (const Platform::UnixError& e) {
        if (!wouldBlock(e)) throw;
        waitWritable(fd_);
      }
    }
  } catch (...) {
    buf_.erase(0, done);
    throw;
  }
  buf_.clear();
}

void OutChannel::close() {
  if (!open_) return;
  std::exception_ptr failure;
  try {
    flush();
  } catch (...) {
    failure = std::current_exception();
  }
  buf_.clear();
  open_ = false;
  try {
    Posix::close(fd_);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- Scheduler -------------------------------------------------------------------------------

Promise<Unit> sleep(double seconds) {
  auto p = Fibrel::wait<Unit>();
  std::uint64_t generation = ++state.sleepCounter;
  if (seconds > 0.0) {
    state.sleepQueue = sleepOps.add(Sleeper{clockNow() + seconds, generation, p}, state.sleepQueue);
  } else {  // NaN counts as 0 too
    state.nextPass.push_back(Sleeper{0.0, generation, p});
  }
  return p;
}

Promise<Unit> yield() { return sleep(0.0); }

// ---- Descriptors and sockets ---------------------------------------------------------------

namespace {

// Tries the action at once; when the descriptor is not ready, queues it for the loop.
template <class T, class Action>
Promise<T> nowOrQueued(Queue& q, int fd, Action action) {
  try {
    if (std::optional<T> r = action()) return Fibrel::return_(std::move(*r));
  } catch (const Platform::UnixError& e) {
    if (!wouldBlock(e)) return Fibrel::fail<T>(std::current_exception());
  } catch (...) {
    return Fibrel::fail<T>(std::current_exception());
  }
  return enqueue<T>(q, fd, std::move(action));
}

}  // namespace

Promise<long> read(int fd, std::span<char> buf, long position, long length) {
  if (badRange(buf.size(), position, length)) {
    return Fibrel::fail<long>(Platform::InvalidArgument("read"));
  }
  char* at = buf.data() + position;
  return nowOrQueued<long>(state.inputQueue, fd, [fd, at, length]() -> std::optional<long> {
    if (auto n = Posix::readIfReady(fd, at, static_cast<std::size_t>(length))) {
      return static_cast<long>(*n);
    }
    return std::nullopt;
  });
}

Promise<long> write(int fd, std::span<const char> buf, long position, long length) {
  if (badRange(buf.size(), position, length)) {
    return Fibrel::fail<long>(Platform::InvalidArgument("write"));
  }
  const char* at = buf.data() + position;
  return nowOrQueued<long>(state.outputQueue, fd, [fd, at, length]() -> std::optional<long> {
    if (auto n = Posix::writeIfReady(fd, at, static_cast<std::size_t>(length))) {
      return static_cast<long>(*n);
    }
    return std::nullopt;
  });
}

// ---- Work on threads of its own --------------------------------------------------------------

namespace {
constexpr std::size_t threadStack = std::size_t{16} << 20;

void* runThread(void* f) {
  (*static_cast<std::function<void()>*>(f))();
  return nullptr;
}
}  // namespace

Thread::Thread(std::function<void()> f)
    : f_(std::make_unique<std::function<void()>>(std::move(f))) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr)) throw std::system_error(e, std::generic_category());
  pthread_attr_setstacksize(&attr, threadStack);
  pthread_t id;
  int e = pthread_create(&id, &attr, runThread, f_.get());
  pthread_attr_destroy(&attr);
  if (e) throw std::system_error(e, std::generic_category(), "pthread_create");
  id_ = static_cast<unsigned long>(id);
  joinable_ = true;
}

void Thread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(static_cast<pthread_t>(id_), nullptr);
}

namespace detail {

Promise<Unit> runOnThread(std::function<void()> job) {
  auto [r, w] = co_await pipe();
  struct Ends {
    int r, w;
    std::unique_ptr<Thread> thread;
    ~Ends() {
      thread.reset();  // waits for the job: it writes to w
      ::close(r);
      ::close(w);
    }
  } ends{r, w, nullptr};
  auto shared = std::make_shared<std::function<void()>>(std::move(job));
  try {
    ends.thread = std::make_unique<Thread>([shared, w = w] {
      (*shared)();
      char done = 1;
      while (::write(w, &done, 1) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::system_error&) {
    (*shared)();
    co_return Unit{};
  }
  char done = 0;
  co_await read(ends.r, std::span<char>(&done, 1), 0, 1);
  co_return Unit{};
}

}  // namespace detail

Promise<std::pair<int, int>> pipe() {
  auto [r, w] = Posix::pipe();
  Posix::setNonBlock(r.get(), true);
  Posix::setNonBlock(w.get(), true);
  return Fibrel::return_(std::make_pair(r.release(), w.release()));
}

Promise<int> socket(int domain, int type, int protocol) {
  int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) Posix::failErrno("socket", "");
  return Fibrel::return_(fd);
}

Promise<std::pair<int, int>> socketPair(int domain, int type, int protocol) {
  int fds[2];
  if (::socketpair(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol, fds) != 0) {
    Posix::failErrno("socketpair", "");
  }
  return Fibrel::return_(std::make_pair(fds[0], fds[1]));
}

Promise<std::pair<int, SockAddr>> accept(int fd) {
  return enqueue<std::pair<int, SockAddr>>(
      state.inputQueue, fd, [fd]() -> std::optional<std::pair<int, SockAddr>> {
        SockAddr peer;
        peer.len = sizeof peer.addr;
        int s = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer.addr), &peer.len,
                          SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) Posix::failErrno("accept", "");
        return std::make_pair(s, peer);
      });
}

Promise<Unit> connect(int fd, const SockAddr& addr) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) == 0) {
    return Fibrel::return_(Unit{});
  }
  int err = errno;
  if (err != EINPROGRESS && err != EWOULDBLOCK && err != EAGAIN && err != EINTR) {
    return Fibrel::fail<Unit>(Platform::UnixError(err, "connect", ""));
  }
  // Done once the socket has a peer. A failed connection leaves its error in SO_ERROR, which is
  // read without consuming a byte of a stream that might have been established after all.
  return enqueue<Unit>(state.outputQueue, fd, [fd]() -> std::optional<Unit> {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return Unit{};
    if (errno != ENOTCONN) Posix::failErrno("getpeername", "");
    int soError = 0;
    socklen_t soLen = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0) {
      Posix::failErrno("getsockopt", "");
    }
    if (soError == 0) return std::nullopt;  // still in progress
    Posix::fail("connect", "", soError);
  });
}

// ---- Channels (cooperative) --------------------------------------------------------------------

Promise<char> inputChar(InCh ch) {
  try {
    return Fibrel::return_(ch->inputChar());
  } catch (const Platform::SysBlockedIo&) {
  } catch (...) {
    return Fibrel::fail<char>(std::current_exception());
  }
  int fd = ch->descriptor();
  return Fibrel::bind(waitReadable(fd), [ch = std::move(ch)] { return inputChar(ch); });
}

Promise<long> input(InCh ch, std::span<char> buf, long position, long length) {
  try {
    return Fibrel::return_(ch->input(buf, position, length));
  } catch (const Platform::SysBlockedIo&) {
  } catch (...) {
    return Fibrel::fail<long>(std::current_exception());
  }
  int fd = ch->descriptor();
  return Fibrel::bind(waitReadable(fd), [ch = std::move(ch), buf, position, length] {
    return input(ch, buf, position, length);
  });
}

namespace {

Promise<Unit> reallyInputLoop(InCh ch, std::span<char> buf, long position, long length) {
  while (length > 0) {
    long n = co_await input(ch, buf, position, length);
    if (n == 0) throw Platform::EndOfFile();
    position += n;
    length -= n;
  }
  co_return Unit{};
}

// One byte from the channel's buffer or descriptor; nothing when it would block.
std::optional<char> tryInputChar(InChannel& ch) {
  try {
    return ch.inputChar();
  } catch (const Platform::SysBlockedIo&) {
    return std::nullopt;
  }
}

}  // namespace

Promise<Unit> really_input(InCh ch, std::span<char> buf, long position, long length) {
  if (badRange(buf.size(), position, length)) {
    return Fibrel::fail<Unit>(Platform::InvalidArgument("really_input"));
  }
  return reallyInputLoop(std::move(ch), buf, position, length);
}

Promise<std::string> readLine(InCh ch) {
  std::string buf(128, '\0');
  std::size_t count = 0;
  for (;;) {
    if (count == buf.size()) buf.resize(buf.size() * 2);
    char c;
    try {
      std::optional<char> got = tryInputChar(*ch);
      if (got) {
        c = *got;
      } else {
        c = co_await inputChar(ch);
      }
    } catch (const Platform::EndOfFile&) {
      if (count == 0) throw;
      break;
    }
    if (c == '\n') break;
    buf[count++] = c;
  }
  buf.resize(count);
  co_return std::move(buf);
}

// ---- Child processes ------------------------------------------------------------------------

Promise<std::pair<pid_t, Status>> waitpid(int flags, pid_t pid) {
  using Result = std::pair<pid_t, Status>;
  if (flags & WNOHANG) {
    try {
      auto [r, status] = Posix::waitpid(pid, flags);
      return Fibrel::return_(Result(r, Status::fromWaitStatus(status)));
    } catch (...) {
      return Fibrel::fail<Result>(std::current_exception());
    }
  }
  auto once = [flags, pid]() -> std::optional<Result> {
    auto [r, status] = Posix::waitpid(pid, flags | WNOHANG);
    if (r == 0) return std::nullopt;
    return Result(r, Status::fromWaitStatus(status));
  };
  try {
    if (auto r = once()) return Fibrel::return_(*r);
  } catch (...) {
    return Fibrel::fail<Result>(std::current_exception());
  }
  return enqueue<Result>(state.childList, -1, once);
}

Promise<std::pair<pid_t, Status>> wait() { return waitpid(0, -1); }

namespace {

enum class Kind { In, Out, InOut, Full };

struct ProcessKey {
  Kind kind;
  const void* in;
  const void* out;
  const void* err;
  bool operator==(const ProcessKey&) const = default;
};

struct ProcessKeyHash {
  std::size_t operator()(const ProcessKey& k) const {
    std::hash<const void*> h;
    return h(k.in) ^ (h(k.out) * 31) ^ (h(k.err) * 131) ^ static_cast<std::size_t>(k.kind);
  }
};

struct ProcessEntry {
  pid_t pid;
  // Held so that no other channel can take the same address while the entry exists.
  std::shared_ptr<void> in, out, err;
};

using ProcessTable = std::unordered_map<ProcessKey, ProcessEntry, ProcessKeyHash>;

ProcessTable& processTable() {
  static ProcessTable table(7);
  return table;
}

// The command line of the shell, checked and prepared before fork.
std::string checkedCommand(const std::string& command) {
  return Posix::checkedPath("execv", command);
}

// Forks a child that runs the shell with the command, with wire[i] (when not -1) as its
// descriptor i. Everything the child needs is prepared before the fork: between fork and exec the
// child makes only async-signal-safe calls. The descriptors we hold are close-on-exec, so the
// exec closes every one that was not wired in; descriptors are first copied above 2 so that
// wiring works even when one of our own descriptors is 0, 1 or 2 (the parent had it closed).
pid_t spawn(const std::string& command, const int (&wire)[3],
            const std::vector<std::string>* environment) {
  std::string cmd = checkedCommand(command);
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  std::vector<char*> envp;
  if (environment) {
    for (const auto& e : *environment) {
      if (e.find('\0') != std::string::npos) Posix::fail("execve", e, EINVAL);
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
  }
  char* const* env = environment ? envp.data() : environ;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);

  pid_t pid = ::fork();
  if (pid < 0) Posix::failErrno("fork", "");
  if (pid == 0) {
    ::sigaction(SIGPIPE, &dfl, nullptr);
    int high[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
      if (wire[i] >= 0 && (high[i] = ::fcntl(wire[i], F_DUPFD_CLOEXEC, 3)) < 0) ::_exit(127);
    }
    for (int i = 0; i < 3; ++i) {
      if (wire[i] >= 0 && ::dup2(high[i], i) < 0) ::_exit(127);
    }
    ::execve("/bin/sh", const_cast<char* const*>(argv), env);
    ::_exit(127);
  }
  return pid;
}

// A pipe whose end `ours` (0: read, 1: write) is non-blocking; the child's end stays blocking,
// as programs expect of their standard streams. Both close-on-exec.
std::pair<Posix::Fd, Posix::Fd> childPipe(int ours) {
  auto p = Posix::pipe();
  Posix::setNonBlock(ours == 0 ? p.first.get() : p.second.get(), true);
  return p;
}

void record(Kind kind, const InCh& in, const OutCh& out, const InCh& err, pid_t pid) {
  processTable()[ProcessKey{kind, in.get(), out.get(), err.get()}] =
      ProcessEntry{pid, in, out, err};
}

pid_t takeProcess(const ProcessKey& key, const char* call) {
  auto& table = processTable();
  auto it = table.find(key);
  if (it == table.end()) Posix::fail(call, "", EBADF);
  pid_t pid = it->second.pid;
  table.erase(it);
  return pid;
}

void closeCapturing(std::exception_ptr& failure, const std::function<void()>& close) {
  try {
    close();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}

// Writes what `out` holds, waiting cooperatively for the child to read; the failure, if any.
Promise<std::exception_ptr> drain(OutCh out) {
  std::exception_ptr failure;
  try {
    std::string& buf = detail::ChannelAccess::buffer(*out);
    while (detail::ChannelAccess::isOpen(*out) && !buf.empty()) {
      long n = co_await write(out->descriptor(), std::span<const char>(buf), 0,
                              static_cast<long>(buf.size()));
      buf.erase(0, static_cast<std::size_t>(n));
    }
  } catch (...) {
    failure = std::current_exception();
    detail::ChannelAccess::buffer(*out).clear();
  }
  co_return failure;
}

// Closes the channels (input, drained output, error), then waits for the child whatever
// happened; the first failure of a close fails the result after the wait.
Promise<Status> closeAndWait(pid_t pid, InCh in, OutCh out, InCh err) {
  std::exception_ptr failure;
  if (in) closeCapturing(failure, [&] { in->close(); });
  if (out) {
    std::exception_ptr drained = co_await drain(out);
    if (drained && !failure) failure = drained;
    closeCapturing(failure, [&] { out->close(); });
  }
  if (err) closeCapturing(failure, [&] { err->close(); });
  auto result = co_await waitpid(0, pid);
  if (failure) std::rethrow_exception(failure);
  co_return result.second;
}

}  // namespace

Promise<Status> system(const std::string& command) {
  const int wire[3] = {-1, -1, -1};
  pid_t pid = spawn(command, wire, nullptr);
  return Fibrel::bind(waitpid(0, pid),
                      [](const std::pair<pid_t, Status>& r) { return Fibrel::return_(r.second); });
}

Promise<InCh> openProcessIn(const std::string& command) {
  auto [r, w] = childPipe(0);
  const int wire[3] = {-1, w.get(), -1};
  pid_t pid = spawn(command, wire, nullptr);
  w.reset();
  InCh in = InChannel::ofDescriptor(r.release());
  record(Kind::In, in, nullptr, nullptr, pid);
  return Fibrel::return_(in);
}

Promise<OutCh> openProcessOut(const std::string& command) {
  auto [r, w] = childPipe(1);
  const int wire[3] = {r.get(), -1, -1};
  pid_t pid = spawn(command, wire, nullptr);
  r.reset();
  OutCh out = OutChannel::ofDescriptor(w.release());
  record(Kind::Out, nullptr, out, nullptr, pid);
  return Fibrel::return_(out);
}

Promise<std::pair<InCh, OutCh>> openProcess(const std::string& command) {
  auto [inR, inW] = childPipe(0);
  auto [outR, outW] = childPipe(1);
  const int wire[3] = {outR.get(), inW.get(), -1};
  pid_t pid = spawn(command, wire, nullptr);
  outR.reset();
  inW.reset();
  InCh in = InChannel::ofDescriptor(inR.release());
  OutCh out = OutChannel::ofDescriptor(outW.release());
  record(Kind::InOut, in, out, nullptr, pid);
  return Fibrel::return_(std::make_pair(in, out));
}

Promise<std::tuple<InCh, OutCh, InCh>> openProcessChannels(
    const std::string& command, const std::vector<std::string>& environment) {
  auto [inR, inW] = childPipe(0);
  auto [outR, outW] = childPipe(1);
  auto [errR, errW] = childPipe(0);
  const int wire[3] = {outR.get(), inW.get(), errW.get()};
  pid_t pid = spawn(command, wire, &environment);
  outR.reset();
  inW.reset();
  errW.reset();
  InCh in = InChannel::ofDescriptor(inR.release());
  OutCh out = OutChannel::ofDescriptor(outW.release());
  InCh err = InChannel::ofDescriptor(errR.release());
  record(Kind::Full, in, out, err, pid);
  return Fibrel::return_(std::make_tuple(in, out, err));
}

Promise<Status> close_process_in(const InCh& in) {
  pid_t pid = takeProcess({Kind::In, in.get(), nullptr, nullptr}, "close_process_in");
  return closeAndWait(pid, in, nullptr, nullptr);
}

Promise<Status> close_process_out(const OutCh& out) {
  pid_t pid = takeProcess({Kind::Out, nullptr, out.get(), nullptr}, "close_process_out");
  return closeAndWait(pid, nullptr, out, nullptr);
}

Promise<Status> close_process(const std::pair<InCh, OutCh>& channels) {
  const auto& [in, out] = channels;
  pid_t pid = takeProcess({Kind::InOut, in.get(), out.get(), nullptr}, "close_process");
  return closeAndWait(pid, in, out, nullptr);
}

Promise<Status> close_process_full(const std::tuple<InCh, OutCh, InCh>& channels) {
  const auto& [in, out, err] = channels;
  pid_t pid = takeProcess({Kind::Full, in.get(), out.get(), err.get()}, "close_process_full");
  return closeAndWait(pid, in, out, err);
}

// ---- Initialisation --------------------------------------------------------------------------

namespace {
unsigned long inits = 0;
}

unsigned long generation() { return inits; }

void init() {
  ++inits;
  static bool installed = false;
  if (!installed) {
    auto [r, w] = Posix::pipe();
    Posix::setNonBlock(r.get(), true);
    Posix::setNonBlock(w.get(), true);
    signalPipe[0] = r.release();
    signalPipe[1] = w.release();
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onChildEnded;
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGCHLD, &sa, nullptr) != 0) Posix::failErrno("sigaction", "SIGCHLD");
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = 0;
    if (::sigaction(SIGPIPE, &sa, nullptr) != 0) Posix::failErrno("sigaction", "SIGPIPE");
    processTable();
    installed = true;
  }
  State old = std::exchange(state, State{});
  childFlag = 0;
}

}  // namespace Fibrel_unix
