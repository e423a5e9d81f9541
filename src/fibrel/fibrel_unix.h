// fibrel_unix.h — the scheduler of the cooperative threads, and input, output and child
// processes that never block them.
//
// The scheduler is the only place where the program waits. Code that needs a value now calls
// run(p): the scheduler passes again and again over its work (sleepers whose time has come,
// queued reads, writes, accepts and connects, ended children), settling promises and so running
// their continuations, until p is settled. One pass: compute the delay to the earliest sleeper,
// wait with poll for a queued descriptor (or just that delay), wake the sleepers that are due,
// then serve the ready input requests, the ready output requests and, after a child-ended signal,
// the child waits. A sleeper created during a pass waits for the next one, so a thread that
// yields in a loop lets every other thread have its turn.
//
// This host is Unix: descriptors are non-blocking, reads and writes are tried at once and queued
// only when the system says EAGAIN, and children are started with fork and exec. The end of a
// child is noticed through SIGCHLD, whose handler writes to a pipe that every wait also watches,
// so a signal that arrives just before a wait still ends it. Every descriptor opened here is
// close-on-exec. init() sets SIGPIPE to be ignored (a write to a closed pipe or socket fails with
// EPIPE instead of killing the program); children get the default action back before exec.
//
// Buffers passed to read, write, input and really_input are views: the caller keeps the storage
// alive until the returned promise settles.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "fibrel/fibrel.h"
#include "twbase/util.h"

namespace Fibrel_unix {

// Creates the empty scheduler state (dropping whatever an earlier init left queued), and on the
// first call the signal pipe, the SIGCHLD handler, SIGPIPE ignored and the empty process table.
void init();
// How many times init has run: state queued under an earlier count is gone.
unsigned long generation();

// ---- Scheduler -----------------------------------------------------------------------------

// The scheduler's clock: monotonic seconds, well above 0.0 (which marks "at the next pass").
double clockNow();

// Resolved once `seconds` have passed, when the scheduler runs; 0 or less: at the next pass.
Fibrel::Promise<Fibrel::Unit> sleep(double seconds);
// sleep(0.0).
Fibrel::Promise<Fibrel::Unit> yield();

namespace detail {
// Runs scheduler passes until `settled()` is true (checked at the start of every pass).
void runUntil(const std::function<bool()>& settled);
}  // namespace detail

// Runs the scheduler until `p` is settled; returns its value or rethrows its exception. May be
// called from inside a continuation: the inner run serves all pending work until its own promise
// settles. An exception escaping a continuation run by the scheduler leaves run at once (what was
// being served is already off its queue; everything else stays queued). Throws Util::Fatal
// ("Internal error: ...") instead of waiting for ever when `p` is pending and nothing is queued at
// all (no sleeper, no request, no child wait).
template <class T>
T run(const Fibrel::Promise<T>& p) {
  detail::runUntil([&p] { return !p.isPending(); });
  if (p.isFailed()) std::rethrow_exception(p.error());
  return p.value();
}

// ---- Work on threads of its own --------------------------------------------------------------

// An operating-system thread running f, with a stack of 16 MiB whatever the limits of this process
// (the walks and decoders run there recurse as deep as the trees they read). Throws
// std::system_error when no thread can be started. The destructor waits for f to end.
class Thread {
 public:
  explicit Thread(std::function<void()> f);
  ~Thread() { join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  void join();

 private:
  std::unique_ptr<std::function<void()>> f_;
  unsigned long id_ = 0;  // pthread_t
  bool joinable_ = false;
};

namespace detail {
// Runs job() on a Thread of its own (here, when none can be started) and settles once it has
// returned; the scheduler waits for that like for input. job must not throw.
Fibrel::Promise<Fibrel::Unit> runOnThread(std::function<void()> job);
}  // namespace detail

// f() on a thread of its own while the cooperative threads go on; the promise settles with f's
// value or exception once f has returned. f must not touch the state of the cooperative threads.
template <class F>
auto onThread(F f) -> Fibrel::Promise<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto out = std::make_shared<std::pair<std::optional<R>, std::exception_ptr>>();
  std::function<void()> job = [f = std::move(f), out]() mutable {
    try {
      out->first.emplace(f());
    } catch (...) {
      out->second = std::current_exception();
    }
  };
  // No temporary in the awaited call: g++ 12 destroys such temporaries twice.
  Fibrel::Promise<Fibrel::Unit> done = detail::runOnThread(std::move(job));
  co_await std::move(done);
  if (out->second) std::rethrow_exception(out->second);
  co_return std::move(*out->first);
}

// ---- Descriptors and sockets ---------------------------------------------------------------
// A bad range (position or length negative, or beyond the buffer) gives a promise failed with
// Platform::InvalidArgument named after the call. System errors arrive unchanged as
// Platform::UnixError in the failed promise.

// Reads at most `length` bytes into buf[position...]; the count, 0 at end of stream.
Fibrel::Promise<long> read(int fd, std::span<char> buf, long position, long length);
// Writes at most `length` bytes of buf[position...]; the count written.
Fibrel::Promise<long> write(int fd, std::span<const char> buf, long position, long length);
// A new pipe (read end, write end), both non-blocking. System errors are thrown at once.
Fibrel::Promise<std::pair<int, int>> pipe();
// A new non-blocking socket. System errors are thrown at once.
Fibrel::Promise<int> socket(int domain, int type, int protocol);
// Two connected non-blocking sockets. System errors are thrown at once.
Fibrel::Promise<std::pair<int, int>> socketPair(int domain, int type, int protocol);

// A socket address as the system gives and takes it.
struct SockAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
};
// Always queued, even when a connection is waiting; the new socket is non-blocking.
Fibrel::Promise<std::pair<int, SockAddr>> accept(int fd);
// Connects at once, or when the connection in progress has been made; a refused or failed
// connection fails the promise with the system's error ("connect").
Fibrel::Promise<Fibrel::Unit> connect(int fd, const SockAddr& addr);

