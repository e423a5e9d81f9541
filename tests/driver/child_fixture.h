// child_fixture.h — the text-only program run as a child process with its standard streams on
// pipes, in a scratch home and program directory, for the end-to-end tests of the command line
// and of what the program prints.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fibrel/workpool.h"
#include "replica/tmpdir_fixture.h"

namespace DriverTest {

// How long a test waits for a child's output or end before it gives up on the child. Waits end
// at the awaited event; this bound only keeps a hung child from hanging the suite, so it is far
// beyond what a loaded machine running the sanitizer build takes.
inline constexpr int kPatienceSeconds = 120;

inline std::string programPath() {
  if (const char* env = std::getenv("TWYNED_TEXT")) return env;
#ifdef TWYNED_TEXT_PATH
  return TWYNED_TEXT_PATH;
#else
  return "";
#endif
}

// A running child with its standard streams on pipes: the text-only program, or `program`.
class Child {
 public:
  Child(const std::vector<std::string>& args, const TestFs::TmpDir& home, bool closeStdin,
        const std::string& programDir = "", const std::string& program = "") {
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe");
    Workpool::quiesceForFork();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("TWYNED", (programDir.empty() ? home / "progdir" : programDir).c_str(), 1);
      ::chdir(home.path().c_str());
      std::vector<char*> argv;
      std::string prog = program.empty() ? programPath() : program;
      argv.push_back(prog.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (closeStdin) closeInput();
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeInput();
    ::close(out_);
    ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void writeInput(const std::string& text) {
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write to the child");
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  std::string readOut(size_t n) { return readFrom(out_, n); }
  std::string readErr(size_t n) { return readFrom(err_, n); }
  // Reads until `n` bytes came, the stream ends, or kPatienceSeconds pass.
  static std::string readFrom(int fd, size_t n) {
    std::string s;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatienceSeconds);
    while (s.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - s.size()));
      if (k <= 0) break;
      s.append(buf, static_cast<size_t>(k));
    }
    return s;
  }
  // Gathers output (into `out` and `errText`) until the text appears on standard output or
  // standard error, the child ends, or kPatienceSeconds pass; whether it appeared.
  bool waitFor(const std::string& text) {
    for (auto deadline = afterPatience(); std::chrono::steady_clock::now() < deadline;) {
      drainAll();
      if (out.find(text) != std::string::npos || errText.find(text) != std::string::npos)
        return true;
      if (ended()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    drainAll();
    return out.find(text) != std::string::npos || errText.find(text) != std::string::npos;
  }
  // Gathers output until `text` appeared `times` times more in either stream since the call
  // (true), or the child ends or kPatienceSeconds pass (false); the child stays to be waited for.
  bool waitForNew(const std::string& text, int times = 1) {
    int seen = 0;
    size_t outFrom = out.size(), errFrom = errText.size();
    auto count = [&](const std::string& s, size_t& from) {
      for (size_t p; (p = s.find(text, from)) != std::string::npos; from = p + text.size()) ++seen;
      from = std::max(from, s.size() < text.size() ? 0 : s.size() - text.size() + 1);
    };
    for (auto deadline = afterPatience(); std::chrono::steady_clock::now() < deadline;) {
      drainAll();
      count(out, outFrom);
      count(errText, errFrom);
      if (seen >= times) return true;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Waits for the child (at most `seconds`; 0: only looks) and gathers what it wrote; -1 when it
  // is still running then.
  int wait(int seconds = kPatienceSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (bool first = true; first || std::chrono::steady_clock::now() < deadline; first = false) {
      drainAll();
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        drainAll();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  std::string out, errText;

 private:
  static std::chrono::steady_clock::time_point afterPatience() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(kPatienceSeconds);
  }
  // Whether the child has ended, leaving it to be waited for.
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
  }
  static void drain(int fd, std::string& into) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char buf[4096];
    ssize_t k;
    while ((k = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(k));
  }
  void drainAll() {
    drain(out_, out);
    drain(err_, errText);
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

// A free port on the loopback interface. Another process may take it before a child binds it:
// SocketServerChild tries again when that happens.
inline sockaddr_in freeLoopbackPort() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  return addr;
}

// The program as a socket server on a free loopback port (`-socket PORT -host 127.0.0.1` and
// `extraArgs`), once it said "server started". A port taken by another process between the
// search and the server's bind makes the server fail; it is started again on another port.
class SocketServerChild {
 public:
  explicit SocketServerChild(const TestFs::TmpDir& home, std::vector<std::string> extraArgs = {}) {
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
      port_ = std::to_string(ntohs(freeLoopbackPort().sin_port));
      std::vector<std::string> args{"-socket", port_, "-host", "127.0.0.1"};
      args.insert(args.end(), extraArgs.begin(), extraArgs.end());
      child_ = std::make_unique<Child>(args, home, true);
      started_ = child_->readErr(15) == "server started\n";
    }
  }
  // Whether the server started (it did unless something is badly wrong).
  bool started() const { return started_; }
  const std::string& port() const { return port_; }
  // The text of a root at `path` on this server.
  std::string root(const std::filesystem::path& path) const {
    return "socket://127.0.0.1:" + port_ + "/" + path.string();
  }
  Child& child() { return *child_; }

 private:
  std::string port_;
  std::unique_ptr<Child> child_;
  bool started_ = false;
};

// Runs the program in a scratch home; skipped when the program is not built.
class ProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (programPath().empty() || !std::filesystem::exists(programPath()))
      GTEST_SKIP() << "twyned-text not built (set TWYNED_TEXT to its path)";
  }
  int run(const std::vector<std::string>& args, std::string* out = nullptr,
          std::string* err = nullptr) {
    Child c(args, home, true);
    int code = c.wait();
    if (out) *out = c.out;
    if (err) *err = c.errText;
    return code;
  }
  TestFs::TmpDir home;
};

}  // namespace DriverTest
