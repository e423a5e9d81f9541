// A client and a server of this program talking for real: a server in a forked child over a
// socket pair, a socket server on 127.0.0.1, and a "remote shell" that is a local script starting
// this test program in server mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "replica/remote.h"
#include "replica/remote_fixture.h"
#include "replica/remote_internal.h"
#include "replica/server_fixture.h"

namespace {

using namespace RemoteTest;
using Remote::connection;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// ---- A forked server on a socket pair -----------------------------------------------------------

class RemoteServed : public Env {};

TEST_F(RemoteServed, CallsRepliesAndErrors) {
  auto [a, b] = socketPair();
  pid_t server = forkServer(b, a);
  connection c = Fibrel_unix::run(Remote::initConnection(a, a));
  // Both ends run on Unix: flow control is off and this side writes freely.
  EXPECT_FALSE(c->flowControl);
  EXPECT_TRUE(c->hasWriteToken);

  EXPECT_EQ(Fibrel_unix::run(commands.echo(c, "hello")), "echo:hello");
  // The first request after the greeting was timed: a short link, since it is a socket pair.
  EXPECT_GT(c->roundTrip, 0.0);
  EXPECT_LT(c->roundTrip, 2.0);
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i % 251);
  EXPECT_EQ(Fibrel_unix::run(commands.echo(c, big)), "echo:" + big);

  EXPECT_EQ(failureOf(commands.fail(c, {0, "soft error"})), "Transient: soft error");
  EXPECT_EQ(failureOf(commands.fail(c, {1, "hard error"})), "Fatal: Server: hard error");

  // Two outstanding requests whose replies come back in reverse order.
  auto slow = commands.delay(c, {0.2, 1});
  auto fast = commands.delay(c, {0.0, 2});
  EXPECT_EQ(Fibrel_unix::run(fast), 2);
  EXPECT_TRUE(slow.isPending());
  EXPECT_EQ(Fibrel_unix::run(slow), 1);

  // The server's warnings and messages are shown here before its command goes on.
  int serverPid = Fibrel_unix::run(commands.warnBack(c, "careful"));
  EXPECT_EQ(serverPid, server);
  EXPECT_EQ(warnings, std::vector<std::string>{"careful"});
  EXPECT_EQ(messages, std::vector<std::string>{"msg:careful"});

  // Any other exception of a command ends the server's run without a reply.
  EXPECT_EQ(failureOf(commands.fail(c, {2, "bug"})), "Fatal: Lost connection with the server");
  EXPECT_EQ(waitChild(server), 4);
}

TEST_F(RemoteServed, ClientGoingAwayEndsTheServerQuietly) {
  auto [a, b] = socketPair();
  pid_t server = forkServer(b, a);
  connection c = Fibrel_unix::run(Remote::initConnection(a, a));
  EXPECT_EQ(Fibrel_unix::run(commands.echo(c, "x")), "echo:x");
  Fibrel_unix::init();
  ::shutdown(a, SHUT_RDWR);
  EXPECT_EQ(waitChild(server), 0);
}

TEST_F(RemoteServed, UnknownCommandEndsThePeerThatReceivesIt) {
  auto [a, b] = socketPair();
  pid_t server = forkServer(b, a);
  // Registered here after the fork: the server does not know it.
  auto onlyHere = Remote::registerServerCmd<Unit, Unit>(
      "testOnlyHere", [](connection, Unit) { return Fibrel::return_(Unit{}); });
  connection c = Fibrel_unix::run(Remote::initConnection(a, a));
  EXPECT_EQ(failureOf(onlyHere(c, Unit{})), "Fatal: Lost connection with the server");
  EXPECT_EQ(waitChild(server), 3);
}

