#include "replica/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include "fibrel/fibrel_unix.h"
#include "platform/failure.h"
#include "platform/posix.h"
#include "twbase/rx.h"

namespace Terminal {

namespace {

std::optional<Rx::t> passwordRx, passphraseRx, authenticityRx;
bool noPty = false;

// The child's side, between fork and exec: only system calls, no allocation.
[[noreturn]] void childFailed() {
  static const char msg[] = "Some error in create_session child\n";
  ssize_t ignored = ::write(2, msg, sizeof msg - 1);
  (void)ignored;
  ::_exit(127);
}

// Moves the three descriptors onto 0, 1 and 2 and starts the command. All three are first
// duplicated above 2 and only then are the originals closed, so the same descriptor may be given
// twice, or be one of 0..2.
[[noreturn]] void execChild(const char* command, char* const* argv, const int fds[3]) {
  int high[3];
  for (int i = 0; i < 3; ++i) {
    high[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (high[i] < 0) childFailed();
  }
  for (int i = 0; i < 3; ++i) ::close(fds[i]);
  for (int i = 0; i < 3; ++i) {
    if (::dup2(high[i], i) < 0) childFailed();
    ::close(high[i]);
  }
  // The scheduler ignores SIGPIPE; the shell gets the default back.
  ::signal(SIGPIPE, SIG_DFL);
  ::execvp(command, argv);
  childFailed();
}

// Owns the C argument vector built before the fork.
struct CArgs {
  explicit CArgs(const std::vector<std::string>& argv) {
    for (const auto& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

}  // namespace

void init() {
  passwordRx = Rx::rx(".*assword:[ ]*");
  passphraseRx = Rx::rx("Enter passphrase for key.*");
  authenticityRx = Rx::rx("The authenticity of host .* continue connecting \\(yes/no\\)\\? ");
}

void setNoPtyForTesting(bool on) { noPty = on; }

Session create_session(const std::string& command, const std::vector<std::string>& argv, int in,
                       int out, int err) {
  CArgs args(argv);
  const int fds[3] = {in, out, err};
  int master = -1, slave = -1;
  if (noPty || ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    pid_t pid = Posix::fork();
    if (pid == 0) execChild(command.c_str(), args.ptrs.data(), fds);
    return Session{std::nullopt, pid};
  }
  // Neither end may leak into other children.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  pid_t pid;
  try {
    pid = Posix::fork();
  } catch (...) {
    ::close(master);
    ::close(slave);
    throw;
  }
  if (pid == 0) {
    ::close(master);
    if (::setsid() < 0) childFailed();
    if (::ioctl(slave, TIOCSCTTY, 0) < 0) childFailed();
    struct termios t;
    if (::tcgetattr(slave, &t) < 0) childFailed();
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(slave, TCSANOW, &t) < 0) childFailed();
    // The shell keeps one descriptor on the terminal (above 2, so the moves below leave it
    // alone): otherwise, until it opens its terminal itself, the master would read as closed.
    int keep = ::fcntl(slave, F_DUPFD, 3);
    if (keep < 0) childFailed();
    ::close(slave);
    execChild(command.c_str(), args.ptrs.data(), fds);
  }
  ::close(slave);
  return Session{master, pid};
}

namespace {

// Linux reports a terminal whose other side is closed as EIO.
bool terminalClosed(const Platform::UnixError& e) { return e.code() == EIO; }

}  // namespace

std::optional<std::string> termInput(int term, int input) {
  for (;;) {
    std::vector<struct pollfd> fds{{term, POLLIN, 0}, {input, POLLIN, 0}};
    Posix::poll(fds, -1);
    if (fds[0].revents == 0) return std::nullopt;
    char buf[1024];
    std::size_t n;
    try {
      n = Posix::read(term, buf, sizeof buf);
    } catch (const Platform::UnixError& e) {
      if (terminalClosed(e)) return std::nullopt;
      // Non-blocking after handlePasswordRequests: nothing there after all, wait again.
      if (e.code() == EAGAIN || e.code() == EWOULDBLOCK) continue;
      throw;
    }
    if (n == 0) return std::nullopt;
    std::string s(buf, n);
    if (s != "\r\n") return s;
  }
}

namespace {

Fibrel::Promise<Fibrel::Unit> relay(int term, Callback callback) {
  auto buf = std::make_unique<char[]>(10000);
  std::span<char> span(buf.get(), 10000);
  for (;;) {
    long n;
    try {
      n = co_await Fibrel_unix::read(term, span, 0, 10000);
    } catch (const Platform::UnixError& e) {
      if (!terminalClosed(e)) throw;
      n = 0;
    }
    if (n == 0) co_return Fibrel::Unit{};
    std::string text(buf.get(), static_cast<std::size_t>(n));
    if (text == "\r\n") continue;
    std::string answer = callback(text) + "\n";
    long done = 0;
    const long total = static_cast<long>(answer.size());
    while (done < total) {
      done += co_await Fibrel_unix::write(term, std::span<const char>(answer.data(), answer.size()),
                                          done, total - done);
    }
  }
}

}  // namespace

Fibrel::Promise<Fibrel::Unit> handlePasswordRequests(int term, Callback callback) {
  Posix::setNonBlock(term, true);
  return relay(term, std::move(callback));
}

namespace {

bool matches(const std::optional<Rx::t>& re, const std::string& s) {
  if (!re) throw Util::Fatal("Internal error: Terminal used before its initialisation");
  return Rx::matchString(*re, s);
}

}  // namespace

bool isPasswordPrompt(const std::string& s) { return matches(passwordRx, s); }
bool isPassphrasePrompt(const std::string& s) { return matches(passphraseRx, s); }
bool isAuthenticityPrompt(const std::string& s) { return matches(authenticityRx, s); }

}  // namespace Terminal