// ---- Channels --------------------------------------------------------------------------------

// A descriptor read through a buffer. Channels compare by identity (the shared pointer).
class InChannel {
 public:
  // Takes ownership of `fd`.
  static std::shared_ptr<InChannel> ofDescriptor(int fd);
  explicit InChannel(int fd);
  ~InChannel();  // closes the descriptor if still open
  InChannel(const InChannel&) = delete;
  InChannel& operator=(const InChannel&) = delete;

  int descriptor() const { return fd_; }
  // The next byte. Throws Platform::EndOfFile at the end of the stream, Platform::SysBlockedIo
  // when the descriptor is non-blocking and has nothing now, Platform::UnixError on errors and
  // Platform::SysError("Bad file descriptor") once closed.
  char inputChar();
  // Up to `length` bytes into buf[position...]: what the buffer holds, else one read of the
  // descriptor; 0 at end of stream. Platform::InvalidArgument("input") for a bad range; the
  // other failures as inputChar.
  long input(std::span<char> buf, long position, long length);
  // Closes the descriptor; closing again does nothing. Throws Platform::UnixError("close").
  void close();

 private:
  bool fill();  // false at end of stream
  int fd_;
  bool open_ = true;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
};

namespace detail {
struct ChannelAccess;
}

// A descriptor written through a buffer. Bytes leave when the buffer is full, on flush and on
// close. On a non-blocking descriptor a full pipe or socket makes the flush wait for room (the
// whole process waits), so no byte is lost. Destroying an open channel closes its descriptor and
// drops what is still buffered: close it.
class OutChannel {
 public:
  // Takes ownership of `fd`.
  static std::shared_ptr<OutChannel> ofDescriptor(int fd);
  explicit OutChannel(int fd);
  ~OutChannel();
  OutChannel(const OutChannel&) = delete;
  OutChannel& operator=(const OutChannel&) = delete;