TEST_F(RemoteServed, WindowsClientPassesTheTokenBackAndForth) {
  auto [a, b] = socketPair();
  pid_t server = forkServer(b, a);
  Util::setOsTypeForTesting(Util::OsType::Win32);
  DebugCapture dbg("remote+");
  connection c = Fibrel_unix::run(Remote::initConnection(a, a));
  // A client elsewhere than on Unix does not negotiate: both ends keep flow control.
  EXPECT_TRUE(c->flowControl);
  EXPECT_EQ(dbg.count("negociateFlowControl"), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fibrel_unix::run(commands.echo(c, std::to_string(i))), "echo:" + std::to_string(i));
  }
  auto slow = commands.delay(c, {0.05, 1});
  auto fast = commands.delay(c, {0.0, 2});
  EXPECT_EQ(Fibrel_unix::run(slow), 1);
  EXPECT_EQ(Fibrel_unix::run(fast), 2);
  EXPECT_EQ(Fibrel_unix::run(commands.warnBack(c, "w")), server);
  EXPECT_EQ(warnings, std::vector<std::string>{"w"});
  EXPECT_EQ(failureOf(commands.fail(c, {0, "t"})), "Transient: t");
  EXPECT_GE(dbg.count("Received write token"), 6);
  EXPECT_GE(dbg.count("Sending write token"), 6);
  // The reader parks only while this side holds the token.
  EXPECT_GE(dbg.count("Restarting reader"), 6);
}

// The first requests leave before the greeting, while the server holds the token; a server that
// keeps flow control (not on Unix) gets the token back once it has passed it, then answers them.
TEST_F(RemoteServed, RequestsSentAheadOfTheGreetingKeepTheTokenInStep) {
  auto [a, b] = socketPair();
  pid_t server = forkServer(b, a, [] { Util::setOsTypeForTesting(Util::OsType::Win32); });
  std::optional<Promise<std::string>> first;
  connection c = Fibrel_unix::run(Remote::initConnection(
      a, a, [&](const connection& on) { first = commands.echo(on, "first"); }));
  EXPECT_TRUE(c->flowControl);
  EXPECT_EQ(Fibrel_unix::run(std::move(*first)), "echo:first");
  auto slow = commands.delay(c, {0.05, 1});
  auto fast = commands.delay(c, {0.0, 2});
  EXPECT_EQ(Fibrel_unix::run(slow), 1);
  EXPECT_EQ(Fibrel_unix::run(fast), 2);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Fibrel_unix::run(commands.echo(c, std::to_string(i))), "echo:" + std::to_string(i));
  EXPECT_EQ(Fibrel_unix::run(commands.warnBack(c, "w")), server);
}

// ---- Sockets ------------------------------------------------------------------------------------

class RemoteSocket : public Env {
 protected:
  // Closes this side of the newest connection, so that the server goes on to its next client.
  void hangUp() {
    int fd = Remote::connectionList().front().conn->inputDescriptor;
    Fibrel_unix::init();
    ::shutdown(fd, SHUT_RDWR);
  }
  std::string subdir(const std::string& name) {
    std::string p = dir / name;
    ::mkdir(p.c_str(), 0755);
    return p;
  }
};

TEST_F(RemoteSocket, ServesOneClientAfterTheOther) {
  auto [fd, port] = TestFs::listenLoopback();
  fds.push_back(fd);
  pid_t server = forkChild([fd = fd] { Remote::serveOnListeningSocket(fd); });
  ::close(fd);
  fds.pop_back();
  std::string pa = subdir("a"), pb = subdir("b");
  Clroot::SocketRoot spec{"127.0.0.1", port, pa};
  Common::root r = Fibrel_unix::run(Remote::canonizeRoot("socket://x", spec, std::nullopt));
  EXPECT_EQ(r, Common::root(Common::Remote{Os::localHostName()}, Fspath::localString2fspath(pa)));
  EXPECT_EQ(Fibrel_unix::run(commands.where(r, "q")),
            std::make_pair(static_cast<int>(server), pa + "|q"));
  // The same specification again: the same root, no second connection.
  EXPECT_EQ(Fibrel_unix::run(Remote::canonizeRoot("socket://x", spec, std::nullopt)), r);
  EXPECT_EQ(Remote::canonize(spec), r);
  EXPECT_EQ(Remote::connectionList().size(), 1u);
  hangUp();
  // killserver is false: the server takes the next client.
  Clroot::SocketRoot spec2{"127.0.0.1", port, pb};
  Common::root r2 = Fibrel_unix::run(Remote::canonizeRoot("socket://y", spec2, std::nullopt));
  EXPECT_EQ(Fibrel_unix::run(commands.where(r2, "")).second, pb + "|");
  EXPECT_EQ(Remote::connectionList().size(), 2u);
  EXPECT_EQ(Remote::hostConnection(Os::localHostName()), Remote::connectionList().front().conn);
}

