// The text-only program run as a child process: early options, the interface choice, and the two
// server modes, in a scratch home and program directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/child_fixture.h"

namespace {

using DriverTest::Child;
using DriverTest::freeLoopbackPort;
using DriverTest::programPath;

using TwynedText = DriverTest::ProgramFixture;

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
    EXPECT_EQ(run({home / (shell + "/a"), shell + "://localhost/" + (home / (shell + "/b")),
                   "-batch", "-" + shell + "cmd", home / "fakeshell", "-servercmd", programPath()},
                  nullptr, &err),
              0)
        << err;
    EXPECT_EQ(home.read(shell + "/b/f"), "through the " + shell + "\n");
    EXPECT_EQ(home.read(shell + "/a/g"), "back again\n");
  }
}

}  // namespace