  int descriptor() const { return fd_; }
  // Platform::UnixError on write errors (EPIPE when the reader went away),
  // Platform::SysError("Bad file descriptor") once closed.
  void output(std::string_view bytes);
  void outputChar(char c) { output(std::string_view(&c, 1)); }
  // Writes everything buffered.
  void flush();
  // Flushes, then closes the descriptor, which is closed even when the flush fails (that error is
  // thrown after the close). Closing again does nothing.
  void close();

 private:
  friend struct detail::ChannelAccess;
  void check() const;
  int fd_;
  bool open_ = true;
  std::string buf_;
};

using InCh = std::shared_ptr<InChannel>;
using OutCh = std::shared_ptr<OutChannel>;

// The next byte of the channel, waiting cooperatively for it; fails with Platform::EndOfFile at
// the end of the stream.
Fibrel::Promise<char> inputChar(InCh ch);
// The next line without its line feed (a carriage return before it stays). A last line without
// a line feed is returned as it is; fails with Platform::EndOfFile only when no byte was read.
Fibrel::Promise<std::string> readLine(InCh ch);
// Up to `length` bytes into buf[position...], 0 at end of stream; a bad range fails with
// Platform::InvalidArgument("input").
Fibrel::Promise<long> input(InCh ch, std::span<char> buf, long position, long length);
// Exactly `length` bytes into buf[position...]; Platform::EndOfFile when the stream ends first, a
// bad range fails with Platform::InvalidArgument("really_input") before anything is read.
Fibrel::Promise<Fibrel::Unit> really_input(InCh ch, std::span<char> buf, long position,
                                           long length);

// ---- Child processes ------------------------------------------------------------------------
// Commands run as "/bin/sh" "-c" command; a child that cannot run the shell exits with 127.
// Our ends of the pipes to a child are non-blocking, the child's ends blocking. Errors of
// creating the pipes or of forking are thrown at once, after closing whatever was opened.

using Status = Util::ProcessStatus;

// Waits for the child `pid` (-1: any child) with waitpid's `flags`; (pid, status). With WNOHANG
// the answer is immediate (pid 0 while the child runs); otherwise the promise settles when the
// child has ended. System errors (ECHILD ...) fail the promise.
Fibrel::Promise<std::pair<pid_t, Status>> waitpid(int flags, pid_t pid);
// waitpid(0, -1).
Fibrel::Promise<std::pair<pid_t, Status>> wait();
// Runs the command and waits for it.
Fibrel::Promise<Status> system(const std::string& command);

// What the command writes on its standard output.
Fibrel::Promise<InCh> openProcessIn(const std::string& command);
// The command's standard input.
Fibrel::Promise<OutCh> openProcessOut(const std::string& command);
// Both: (its standard output to read, its standard input to write).
Fibrel::Promise<std::pair<InCh, OutCh>> openProcess(const std::string& command);
// (standard output, standard input, standard error) of the command run with exactly the given
// environment ("NAME=value" texts).
Fibrel::Promise<std::tuple<InCh, OutCh, InCh>> openProcessChannels(
    const std::string& command, const std::vector<std::string>& environment);

// Each closes the channels that the matching opening returned (input, then output after draining
// it into the child cooperatively, then error) and waits for the child, whose status it gives.
// The child is waited for even when a close fails; that failure then fails the promise. Channels
// that the matching opening did not return: Platform::UnixError(EBADF, <the operation's name>,
// "") thrown at once.
Fibrel::Promise<Status> close_process_in(const InCh& in);
Fibrel::Promise<Status> close_process_out(const OutCh& out);
Fibrel::Promise<Status> close_process(const std::pair<InCh, OutCh>& channels);
Fibrel::Promise<Status> close_process_full(const std::tuple<InCh, OutCh, InCh>& channels);

}  // namespace Fibrel_unix
