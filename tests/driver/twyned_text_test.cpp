// The text-only program run as a child process: early options, the interface choice, and the two
// server modes, in a scratch home and program directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/child_fixture.h"

namespace {

using DriverTest::Child;
using DriverTest::programPath;
using SocketServer = DriverTest::SocketServerChild;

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

TEST_F(TwynedText, ExitCodesOfBadOptionsAreTheManuals) {
  std::filesystem::create_directories(home / "a");
  std::filesystem::create_directories(home / "b");
  std::string manual;
  ASSERT_EQ(run({"-doc", "running"}, &manual), 0);
  // What the manual says of each kind of mistake, and a mistake of that kind.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* manualSays;
  } cases[] = {
      {{"-maxthreads", "many"},
       2,
       "2 for a malformed option (an unknown option,\n   or a value of the wrong kind"},
      {{"-batch=perhaps"}, 2, "2 for a malformed option"},
      {{"-path", "./d"},
       3,
       "(a malformed\n   pattern, a -path with \".\" or \"..\") is a fatal error: 3."},
      {{"-ignore", "Nmae x"}, 3, "is a fatal error: 3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args{home / "a", home / "b", "-batch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string err;
    EXPECT_EQ(run(args, nullptr, &err), c.code) << err;
    EXPECT_NE(manual.find(c.manualSays), std::string::npos) << manual;
  }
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
  SocketServer server(home);
  ASSERT_TRUE(server.started()) << server.child().errText;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(server.port())));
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
  SocketServer server(home);
  ASSERT_TRUE(server.started()) << server.child().errText;
  std::string err;
  // killserver travels to the server with the client's preferences and ends it afterwards.
  EXPECT_EQ(run({home / "a", server.root(home / "b"), "-batch", "-killserver"}, nullptr, &err), 0)
      << err;
  EXPECT_EQ(home.read("b/f"), "over the wire\n");
  EXPECT_EQ(server.child().wait(), 0) << server.child().errText;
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

TEST_F(TwynedText, NamesOfEveryLegalLengthSynchronize) {
  const std::string longest(255, 'n');
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "through a socket server" : "local");
    const std::string top = socket ? "socket" : "local";
    std::filesystem::create_directories(home / (top + "/a/" + longest));
    std::filesystem::create_directories(home / (top + "/b"));
    home.write(top + "/a/" + longest + "/" + longest, "deep\n");
    home.write(top + "/b/" + longest.substr(1) + "b", "back\n");
    std::unique_ptr<SocketServer> server;
    if (socket) {
      server = std::make_unique<SocketServer>(home);
      ASSERT_TRUE(server->started());
    }
    std::string err;
    const std::string b = home / (top + "/b");
    EXPECT_EQ(run({home / (top + "/a"), socket ? server->root(b) : b, "-batch"}, nullptr, &err), 0)
        << err;
    EXPECT_EQ(home.read(top + "/b/" + longest + "/" + longest), "deep\n");
    EXPECT_EQ(home.read(top + "/a/" + longest.substr(1) + "b"), "back\n");
  }
}

// Backups of a name near the longest legal one: next to the file and in the central directory,
// rotated over three versions; the backups are never synchronized themselves.
TEST_F(TwynedText, LongNamesKeepTheirBackups) {
  const std::string longest(255, 'k');
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string backups;  // the directory that holds them, relative to home
  };
  for (const Case& c : {Case{"local", {"-backups"}, "local/b"},
                        Case{"central", {"-backup", "Name *"}, "progdir/backup"}}) {
    SCOPED_TRACE(c.name);
    const std::string top = c.name;
    std::filesystem::create_directories(home / (top + "/a"));
    std::filesystem::create_directories(home / (top + "/b"));
    auto sync = [&] {
      std::vector<std::string> args{home / (top + "/a"), home / (top + "/b"), "-batch"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      std::string out, err;
      EXPECT_EQ(run(args, &out, &err), 0) << out << err;
      return out + err;
    };
    for (int version = 1; version <= 4; ++version) {
      home.write(top + "/a/" + longest, "version " + std::to_string(version) + "\n");
      // Each version its own time in the past, so no run waits for or misses a change.
      std::filesystem::last_write_time(home / (top + "/a/" + longest),
                                       std::filesystem::file_time_type::clock::now() -
                                           std::chrono::hours(1) + std::chrono::minutes(version));
      sync();
      EXPECT_EQ(home.read(top + "/b/" + longest), "version " + std::to_string(version) + "\n");
    }
    // The old versions, whatever their names: beside the current file, or in the central
    // directory, where the newest keeps the file's own name.
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(home / c.backups)) {
      const std::string name = e.path().filename().string();
      EXPECT_LE(name.size(), 255u);
      if (c.backups == top + "/b" && name == longest) continue;
      kept.push_back(home.read(c.backups + "/" + name));
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"version 1\n", "version 2\n", "version 3\n"}));
    EXPECT_NE(sync().find("Nothing to do"), std::string::npos);
  }
}

// ---- Interrupted runs ----

namespace fs = std::filesystem;

// Contents by path relative to a replica's root.
using Contents = std::map<std::string, std::string>;

