// server_fixture.h — a real server in a forked child, listening on 127.0.0.1 and serving every
// client that connects, killed when the test is done with it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "fibrel/fibrel_unix.h"
#include "fibrel/workpool.h"
#include "replica/remote.h"

namespace TestFs {

// A socket listening on 127.0.0.1 at an ephemeral port: (descriptor, port text).
inline std::pair<int, std::string> listenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("listen");
  }
  return {fd, std::to_string(ntohs(sa.sin_port))};
}

// A child forked to serve a socket listening on 127.0.0.1: it runs `body` on the socket and exits
// with its status. (child pid, port text).
inline std::pair<pid_t, std::string> forkListening(const std::function<int(int)>& body) {
  auto [fd, port] = listenLoopback();
  Workpool::quiesceForFork();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fd);
    throw std::runtime_error("fork");
  }
  if (pid == 0) ::_exit(body(fd));
  ::close(fd);
  return {pid, port};
}

class LoopbackServer {
 public:
  // `prepare` runs in the child, after its scheduler is fresh and before it serves.
  explicit LoopbackServer(const std::function<void()>& prepare = {}) {
    std::tie(pid_, port_) = forkListening([prepare](int fd) {
      try {
        Fibrel_unix::init();
        if (prepare) prepare();
        Remote::serveOnListeningSocket(fd);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "server: %s\n", e.what());
        return 3;
      } catch (...) {
        return 3;
      }
      return 0;
    });
  }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Kills the child (once).
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const std::string& port() const { return port_; }
  // The root text of a directory on the server.
  std::string root(const std::string& dir) const {
    return "socket://127.0.0.1:" + port() + "/" + dir;
  }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

// A slow link in front of a server: a forked child that takes one connection on 127.0.0.1 at its
// own port, connects to `targetPort` and holds every byte `oneWayMs` in each direction, so that a
// test can count the round trips that a piece of work waits for.
class DelayedProxy {
 public:
  DelayedProxy(const std::string& targetPort, int oneWayMs) : oneWayMs_(oneWayMs) {
    std::tie(pid_, port_) = forkListening([targetPort, oneWayMs](int fd) {
      relay(fd, targetPort, oneWayMs);
      return 0;
    });
  }
  ~DelayedProxy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  DelayedProxy(const DelayedProxy&) = delete;
  DelayedProxy& operator=(const DelayedProxy&) = delete;

  const std::string& port() const { return port_; }

  // The round trips of this link that `f` took: its time over the round trip.
  template <class F>
  double roundTripsOf(F f) const {
    const auto start = Clock::now();
    f();
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    return took.count() / (2 * oneWayMs_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    std::string bytes;
  };

  static void relay(int listening, const std::string& targetPort, int oneWayMs) {
    const int in = ::accept(listening, nullptr, nullptr);
    const int out = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(targetPort)));
    if (in < 0 || out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return;
    const int ends[2] = {in, out};
    std::deque<Held> held[2];  // [0]: towards the server, [1]: back
    bool open[2] = {true, true};
    char buf[1 << 16];
    for (;;) {
      const auto now = Clock::now();
      for (int d = 0; d < 2; ++d) {
        while (!held[d].empty() && held[d].front().due <= now) {
          const std::string& b = held[d].front().bytes;
          for (std::size_t done = 0; done < b.size();) {
            const ssize_t n = ::write(ends[1 - d], b.data() + done, b.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
          }
          held[d].pop_front();
        }
        if (!open[d] && held[d].empty()) ::shutdown(ends[1 - d], SHUT_WR);
      }
      if (!open[0] && !open[1] && held[0].empty() && held[1].empty()) return;
      int wait = -1;
      for (int d = 0; d < 2; ++d)
        if (!held[d].empty()) {
          const auto ms = std::chrono::ceil<std::chrono::milliseconds>(held[d].front().due - now);
          wait = wait < 0 ? static_cast<int>(ms.count())
                          : std::min(wait, static_cast<int>(ms.count()));
        }
      pollfd fds[2] = {{in, static_cast<short>(open[0] ? POLLIN : 0), 0},
                       {out, static_cast<short>(open[1] ? POLLIN : 0), 0}};
      if (::poll(fds, 2, wait) < 0) return;
      for (int d = 0; d < 2; ++d) {
        if (!(fds[d].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(ends[d], buf, sizeof buf);
        if (n <= 0) {
          open[d] = false;
          continue;
        }
        held[d].push_back(Held{Clock::now() + std::chrono::milliseconds(oneWayMs),
                               std::string(buf, static_cast<std::size_t>(n))});
      }
    }
  }

  const int oneWayMs_;
  pid_t pid_ = -1;
  std::string port_;
};

}  // namespace TestFs
