// server_fixture.h — a real server in a forked child, listening on 127.0.0.1 and serving every
// client that connects, killed when the test is done with it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

class LoopbackServer {
 public:
  // `prepare` runs in the child, after its scheduler is fresh and before it serves.
  explicit LoopbackServer(const std::function<void()>& prepare = {}) {
    int fd = -1;
    std::tie(fd, port_) = listenLoopback();
    Workpool::quiesceForFork();
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(fd);
      throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
      int code = 0;
      try {
        Fibrel_unix::init();
        if (prepare) prepare();
        Remote::serveOnListeningSocket(fd);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "server: %s\n", e.what());
        code = 3;
      } catch (...) {
        code = 3;
      }
      ::_exit(code);
    }
    ::close(fd);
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

}  // namespace TestFs
