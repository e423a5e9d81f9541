// Cooperative input and output over real pipes and sockets, channels, and child processes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fibrel/fibrel_unix.h"
#include "platform/posix.h"

namespace {

using Fibrel::Promise;
using Fibrel::Unit;
using Fibrel_unix::run;

class FibrelUnixIo : public ::testing::Test {
 protected:
  void SetUp() override { Fibrel_unix::init(); }
};

int errorCode(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Platform::UnixError& u) {
    return u.code();
  } catch (...) {
    return -1;
  }
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string tempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/fibunix-" + std::to_string(::getpid()) + "-" + name;
}

// An input channel on a (deleted) file holding `bytes`.
Fibrel_unix::InCh channelWith(const std::string& bytes) {
  std::string path = tempPath("bytes");
  Posix::Fd w = Posix::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Posix::writeAll(w.get(), bytes);
  Posix::Fd r = Posix::open(path, O_RDONLY);
  Posix::unlink(path);
  return Fibrel_unix::InChannel::ofDescriptor(r.release());
}

// Writes all of *data to fd, a chunk at a time, then closes fd.
Promise<Unit> writeAllThenClose(int fd, const std::string* data, long chunk) {
  long at = 0, size = static_cast<long>(data->size());
  while (at < size) {
    at += co_await Fibrel_unix::write(fd, *data, at, std::min(chunk, size - at));
  }
  Posix::close(fd);
  co_return Unit{};
}

// Reads fd to its end into *out.
Promise<Unit> readToEnd(int fd, std::string* out) {
  std::string buf(50000, '\0');
  for (;;) {
    long n = co_await Fibrel_unix::read(fd, buf, 0, static_cast<long>(buf.size()));
    if (n == 0) break;
    out->append(buf, 0, static_cast<std::size_t>(n));
  }
  co_return Unit{};
}

Promise<Unit> both(Promise<Unit> a, Promise<Unit> b) {
  co_await a;
  co_await b;
  co_return Unit{};
}

// ---- Descriptors and sockets ---------------------------------------------------------------

