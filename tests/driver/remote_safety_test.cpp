// The text-only program where the other end cannot be trusted, or is simply remote: a fake server
// (this test) that greets the client and then asks it for what no server may ask, socket servers
// fed by bad clients or listening by default, patterns and paths refused where they are given,
// a server without HOME, and a merge whose first root is the server's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver/child_fixture.h"
#include "engine/copy.h"
#include "fibrel/workpool.h"
#include "platform/marshal.h"
#include "replica/fspath.h"
#include "replica/path.h"
#include "replica/remote.h"
#include "replica/tmpdir_fixture.h"
#include "replica/transfer.h"
#include "twbase/prefs.h"

namespace {

using DriverTest::programPath;

// The program with `args`, in `home` (HOME and TWYNED point there, unless named in `unset`); its
// standard error is gathered into a file.
class Program {
 public:
  Program(const std::vector<std::string>& args, const TestFs::TmpDir& home,
          const std::vector<std::string>& unset = {})
      : errFile_(home / ("stderr-" + std::to_string(counter()++))) {
    Workpool::quiesceForFork();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err, 2);
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("TWYNED", (home / "progdir").c_str(), 1);
      for (const auto& name : unset) ::unsetenv(name.c_str());
      if (::chdir(home.path().c_str()) != 0) ::_exit(126);
      std::vector<std::string> copy = args;
      std::string prog = programPath();
      std::vector<char*> argv{prog.data()};
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Program() { kill(); }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // The exit code, within twenty seconds (-1 otherwise).
  int wait() {
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string err() const {
    std::ifstream in(errFile_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits (at most ten seconds) until the standard error holds `text`.
  bool waitForErr(const std::string& text) const {
    for (int i = 0; i < 1000; ++i) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  std::string errFile_;
};

int listenOn(in_addr_t address, std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw std::runtime_error("listen");
  }
  port = std::to_string(ntohs(sa.sin_port));
  return fd;
}

// A free port on 127.0.0.1.
std::string freePort() {
  std::string port;
  ::close(listenOn(htonl(INADDR_LOOPBACK), port));
  return port;
}

// The program as a socket server (`-socket PORT` and `extra`) on a free port, once it said
// "server started". Another process may take the port between the search and the server's bind:
// then the server is started again on another port.
std::unique_ptr<Program> socketServer(const TestFs::TmpDir& home, std::string& port,
                                      const std::vector<std::string>& extra = {},
                                      const std::vector<std::string>& unset = {}) {
  std::unique_ptr<Program> server;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = freePort();
    std::vector<std::string> args{"-socket", port};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<Program>(args, home, unset);
    // A server that could not bind says so at once and ends.
    for (int i = 0; i < 1000; ++i) {
      const std::string err = server->err();
      if (err.find("server started\n") != std::string::npos) return server;
      if (err.find("Fatal error") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return server;
}

// Connects to 127.0.0.1 (or `address`) at the port; -1 when nobody listens there.
int connectTo(const std::string& port, in_addr_t address = htonl(INADDR_LOOPBACK)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t k = ::write(fd, s.data() + done, s.size() - done);
    if (k <= 0) return;
    done += static_cast<size_t>(k);
  }
}

// Everything the peer sends until it closes (or ten seconds pass).
std::string readToEnd(int fd, int seconds = 10) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

std::string le32(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return s;
}

std::string packet(const std::string& tag, const std::string& payload) {
  return le32(static_cast<uint32_t>(tag.size() + payload.size())) + tag + payload;
}

// A request with id 50 for `name`, its argument in the command's own wire form.
template <class A>
std::string request(const std::string& name, const A& argument) {
  std::string payload;
  for (const auto& c : Remote::defaultMarshalingFunctions<A>().marshal(argument, {}).first) {
    payload.append(*c.data, c.offset, c.length);
  }
  return le32(50) + packet("rsp", Marshal::encode(Remote::reply(Remote::Request{name}))) +
         packet(name + "-args", payload);
}

class RemoteSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    if (programPath().empty() || !std::filesystem::exists(programPath()))
      GTEST_SKIP() << "twyned-text not built (set TWYNED_TEXT to its path)";
    std::filesystem::create_directories(home / "a");
    std::filesystem::create_directories(home / "b");
    home.write("a/keep", "client file\n");
    home.write("secret", "the client's secret\n");
  }
  TestFs::TmpDir home;
};

TEST_F(RemoteSafety, ClientRefusesWhatNoServerMayAsk) {
  const Fspath::t dir = Fspath::localString2fspath(home.path());
  using DeleteArg = std::tuple<std::optional<Fspath::t>, Path::t>;
  using CompressArgs = std::tuple<std::optional<std::vector<Transfer::Rsync::BlockInfo>>, Fspath::t,
                                  Path::t, Copy::fileKind, std::int64_t, long, int>;
  struct Case {
    std::string command, bytes, refusal = "";
  } cases[] = {
      {"delete",
       request("delete", std::make_pair(dir, DeleteArg{std::nullopt, Path::fromString("a/keep")}))},
      {"compress",
       request("compress",
               CompressArgs{std::nullopt, dir, Path::fromString("secret"), Copy::DATA{}, 20, 1, 7}),
       "The server asked to read " + (home / "secret") +
           " with \"compress\", a file that this client is not sending; the connection is "
           "closed"},
      {"receiveRemBi",
       request("receiveRemBi", std::make_pair(7, std::vector<Transfer::Rsync::BlockInfo>{})),
       "The server sent \"receiveRemBi\" while no transfer to it is outstanding; the connection "
       "is closed"},
      {"rename", request("rename", std::string())},
      {"mkdir", request("mkdir", std::string())},
      {"setProp", request("setProp", std::string())},
      {"makeSymlink", request("makeSymlink", std::string())},
      {"installPrefs", request("installPrefs", std::string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string port;
    int listening = listenOn(htonl(INADDR_LOOPBACK), port);
    Program client({"-batch", home / "a", "socket://127.0.0.1:" + port + "/" + (home / "b")}, home);
    int s = ::accept(listening, nullptr, nullptr);
    ::close(listening);
    ASSERT_GE(s, 0);
    writeAll(s, Remote::greeting() + le32(0) + c.bytes);
    std::string sent = readToEnd(s);
    ::close(s);
    EXPECT_EQ(client.wait(), 3) << client.err();  // a fatal error, and nothing leaked
    const std::string refusal =
        c.refusal.empty() ? "The server asked this client to run \"" + c.command +
                                "\", which a server may not ask of its client; the connection is "
                                "closed"
                          : c.refusal;
    EXPECT_NE(client.err().find("Fatal error: " + refusal), std::string::npos) << client.err();
    EXPECT_EQ(home.read("a/keep"), "client file\n");
    EXPECT_EQ(home.read("secret"), "the client's secret\n");
    EXPECT_EQ(sent.find("secret"), std::string::npos);
    EXPECT_EQ(sent.find(le32(50)), std::string::npos);  // no reply
  }
}

// Relays between a client and the server until `cut` bytes went either way, then sends the
// client bytes that no message may begin with (in place of the rest of the conversation) and
// closes both ends.
void relayThenGarble(int client, int server, std::size_t cut) {
  // Either end may be gone already: no SIGPIPE for this process.
  auto send = [](int fd, const char* p, std::size_t n) {
    for (ssize_t k; n > 0 && (k = ::send(fd, p, n, MSG_NOSIGNAL)) > 0;) {
      p += k;
      n -= static_cast<size_t>(k);
    }
  };
  std::size_t relayed = 0;
  char buf[65536];
  while (relayed < cut) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 10000) <= 0) break;
    bool ended = false;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t k = ::read(p[i].fd, buf, std::min(sizeof buf, cut - relayed));
      if (k <= 0) {
        ended = true;
        continue;
      }
      send(i == 0 ? server : client, buf, static_cast<size_t>(k));
      relayed += static_cast<size_t>(k);
    }
    if (ended) break;
  }
  // Past the end of the packet under way, a length or a request number out of range.
  const std::string garbage(std::size_t{1} << 20, '\xff');
  send(client, garbage.data(), garbage.size());
  ::close(client);
  ::close(server);
}

// The server's conversation breaks off at points spread over a run in which files travel both
// ways, their reading, writing and digests on the client's worker pool: every run ends with the
// fatal error and its exit code, its exit does not race with the file work still running (the
// sanitizers report any use of what the exit tore down), and it leaves nothing behind.
TEST_F(RemoteSafety, FatalErrorDuringTransfersEndsTheClientCleanly) {
  constexpr std::size_t kFile = std::size_t{2} << 20, kFiles = 4, kRuns = 8;
  for (std::size_t i = 0; i < kFiles; ++i) {
    home.write("a/up" + std::to_string(i), std::string(kFile, static_cast<char>('a' + i)));
    home.write("b/down" + std::to_string(i), std::string(kFile, static_cast<char>('A' + i)));
  }
  std::string port;
  const auto serverP = socketServer(home, port);
  Program& server = *serverP;
  ASSERT_TRUE(server.waitForErr("server started\n")) << server.err();
  std::string relayPort;
  const int listening = listenOn(htonl(INADDR_LOOPBACK), relayPort);
  // From the first exchanges to the last of the copies (both ways, 2 * kFiles * kFile in all),
  // each run with every copy still to make.
  for (std::size_t run = 0; run < kRuns; ++run) {
    const std::size_t cut = run == 0 ? 4096 : run * (2 * kFiles * kFile) / kRuns;
    SCOPED_TRACE(cut);
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::filesystem::remove(home / ("a/down" + std::to_string(i)));
      std::filesystem::remove(home / ("b/up" + std::to_string(i)));
    }
    Program client({"-batch", home / "a", "socket://127.0.0.1:" + relayPort + "/" + (home / "b")},
                   home);
    const int c = ::accept(listening, nullptr, nullptr);
    ASSERT_GE(c, 0);
    const int s = connectTo(port);
    ASSERT_GE(s, 0);
    relayThenGarble(c, s, cut);
    EXPECT_EQ(client.wait(), 3) << client.err();
    EXPECT_NE(client.err().find("Fatal error: "), std::string::npos) << client.err();
    // A copy is in place whole or not at all; the client leaves no temporary file behind.
    for (std::size_t i = 0; i < kFiles; ++i) {
      const std::string down = "a/down" + std::to_string(i);
      if (home.exists(down)) {
        EXPECT_EQ(home.read(down), home.read("b/down" + std::to_string(i)));
      }
    }
    for (const auto& e : std::filesystem::directory_iterator(home / "a"))
      EXPECT_EQ(e.path().filename().string().find(".twyned."), std::string::npos) << e.path();
  }
  ::close(listening);
}