TEST_F(RemoteSocket, RootCommandsOnlyOnTheRootsTheClientConnectedWith) {
  auto [fd, port] = TestFs::listenLoopback();
  fds.push_back(fd);
  forkChild([fd = fd] { Remote::serveOnListeningSocket(fd); });
  ::close(fd);
  fds.pop_back();
  std::string pa = subdir("a"), pb = subdir("b");
  Clroot::SocketRoot spec{"127.0.0.1", port, pa};
  Common::root r = Fibrel_unix::run(Remote::canonizeRoot("socket://x", spec, std::nullopt));
  EXPECT_EQ(Fibrel_unix::run(commands.where(r, "q")).second, pa + "|q");
  // Another directory of that server is not a root of this client: the server hangs up.
  Common::root other(r.first, Fspath::localString2fspath(pb));
  EXPECT_EQ(failureOf(commands.where(other, "q")), "Fatal: Lost connection with the server");
  // It serves the next client.
  hangUp();
  Clroot::SocketRoot spec2{"127.0.0.1", port, pb};
  Common::root r2 = Fibrel_unix::run(Remote::canonizeRoot("socket://y", spec2, std::nullopt));
  EXPECT_EQ(Fibrel_unix::run(commands.where(r2, "")).second, pb + "|");
}

TEST_F(RemoteSocket, AClientLeavingMidRequestDoesNotDisturbTheNext) {
  auto [fd, port] = TestFs::listenLoopback();
  pid_t server = forkChild([fd = fd] { Remote::serveOnListeningSocket(fd); });
  ::close(fd);
  connection first = Fibrel_unix::run(Remote::buildSocketConnection("127.0.0.1", port));
  auto abandoned = commands.delay(first, {0.2, 1});
  settle(0.02);  // the request is on the server now
  Fibrel_unix::init();
  ::shutdown(first->inputDescriptor, SHUT_RDWR);
  connection second = Fibrel_unix::run(Remote::buildSocketConnection("127.0.0.1", port));
  EXPECT_EQ(Fibrel_unix::run(commands.echo(second, "a")), "echo:a");
  settle(0.3);  // the first client's request would have been answered by now
  EXPECT_EQ(Fibrel_unix::run(commands.echo(second, "b")), "echo:b");
  EXPECT_EQ(Fibrel_unix::run(commands.delay(second, {0.0, 7})), 7);
  EXPECT_EQ(Remote::peekWithoutBlocking(second), "");
  EXPECT_TRUE(abandoned.isPending());  // its answer never went anywhere
  ::close(first->inputDescriptor);
  ::close(second->inputDescriptor);
  (void)server;
}