TEST_F(FibrelUnixIo, ReadIsTriedAtOnceAndQueuedOnlyWhenItWouldBlock) {
  auto [r, w] = run(Fibrel_unix::pipe());
  EXPECT_TRUE(Posix::fcntl(r, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(Posix::fcntl(w, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(Posix::fcntl(r, F_GETFD) & FD_CLOEXEC);
  std::string buf(10, '.');
  auto pending = Fibrel_unix::read(r, buf, 2, 5);
  EXPECT_TRUE(pending.isPending());
  auto wrote = Fibrel_unix::write(w, std::string_view("hello!"), 0, 6);
  ASSERT_TRUE(wrote.isResolved());
  EXPECT_EQ(wrote.value(), 6);
  EXPECT_EQ(run(pending), 5);
  EXPECT_EQ(buf, "..hello...");
  auto now = Fibrel_unix::read(r, buf, 0, 5);  // the "!" is there: no queueing
  ASSERT_TRUE(now.isResolved());
  EXPECT_EQ(now.value(), 1);
  Posix::close(r);
  Posix::close(w);
}

TEST_F(FibrelUnixIo, LastQueuedReadOnADescriptorIsServedFirst) {
  auto [r, w] = run(Fibrel_unix::pipe());
  std::string first(4, '\0'), second(4, '\0');
  auto r1 = Fibrel_unix::read(r, first, 0, 1);
  auto r2 = Fibrel_unix::read(r, second, 0, 1);
  Posix::writeAll(w, "x");
  EXPECT_EQ(run(r2), 1);
  EXPECT_EQ(second[0], 'x');
  EXPECT_TRUE(r1.isPending());
  Posix::writeAll(w, "y");
  EXPECT_EQ(run(r1), 1);
  EXPECT_EQ(first[0], 'y');
  Posix::close(r);
  Posix::close(w);
}

TEST_F(FibrelUnixIo, BadRangesFailWithoutReadingOrWriting) {
  auto [r, w] = run(Fibrel_unix::pipe());
  std::string buf(4, '\0');
  struct Case {
    long pos, len;
  } cases[] = {{-1, 1}, {0, -1}, {0, 5}, {4, 1}, {5, 0}};
  for (auto c : cases) {
    for (auto p :
         {Fibrel_unix::read(r, buf, c.pos, c.len), Fibrel_unix::write(w, buf, c.pos, c.len)}) {
      ASSERT_TRUE(p.isFailed()) << c.pos << " " << c.len;
      EXPECT_THROW(std::rethrow_exception(p.error()), Platform::InvalidArgument);
    }
  }
  Posix::close(r);
  Posix::close(w);
}

// A descriptor closed while its request waits is reported by the wait as bad: the request fails
// with the system's error instead of waiting for ever.
TEST_F(FibrelUnixIo, ClosedDescriptorFailsItsQueuedRequest) {
  auto [r, w] = run(Fibrel_unix::pipe());
  std::string buf(4, '\0');
  auto pending = Fibrel_unix::read(r, buf, 0, 4);
  ASSERT_TRUE(pending.isPending());
  Posix::close(r);
  EXPECT_THROW(
      try { run(pending); } catch (const Platform::UnixError& e) {
        EXPECT_EQ(e.code(), EBADF);
        throw;
      },
      Platform::UnixError);
  Posix::close(w);
}

TEST_F(FibrelUnixIo, LargeTransferThroughAPipeQueuesWritesAndReads) {
  auto [r, w] = run(Fibrel_unix::pipe());
  const std::string data = pattern(3'000'000);
  std::string got;
  run(both(writeAllThenClose(w, &data, 1 << 20), readToEnd(r, &got)));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  Posix::close(r);
}

Fibrel_unix::SockAddr loopback(in_port_t port) {
  Fibrel_unix::SockAddr a;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(&a.addr, &sin, sizeof sin);
  a.len = sizeof sin;
  return a;
}

// A listening socket on 127.0.0.1 and its port.
std::pair<int, in_port_t> listener() {
  int s = run(Fibrel_unix::socket(AF_INET, SOCK_STREAM, 0));
  auto a = loopback(0);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a.addr), a.len), 0);
  EXPECT_EQ(::listen(s, 4), 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  return {s, ntohs(bound.sin_port)};
}

Promise<Unit> echoOnce(int listening, std::string* peerHost) {
  auto [s, peer] = co_await Fibrel_unix::accept(listening);
  char host[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer.addr)->sin_addr, host, sizeof host);
  *peerHost = host;
  EXPECT_TRUE(Posix::fcntl(s, F_GETFL) & O_NONBLOCK);
  std::string buf(30000, '\0');
  for (;;) {
    long n = co_await Fibrel_unix::read(s, buf, 0, static_cast<long>(buf.size()));
    if (n == 0) break;
    for (long at = 0; at < n;) at += co_await Fibrel_unix::write(s, buf, at, n - at);
  }
  Posix::close(s);
  co_return Unit{};
}

Promise<Unit> client(in_port_t port, const std::string* data, std::string* echoed) {
  int s = co_await Fibrel_unix::socket(AF_INET, SOCK_STREAM, 0);
  co_await Fibrel_unix::connect(s, loopback(port));
  // Writing and reading the one socket at once; shutdown tells the server we are done.
  auto writer = [](int fd, const std::string* d) -> Promise<Unit> {
    long at = 0, size = static_cast<long>(d->size());
    while (at < size) at += co_await Fibrel_unix::write(fd, *d, at, std::min(65536L, size - at));
    ::shutdown(fd, SHUT_WR);
    co_return Unit{};
  };
  co_await both(writer(s, data), readToEnd(s, echoed));
  Posix::close(s);
  co_return Unit{};
}

TEST_F(FibrelUnixIo, SocketEchoOverLoopbackBothWaysAtOnce) {
  auto [l, port] = listener();
  // Accept is always queued, even with a connection already waiting.
  int early = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  ASSERT_EQ(::connect(early, reinterpret_cast<sockaddr*>(&a.addr), a.len), 0);
  auto acceptEarly = Fibrel_unix::accept(l);
  EXPECT_TRUE(acceptEarly.isPending());
  auto [s, peer] = run(acceptEarly);
  Posix::close(s);
  Posix::close(early);

  const std::string data = pattern(4'000'000);
  std::string echoed, peerHost;
  run(both(echoOnce(l, &peerHost), client(port, &data, &echoed)));
  EXPECT_EQ(peerHost, "127.0.0.1");
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
  Posix::close(l);
}

TEST_F(FibrelUnixIo, RefusedConnectionFailsWithTheSystemError) {
  auto [l, port] = listener();
  Posix::close(l);  // nobody listens on that port any more
  int s = run(Fibrel_unix::socket(AF_INET, SOCK_STREAM, 0));
  auto p = Fibrel_unix::connect(s, loopback(port));
  try {
    run(p);
    FAIL() << "connected";
  } catch (const Platform::UnixError& e) {
    EXPECT_EQ(e.code(), ECONNREFUSED);
  }
  Posix::close(s);
}

TEST_F(FibrelUnixIo, SocketPairCarriesBothWays) {
  auto [a, b] = run(Fibrel_unix::socketPair(AF_UNIX, SOCK_STREAM, 0));
  EXPECT_TRUE(Posix::fcntl(a, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(Posix::fcntl(b, F_GETFD) & FD_CLOEXEC);
  std::string buf(8, '\0');
  auto fromA = Fibrel_unix::read(b, buf, 0, 8);
  run(Fibrel_unix::write(a, std::string_view("ping"), 0, 4));
  EXPECT_EQ(run(fromA), 4);
  EXPECT_EQ(buf.substr(0, 4), "ping");
  run(Fibrel_unix::write(b, std::string_view("pong"), 0, 4));
  EXPECT_EQ(run(Fibrel_unix::read(a, buf, 0, 8)), 4);
  EXPECT_EQ(buf.substr(0, 4), "pong");
  Posix::close(a);
  Posix::close(b);
}

// ---- Channels --------------------------------------------------------------------------------

TEST_F(FibrelUnixIo, ReadLineCases) {
  struct Case {
    std::string in;
    std::vector<std::string> lines;  // then end of file
  } cases[] = {
      {"abc\n", {"abc"}},
      {"\n", {""}},
      {"abc", {"abc"}},
      {"a\r\nb\n", {"a\r", "b"}},
      {"", {}},
      {std::string(300, 'x') + "\n" + std::string(100000, 'y'),
       {std::string(300, 'x'), std::string(100000, 'y')}},
  };
  for (const auto& c : cases) {
    auto ch = channelWith(c.in);
    for (const auto& line : c.lines) EXPECT_EQ(run(Fibrel_unix::readLine(ch)), line);
    EXPECT_THROW(run(Fibrel_unix::readLine(ch)), Platform::EndOfFile) << c.in.size();
  }
}

Promise<Unit> dribble(int fd, std::vector<std::string> pieces) {
  for (const auto& p : pieces) {
    co_await Fibrel_unix::sleep(0.005);
    Posix::writeAll(fd, p);
  }
  Posix::close(fd);
  co_return Unit{};
}

TEST_F(FibrelUnixIo, ChannelReadsWaitCooperativelyForBytesInPieces) {
  auto [r, w] = run(Fibrel_unix::pipe());
  auto ch = Fibrel_unix::InChannel::ofDescriptor(r);
  auto writer = dribble(w, {"ab", "c\nde", "f", "ghij"});
  EXPECT_EQ(run(Fibrel_unix::readLine(ch)), "abc");
  std::string buf(6, '\0');
  run(Fibrel_unix::really_input(ch, buf, 1, 5));  // "def" + "gh" over three writes
  EXPECT_EQ(buf.substr(1), "defgh");
  EXPECT_EQ(run(Fibrel_unix::inputChar(ch)), 'i');
  EXPECT_EQ(run(Fibrel_unix::input(ch, buf, 0, 6)), 1);
  EXPECT_EQ(run(Fibrel_unix::input(ch, buf, 0, 6)), 0);  // end of file
  EXPECT_THROW(run(Fibrel_unix::inputChar(ch)), Platform::EndOfFile);
  run(writer);
}

TEST_F(FibrelUnixIo, ReallyInputRangesAndEarlyEnd) {
  auto ch = channelWith("abc");
  std::string buf(4, '\0');
  auto empty = Fibrel_unix::really_input(ch, buf, 4, 0);
  EXPECT_TRUE(empty.isResolved());
  for (auto p :
       {Fibrel_unix::really_input(ch, buf, 0, 5), Fibrel_unix::really_input(ch, buf, -1, 1),
        Fibrel_unix::really_input(ch, buf, 2, -1)}) {
    ASSERT_TRUE(p.isFailed());
    try {
      std::rethrow_exception(p.error());
    } catch (const Platform::InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "really_input");
    }
  }
  auto bad = Fibrel_unix::input(ch, buf, 3, 2);
  ASSERT_TRUE(bad.isFailed());
  EXPECT_THROW(std::rethrow_exception(bad.error()), Platform::InvalidArgument);
  EXPECT_THROW(run(Fibrel_unix::really_input(ch, buf, 0, 4)), Platform::EndOfFile);
  EXPECT_EQ(buf.substr(0, 3), "abc");
}

// ---- Child processes ------------------------------------------------------------------------

void expectExited(const Fibrel_unix::Status& s, int code) {
  EXPECT_EQ(s.kind, Util::ProcessStatus::Kind::Exited);
  EXPECT_EQ(s.number, code);
}

TEST_F(FibrelUnixIo, SystemGivesTheStatus) {
  expectExited(run(Fibrel_unix::system("exit 3")), 3);
  auto killed = run(Fibrel_unix::system("kill -9 $$"));
  EXPECT_EQ(killed.kind, Util::ProcessStatus::Kind::Signaled);
  EXPECT_EQ(killed.number, 9);
  expectExited(run(Fibrel_unix::system("no-such-command-here 2>/dev/null")), 127);
}

// Children that end before or while the scheduler waits: the signal is never lost.
TEST_F(FibrelUnixIo, ManyShortChildrenNeverHang) {
  for (int i = 0; i < 60; ++i) expectExited(run(Fibrel_unix::system("true")), 0);
  std::vector<Promise<Fibrel_unix::Status>> ps;
  for (int i = 0; i < 20; ++i) ps.push_back(Fibrel_unix::system("exit " + std::to_string(i)));
  for (int i = 19; i >= 0; --i) expectExited(run(ps[static_cast<std::size_t>(i)]), i);
}

TEST_F(FibrelUnixIo, WaitAsksForAnyChild) {
  auto own = Fibrel_unix::system("sleep 0.02; exit 4");
  auto any = Fibrel_unix::wait();  // queued after: served first, so it reaps the child
  auto [pid, status] = run(any);
  EXPECT_GT(pid, 0);
  expectExited(status, 4);
  ASSERT_THROW(run(own), Platform::UnixError);
  EXPECT_EQ(errorCode(own.error()), ECHILD);
  auto none = Fibrel_unix::waitpid(WNOHANG, -1);
  ASSERT_TRUE(none.isFailed());
  EXPECT_EQ(errorCode(none.error()), ECHILD);
}

TEST_F(FibrelUnixIo, ProcessInReadsTheOutputAndCloseWaits) {
  auto in = run(Fibrel_unix::openProcessIn("printf 'one\\ntwo'; exit 2"));
  EXPECT_EQ(run(Fibrel_unix::readLine(in)), "one");
  EXPECT_EQ(run(Fibrel_unix::readLine(in)), "two");
  EXPECT_THROW(run(Fibrel_unix::readLine(in)), Platform::EndOfFile);
  expectExited(run(Fibrel_unix::close_process_in(in)), 2);
}

// The child writes far more than a pipe holds while we are slow to read: its end must be
// blocking, or it would fail with EAGAIN and the data would be cut short.
TEST_F(FibrelUnixIo, ChildEndsOfPipesBlock) {
  auto in = run(Fibrel_unix::openProcessIn("head -c 1000000 /dev/zero"));
  run(Fibrel_unix::sleep(0.1));
  std::string buf(65536, '\0');
  long total = 0;
  for (long n; (n = run(Fibrel_unix::input(in, buf, 0, 65536))) > 0;) total += n;
  EXPECT_EQ(total, 1000000);
  expectExited(run(Fibrel_unix::close_process_in(in)), 0);
  // And as the child sees its standard output:
  auto probe = run(Fibrel_unix::openProcessIn("grep flags /proc/self/fdinfo/1"));
  std::string line = run(Fibrel_unix::readLine(probe));
  run(Fibrel_unix::close_process_in(probe));
  long value = std::strtol(line.substr(line.find(':') + 1).c_str(), nullptr, 8);
  EXPECT_EQ(value & O_NONBLOCK, 0) << line;
}

// Ticks until stopped; the first tick creates the file `go`.
Promise<Unit> countTicks(int* ticks, const bool* stop, std::string go) {
  while (!*stop) {
    co_await Fibrel_unix::sleep(0.01);
    if (++*ticks == 1) Posix::open(go, O_WRONLY | O_CREAT, 0600);  // closed at once
  }
  co_return Unit{};
}

// The pipe is full and the child is not reading yet: closing must wait for it to take the rest
// (cooperatively: other threads go on meanwhile), not drop it. The child reads only once another
// thread has run; after five seconds without, it gives up with 7, so that a close that blocks
// everything fails the test rather than hanging it.
TEST_F(FibrelUnixIo, CloseProcessOutDrainsIntoTheChild) {
  std::string file = tempPath("drain"), go = tempPath("go");
  auto out = run(Fibrel_unix::openProcessOut(
      "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; " +
      "[ -e '" + go + "' ] || exit 7; cat > '" + file + "'"));
  const std::string data = pattern(65536 + 1000);
  out->output(std::string_view(data).substr(0, 65536));  // fills the pipe
  out->output(std::string_view(data).substr(65536));     // stays in the channel
  int ticks = 0;
  bool stop = false;
  auto ticker = countTicks(&ticks, &stop, go);
  expectExited(run(Fibrel_unix::close_process_out(out)), 0);
  EXPECT_GE(ticks, 1);
  stop = true;
  run(ticker);
  std::ifstream f(file, std::ios::binary);
  std::stringstream got;
  got << f.rdbuf();
  EXPECT_TRUE(got.str() == data) << got.str().size();
  Posix::unlink(file);
  Posix::unlink(go);
}

TEST_F(FibrelUnixIo, ProcessRoundTripAndFullChannelsWithExactEnvironment) {
  auto chans = run(Fibrel_unix::openProcess("cat"));
  chans.second->output("hello\n");
  chans.second->flush();
  EXPECT_EQ(run(Fibrel_unix::readLine(chans.first)), "hello");
  expectExited(run(Fibrel_unix::close_process(chans)), 0);

  auto full = run(Fibrel_unix::openProcessChannels(
      "read x; echo \"got $x\"; echo oops >&2; echo \"${FOO}-${HOME-unset}\"; exit 5",
      {"FOO=bar"}));
  auto& [in, out, err] = full;
  out->output("input\n");
  out->flush();
  EXPECT_EQ(run(Fibrel_unix::readLine(in)), "got input");
  EXPECT_EQ(run(Fibrel_unix::readLine(in)), "bar-unset");
  EXPECT_EQ(run(Fibrel_unix::readLine(err)), "oops");
  expectExited(run(Fibrel_unix::close_process_full(full)), 5);
}

TEST_F(FibrelUnixIo, ClosingChannelsNoOpeningReturnedRaisesEbadfAtOnce) {
  auto stray = channelWith("");
  try {
    Fibrel_unix::close_process_in(stray);
    FAIL() << "no exception";
  } catch (const Platform::UnixError& e) {
    EXPECT_EQ(e.code(), EBADF);
    EXPECT_EQ(e.call(), "close_process_in");
    EXPECT_EQ(e.arg(), "");
  }
  // The right channels under another kind of opening find no entry either.
  auto in = run(Fibrel_unix::openProcessIn("true"));
  try {
    Fibrel_unix::close_process({in, nullptr});
    FAIL() << "no exception";
  } catch (const Platform::UnixError& e) {
    EXPECT_EQ(e.call(), "close_process");
  }
  expectExited(run(Fibrel_unix::close_process_in(in)), 0);
  EXPECT_THROW(Fibrel_unix::close_process_in(in), Platform::UnixError);  // closed once only
}

// A child that cannot run the shell at all (here its environment is too large for exec) exits
// with 127.
TEST_F(FibrelUnixIo, ExecFailureExits127) {
  auto full = run(Fibrel_unix::openProcessChannels("true", {"BIG=" + std::string(300000, 'x')}));
  expectExited(run(Fibrel_unix::close_process_full(full)), 127);
}

// Writing to a child that is gone reports EPIPE (it does not kill the program) and the child is
// still waited for.
TEST_F(FibrelUnixIo, FailedFlushStillWaitsForTheChild) {
  auto chans = run(Fibrel_unix::openProcess("exec 0<&-; echo closed; sleep 0.05"));
  EXPECT_EQ(run(Fibrel_unix::readLine(chans.first)), "closed");  // nobody reads our output now
  chans.second->output("lost\n");
  auto closing = Fibrel_unix::close_process(chans);
  ASSERT_THROW(run(closing), Platform::UnixError);
  EXPECT_EQ(errorCode(closing.error()), EPIPE);
  EXPECT_THROW(Posix::waitpid(-1, WNOHANG), Platform::UnixError);  // no child left: ECHILD
}

// Lines of `readlink /proc/<shell>/fd/*` run in the child: what descriptors it has.
std::vector<std::string> childDescriptors(const Fibrel_unix::InCh& in) {
  std::vector<std::string> out;
  for (;;) {
    try {
      out.push_back(run(Fibrel_unix::readLine(in)));
    } catch (const Platform::EndOfFile&) {
      return out;
    }
  }
}

std::string pipeName(int fd) { return "pipe:[" + std::to_string(Posix::fstat(fd).st_ino) + "]"; }

// Only the wired ends reach the child: our ends are close-on-exec.
TEST_F(FibrelUnixIo, ChildGetsOnlyItsOwnEnds) {
  auto [in, out] =
      run(Fibrel_unix::openProcess("for f in /proc/$$/fd/*; do readlink $f; done; cat >/dev/null"));
  std::string inPipe = pipeName(in->descriptor()), outPipe = pipeName(out->descriptor());
  out->close();
  auto lines = childDescriptors(in);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), inPipe), 1);   // its standard output
  EXPECT_EQ(std::count(lines.begin(), lines.end(), outPipe), 1);  // its standard input
  auto closing = Fibrel_unix::close_process({in, out});
  expectExited(run(closing), 0);
}

