// The text program under load and faults: a crowd of clients and a silent connection against one
// socket server, a long link, a terminating signal while the archives are saved, and a full disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/child_fixture.h"
#include "twbase/delay_link.h"

namespace {

using DriverTest::Child;

class TwynedTextLoad : public DriverTest::ProgramFixture {
 protected:
  // A socket server on a free loopback port, once it has said that it started; started again on
  // another port when another process took the port before the server could bind it.
  std::unique_ptr<Child> startServer(std::string& port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = std::to_string(ntohs(DriverTest::freeLoopbackPort().sin_port));
      auto server = std::make_unique<Child>(
          std::vector<std::string>{"-socket", port, "-host", "127.0.0.1"}, home, true);
      if (server->waitFor("server started\n")) return server;
    }
    return nullptr;
  }
  // A pair of replicas of its own for client `i`: one file to send.
  std::vector<std::string> clientArgs(int i, const std::string& port) {
    const std::string a = home / ("a" + std::to_string(i));
    const std::string b = home / ("b" + std::to_string(i));
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    home.write("a" + std::to_string(i) + "/f", "client " + std::to_string(i) + "\n");
    return {a, "socket://127.0.0.1:" + port + "/" + b, "-batch"};
  }
  std::string programDirOf(int i) { return home / ("progdir" + std::to_string(i)); }
};

