// The text-only program run as a child process: early options, the interface choice, and the two
// server modes, in a scratch home and program directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "replica/tmpdir_fixture.h"

namespace {

std::string programPath() {
  if (const char* env = std::getenv("TWYNED_TEXT")) return env;
#ifdef TWYNED_TEXT_PATH
  return TWYNED_TEXT_PATH;
#else
  return "";
#endif
}

// A running child with its standard streams on pipes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const TestFs::TmpDir& home, bool closeStdin,
        const std::string& programDir = "") {
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe");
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
      std::string prog = programPath();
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

  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  std::string readOut(size_t n) { return readFrom(out_, n); }
  std::string readErr(size_t n) { return readFrom(err_, n); }
  // Reads until `n` bytes came, the stream ends, or five seconds pass.
  static std::string readFrom(int fd, size_t n) {
    std::string s;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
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
  // Waits for the child (at most ten seconds) and gathers what it wrote.
  int wait() {
    std::string o, e;
    for (int i = 0; i < 1000; ++i) {
      drain(out_, out);
      drain(err_, errText);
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

// A free port on the loopback interface.
sockaddr_in freeLoopbackPort() {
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

class TwynedText : public ::testing::Test {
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

TEST_F(TwynedText, EarlyOptions) {
  std::string out, err;
  EXPECT_EQ(run({"-version=false"}, &out), 0);
  EXPECT_EQ(out, "twyned version 2.28.17\n");

  EXPECT_EQ(run({"-doc", "topics"}, &out), 0);
  EXPECT_EQ(out.rfind("Documentation topics:\n", 0), 0u) << out;
  size_t lines = 0;
  for (size_t p = 0; (p = out.find("\n   ", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 13u) << out;

  EXPECT_EQ(run({"-doc", "Junk"}, &out), 0);
  EXPECT_EQ(out,
            "Documentation topic Junk not recognized:\nType \"twyned -doc topics\" for a list\n");

  EXPECT_EQ(run({"-nosuchoption"}), 2);
}

TEST_F(TwynedText, AFailureBeforeTheInterfaceIsReported) {
  Child c({"-version"}, home, true, home / "missing/progdir");
  EXPECT_EQ(c.wait(), 1);
  EXPECT_EQ(c.errText.rfind("Fatal error: ", 0), 0u) << c.errText;
}

TEST_F(TwynedText, InterfaceChoice) {
  std::string out;
  EXPECT_EQ(run({"-ui", "Text"}, &out), 1);
  EXPECT_EQ(out.rfind("Usage: twyned [options]\n", 0), 0u) << out;
  EXPECT_EQ(run({"-ui"}), 2);  // an option without its value is a malformed command line
}

TEST_F(TwynedText, ServerOnTheStandardStreamsWinsOverSocket) {
  Child c({"-server", "-socket", "1"}, home, false);
  EXPECT_EQ(c.readOut(12), "Twyned 2.28\n");
  c.closeInput();
  EXPECT_EQ(c.wait(), 0) << c.errText;
  EXPECT_TRUE(std::filesystem::is_directory(home / "progdir"));
}

TEST_F(TwynedText, ServerFailuresEndWithOne) {
  {
    Child c({"-server"}, home, true, "/proc/twyned-no-such-dir");  // cannot be created
    EXPECT_EQ(c.wait(), 1);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.errText.rfind("Fatal error: Error in creating twyned directory", 0), 0u)
        << c.errText;
  }
  // The port text reaches the server unchanged, not through the preference's own check.
  std::string err;
  EXPECT_EQ(run({"-socket", "nosuchservice", "-host", "127.0.0.1"}, nullptr, &err), 1);
  EXPECT_EQ(err.rfind("Fatal error: ", 0), 0u) << err;
  EXPECT_NE(err.find("nosuchservice"), std::string::npos) << err;
  EXPECT_EQ(err.find("must be followed by a number"), std::string::npos) << err;
}

TEST_F(TwynedText, SocketServerListensWhereAsked) {
  sockaddr_in addr = freeLoopbackPort();
  const std::string port = std::to_string(ntohs(addr.sin_port));

  Child c({"-socket", port, "-host", "127.0.0.1"}, home, true);
  ASSERT_EQ(c.readErr(15), "server started\n");
  // One client after the other, each greeted; the server goes on after a client leaves.
  for (int client = 0; client < 2; ++client) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string greeting;
    char buf[64];
    while (greeting.size() < 12) {
      ssize_t k = ::read(s, buf, sizeof buf);
      if (k <= 0) break;
      greeting.append(buf, static_cast<size_t>(k));
    }
    EXPECT_EQ(greeting.substr(0, 12), "Twyned 2.28\n") << client;
    ::close(s);
  }
}

TEST_F(TwynedText, GraphicChoiceRunsTheTextInterface) {
  std::filesystem::create_directories(home / "a/sub");
  std::filesystem::create_directories(home / "b");
  home.write("a/sub/f", "hello\n");
  std::string out, err;
  EXPECT_EQ(run({home / "a", home / "b", "-batch", "-ui", "graphic"}, &out, &err), 0) << err;
  EXPECT_EQ(home.read("b/sub/f"), "hello\n");
  EXPECT_NE(err.find("Connected ["), std::string::npos) << err;
}

TEST_F(TwynedText, ClientAndSocketServer) {
  std::filesystem::create_directories(home / "a");
  std::filesystem::create_directories(home / "b");
  home.write("a/f", "over the wire\n");
  const std::string port = std::to_string(ntohs(freeLoopbackPort().sin_port));
  Child server({"-socket", port, "-host", "127.0.0.1"}, home, true);
  ASSERT_EQ(server.readErr(15), "server started\n");
  std::string err;
  // killserver travels to the server with the client's preferences and ends it afterwards.
  EXPECT_EQ(
      run({home / "a", "socket://127.0.0.1:" + port + "/" + (home / "b"), "-batch", "-killserver"},
          nullptr, &err),
      0)
      << err;
  EXPECT_EQ(home.read("b/f"), "over the wire\n");
  EXPECT_EQ(server.wait(), 0) << server.errText;
}

TEST_F(TwynedText, ClientAndServerOverARemoteShell) {
  // A stand-in for ssh and rsh that drops the login options and the host and runs the server
  // command on this host, as the real shells would on the other one.
  home.write("fakeshell",
             "#!/bin/sh\n"
             "while [ \"$1\" = -l ] || [ \"$1\" = -p ]; do shift 2; done\n"
             "shift\n"
             "if [ \"$1\" = -e ]; then shift 2; fi\n"
             "exec \"$@\"\n");
  std::filesystem::permissions(home / "fakeshell", std::filesystem::perms::owner_all);
  for (std::string shell : {"ssh", "rsh"}) {
    SCOPED_TRACE(shell);
    std::filesystem::create_directories(home / (shell + "/a"));
    std::filesystem::create_directories(home / (shell + "/b"));
    home.write(shell + "/a/f", "through the " + shell + "\n");
    home.write(shell + "/b/g", "back again\n");
    std::string err;
    EXPECT_EQ(run({home / (shell + "/a"), shell + "://localhost/" + (home / (shell + "/b")), "-batch",
                   "-" + shell + "cmd", home / "fakeshell", "-servercmd", programPath()},
                  nullptr, &err),
              0)
        << err;
    EXPECT_EQ(home.read(shell + "/b/f"), "through the " + shell + "\n");
    EXPECT_EQ(home.read(shell + "/a/g"), "back again\n");
  }
}

}  // namespace