// Files of seeded random contents, some in directories: `files` small ones, then `dirs`
// directories of 40 files up to 50 KB, then two of 256 KB.
Contents makeContents(std::mt19937& rng, const std::string& tag, int files, int dirs) {
  static const std::string pool = [] {
    std::mt19937 bytes(7);
    std::string s(2 << 20, '\0');
    for (size_t i = 0; i + 4 <= s.size(); i += 4) {
      const std::uint32_t r = bytes();
      std::memcpy(&s[i], &r, 4);
    }
    return s;
  }();
  // Slices of one random pool, each file from its own place.
  auto bytes = [&](size_t n) {
    return pool.substr(std::uniform_int_distribution<size_t>(0, pool.size() - n)(rng), n);
  };
  std::uniform_int_distribution<size_t> small(100, 10000), medium(5000, 50000);
  Contents c;
  for (int i = 0; i < files; ++i) c[tag + "f" + std::to_string(i)] = bytes(small(rng));
  for (int d = 0; d < dirs; ++d)
    for (int i = 0; i < 40; ++i)
      c[tag + "d" + std::to_string(d) + "/g" + std::to_string(i)] = bytes(medium(rng));
  for (int i = 0; i < 2; ++i) c[tag + "big" + std::to_string(i)] = bytes(256 << 10);
  return c;
}

// Files stamped an hour ago, so that no check waits for a file still being written.
void writeContents(const fs::path& root, const Contents& c) {
  fs::create_directories(root);
  for (const auto& [rel, bytes] : c) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << bytes;
    fs::last_write_time(root / rel, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
}

Contents readContents(const fs::path& root) {
  Contents c;
  if (!fs::exists(root)) return c;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      if (fs::is_empty(e.path())) c[rel + "/"] = "";  // an empty directory shows too
      continue;
    }
    std::string& bytes = c[rel];
    bytes.resize(fs::file_size(e.path()));
    std::ifstream(e.path(), std::ios::binary).read(bytes.data(), std::ssize(bytes));
  }
  return c;
}

std::vector<std::string> temporariesUnder(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator i(dir, ec), end; !ec && i != end; i.increment(ec))
    if (i->path().filename().string().starts_with(".twyned.")) found.push_back(i->path());
  return found;
}

TEST_F(TwynedText, RunsKilledAtRandomMomentsLeaveNoTemporaries) {
  std::mt19937 rng(1226);
  struct Case {
    const char* name;
    bool socket;
    bool replica2Absent;  // the whole root is copied, beside the replica
    bool killServer;
  } cases[] = {
      {"k1", false, true, false},
      {"k2", false, false, false},
      {"k3", true, false, false},
      {"k4", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path top = home / c.name;
    Contents a = makeContents(rng, "", 100, 2), b;
    writeContents(top / "a", a);
    if (!c.replica2Absent) {
      b = makeContents(rng, "b", 30, 1);
      writeContents(top / "b", b);
    }
    // The second replica's names sort first: its copies come first, then the first one's.
    const int items = c.replica2Absent ? 1 : 30;
    Contents expected = a;
    expected.insert(b.begin(), b.end());
    std::unique_ptr<SocketServer> server;
    if (c.socket) {
      server = std::make_unique<SocketServer>(home);
      ASSERT_TRUE(server->started());
    }
    int code = -1, kills = 0;
    for (int attempt = 0; attempt < 6 && code != 0; ++attempt) {
      // Copies keep their times (an hour old), so that no later scan waits for them. A lock
      // left by a killed commit is the user's to remove; this test is about temporaries.
      Child client({top / "a", c.socket ? server->root(top / "b") : (top / "b").string(), "-batch",
                    "-times", "-ignorelocks"},
                   home, true);
      // Killed once a seeded random item has started and some copy is under way.
      const int item = std::uniform_int_distribution<int>(1, items)(rng);
      bool killed = false;
      if (kills < 2 && client.waitForNew("[BGN] ", item)) {
        for (int i = 0; i < 2000 && temporariesUnder(top).empty(); ++i)
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        killed = true;
        ++kills;
        if (c.killServer) {
          server->child().signal(SIGKILL);
          server->child().wait();
          server = std::make_unique<SocketServer>(home);
          ASSERT_TRUE(server->started());
        } else {
          client.signal(SIGKILL);
        }
      }
      code = client.wait();
      if (!killed && code != 0) {
        ADD_FAILURE() << "exit " << code << ":\n"
                      << client.errText.substr(client.errText.size() -
                                               std::min<size_t>(client.errText.size(), 2000));
      }
    }
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(readContents(top / "a") == expected);
    EXPECT_TRUE(readContents(top / "b") == expected);
    EXPECT_EQ(temporariesUnder(top), std::vector<std::string>{});
  }
}

TEST_F(TwynedText, InterruptedRunsDeleteTheCopyInProgress) {
  struct Case {
    const char* name;
    int sig;
    bool socket;  // the server builds the copy and is the one interrupted
    bool replica2Absent;
    int code;
  } cases[] = {
      {"break key, the whole root beside the replica", SIGINT, false, true, 3},
      {"terminated, inside the replica", SIGTERM, false, false, 128 + SIGTERM},
      {"terminated server", SIGTERM, true, false, 128 + SIGTERM},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path top = home / ("s" + std::to_string(n++));
    writeContents(top / "a", {{"big", std::string(64 << 20, 'x')}});
    if (!c.replica2Absent) writeContents(top / "b", {{"keep", "kept\n"}});
    std::unique_ptr<SocketServer> server;
    if (c.socket) {
      server = std::make_unique<SocketServer>(home);
      ASSERT_TRUE(server->started());
    }
    Child client({top / "a", c.socket ? server->root(top / "b") : (top / "b").string(), "-batch"},
                 home, true);
    Child& builder = c.socket ? server->child() : client;
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
      seen = !temporariesUnder(top).empty();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(seen);
    // Held still while the copy is surely in progress, then interrupted.
    builder.signal(SIGSTOP);
    EXPECT_FALSE(temporariesUnder(top).empty());
    builder.signal(c.sig);
    builder.signal(SIGCONT);
    EXPECT_EQ(builder.wait(), c.code) << builder.errText;
    if (c.socket) {
      EXPECT_NE(client.wait(), 0);
    }
    EXPECT_EQ(temporariesUnder(top), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(top / "b/big"));
  }
}

}  // namespace