TEST_F(RemoteSocket, WaitOnPortWithKillserverEndsAfterOneClient) {
  auto [probe, port] = TestFs::listenLoopback();
  ::close(probe);  // a port that was free a moment ago
  pid_t server = forkChild([port = port] {
    Remote::killserver.set(true);
    Remote::waitOnPort(std::string("127.0.0.1"), port);
  });
  Util::setWarnPrinter([](const std::string&) {});  // refused while the server starts
  std::optional<connection> c;
  for (int i = 0; i < 100 && !c; ++i) {
    try {
      c = Fibrel_unix::run(Remote::buildSocketConnection("127.0.0.1", port));
    } catch (const Util::Fatal&) {
      Fibrel_unix::run(Fibrel_unix::sleep(0.02));
    }
  }
  ASSERT_TRUE(c);
  EXPECT_EQ(Fibrel_unix::run(commands.echo(*c, "k")), "echo:k");
  Fibrel_unix::init();
  ::shutdown((*c)->inputDescriptor, SHUT_RDWR);
  EXPECT_EQ(waitChild(server), 0);
  ::close((*c)->inputDescriptor);
}

TEST_F(RemoteSocket, BindFailureNamesPortAndAddress) {
  auto [fd, port] = TestFs::listenLoopback();
  fds.push_back(fd);
  std::string err;
  auto old = Util::err().setSink([&](std::string_view s) { err.append(s); });
  std::string f;
  try {
    Remote::waitOnPort(std::string("127.0.0.1"), port);
  } catch (const Util::Fatal& e) {
    f = e.message();
  }
  Util::err().setSink(old);
  EXPECT_EQ(f, "Can't bind socket to port " + port + " on host 127.0.0.1");
  EXPECT_EQ(err, "Can't bind socket to port " + port +
                     " at address [127.0.0.1]: Address already in use\n");
}

TEST_F(RemoteSocket, ConnectFailures) {
  auto [fd, port] = TestFs::listenLoopback();
  ::close(fd);  // nobody listens there now
  EXPECT_EQ(failureOf(Remote::buildSocketConnection("127.0.0.1", port)),
            "Fatal: Can't find the IP address of the server (127.0.0.1:" + port + ")");
  EXPECT_EQ(warnings, std::vector<std::string>{"Can't connect to server (127.0.0.1:" + port +
                                               "): Connection refused"});
  warnings.clear();
  EXPECT_EQ(failureOf(Remote::buildSocketConnection("nonexistent.invalid", "1234")),
            "Fatal: Can't find the IP address of the server (nonexistent.invalid:1234)");
  EXPECT_TRUE(warnings.empty());
}

// A server that never greets (its queue holds the connection, nobody accepts it): the client
// gives up at its limit with a message instead of waiting for ever, and tries no other address.
TEST_F(RemoteSocket, ClientGivesUpOnAServerThatNeverGreets) {
  auto [fd, port] = TestFs::listenLoopback();
  fds.push_back(fd);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf(Remote::internal::buildSocketConnectionWithin("127.0.0.1", port, 0.3)),
            "Fatal: The server (127.0.0.1:" + port +
                ") did not greet this client within 0 seconds.  It serves one client at a time "
                "and may be busy with another one; try again later.");
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(waited, 0.3);
  EXPECT_LT(waited, 5.0);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(RemoteSocket, CanonizeWithoutConnection) {
  Clroot::LocalRoot local{dir.path()};
  EXPECT_EQ(Remote::canonize(local),
            Common::root(Common::Local{}, Fspath::localString2fspath(dir.path())));
  try {
    Remote::canonize(Clroot::SocketRoot{"127.0.0.1", "1", std::nullopt});
    FAIL() << "no failure";
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.message(), "Remote.canonize");
  }
  EXPECT_EQ(Fibrel_unix::run(Remote::canonizeRoot("x", local, std::nullopt)),
            Remote::canonize(local));
}

// ---- The remote-shell command line --------------------------------------------------------------

class RemoteShellCommand : public Env {};

