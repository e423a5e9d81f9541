// The text-only program off the happy path: roots that overlap, mistakes a user can make on the
// command line or at a prompt, an interrupt while repeating, and batch output into a pipe.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/child_fixture.h"

namespace {

namespace fs = std::filesystem;
using DriverTest::Child;

// Overlapping hits count too, because the search resumes one character after the last hit: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// Splits at each '\n' and keeps a last line that has none. "a\n\nb" gives "a", "" and "b", while a
// final newline adds no empty line. A '\r' stays in its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    v.push_back(text.substr(start, nl - start));
  if (start < text.size()) v.push_back(text.substr(start));
  return v;
}

class TwynedTextEdges : public DriverTest::ProgramFixture {
 protected:
  // A with a file and a project directory holding another.
  void makeTree() {
    fs::create_directories(home / "A/proj1");
    home.write("A/f", "top\n");
    home.write("A/proj1/g", "inner\n");
  }
  // The paths below A, relative to A, in order.
  std::vector<std::string> treeOf(const std::string& dir) {
    std::vector<std::string> v;
    for (auto& e : fs::recursive_directory_iterator(home / dir))
      v.push_back(fs::relative(e.path(), home / dir).string());
    // Directory iteration has no defined order, so two listings can be compared only once sorted.
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(TwynedTextEdges, OverlappingRootsAreRefusedBeforeAnyScan) {
  makeTree();
  // A second name for the same directory: comparing the text of the two roots would not show that
  // they coincide.
  fs::create_symlink(home / "A", home / "linkA");
  // Each refused run must leave this listing as it is, so it is taken once, after the tree is
  // complete.
  const std::vector<std::string> before = treeOf("A");
  struct Case {
    std::string r1, r2, says;
  } cases[] = {
      {"A", "A/proj1", "lies inside"},
      {home / "A/proj1", "A", "lies inside"},
      {".", "A", "lies inside"},
      {"A", "A", "the same directory"},
      {"A", "./A/../A/", "the same directory"},
      {"linkA", "A", "the same directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r1 + " and " + c.r2);
    std::string out, err;
    // Here and in the other tests, exit code 3 goes with a fatal error or an interrupt, 2 with an
    // item that failed, 1 with items skipped, and 0 with a complete run.
    EXPECT_EQ(run({c.r1, c.r2, "-batch"}, &out, &err), 3) << out << err;
    const std::string all = out + err;
    EXPECT_NE(all.find("Fatal error: "), std::string::npos) << all;
    EXPECT_NE(all.find(c.says), std::string::npos) << all;
    EXPECT_NE(all.find(c.r1), std::string::npos) << all;
    EXPECT_NE(all.find(c.r2), std::string::npos) << all;
    EXPECT_EQ(all.find("Looking for changes"), std::string::npos) << all;
    EXPECT_EQ(all.find("locked"), std::string::npos) << all;
    EXPECT_EQ(treeOf("A"), before);
  }
  // A name that merely begins like the other root's is no overlap.
  fs::create_directories(home / "A/proj");
  // "A/proj" is a prefix of "A/proj1" as text but not as a path. It is created only after the
  // loop, since another entry below A would make treeOf("A") differ from the listing taken before.
  std::string out, err;
  EXPECT_EQ(run({"A/proj", "A/proj1", "-batch"}, &out, &err), 0) << out << err;
  EXPECT_EQ(home.read("A/proj/g"), "inner\n");
}

TEST_F(TwynedTextEdges, ARemoteRootOnThisHostInsideTheLocalOneIsRefused) {
  makeTree();
  DriverTest::SocketServerChild server(home);
  ASSERT_TRUE(server.started()) << server.child().errText;
  const std::string remote = server.root(home / "A/proj1");
  std::string out, err;
  EXPECT_EQ(run({home / "A", remote, "-batch"}, &out, &err), 3) << out << err;
  EXPECT_NE(err.find("Fatal error: "), std::string::npos) << err;
  EXPECT_NE(err.find("lies inside"), std::string::npos) << err;
  EXPECT_NE(err.find(remote), std::string::npos) << err;
  // Had the two roots been synchronized, the top-level f of A would have been copied into A/proj1.
  EXPECT_FALSE(home.exists("A/proj1/f"));
}

// Another machine that reports this host's name: a server started over a stand-in remote shell in
// a mount namespace of its own.
TEST_F(TwynedTextEdges, AnotherMachineWithTheSameHostNameIsNotThisOne) {
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces";
  makeTree();
  // Strips what the program passes to a remote shell before the command: -l and -p with their
  // values, one more word (the host), then -e with its value. From "-l u -p 22 host -e x cmd arg",
  // "cmd arg" is left in "$@".
  const std::string shell =
      "#!/bin/sh\n"
      "while [ \"$1\" = -l ] || [ \"$1\" = -p ]; do shift 2; done\n"
      "shift\n"
      "if [ \"$1\" = -e ]; then shift 2; fi\n";
  // Runs the command in the file system of this test, so the server sees the very directories the
  // client sees.
  home.write("sameshell", shell + "exec \"$@\"\n");
  // There the whole scratch home is another, with only A and A/sub in it.
  home.write("othershell", shell +
                               "exec unshare -m sh -c 'mount -t tmpfs none \"$0\" && "
                               "mkdir -p \"$0/A/sub\" && exec \"$@\"' " +
                               home.path() + " \"$@\"\n");
  // In othershell, home reaches sh -c as $0 and the server command as "$@". The tmpfs covers home
  // only inside the new mount namespace, so the real A stays visible to the client and to the
  // checks below.
  for (const char* s : {"sameshell", "othershell"}) fs::permissions(home / s, fs::perms::owner_all);
  struct Case {
    const char* shell;
    std::string remotePath;
    int code;
    const char* says;  // nullptr: synchronized
  } cases[] = {
      {"sameshell", home / "A", 3, "are the same directory"},
      {"sameshell", home / "A/proj1", 3, "lies inside"},
      // Nothing here to check against: refused, with the way out.
      {"othershell", home / "A/sub", 3, "VOVIZEVAVIVOZODORER"},
      {"othershell", home / "A", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shell) + " " + c.remotePath);
    std::string out, err;
    EXPECT_EQ(run({home / "A", "ssh://localhost/" + c.remotePath, "-batch", "-sshcmd",
                   home / c.shell, "-servercmd", DriverTest::programPath()},
                  &out, &err),
              c.code)
        << out << err;
    if (c.says) {
      EXPECT_NE(err.find("Fatal error: "), std::string::npos) << err;
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
    } else {
      EXPECT_NE((out + err).find("Synchronization complete"), std::string::npos) << out << err;
      // The other A has no f. That f is still here shows that its absence there was not taken for
      // a deletion.
      EXPECT_EQ(home.read("A/f"), "top\n");
      EXPECT_TRUE(fs::is_directory(home / "A/sub"));  // from the other machine
    }
    // Checked after refused and synchronized runs alike: no path with "rootcheck" in its name may
    // remain in the local A.
    for (const auto& name : treeOf("A")) EXPECT_EQ(name.find("rootcheck"), std::string::npos);
  }
}

TEST_F(TwynedTextEdges, MalformedRootsArePlainFatalErrors) {
  fs::create_directories(home / "A");
  for (std::string root :
       {"socket://127.0.0.1//tmp/x", "sftp://host//x", "twyned://host/x", "SSH://host/x",
        "ssh:///x", "rsh://h:22/x", "file://u@/x", "socket://u@h:1/x"}) {
    SCOPED_TRACE(root);
    std::string out, err;
    // A exists, so the second root is the only thing wrong with the command line.
    EXPECT_EQ(run({"A", root, "-batch"}, &out, &err), 3) << out << err;
    EXPECT_NE(err.find("Fatal error: "), std::string::npos) << err;
    EXPECT_NE(err.find(root), std::string::npos) << err;
    EXPECT_EQ((out + err).find("Uncaught exception"), std::string::npos) << out << err;
  }
}

TEST_F(TwynedTextEdges, EndOfInputAtAPromptSaysToUseBatch) {
  fs::create_directories(home / "A");
  fs::create_directories(home / "B");
  home.write("A/f", "x\n");
  // No input at all (the first-run warning asks), then an answer for that warning only (the
  // item asks next).
  for (std::string input : {"", "y\n"}) {
    SCOPED_TRACE(input);
    Child c({"A", "B"}, home, false);
    c.writeInput(input);
    // With the input closed, the next prompt meets end of input. Left open, the program could go
    // on waiting for an answer.
    c.closeInput();
    EXPECT_EQ(c.wait(), 3) << c.out << c.errText;
    const std::string all = c.out + c.errText;
    EXPECT_NE(all.find("Fatal error: "), std::string::npos) << all;
    EXPECT_NE(all.find("-batch"), std::string::npos) << all;
    EXPECT_EQ(all.find("Uncaught exception"), std::string::npos) << all;
  }
  // Nothing was left locked: an unattended run goes through.
  std::string out, err;
  // A lock left by either run above would stop this one, so its success is the evidence that both
  // were released.
  EXPECT_EQ(run({"A", "B", "-batch"}, &out, &err), 0) << out << err;
  EXPECT_EQ(home.read("B/f"), "x\n");
}

TEST_F(TwynedTextEdges, InterruptEndsTheSleepOfRepeatAndWatchModes) {
  fs::create_directories(home / "A");
  fs::create_directories(home / "B");
  home.write("A/f", "x\n");
  // A number after -repeat is an interval in seconds, and a path names a file of changed paths.
  // This test never creates that file, so the second case sleeps with nothing to read.
  struct Case {
    std::vector<std::string> args;
    std::string sleeping;
  } cases[] = {
      {{"A", "B", "-repeat", "1000"}, "Sleeping for 1000 seconds"},
      {{"A", "B", "-repeat", home / "changes", "-debug", "ui"}, "sleeping for 10 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sleeping);
    Child child(c.args, home, true);
    ASSERT_TRUE(child.waitFor(c.sleeping)) << child.out << child.errText;
    // Sent only once the sleep is announced, so the signal meets the sleep and not a
    // synchronization. A sleep that ignored it would last 1000 seconds in the first case.
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 3) << child.out << child.errText;
    EXPECT_NE((child.out + child.errText).find("Terminated!"), std::string::npos)
        << child.out << child.errText;
  }
}

TEST_F(TwynedTextEdges, APathNamedTwiceByTheWatcherRunsOnce) {
  fs::create_directories(home / "A/d");
  fs::create_directories(home / "B/d");
  home.write("A/f", "x\n");
  home.write("A/d/g", "y\n");
  home.write("B/d/h", "z\n");
  // f is named twice, and d/g both before and after its parent d. These five lines must come to
  // three items: f and d/g go to B, and d/h, which only the line "d" covers, goes to A.
  home.write("changes", "f\nf\nd/g\nd\nd/g\n");
  Child c({"A", "B", "-repeat", home / "changes"}, home, true);
  ASSERT_TRUE(c.waitFor("Synchronization ")) << c.out << c.errText;
  // The summary may arrive in pieces, so this waits for its end as well as its beginning before
  // interrupting.
  ASSERT_TRUE(c.waitFor(" failure")) << c.out << c.errText;
  c.signal(SIGINT);
  c.wait(5);
  const std::string all = c.out + c.errText;
  EXPECT_NE(all.find("Synchronization complete  (3 items transferred, 0 skipped, 0 failures)"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("Destination updated during synchronization"), std::string::npos) << all;
  EXPECT_EQ(home.read("B/f"), "x\n");
  EXPECT_EQ(home.read("B/d/g"), "y\n");
  EXPECT_EQ(home.read("A/d/h"), "z\n");
}

// The program on a pseudo-terminal, as a user at a terminal runs it.
class OnATerminal {
 public:
  OnATerminal(const std::vector<std::string>& args, const TestFs::TmpDir& home) {
    // The child gets the terminal's other end as its standard input, output and error, and the
    // parent keeps master_. In the parent, pid_ is the child's id, or -1 if the fork failed.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("TWYNED", (home / "progdir").c_str(), 1);
      // A forked child must leave by _exit, which runs none of the test program's exit handlers. A
      // failure here shows in the parent as a terminal that closes early.
      if (::chdir(home.path().c_str()) != 0) ::_exit(126);
      std::string prog = DriverTest::programPath();
      // execv wants pointers to mutable characters, so they point into this copy, which must
      // outlive the call.
      std::vector<std::string> copy = args;
      std::vector<char*> argv{prog.data()};
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
  }
  // Kills before waiting, because a program still at a prompt would never end by itself. The child
  // is waited for only here, so its id cannot have passed to another process.
  ~OnATerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // Tells only that the fork succeeded. A program that could not be executed is noticed by the
  // next waitFor.
  bool started() const { return pid_ > 0; }
  void type(const std::string& keys) {
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
      ADD_FAILURE() << "typing";
  }
  // Reads the screen until the text appears after what was read before (ten seconds at most).
  bool waitFor(const std::string& text) {
    const size_t from = screen.size();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Searches again from the same offset after each read, so a text split over two reads is still
    // found.
    while (screen.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_, POLLIN, 0};
      // The short timeout brings the loop back to the deadline check even when the program prints
      // nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t k = ::read(master_, buf, sizeof buf);
      // On Linux, reading the master fails once the program has ended and its side is closed, so
      // this also ends the wait early.
      if (k <= 0) return false;
      screen.append(buf, static_cast<size_t>(k));
    }
    return true;
  }
  std::string screen;

 private:
  pid_t pid_ = -1;
  int master_ = -1;
};

TEST_F(TwynedTextEdges, AnArrowKeyAtATerminalIsOneUnrecognizedKey) {
  fs::create_directories(home / "A");
  fs::create_directories(home / "B");
  home.write("A/f", "x\n");
  OnATerminal t({"A", "B"}, home);
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.waitFor("Press return to continue.")) << t.screen;
  t.type("\n");
  ASSERT_TRUE(t.waitFor("[f] ")) << t.screen;
  // The up arrow sends three bytes: ESC, '[' and 'A'. Taken one at a time, they could give up to
  // three complaints instead of one.
  t.type("\033[A");
  // The same prompt as before the key. Only a new one counts, since waitFor ignores what was on
  // the screen when it was called.
  ASSERT_TRUE(t.waitFor("[f] ")) << t.screen;
  t.type("q");
  ASSERT_TRUE(t.waitFor("Terminated")) << t.screen;
  EXPECT_EQ(count(t.screen, "Unrecognized command"), 1u) << t.screen;
  // The message shows ESC as a backslash and its decimal code, 27. The "\033" typed above is the
  // same byte in octal.
  EXPECT_NE(t.screen.find("Unrecognized command '\\027[A'"), std::string::npos) << t.screen;
  EXPECT_FALSE(home.exists("B/f"));
}

TEST_F(TwynedTextEdges, AnInterruptAtAQuestionLeavesNoLockBehind) {
  fs::create_directories(home / "A");
  fs::create_directories(home / "B");
  home.write("A/f", "x\n");
  {
    Child c({"A", "B"}, home, false);  // the first-run warning asks while the archives are locked
    ASSERT_TRUE(c.waitFor("Press return to continue.")) << c.out << c.errText;
    c.signal(SIGINT);
    EXPECT_EQ(c.wait(), 3) << c.out << c.errText;
    EXPECT_NE((c.out + c.errText).find("Terminated!"), std::string::npos) << c.out << c.errText;
  }
  std::string out, err;
  EXPECT_EQ(run({"A", "B", "-batch"}, &out, &err), 0) << out << err;
  EXPECT_EQ(home.read("B/f"), "x\n");
}

TEST_F(TwynedTextEdges, SpecialFilesInANewDirectoryAreProblemsOfTheirOwn) {
  fs::create_directories(home / "A/d/s");
  fs::create_directories(home / "B");
  home.write("A/d/f", "x\n");
  home.write("A/d/s/g", "y\n");
  ASSERT_EQ(::mkfifo((home / "A/d/p").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = home / "A/d/s/sock";
  // Strictly less, so that a zero byte of the cleared addr still ends the path: the copy below
  // writes no terminator.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  sockPath.copy(addr.sun_path, sockPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (int pass = 0; pass < 2; ++pass) {  // a new directory, then one on both sides
    SCOPED_TRACE(pass);
    std::string out, err;
    EXPECT_EQ(run({"A", "B", "-batch"}, &out, &err), 1) << out << err;
    const std::string all = out + err;
    EXPECT_NE(all.find("error            d/p"), std::string::npos) << all;
    EXPECT_NE(all.find("error            d/s/sock"), std::string::npos) << all;
    EXPECT_NE(all.find("path " + (home / "A/d/p") + " has unknown file type"), std::string::npos)
        << all;
    // In the first pass, d is one new item, carrying f and s/g with it, while the fifo and the
    // socket are skipped. In the second, d is on both sides and only the two problems are left, so
    // the exit code is 1 again.
    EXPECT_NE(all.find(pass == 0 ? "(1 item transferred, 2 skipped, 0 failures)"
                                 : "No updates to propagate"),
              std::string::npos)
        << all;
    EXPECT_EQ(home.read("B/d/f"), "x\n");
    EXPECT_EQ(home.read("B/d/s/g"), "y\n");
    // symlink_status does not follow links, so even a dangling link by this name would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / "B/d/p")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / "B/d/s/sock")));
  }
  ::close(sock);
}

TEST_F(TwynedTextEdges, BatchOutputIntoAPipeShowsNoScanProgress) {
  fs::create_directories(home / "A/dir0");
  fs::create_directories(home / "B");
  for (int i = 0; i < 60; ++i) home.write("A/dir0/f" + std::to_string(i) + ".txt", "x\n");
  std::string out, err;
  ASSERT_EQ(run({"A", "B", "-batch"}, &out, &err), 0) << out << err;
  const std::string all = out + err;
  EXPECT_NE(all.find("Looking for changes\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Reconciling changes\n"), std::string::npos) << all;
  for (const std::string& l : lines(all)) EXPECT_FALSE(l.starts_with("  ")) << l;
  EXPECT_EQ(home.read("B/dir0/f59.txt"), "x\n");
}

TEST_F(TwynedTextEdges, BatchOutputIntoAPipeHasOneLinePerItem) {
  for (std::string d : {"A/p1/s", "A/p2", "B"}) fs::create_directories(home / d);
  // The big file has 1 << 20 = 1048576 bytes and the others 10. B is empty, so p1 and p2 each
  // arrive as one new directory, whatever they hold.
  for (std::string f : {"A/junk.log", "A/p1/s/f5.c", "A/p2/big", "A/top.txt"})
    home.write(f, std::string(f == "A/p2/big" ? 1 << 20 : 10, 'x'));
  std::string out, err;
  ASSERT_EQ(run({"A", "B", "-batch"}, &out, &err), 0) << out << err;
  auto checkItemLines = [](const std::string& out, size_t items) {
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;  // no progress frames
    size_t itemLines = 0;
    for (const std::string& l : lines(out)) {
      // The three arrows stand for either direction and for a conflict. With at most one on a
      // line, the sum of arrows is the number of item lines.
      const size_t arrows = count(l, "---->") + count(l, "<----") + count(l, "<-?->");
      EXPECT_LE(arrows, 1u) << l;
      itemLines += arrows;
      if (size_t p = l.find("Failed ["); p != std::string::npos) {
        EXPECT_EQ(p, 0u) << l;
      }
      EXPECT_EQ(l.find("Warning: Warning:"), std::string::npos) << l;
    }
    EXPECT_EQ(itemLines, items) << out;
  };
  checkItemLines(out, 4);  // junk.log, p1, p2 and top.txt
  EXPECT_EQ(home.read("B/p2/big").size(), 1u << 20);

  // A run interrupted after writing its new archives, and an item that fails: a backup that
  // cannot be made in a "directory" that is a file.
  for (auto& e : fs::directory_iterator(home / "progdir")) {
    // Only the two-letter kind changes and the rest of the name stays. That leaves both new
    // archives and no main ones, and a renamed file met again by the iteration no longer matches
    // "ar".
    const std::string name = e.path().filename();
    if (name.starts_with("ar")) fs::rename(e.path(), home / ("progdir/tm" + name.substr(2)));
  }
  home.write("A/top.txt", "changed\n");
  home.write("A/junk.log", "changed\n");
  home.write("notadir", "");
  // Of the two changed files only top.txt is to be backed up, so it alone fails. junk.log still
  // goes through, both get their item line, and the exit code is 2.
  EXPECT_EQ(run({"A", "B", "-batch", "-backup", "Name top.txt", "-backuplocation", "central",
                 "-backupdir", home / "notadir"},
                &out, &err),
            2)
      << out << err;
  checkItemLines(out, 2);
  EXPECT_NE(out.find("Warning: twyned may have terminated abnormally last time."),
            std::string::npos)
      << out;
  // The leading newline requires the failure to start a line of its own, not to follow other
  // output.
  EXPECT_NE(out.find("\nFailed [top.txt]: "), std::string::npos) << out;
  EXPECT_EQ(home.read("B/junk.log"), "changed\n");
}

}  // namespace
