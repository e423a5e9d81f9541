// remote_fixture.h — what the connection tests share: a fresh registry with the units below the
// connection layer initialised, a few test commands registered on both ends, servers in forked
// children, and a raw peer that reads and writes the wire bytes itself.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fibrel/fibrel.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/workpool.h"
#include "platform/marshal.h"
#include "platform/posix.h"
#include "replica/clroot.h"
#include "replica/os.h"
#include "replica/remote.h"
#include "replica/terminal.h"
#include "replica/tmpdir_fixture.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace RemoteTest {

using Fibrel::Promise;
using Fibrel::Unit;

// The commands of the tests, registered after the unit's own (same order on both ends).
struct Commands {
  Remote::ServerCmd<std::string, std::string> echo;
  // (kind, text): 0 Util::Transient, 1 Util::Fatal, 2 std::runtime_error.
  Remote::ServerCmd<std::pair<int, std::string>, Unit> fail;
  // (seconds, n): n after sleeping.
  Remote::ServerCmd<std::pair<double, int>, int> delay;
  // Warns the text on the server (the warning travels to the client), then answers its pid.
  Remote::ServerCmd<std::string, int> warnBack;
  // The pid of the host that runs it, and the fspath it got.
  Remote::RootCmd<std::string, std::pair<int, std::string>> where;
  Remote::RootCmdWithConnection<std::string, std::string> viaConnection;
};
inline Commands commands;

inline void registerCommands() {
  commands.echo = Remote::registerServerCmd<std::string, std::string>(
      "testEcho",
      [](Remote::connection, std::string s) { return Fibrel::return_(std::string("echo:") + s); });
  // The server calls it back on its client (testViaConnection).
  Remote::allowFromServer("testEcho");
  commands.fail = Remote::registerServerCmd<std::pair<int, std::string>, Unit>(
      "testFail", [](Remote::connection, std::pair<int, std::string> a) -> Promise<Unit> {
        if (a.first == 0) throw Util::Transient(a.second);
        if (a.first == 1) throw Util::Fatal(a.second);
        throw std::runtime_error(a.second);
      });
  commands.delay = Remote::registerServerCmd<std::pair<double, int>, int>(
      "testDelay", [](Remote::connection, std::pair<double, int> a) {
        int n = a.second;
        return Fibrel::bind(Fibrel_unix::sleep(a.first), [n] { return Fibrel::return_(n); });
      });
  commands.warnBack = Remote::registerServerCmd<std::string, int>(
      "testWarnBack", [](Remote::connection, std::string s) {
        Util::warn(s);
        Trace::showMessage("msg:" + s);
        return Fibrel::return_(static_cast<int>(::getpid()));
      });
  commands.where = Remote::registerRootCmd<std::string, std::pair<int, std::string>>(
      "testWhere", [](Fspath::t f, std::string s) {
        return Fibrel::return_(
            std::make_pair(static_cast<int>(::getpid()), Fspath::toString(f) + "|" + s));
      });
  commands.viaConnection = Remote::registerRootCmdWithConnection<std::string, std::string>(
      "testViaConnection", [](Remote::connection c, std::string s) {
        // Calls the other side back over the connection it was given.
        return commands.echo(c, "back:" + s);
      });
}

// The units the connection layer stands on, initialised in a fresh registry.
inline void initUnits(const std::string& programDir) {
  Util::init();
  Trace::init();
  Fibrel_unix::init();
  ::setenv("TWYNED", programDir.c_str(), 1);
  Os::init();
  Terminal::init();
  Clroot::init();
  Remote::init();
  registerCommands();
  if (const char* d = ::getenv("TWYNED_TEST_DEBUG")) Trace::enable(d, true);
}