// Clients that arrive together are all served, one after the other: none waits for ever in the
// server's queue. A shell starts them, so that they arrive within moments of each other.
TEST_F(TwynedTextLoad, ClientsArrivingTogetherAreServedInTurn) {
  std::string port;
  auto server = startServer(port);
  ASSERT_TRUE(server);
  constexpr int clients = 30;
  std::string script = "P='" + DriverTest::programPath() + "'\n";
  for (int i = 0; i < clients; ++i) {
    std::string words;
    for (const auto& w : clientArgs(i, port)) words += " '" + w + "'";
    const std::string n = std::to_string(i);
    script += "(TWYNED='" + programDirOf(i) + "' \"$P\"" + words + " >out" + n + " 2>err" + n +
              "; echo $? >rc" + n + ") &\n";
  }
  script += "wait\n";
  home.write("crowd.sh", script);
  pid_t crowd = ::fork();
  ASSERT_GE(crowd, 0);
  if (crowd == 0) {
    ::setpgid(0, 0);
    if (::chdir(home.path().c_str()) != 0) ::_exit(127);
    ::execl("/bin/sh", "sh", "crowd.sh", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(crowd, crowd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  auto ended = [&] {
    for (int i = 0; i < clients; ++i)
      if (!std::filesystem::exists(home / ("rc" + std::to_string(i)))) return false;
    return true;
  };
  while (!ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(-crowd, SIGKILL);  // whoever still waits
  ::waitpid(crowd, nullptr, 0);
  for (int i = 0; i < clients; ++i) {
    const std::string n = std::to_string(i);
    std::string rc = std::filesystem::exists(home / ("rc" + n)) ? home.read("rc" + n) : "";
    EXPECT_EQ(rc, "0\n") << "client " << n << (rc.empty() ? " never ended" : "") << ":\n"
                         << home.read("err" + n);
    if (rc == "0\n") {
      EXPECT_EQ(home.read("b" + n + "/f"), "client " + n + "\n");
    }
  }
}

// A connection that never answers the greeting is closed with a line on the server's standard
// error, and the client behind it is served while it is still open.
TEST_F(TwynedTextLoad, SilentConnectionIsClosedAndTheNextClientServed) {
  std::string port;
  auto server = startServer(port);
  ASSERT_TRUE(server);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(Child::readFrom(silent, 12), "Twyned 2.28\n");  // served first, and says nothing

  Child client(clientArgs(0, port), home, true, programDirOf(0));
  EXPECT_EQ(client.wait(30), 0) << client.errText;
  EXPECT_EQ(home.read("b0/f"), "client 0\n");
  EXPECT_TRUE(
      server->waitFor("Connection with a client ended: no answer to the greeting within 5 "
                      "seconds; connection closed\n"))
      << server->errText;
  // Closed by the server: whatever else it sent, the stream then ends.
  EXPECT_LT(Child::readFrom(silent, 1 << 20).size(), size_t{1} << 20);
  char byte;
  EXPECT_EQ(::read(silent, &byte, 1), 0);
  ::close(silent);
}

// A terminating signal while the archives are saved. The commit is held at its first file: the
// scratch archive's temporary name is a pipe, whose opening waits for a reader and which cannot be
// synced, so that the commit then fails, as its rules allow. A first SIGTERM waits for the commit
// to end, a second one abandons it; either way the run's locks and the temporary go with the run,
// and the next run is not refused.
TEST_F(TwynedTextLoad, TerminationDuringTheCommitReleasesTheLocks) {
  for (int signals : {1, 2}) {
    SCOPED_TRACE(std::to_string(signals) + " SIGTERM");
    const std::string top = "term" + std::to_string(signals);
    const std::string a = home / (top + "/a"), b = home / (top + "/b");
    const std::filesystem::path progdir = home / (top + "/progdir");
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    home.write(top + "/a/f", "first\n");
    {
      Child first({a, b, "-batch"}, home, true, progdir);
      ASSERT_EQ(first.wait(30), 0) << first.errText;
    }
    auto named = [&](const std::string& prefix) {
      std::vector<std::string> out;
      for (const auto& e : std::filesystem::directory_iterator(progdir)) {
        const std::string n = e.path().filename();
        if (n.rfind(prefix, 0) == 0) out.push_back(n);
      }
      return out;
    };
    ASSERT_EQ(named("ar").size(), 2u);
    const std::string pipe = progdir / ("sc" + named("ar")[0].substr(2) + ".tmp");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    home.write(top + "/a/g", "second\n");

    Child run({a, b, "-batch"}, home, true, progdir);
    ASSERT_TRUE(run.waitFor("Saving synchronizer state")) << run.errText;
    for (int i = 0; i < 1000 && named("lk").size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(named("lk").size(), 2u);  // the locks are taken, the commit waits at the pipe
    for (int i = 0; i < signals; ++i) {
      run.signal(SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (signals == 1) {
      EXPECT_EQ(run.wait(0), -1);  // held back while the commit goes on
      int fd = ::open(pipe.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_GT(Child::readFrom(fd, 1 << 24).size(), 0u);
      ::close(fd);
    }
    EXPECT_EQ(run.wait(30), 128 + SIGTERM) << run.errText;
    EXPECT_EQ(named("lk"), std::vector<std::string>{});
    for (const std::string& n : named("sc")) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;

    Child next({a, b, "-batch"}, home, true, progdir);
    EXPECT_EQ(next.wait(30), 0) << next.errText;
    EXPECT_EQ(next.errText.find("locked"), std::string::npos) << next.errText;
    EXPECT_EQ(home.read(top + "/b/g"), "second\n");
  }
}

// A client killed while the socket server holds its lock: the lock file stays for the user, as
// any run's that ends without releasing it, but the server no longer holds a SIGTERM back for it.
TEST_F(TwynedTextLoad, AServerStopsAtOnceAfterAClientDiedHoldingALock) {
  std::string port;
  auto server = startServer(port);
  ASSERT_TRUE(server);
  const std::filesystem::path progdir = programDirOf(0);
  const std::vector<std::string> args = clientArgs(0, port);
  {
    Child first(args, home, true, progdir);
    ASSERT_EQ(first.wait(30), 0) << first.errText;
  }
  std::string archive;
  for (const auto& e : std::filesystem::directory_iterator(progdir))
    if (e.path().filename().string().rfind("ar", 0) == 0) archive = e.path().filename();
  ASSERT_FALSE(archive.empty());
  // The client's own commit waits at a pipe while the server holds its lock.
  const std::string pipe = progdir / ("sc" + archive.substr(2) + ".tmp");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  home.write("a0/g", "second\n");
  Child client(args, home, true, progdir);
  ASSERT_TRUE(client.waitFor("Saving synchronizer state")) << client.errText;
  auto serverLocks = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(home / "progdir"))
      n += e.path().filename().string().rfind("lk", 0) == 0;
    return n;
  };
  for (int i = 0; i < 1000 && serverLocks() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(serverLocks(), 1);
  client.signal(SIGKILL);
  EXPECT_EQ(client.wait(10), 128 + SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server sees it gone
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(10), 128 + SIGTERM) << server->errText;
  EXPECT_EQ(serverLocks(), 1);
}

// A replica on a small file system that the big files cannot all fit: the copy of the big ones
// fills it and fails, and the small files beside it, which failed for lack of space at the same
// time, are tried again alone once that space is given back, and arrive. Nothing truncated is
// left in place. Needs the right to mount a tmpfs; skipped without it.
TEST_F(TwynedTextLoad, SmallFilesArriveBesideABigCopyThatFillsTheDisk) {
  const std::filesystem::path b = home / "b";
  std::filesystem::create_directories(b);
  if (::mount("tmpfs", b.c_str(), "tmpfs", 0, "size=8m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{b};
  std::filesystem::create_directories(home / "a/big");
  std::filesystem::create_directories(home / "a/small");
  const std::string big(2 << 20, 'b');
  for (int i = 0; i < 6; ++i) home.write("a/big/f" + std::to_string(i), big);
  for (int i = 0; i < 50; ++i)
    home.write("a/small/s" + std::to_string(i), "small " + std::to_string(i) + "\n");

  Child run({home / "a", b, "-batch"}, home, true);
  EXPECT_EQ(run.wait(60), 2) << run.errText;  // the big copy fails for good
  EXPECT_NE(run.errText.find("Out of space beside other transfers"), std::string::npos)
      << run.errText;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(home.read("b/small/s" + n), "small " + n + "\n") << n;
  }
  EXPECT_FALSE(std::filesystem::exists(b / "big"));
  for (const auto& e : std::filesystem::recursive_directory_iterator(b))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// Over a link that holds every byte 25 ms each way the client takes the link for a long one (its
// larger numbers of copies and transfers at once) and a tree of small files in three levels of
// directories arrives whole, with every directory's mode.
TEST_F(TwynedTextLoad, ALongLinkCarriesATreeOfSmallFiles) {
  std::string port;
  auto server = startServer(port);
  ASSERT_TRUE(server);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string relayPort = std::to_string(ntohs(addr.sin_port));
  std::atomic<bool> stop{false};
  std::thread relay([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      std::thread back([&] { DelayLink::hold(s, c, 0.025, stop); });
      DelayLink::hold(c, s, 0.025, stop);
      back.join();
    }
    ::close(s);
    ::close(c);
  });
  int n = 0;
  for (const char* dir : {"a", "a/d1", "a/d1/d2", "a/d1/d2/d3", "a/e1"}) {
    std::filesystem::create_directories(home / dir);
    for (int i = 0; i < 60; ++i, ++n)
      home.write(std::string(dir) + "/f" + std::to_string(i), std::string(n % 3000, 'x'));
  }
  ::chmod((home / "a/d1/d2").c_str(), 0750);
  ::chmod((home / "a/d1/d2/d3").c_str(), 0700);
  std::filesystem::create_directories(home / "b");
  Child client({home / "a", "socket://127.0.0.1:" + relayPort + "/" + (home / "b"), "-batch",
                "-debug", "remote"},
               home, true);
  const int code = client.wait();
  stop = true;
  relay.join();
  ::close(listener);
  ASSERT_EQ(code, 0) << client.errText;
  const std::string mark = "Round trip: ";
  const auto at = client.errText.find(mark);
  ASSERT_NE(at, std::string::npos) << client.errText;
  EXPECT_GE(std::stod(client.errText.substr(at + mark.size())), 40.0) << client.errText;
  n = 0;
  for (const char* dir : {"a", "a/d1", "a/d1/d2", "a/d1/d2/d3", "a/e1"}) {
    const std::string there = "b" + std::string(dir).substr(1);
    for (int i = 0; i < 60; ++i, ++n)
      ASSERT_EQ(home.read(there + "/f" + std::to_string(i)), std::string(n % 3000, 'x')) << there;
  }
  struct stat st {};
  ASSERT_EQ(::stat((home / "b/d1/d2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((home / "b/d1/d2/d3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
