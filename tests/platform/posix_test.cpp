/*
 * Runs the Posix wrappers against the real system: a scratch directory, pipes, forked children,
 * signals and loopback sockets. Failures go through unixError(), which turns a thrown UnixError
 * into a value whose code, call and argument can be compared. PosixTest gives its tests a fresh
 * directory and removes it afterwards. Some tests change state of the whole process, such as the
 * working directory, a signal handler or the environment, and put it back before they end.
 */
#include "platform/posix.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/failure.h"

using namespace std::string_literals;

namespace {

class PosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/posix_test.XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // dir.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  // Plain string joining, so a NUL inside the name survives into the path.
  std::string at(const std::string& name) const { return dir + "/" + name; }
  void writeFile(const std::string& name, const std::string& data) const {
    // The umask still applies to 0644; a later test expects exactly that mode, which holds under a
    // umask such as 022.
    Posix::Fd fd = Posix::open(at(name), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Posix::writeAll(fd.get(), data);
    fd.close();
  }
  std::string dir;
};

// Runs `f` and returns the UnixError it throws; fails the test when it throws nothing.
Platform::UnixError unixError(const std::function<void()>& f) {
  // Other exception types pass through and fail the test by themselves.
  try {
    f();
  } catch (const Platform::UnixError& e) {
    return e;
  }
  ADD_FAILURE() << "no UnixError";
  // ADD_FAILURE does not leave the function, so something must be returned; code 0 matches none of
  // the expected errors.
  return Platform::UnixError(0, "", "");
}

TEST_F(PosixTest, ErrorsNameTheCallAndItsArgument) {
  std::string missing = at("missing");
  writeFile("file", "x");
  struct Case {
    // The lambdas hold references to the locals above and run only in the loop below, while those
    // are still alive.
    std::function<void()> f;
    int code;
    const char* call;
    std::string arg;
  } cases[] = {
      {[&] { Posix::open(missing, O_RDONLY); }, ENOENT, "open", missing},
      {[&] { Posix::lstat(missing); }, ENOENT, "lstat", missing},
      {[&] { Posix::stat(missing); }, ENOENT, "stat", missing},
      {[&] { Posix::unlink(missing); }, ENOENT, "unlink", missing},
      {[&] { Posix::rmdir(missing); }, ENOENT, "rmdir", missing},
      {[&] { Posix::rename(missing, at("x")); }, ENOENT, "rename", missing},
      {[&] { Posix::link(missing, at("x")); }, ENOENT, "link", missing},
      {[&] { Posix::readlink(at("file")); }, EINVAL, "readlink", at("file")},
      {[&] { Posix::mkdir(dir, 0755); }, EEXIST, "mkdir", dir},
      {[&] { Posix::listDir(at("file")); }, ENOTDIR, "opendir", at("file")},
      {[&] { Posix::chdir(missing); }, ENOENT, "chdir", missing},
      {[&] { Posix::realpath(missing); }, ENOENT, "realpath", missing},
      {[&] { Posix::access(missing, F_OK); }, ENOENT, "access", missing},
      {[&] { Posix::chmod(missing, 0644); }, ENOENT, "chmod", missing},
      {[&] { Posix::utimes(missing, 0, 0); }, ENOENT, "utimes", missing},
      {[&] { Posix::fstat(-1); }, EBADF, "fstat", ""},
      {[&] { Posix::read(-1, nullptr, 0); }, EBADF, "read", ""},
      {[&] { Posix::close(-1); }, EBADF, "close", ""},
  };
  for (const auto& c : cases) {
    Platform::UnixError e = unixError(c.f);
    EXPECT_EQ(e.code(), c.code) << c.call;
    EXPECT_EQ(e.call(), c.call);
    EXPECT_EQ(e.arg(), c.arg) << c.call;
    // The text is the call and its argument alone, for example "fstat()" when a descriptor call
    // has no path to name.
    EXPECT_EQ(std::string(e.what()), std::string(c.call) + "(" + c.arg + ")");
  }
  // A path through a file is absent, not an error.
  EXPECT_FALSE(Posix::lstatIfExists(at("file/x")));
}

TEST_F(PosixTest, PathsWithNulAreRefusedNotTruncated) {
  // Each call would act on dir/"a" if the path were cut at the NUL.
  std::string bad = at("a\0b"s);
  // Serves as the witness: a truncated call would empty, remove, rename or change the mode of this
  // file.
  writeFile("a", "keep");
  writeFile("src", "s");
  struct Case {
    const char* call;
    std::function<void()> f;
  } cases[] = {
      {"open", [&] { Posix::open(bad, O_WRONLY | O_TRUNC); }},
      {"openat", [&] { Posix::openat(AT_FDCWD, bad, O_WRONLY | O_TRUNC); }},
      {"stat", [&] { Posix::stat(bad); }},
      {"lstat", [&] { Posix::lstat(bad); }},
      {"lstat", [&] { Posix::lstatIfExists(bad); }},
      {"opendir", [&] { Posix::listDir(bad); }},
      {"unlink", [&] { Posix::unlink(bad); }},
      {"rmdir", [&] { Posix::rmdir(bad); }},
      {"mkdir", [&] { Posix::mkdir(bad, 0755); }},
      {"rename", [&] { Posix::rename(bad, at("z")); }},
      {"rename", [&] { Posix::rename(at("src"), bad); }},
      {"link", [&] { Posix::link(at("src"), bad); }},
      {"symlink", [&] { Posix::symlink(bad, at("z")); }},
      {"readlink", [&] { Posix::readlink(bad); }},
      {"chmod", [&] { Posix::chmod(bad, 0); }},
      {"chown", [&] { Posix::chown(bad, 0, 0); }},
      {"lchown", [&] { Posix::lchown(bad, 0, 0); }},
      {"utimes", [&] { Posix::utimes(bad, 0, 0); }},
      {"utimensat", [&] { Posix::utimensat(AT_FDCWD, bad, nullptr, 0); }},
      {"chdir", [&] { Posix::chdir(bad); }},
      {"realpath", [&] { Posix::realpath(bad); }},
      {"access", [&] { Posix::access(bad, F_OK); }},
      {"access", [&] { Posix::accessible(bad, F_OK); }},
      {"setenv", [&] { Posix::setenv("X\0Y"s, "v"); }},
      {"getpwnam", [&] { Posix::getpwnam("root\0x"s); }},
      {"getgrnam", [&] { Posix::getgrnam("root\0x"s); }},
  };
  // The IfExists and accessible forms must throw here too, not answer "absent", because the
  // question itself is malformed.
  for (const auto& c : cases) {
    Platform::UnixError e = unixError(c.f);
    EXPECT_EQ(e.code(), EINVAL) << c.call;
    EXPECT_EQ(e.call(), c.call);
    // Looks for a backslash and a zero as two characters: the NUL is made visible in the argument.
    EXPECT_NE(e.arg().find("\\0"), std::string::npos) << c.call << ": " << e.arg();
  }
  // Nothing happened to the truncated names.
  EXPECT_EQ(Posix::lstat(at("a")).st_size, 4);
  // A chmod to mode 0 on the shortened path would show here.
  EXPECT_EQ(Posix::lstat(at("a")).st_mode & 07777, 0644u);
  EXPECT_FALSE(Posix::lstatIfExists(at("z")));
  // Still present, so the rename of src onto the bad name did not run as a rename onto "a".
  EXPECT_TRUE(Posix::lstatIfExists(at("src")));
  EXPECT_FALSE(Posix::getenv("X"));
  // Unlike setenv, getenv answers such a name with "not set" instead of throwing.
  EXPECT_FALSE(Posix::getenv("X\0Y"s));
}

TEST_F(PosixTest, FilesAndDirectoriesOnDisk) {
  writeFile("f", "hello");
  {
    Posix::Fd fd = Posix::open(at("f"), O_RDONLY);
    char buf[16];
    // A short read is normal: 5 of the 16 bytes asked for. The next read returns 0, which means
    // end of file.
    EXPECT_EQ(Posix::read(fd.get(), buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(Posix::read(fd.get(), buf, sizeof buf), 0u);
    EXPECT_EQ(Posix::lseek(fd.get(), 1, SEEK_SET), 1);
    EXPECT_EQ(Posix::fstat(fd.get()).st_size, 5);
    // The caller did not ask for close-on-exec; the wrapper sets it.
    EXPECT_NE(Posix::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  Posix::mkdir(at("d"), 0700);
  // The target is relative and is resolved from the directory of the link, not from the working
  // directory.
  Posix::symlink("f", at("l"));
  EXPECT_EQ(Posix::readlink(at("l")), "f");
  EXPECT_TRUE(S_ISLNK(Posix::lstat(at("l")).st_mode));
  EXPECT_TRUE(S_ISREG(Posix::stat(at("l")).st_mode));
  Posix::link(at("f"), at("h"));
  EXPECT_EQ(Posix::lstat(at("f")).st_nlink, 2u);
  // Moves the second name of the file into d, which is why the listing of dir below has no h.
  Posix::rename(at("h"), at("d/h"));
  auto names = Posix::listDir(dir);
  // Directory order is unspecified. The expected list also shows that "." and ".." are left out.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "f", "l"}));
  EXPECT_EQ(Posix::listDir(at("d")), std::vector<std::string>{"h"});

  Posix::chmod(at("f"), 0600);
  EXPECT_EQ(Posix::lstat(at("f")).st_mode & 07777, 0600u);
  // Access time first, then modification time, in seconds with a fraction: 2000.25 gives 2000 s
  // and 250000000 ns, exact because .25 is exact in binary.
  Posix::utimes(at("f"), 1000.5, 2000.25);
  struct stat st = Posix::lstat(at("f"));
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);

  // Both sides are resolved, since the scratch directory may itself be reached through a symbolic
  // link.
  EXPECT_EQ(Posix::realpath(at("d/../l")), Posix::realpath(at("f")));
  EXPECT_TRUE(Posix::accessible(at("f"), R_OK));
  EXPECT_FALSE(Posix::accessible(at("nope"), F_OK));

  // The file goes first, because rmdir accepts only an empty directory.
  Posix::unlink(at("d/h"));
  Posix::rmdir(at("d"));
  EXPECT_FALSE(Posix::lstatIfExists(at("d")));
  EXPECT_FALSE(Posix::statIfExists(at("nope")));
}

TEST_F(PosixTest, WorkingDirectory) {
  std::string before = Posix::getcwd();
  // Holds the old directory open so that fchdir can return to it. The working directory belongs to
  // the whole process, so later tests depend on the way back.
  Posix::Fd here = Posix::open(".", O_RDONLY | O_DIRECTORY);
  Posix::chdir(dir);
  // getcwd reports the path with links resolved, so dir must be resolved before comparing.
  EXPECT_EQ(Posix::getcwd(), Posix::realpath(dir));
  Posix::fchdir(here.get());
  EXPECT_EQ(Posix::getcwd(), before);
}

TEST(Posix, FdClosesOnDestructionAndMove) {
  auto [r, w] = Posix::pipe();
  int rfd = r.get();
  {
    Posix::Fd moved = std::move(r);
    EXPECT_FALSE(r.valid());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(moved.get(), rfd);
  }
  // The saved number is probed after moved has gone out of scope. Nothing may open a descriptor in
  // between, or the number could be in use again.
  EXPECT_EQ(unixError([&] { Posix::fstat(rfd); }).code(), EBADF);
  Posix::Fd copy(Posix::dup(w.get()));
  EXPECT_NE(Posix::fcntl(copy.get(), F_GETFD) & FD_CLOEXEC, 0);
  Posix::dup2(w.get(), copy.get());
  EXPECT_EQ(Posix::fcntl(copy.get(), F_GETFD) & FD_CLOEXEC, 0);  // dup2 clears it
  // After release() the object no longer owns the descriptor, so it has to be closed by hand.
  int wfd = w.release();
  EXPECT_FALSE(w.valid());
  Posix::close(wfd);
  copy.close();
  EXPECT_FALSE(copy.valid());
}

TEST(Posix, NonBlockingReadReportsEagain) {
  auto ends = Posix::pipe();
  Posix::Fd &r = ends.first, &w = ends.second;
  Posix::setNonBlock(r.get(), true);
  char c;
  // The pipe is empty but its write end is open, so this is "try again" and not end of file.
  EXPECT_EQ(unixError([&] { Posix::read(r.get(), &c, 1); }).code(), EAGAIN);
  Posix::writeAll(w.get(), "z");
  std::vector<struct pollfd> fds{{r.get(), POLLIN, 0}};
  EXPECT_EQ(Posix::poll(fds, 1000), 1);
  EXPECT_EQ(Posix::read(r.get(), &c, 1), 1u);
  EXPECT_EQ(c, 'z');
}

TEST(Posix, ChildProcesses) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  // With WNOHANG a pid of 0 means the child exists and has not ended.
  EXPECT_EQ(Posix::waitpid(pid, WNOHANG).first, 0);
  Posix::kill(pid, SIGTERM);
  auto [got, status] = Posix::waitpid(pid, 0);
  EXPECT_EQ(got, pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // The child was already reaped above, so a second wait finds none.
  Platform::UnixError e = unixError([&] { Posix::waitpid(pid, 0); });
  EXPECT_EQ(e.code(), ECHILD);
  EXPECT_EQ(e.arg(), std::to_string(pid));
}

TEST(Posix, ExecInAForkedChild) {
  pid_t pid = Posix::fork();
  if (pid == 0) {
    try {
      // If exec throws, the child must not return into the test runner. _exit ends it at once with
      // 127, which differs from the expected 3, and does not flush buffers copied from the parent.
      Posix::execv("/bin/sh", {"/bin/sh", "-c", "exit 3"});
    } catch (...) {
    }
    ::_exit(127);
  }
  auto [got, status] = Posix::waitpid(pid, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // A failing exec returns by throwing, naming the program.
  Platform::UnixError e = unixError([] { Posix::execv("/no/such/program", {"x"}); });
  EXPECT_EQ(e.code(), ENOENT);
  EXPECT_EQ(e.call(), "execv");
  EXPECT_EQ(e.arg(), "/no/such/program");
}

// The type C++ lets a signal handler write and the interrupted code read.
volatile sig_atomic_t gotSignal = 0;

TEST(Posix, SignalsInterruptSelect) {
  Posix::signal(SIGUSR1, [](int) { gotSignal = 1; });
  auto [r, w] = Posix::pipe();
  // select overwrites both lists with the descriptors that are ready, so they are filled again
  // before each call.
  std::vector<int> rd{r.get()}, wr{w.get()};
  // The write end is ready, the read end is not.
  EXPECT_EQ(Posix::select(rd, wr, 0), 1);
  EXPECT_TRUE(rd.empty());
  EXPECT_EQ(wr, std::vector<int>{w.get()});
  rd = {r.get()};
  wr.clear();
  EXPECT_EQ(Posix::select(rd, wr, 0.01), 0);
  pid_t parent = ::getpid();
  pid_t child = Posix::fork();
  if (child == 0) {
    // Repeats the signal every 20 ms for up to 10 s, since a single one could arrive before the
    // parent has entered select.
    for (int i = 0; i < 500; ++i) {
      ::usleep(20000);
      ::kill(parent, SIGUSR1);
    }
    ::_exit(0);
  }
  rd = {r.get()};
  // An interrupted call is reported to the caller, not restarted.
  EXPECT_EQ(unixError([&] { Posix::select(rd, wr, 10); }).code(), EINTR);
  EXPECT_EQ(gotSignal, 1);
  // The child is stopped and reaped before the default action returns, because a late SIGUSR1
  // would then end the test process.
  Posix::kill(child, SIGKILL);
  Posix::waitpid(child, 0);
  Posix::signal(SIGUSR1, SIG_DFL);
  // Braces make a list with one element. FD_SETSIZE is the first number that does not fit in an
  // fd_set.
  std::vector<int> tooBig{FD_SETSIZE};
  EXPECT_EQ(unixError([&] { Posix::select(tooBig, wr, 0); }).code(), EINVAL);
}

TEST(Posix, SocketsConnectAcceptAndTalk) {
  Posix::Fd server = Posix::socket(AF_INET, SOCK_STREAM, 0);
  Posix::setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  Posix::SockAddr addr;
  auto* in = reinterpret_cast<struct sockaddr_in*>(&addr.storage);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname() below tells which, and the client
  // connects to that.
  in->sin_port = 0;
  addr.len = sizeof *in;
  Posix::bind(server.get(), addr);
  Posix::listen(server.get(), 1);
  Posix::SockAddr bound = Posix::getsockname(server.get());
  EXPECT_EQ(bound.family(), AF_INET);

  Posix::Fd client = Posix::socket(AF_INET, SOCK_STREAM, 0);
  Posix::setNonBlock(client.get(), true);
  // A non-blocking connect may finish at once or report EINPROGRESS; both are accepted.
  try {
    Posix::connect(client.get(), bound);
  } catch (const Platform::UnixError& e) {
    EXPECT_EQ(e.code(), EINPROGRESS);
    EXPECT_EQ(e.call(), "connect");
  }
  auto [conn, peer] = Posix::accept(server.get());
  EXPECT_EQ(peer.family(), AF_INET);
  std::vector<int> rd, wr{client.get()};
  // Becoming writable marks the end of the connection attempt, and socketError() then tells
  // whether it succeeded.
  EXPECT_EQ(Posix::select(rd, wr, 5), 1);
  EXPECT_EQ(Posix::socketError(client.get()), 0);
  EXPECT_EQ(Posix::getpeername(client.get()).family(), AF_INET);
  Posix::writeAll(client.get(), "ping");
  // Ends the stream, so the read loop gets 0 after "ping" instead of waiting for more.
  Posix::shutdown(client.get(), SHUT_WR);
  std::string got;
  char buf[8];
  while (size_t n = Posix::read(conn.get(), buf, sizeof buf)) got.append(buf, n);
  EXPECT_EQ(got, "ping");

  auto [a, b] = Posix::socketpair(AF_UNIX, SOCK_STREAM, 0);
  Posix::writeAll(a.get(), "x");
  EXPECT_EQ(Posix::read(b.get(), buf, 1), 1u);
  // A listening socket has no peer.
  EXPECT_EQ(unixError([&] { Posix::getpeername(server.get()); }).code(), ENOTCONN);
}

TEST(Posix, EnvironmentAndIdentity) {
  // The value contains "=" to show that only the name ends at the first one.
  Posix::setenv("TWYNED_POSIX_TEST", "v=1");
  EXPECT_EQ(Posix::getenv("TWYNED_POSIX_TEST"), "v=1");
  Posix::unsetenv("TWYNED_POSIX_TEST");
  EXPECT_FALSE(Posix::getenv("TWYNED_POSIX_TEST"));
  EXPECT_FALSE(Posix::gethostname().empty());
  EXPECT_FALSE(Posix::getpwnam("no-such-user-twyned"));
  EXPECT_FALSE(Posix::getgrnam("no-such-group-twyned"));
  auto me = Posix::getpwuid(::getuid());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->uid, ::getuid());
  auto again = Posix::getpwnam(me->name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uid, me->uid);
  auto grp = Posix::getgrgid(::getgid());
  ASSERT_TRUE(grp);
  EXPECT_EQ(grp->gid, ::getgid());
  double now = Posix::gettimeofday();
  EXPECT_GT(now, 1.6e9);
}

}  // namespace