TEST_F(RemoteShellCommand, ArgumentVectors) {
  using V = std::vector<std::string>;
  using O = std::optional<std::string>;
  EXPECT_EQ(Remote::shellCommand("ssh", "host1", O("user1"), O("22")).argv,
            (V{"ssh", "-l", "user1", "-p", "22", "host1", "-e", "none", "twyned", "-server"}));
  EXPECT_EQ(Remote::shellCommand("ssh", "host1", O("user1"), O("22")).program, "ssh");
  EXPECT_EQ(Remote::shellCommand("rsh", "h", std::nullopt, std::nullopt).argv,
            (V{"rsh", "h", "twyned", "-server"}));
  // A shell of its own name: no extra arguments, no "-e none".
  Remote::sshargs.set("-C");
  EXPECT_EQ(Remote::shellCommand("ssh2", "h", std::nullopt, std::nullopt).argv,
            (V{"ssh2", "h", "twyned", "-server"}));
  Remote::sshargs.set("  -C    -oBatchMode=yes ");
  EXPECT_EQ(Remote::shellCommand("ssh", "h", std::nullopt, std::nullopt).argv,
            (V{"ssh", "h", "-e", "none", "-C", "-oBatchMode=yes", "twyned", "-server"}));
  Remote::sshargs.set("");
  Remote::addversionno.set(true);
  EXPECT_EQ(Remote::shellCommand("ssh", "h", std::nullopt, std::nullopt).argv,
            (V{"ssh", "h", "-e", "none", "twyned-2.28", "-server"}));
  Remote::servercmd.set("/opt/tw/bin/twyned");
  Remote::sshcmd.set("/usr/bin/ssh -q");
  auto sc = Remote::shellCommand("ssh", "h", std::nullopt, std::nullopt);
  EXPECT_EQ(sc.program, "/usr/bin/ssh -q");
  EXPECT_EQ(sc.argv,
            (V{"/usr/bin/ssh", "-q", "h", "-e", "none", "/opt/tw/bin/twyned-2.28", "-server"}));
  Remote::rshargs.set("-x");
  Remote::rshcmd.set("remsh");
  EXPECT_EQ(Remote::shellCommand("rsh", "h", O("u"), std::nullopt).argv,
            (V{"remsh", "-l", "u", "h", "-x", "/opt/tw/bin/twyned-2.28", "-server"}));
}

TEST_F(RemoteShellCommand, HostUserAndPortCannotBecomeOptions) {
  using O = std::optional<std::string>;
  struct Case {
    std::string host;
    O user, port;
  } cases[] = {
      {"-oProxyCommand=touch /tmp/x", {}, {}},
      {"h -oProxyCommand=x", {}, {}},
      {"", {}, {}},
      {"h\tx", {}, {}},
      {"h", O("-oProxyCommand=x"), {}},
      {"h", O("a b"), {}},
      {"h", {}, O("-1")},
      {"h", {}, O("22 -v")},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(Remote::shellCommand("ssh", c.host, c.user, c.port), Util::Fatal) << c.host;
  }
}

// ---- A remote shell that is a local script ------------------------------------------------------

constexpr char kServeVar[] = "TWYNED_REMOTE_TEST_SERVE";

// Started by the scripts below: serves on the standard streams (the script has moved the
// connection's output to descriptor 3, so that nothing the test framework prints reaches it).
TEST(RemoteServerMode, ServesWhenStartedByTheTestShell) {
  const char* progdir = ::getenv(kServeVar);
  if (progdir == nullptr) return;  // an ordinary run
  std::fflush(stdout);
  ::dup2(3, 1);
  ::close(3);
  int code = 0;
  try {
    Prefs::ScopedRegistry registry;
    initUnits(progdir);
    // Start-up itself needs HOME (the default log file); the serving is what is tested.
    if (::getenv("TWYNED_TEST_NO_HOME") != nullptr) ::unsetenv("HOME");
    Remote::serveOverStdio();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server: %s\n", e.what());
    code = 3;
  }
  std::fflush(stderr);
  ::_exit(code);
}

std::string selfPath() { return Posix::readlink("/proc/self/exe"); }