TEST_F(RemoteSafety, SocketServerSurvivesBadClients) {
  std::string port;
  const auto serverP = socketServer(home, port);
  Program& server = *serverP;
  ASSERT_TRUE(server.waitForErr("server started\n")) << server.err();
  // The client's preferences as they travel, with an ignore pattern far beyond the limits.
  Prefs::Cell<std::vector<std::string>> ignore{
      {"Regex " + std::string(50000, '(') + std::string(50000, ')')}, {"ignore"}, 0};
  const Prefs::Dump hugeIgnore{{"ignore", Prefs::detail::dumpCell(ignore)}};
  const std::string negociate =
      le32(2) +
      packet("rsp", Marshal::encode(Remote::reply(Remote::Request{"negociateFlowControl"}))) +
      packet("negociateFlowControl-args", "");
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"oversized length", negociate + le32(3) + le32(0x7FFFFFFF)},
      {"garbage", std::string(64, '\xff')},
      {"unknown command", negociate + request("noSuchCommand", std::string())},
      {"malformed argument", negociate + request("canonizeOnServer", std::string("\x07"))},
      {"huge pattern", negociate + request("installPrefs", hugeIgnore)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int s = connectTo(port);
    ASSERT_GE(s, 0);
    writeAll(s, c.bytes);
    readToEnd(s, 1);  // a failed request is answered: the client is the one to close
    ::close(s);
  }
  // The next client is served.
  std::filesystem::create_directories(home / "c");
  home.write("a/f", "after the bad ones\n");
  Program client(
      {"-batch", "-killserver", home / "a", "socket://127.0.0.1:" + port + "/" + (home / "c")},
      home);
  EXPECT_EQ(client.wait(), 0) << client.err();
  EXPECT_EQ(home.read("c/f"), "after the bad ones\n");
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_NE(server.err().find("Connection with a client ended: "), std::string::npos)
      << server.err();
}