// The exception text of a failed run ("" when it succeeds), with the exception's kind.
template <class T>
std::string failureOf(const Promise<T>& p) {
  try {
    Fibrel_unix::run(p);
  } catch (const Util::Fatal& e) {
    return "Fatal: " + e.message();
  } catch (const Util::Transient& e) {
    return "Transient: " + e.message();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    initUnits(dir / "progdir");
    Util::setWarnPrinter([this](const std::string& w) { warnings.push_back(w); });
    Trace::messageDisplayer = [this](const std::string& m) { messages.push_back(m); };
  }
  void TearDown() override {
    Fibrel_unix::init();  // drops what the connections of the test left queued
    for (int fd : fds) ::close(fd);
    // Servers started through a shell end when their client's connection closes.
    for (const auto& e : Remote::connectionList()) {
      ::close(e.conn->inputDescriptor);
      if (e.conn->outputDescriptor != e.conn->inputDescriptor) ::close(e.conn->outputDescriptor);
    }
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    Util::setWarnPrinter(nullptr);
    Trace::messageForwarder = nullptr;
    Trace::runningAsServer = false;
    ::unsetenv("TWYNED");
    Util::init();
  }

  // A connected pair of blocking stream sockets, closed after the test.
  std::pair<int, int> socketPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      throw std::runtime_error("socketpair");
    }
    fds.push_back(sv[0]);
    fds.push_back(sv[1]);
    return {sv[0], sv[1]};
  }

  // A pipe that takes one page at a time, so that writes to it are partial; closed after the test.
  std::pair<int, int> smallPipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    fds.push_back(p[0]);
    fds.push_back(p[1]);
    ::fcntl(p[1], F_SETPIPE_SZ, 4096);
    return {p[0], p[1]};
  }

  // Runs `body` in a child, which then exits: 0 when it returned, 3 after a Util::Fatal (whose
  // text it writes to the standard error), 4 after anything else.
  pid_t forkChild(const std::function<void()>& body) {
    Workpool::quiesceForFork();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      int code = 0;
      try {
        Fibrel_unix::init();
        Util::setOsTypeForTesting(Util::OsType::Unix);
        body();
      } catch (const Util::Fatal& e) {
        std::fprintf(stderr, "child: %s\n", e.what());
        code = 3;
      } catch (...) {
        code = 4;
      }
      std::fflush(stderr);
      ::_exit(code);
    }
    children.push_back(pid);
    return pid;
  }

  // A server serving one client on `fd` in a child, after `setUp` there; the parent keeps only
  // `otherEnd`, so that each side sees the other go away.
  pid_t forkServer(int fd, int otherEnd, const std::function<void()>& setUp = {}) {
    pid_t pid = forkChild([fd, otherEnd, setUp] {
      ::close(otherEnd);
      if (setUp) setUp();
      Remote::serverLoop(fd, fd);
    });
    ::close(fd);
    std::erase(fds, fd);
    return pid;
  }

  // The exit code of a child (-1 when it did not exit normally); it is no longer killed.
  int waitChild(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::erase(children, pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  TestFs::TmpDir dir;
  Prefs::ScopedRegistry registry;
  std::vector<int> fds;
  std::vector<pid_t> children;
  std::vector<std::string> warnings;
  std::vector<std::string> messages;
};

// ---- A raw peer: the test reads and writes the wire bytes itself --------------------------------

// Everything readable on the (blocking) descriptor within `ms` milliseconds of quiet.
inline std::string drain(int fd, int ms = 100) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return out;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

inline std::string le32(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return s;
}

// A packet: its length, the tag, the payload.
inline std::string packet(const std::string& tag, const std::string& payload) {
  return le32(static_cast<uint32_t>(tag.size() + payload.size())) + tag + payload;
}

inline std::string rsp(const Remote::reply& r) { return packet("rsp", Marshal::encode(r)); }

// Lets the scheduler run for a while (the connection's threads do their work).
inline void settle(double seconds = 0.05) { Fibrel_unix::run(Fibrel_unix::sleep(seconds)); }

// Debug output of the categories, captured from standard error while it lives.
class DebugCapture {
 public:
  explicit DebugCapture(const std::string& category) : category_(category) {
    Trace::enable(category_, true);
    old_ = Util::err().setSink([this](std::string_view s) { text.append(s); });
  }
  ~DebugCapture() {
    Util::err().flush();
    Util::err().setSink(old_);
    Trace::enable(category_, false);
  }
  int count(const std::string& needle) const {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }
  std::string text;

 private:
  std::string category_;
  Util::OutChannel::Sink old_;
};

}  // namespace RemoteTest