class RemoteShell : public Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    ::setenv(kServeVar, (dir / "serverdir").c_str(), 1);
    ::setenv("TWYNED_TEST_LOG", (dir / "server.log").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(kServeVar);
    ::unsetenv("TWYNED_TEST_LOG");
    Env::TearDown();
  }

  // A script standing for ssh: records its arguments, runs `before`, then starts this program in
  // server mode with its error output in the log.
  std::string fakeShell(const std::string& before = "") {
    std::string path = dir / "fakessh";
    dir.write("fakessh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args") + "'\n" + before +
                             "\nexec '" + selfPath() +
                             "' --gtest_filter=RemoteServerMode.ServesWhenStartedByTheTestShell "
                             "3>&1 1>>\"$TWYNED_TEST_LOG\" 2>&1\n");
    ::chmod(path.c_str(), 0755);
    Remote::sshcmd.set(path);
    return path;
  }
  std::string log() { return readFile(dir / "server.log"); }
};

TEST_F(RemoteShell, ConnectsThroughTheShellAndRunsCommandsThere) {
  fakeShell();
  std::string pa = dir.path();
  Clroot::ShellRoot spec{"ssh", "host1", std::string("user1"), std::string("22"), pa};
  Common::root r = Fibrel_unix::run(Remote::canonizeRoot("ssh://x", spec, std::nullopt));
  EXPECT_EQ(readFile(dir / "args"), "-l\nuser1\n-p\n22\nhost1\n-e\nnone\ntwyned\n-server\n");
  EXPECT_EQ(r.second, Fspath::localString2fspath(pa));
  auto [pid, text] = Fibrel_unix::run(commands.where(r, "z"));
  EXPECT_NE(pid, ::getpid());
  EXPECT_EQ(text, pa + "|z");
  // A command with connection: run there with the server's connection to us, it calls back.
  Common::root local(Common::Local{}, Fspath::localString2fspath(pa));
  EXPECT_EQ(Fibrel_unix::run(commands.viaConnection(r, local, "v")), "echo:back:v");
  // Run here, with our connection to the other root's host.
  EXPECT_EQ(Fibrel_unix::run(commands.viaConnection(local, r, "w")), "echo:back:w");
  // Equal specifications share the connection; one that differs in its path gets its own.
  EXPECT_EQ(Fibrel_unix::run(Remote::canonizeRoot("ssh://x", spec, std::nullopt)), r);
  EXPECT_EQ(Remote::connectionList().size(), 1u);
  std::string pb = dir / "serverdir";
  ::mkdir(pb.c_str(), 0755);
  Clroot::ShellRoot spec2 = spec;
  spec2.path = pb;
  Common::root r2 = Fibrel_unix::run(Remote::canonizeRoot("ssh://y", spec2, std::nullopt));
  ASSERT_EQ(Remote::connectionList().size(), 2u);
  EXPECT_EQ(Remote::hostConnection(Os::localHostName()), Remote::connectionList().front().conn);
  EXPECT_NE(Fibrel_unix::run(commands.where(r2, "")).first, pid);
  EXPECT_EQ(Remote::canonize(spec2), r2);
  EXPECT_EQ(::getenv("CYGWIN"), std::string("binmode"));
}

TEST_F(RemoteShell, ServerWithoutHomeServesFromItsCurrentDirectory) {
  std::string here = dir / "cwd";
  ::mkdir(here.c_str(), 0755);
  fakeShell("export TWYNED_TEST_NO_HOME=1; cd '" + here + "'");
  Clroot::ShellRoot spec{"ssh", "h", std::nullopt, std::nullopt, std::nullopt};
  Common::root r = Fibrel_unix::run(Remote::canonizeRoot("ssh://h", spec, std::nullopt));
  EXPECT_EQ(r.second, Fspath::localString2fspath(here));
  EXPECT_EQ(count(log(),
                  "Environment variable HOME unbound: executing server in current "
                  "directory\n"),
            1);
}