TEST_F(RemoteSafety, WithoutHome) {
  // Nothing at start-up needs HOME.
  Program version({"-version"}, home, {"HOME", "TWYNED"});
  EXPECT_EQ(version.wait(), 0) << version.err();
  // A server serves from its current directory; its client leaves at once (no input).
  Program server({"-server"}, home, {"HOME"});
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_NE(server.err().find(
                "Environment variable HOME unbound: executing server in current directory\n"),
            std::string::npos)
      << server.err();
  EXPECT_TRUE(std::filesystem::is_directory(home / "progdir"));
}

TEST_F(RemoteSafety, ServersWithoutHomeSynchronize) {
  // A remote shell that starts the server without HOME, as some do.
  home.write("nohome-shell",
             "#!/bin/sh\n"
             "while [ \"$1\" = -l ] || [ \"$1\" = -p ]; do shift 2; done\n"
             "shift\n"
             "if [ \"$1\" = -e ]; then shift 2; fi\n"
             "unset HOME\n"
             "exec \"$@\"\n");
  std::filesystem::permissions(home / "nohome-shell", std::filesystem::perms::owner_all);
  std::string port;
  const auto homelessP = socketServer(home, port, {}, {"HOME"});
  Program& homeless = *homelessP;
  ASSERT_TRUE(homeless.waitForErr("server started\n")) << homeless.err();
  struct Case {
    std::string name, remote;
    std::vector<std::string> extra;
  } cases[] = {
      {"ssh",
       "ssh://localhost/" + (home / "b-ssh"),
       {"-sshcmd", home / "nohome-shell", "-servercmd", programPath()}},
      {"socket", "socket://127.0.0.1:" + port + "/" + (home / "b-socket"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(home / ("b-" + c.name));
    home.write("b-" + c.name + "/back", "from the server\n");
    std::vector<std::string> args{"-batch", home / "a", c.remote};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    for (int run = 0; run < 2; ++run) {  // the second run finds the archives of the first
      Program client(args, home);
      EXPECT_EQ(client.wait(), 0) << client.err();
      EXPECT_EQ(client.err().find("HOME not found"), std::string::npos) << client.err();
    }
    EXPECT_EQ(home.read("b-" + c.name + "/keep"), "client file\n");
    EXPECT_EQ(home.read("a/back"), "from the server\n");
    std::filesystem::remove(home / "a/back");
  }
}

TEST_F(RemoteSafety, PathPreferenceSameWithALocalAndAServerRoot) {
  std::string port;
  const auto serverP = socketServer(home, port);
  Program& server = *serverP;
  ASSERT_TRUE(server.waitForErr("server started\n")) << server.err();
  struct Case {
    const char* path;
    bool refused;
  } cases[] = {{"./d", true}, {"d/..", true}, {"a/./b", true}, {"d", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string src = "src" + std::to_string(n), l = "l" + std::to_string(n),
                      r = "r" + std::to_string(n++);
    for (const auto& d : {src + "/d", l, r}) std::filesystem::create_directories(home / d);
    home.write(src + "/d/f", "in d\n");
    Program local({"-batch", home / src, home / l, "-path", c.path}, home);
    Program remote(
        {"-batch", home / src, "socket://127.0.0.1:" + port + "/" + (home / r), "-path", c.path},
        home);
    const int localCode = local.wait(), remoteCode = remote.wait();
    EXPECT_EQ(localCode, remoteCode) << local.err() << remote.err();
    EXPECT_EQ(localCode, c.refused ? 3 : 0) << local.err();
    const std::string refusal = std::string("The path preference '") + c.path + "' has a";
    EXPECT_EQ(local.err().find(refusal) != std::string::npos, c.refused) << local.err();
    EXPECT_EQ(remote.err().find(refusal) != std::string::npos, c.refused) << remote.err();
    EXPECT_EQ(std::filesystem::exists(home / (l + "/d/f")), !c.refused);
    EXPECT_EQ(std::filesystem::exists(home / (r + "/d/f")), !c.refused);
  }
}

TEST_F(RemoteSafety, HugePatternsAreRefusedWhereTheyEnter) {
  const std::string huge = "Name " + std::string(100000, 'a') + "*";
  const std::string deep = "Regex " + std::string(50000, '(') + std::string(50000, ')');
  const std::string refusal = "A pattern of the ignore preference is too long or too deeply nested";
  Program commandLine({"-batch", home / "a", home / "b", "-ignore", huge}, home);
  EXPECT_EQ(commandLine.wait(), 3);
  EXPECT_NE(commandLine.err().find(refusal), std::string::npos) << commandLine.err();
  std::filesystem::create_directories(home / "progdir");
  home.write("progdir/deep.prf",
             "root = " + (home / "a") + "\nroot = " + (home / "b") + "\nignore = " + deep + "\n");
  Program profile({"deep", "-batch"}, home);
  EXPECT_EQ(profile.wait(), 3);
  EXPECT_NE(profile.err().find(refusal), std::string::npos) << profile.err();
}

TEST_F(RemoteSafety, MergeWithTheServerRootFirst) {
  std::string port;
  const auto serverP = socketServer(home, port);
  Program& server = *serverP;
  ASSERT_TRUE(server.waitForErr("server started\n")) << server.err();
  std::filesystem::create_directories(home / "local");
  home.write("b/w.txt", "on the server\n");
  home.write("local/w.txt", "here\n");
  // NEW1 gets replica 1 (the server's) first, NEW2 replica 2's: the result tells them apart.
  Program client({"-batch", "-killserver", "-merge",
                  "Name w.txt -> cat CURRENT1 CURRENT2 > NEW1; cat CURRENT1 CURRENT2 > NEW2",
                  "socket://127.0.0.1:" + port + "/" + (home / "b"), home / "local"},
                 home);
  EXPECT_EQ(client.wait(), 0) << client.err();
  EXPECT_EQ(home.read("b/w.txt"), "on the server\nhere\n");
  EXPECT_EQ(home.read("local/w.txt"), "on the server\nhere\n");
  EXPECT_EQ(server.wait(), 0) << server.err();
  // The merged version is in both archives: nothing is left to do.
  std::string port2;
  const auto server2P = socketServer(home, port2);
  Program& server2 = *server2P;
  ASSERT_TRUE(server2.waitForErr("server started\n")) << server2.err();
  Program again(
      {"-batch", "-killserver", "socket://127.0.0.1:" + port2 + "/" + (home / "b"), home / "local"},
      home);
  EXPECT_EQ(again.wait(), 0) << again.err();
  EXPECT_NE(again.err().find("Nothing to do"), std::string::npos) << again.err();
}

// An IPv4 address of this machine other than loopback, if it has one.
std::optional<in_addr_t> otherLocalAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr_t> found;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    in_addr_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if ((ntohl(a) >> 24) != 127) found = a;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(RemoteSafety, SocketServerListensOnLoopbackUnlessAHostIsGiven) {
  const char* warning = "any client that reaches port ";
  {
    std::string port;
    const auto serverP = socketServer(home, port);
    Program& server = *serverP;
    ASSERT_TRUE(server.waitForErr("server started\n")) << server.err();
    EXPECT_EQ(server.err().find(warning), std::string::npos) << server.err();
    if (auto other = otherLocalAddress()) {
      EXPECT_EQ(connectTo(port, *other), -1);
    }
    int s = connectTo(port);
    ASSERT_GE(s, 0);
    EXPECT_EQ(readToEnd(s, 1).substr(0, 12), Remote::greeting());
    ::close(s);
  }
  // Beyond loopback the server says, once, what that means.
  std::string port;
  const auto serverP = socketServer(home, port, {"-host", "0.0.0.0"});
  Program& server = *serverP;
  ASSERT_TRUE(server.waitForErr("server started\n")) << server.err();
  const std::string err = server.err();
  const auto at = err.find(warning);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << err;
  EXPECT_NE(err.find("read and change the files of this server's user"), std::string::npos);
  EXPECT_NE(err.find("ssh"), std::string::npos);
  int s = connectTo(port);
  ASSERT_GE(s, 0);
  ::close(s);
}

}  // namespace