// With our own standard input and output closed, the pipes take descriptors 0 and 1 in the parent;
// the child must still get them wired the right way round.
TEST_F(FibrelUnixIo, WiringWorksWhenTheParentHasStandardDescriptorsClosed) {
  int saved0 = Posix::dup(0), saved1 = Posix::dup(1);
  Posix::close(0);
  Posix::close(1);
  std::string line;
  Fibrel_unix::Status status{};
  std::string failure;
  try {
    auto chans = run(Fibrel_unix::openProcess("cat"));
    chans.second->output("wired\n");
    chans.second->flush();
    line = run(Fibrel_unix::readLine(chans.first));
    status = run(Fibrel_unix::close_process(chans));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  Posix::dup2(saved0, 0);
  Posix::dup2(saved1, 1);
  Posix::close(saved0);
  Posix::close(saved1);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(line, "wired");
  expectExited(status, 0);
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// With room for only three more descriptors, the first pipe of openProcess succeeds and the
// second fails: the first must be closed again.
TEST_F(FibrelUnixIo, FailedSecondPipeClosesTheFirst) {
  // The sanitizers check an exception's type the first time with the help of a pipe of their
  // own; let them do so before descriptors run out.
  EXPECT_THROW(Posix::close(-1), Platform::UnixError);
  std::vector<int> freeFds;
  for (int fd = 3; freeFds.size() < 3; ++fd) {
    if (!isOpen(fd)) freeFds.push_back(fd);
  }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(freeFds.back() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  int code = 0;
  try {
    run(Fibrel_unix::openProcess("cat"));
  } catch (const Platform::UnixError& e) {
    code = e.code();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(code, EMFILE);
  for (int fd : freeFds) EXPECT_FALSE(isOpen(fd)) << fd;
}

}  // namespace