TEST_F(RemoteShell, ShellThatFailsOrTalksFirst) {
  Clroot::ShellRoot spec{"ssh", "h", std::nullopt, std::nullopt, std::nullopt};
  std::string path = dir / "fakessh";
  dir.write("fakessh", "#!/bin/sh\nexit 255\n");
  ::chmod(path.c_str(), 0755);
  Remote::sshcmd.set(path);
  EXPECT_EQ(failureOf(Remote::canonizeRoot("ssh://h", spec, std::nullopt)),
            "Fatal: Lost connection with the server");
  // The requests sent ahead of the greeting wait for no answer any more.
  EXPECT_TRUE(Remote::internal::waiters.empty());
  Fibrel_unix::init();
  dir.write("fakessh", "#!/bin/sh\necho 'Welcome!'\nsleep 1\n");
  std::string f = failureOf(Remote::canonizeRoot("ssh://h", spec, std::nullopt));
  EXPECT_EQ(f.rfind("Fatal: Received unexpected header from the server:\n expected \"Twyned "
                    "2.28\\n\" but received \"Welcome!\\n\", \nwhich differs at \"W\".\n",
                    0),
            0u)
      << f;
  EXPECT_TRUE(Remote::connectionList().empty());
  EXPECT_TRUE(Remote::internal::waiters.empty());
}

TEST_F(RemoteShell, PasswordPromptOnTheShellsTerminal) {
  fakeShell("printf 'Password: ' > /dev/tty; read answer < /dev/tty; echo \"$answer\" > '" +
            (dir / "answer") + "'");
  std::vector<std::string> prompts;
  Remote::PasswordCallback cb = [&](const std::string& rootText) {
    return [&, rootText](const std::string& prompt) {
      prompts.push_back(rootText + ":" + prompt);
      return std::string("secret");
    };
  };
  Clroot::ShellRoot spec{"ssh", "h", std::nullopt, std::nullopt, dir.path()};
  Common::root r = Fibrel_unix::run(Remote::canonizeRoot("ssh://h/", spec, cb));
  EXPECT_EQ(prompts, std::vector<std::string>{"ssh://h/:Password: "});
  EXPECT_EQ(readFile(dir / "answer"), "secret\n");
  EXPECT_EQ(Fibrel_unix::run(commands.where(r, "p")).second, dir.path() + "|p");
}

TEST_F(RemoteShell, StepWiseConnection) {
  fakeShell("printf 'Password: ' > /dev/tty; read answer < /dev/tty; echo \"$answer\" > '" +
            (dir / "answer") + "'");
  Clroot::ShellRoot spec{"ssh", "h", std::nullopt, std::nullopt, dir.path()};
  EXPECT_FALSE(Remote::openConnectionStart(Clroot::LocalRoot{}));
  auto pending = Remote::openConnectionStart(spec);
  ASSERT_TRUE(pending);
  EXPECT_EQ(Remote::openConnectionPrompt(*pending), std::optional<std::string>("Password: "));
  Remote::openConnectionReply (*pending)("step");
  Remote::openConnectionEnd(*pending);
  EXPECT_EQ(readFile(dir / "answer"), "step\n");
  Common::root r = Remote::canonize(spec);
  EXPECT_EQ(r.second, Fspath::localString2fspath(dir.path()));
  EXPECT_EQ(Fibrel_unix::run(commands.echo(Remote::connectionToRoot(r), "s")), "echo:s");
  // Connected now: nothing more to start.
  EXPECT_FALSE(Remote::openConnectionStart(spec));
}

TEST_F(RemoteShell, CancelledStepWiseConnection) {
  fakeShell("sleep 30");
  Clroot::ShellRoot spec{"ssh", "h", std::nullopt, std::nullopt, std::nullopt};
  auto pending = Remote::openConnectionStart(spec);
  ASSERT_TRUE(pending);
  pid_t pid = (*pending)->pid;
  Remote::openConnectionCancel(*pending);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_TRUE(Remote::connectionList().empty());
}

}  // namespace
