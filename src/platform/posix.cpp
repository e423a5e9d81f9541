/*
 * Wraps system calls so that a failure is thrown as Platform::UnixError with the errno, the call's
 * name and its argument text. Paths go through checkedPath before the system sees them, calls that
 * signals may interrupt mostly run through retry, and failErrno reads errno straight after the
 * failing call. The IfExists and IfReady variants turn an expected outcome into an empty optional
 * instead of an exception. New descriptors are made close-on-exec in the creating call itself, so
 * a fork in another thread cannot leak them into a new program; dup2 is the exception.
 */
#include "platform/posix.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/failure.h"

namespace Posix {

namespace {

// Writes a NUL byte as a backslash and a zero. UnixError::what() returns a C string, which would
// otherwise end at the NUL and hide the rest of the argument; checkedPath reports just such paths.
std::string showArg(std::string_view arg) {
  std::string out;
  out.reserve(arg.size());
  for (char c : arg) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

// Runs `call` until it stops failing with EINTR.
template <class F>
auto retry(F&& call) {
  // Fits only calls that return -1 and set errno. Any other error is handed back with errno
  // untouched, so the caller can pass it straight to failErrno. The callable starts afresh each
  // time, with the same arguments.
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Buffer size for the reentrant passwd/group lookups; grows on ERANGE.
size_t lookupBufferSize() {
  long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to report. The value is only a first guess, also for
  // groups, as lookup doubles it when needed.
  return n > 0 ? static_cast<size_t>(n) : 1024;
}

Passwd toPasswd(const struct passwd& p) {
  Passwd r;
  // Entries may hold null pointers, from which a std::string cannot be built, so they become empty
  // strings.
  r.name = p.pw_name ? p.pw_name : "";
  r.passwd = p.pw_passwd ? p.pw_passwd : "";
  r.gecos = p.pw_gecos ? p.pw_gecos : "";
  r.dir = p.pw_dir ? p.pw_dir : "";
  r.shell = p.pw_shell ? p.pw_shell : "";
  r.uid = p.pw_uid;
  r.gid = p.pw_gid;
  return r;
}

Group toGroup(const struct group& g) {
  Group r;
  r.name = g.gr_name ? g.gr_name : "";
  r.passwd = g.gr_passwd ? g.gr_passwd : "";
  r.gid = g.gr_gid;
  // The member list ends with a null pointer, and the list itself may be null.
  for (char** m = g.gr_mem; m && *m; ++m) r.members.emplace_back(*m);
  return r;
}

// Runs a getXXX_r lookup, growing the buffer while it reports ERANGE.
template <class Entry, class Result, class F>
std::optional<Result> lookup(const char* call, std::string_view arg, F&& f,
                             Result (*convert)(const Entry&)) {
  size_t size = lookupBufferSize();
  for (;;) {
    std::vector<char> buf(size);
    Entry entry;
    Entry* found = nullptr;
    // These functions return the error code instead of setting errno, so retry cannot be used and
    // EINTR is handled in the loop.
    int rc = f(&entry, buf.data(), buf.size(), &found);
    // Starting from 1024, the size doubles up to 16 MiB; ERANGE at that size falls through to
    // fail, which ends the loop.
    if (rc == ERANGE && size < (1u << 24)) {
      size *= 2;
      continue;
    }
    if (rc == EINTR) continue;
    // "Not found" is reported in several ways by different C libraries.
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
      if (found == nullptr) return std::nullopt;
      // The entry's strings point into buf, so they must be copied out before this return frees
      // it.
      return convert(*found);
    }
    fail(call, arg, rc);
  }
}

}  // namespace

void fail(const char* call, std::string_view arg, int code) {
  throw Platform::UnixError(code, call, showArg(arg));
}

// errno is read while the arguments are evaluated, before showArg allocates memory and might
// change it.
void failErrno(const char* call, std::string_view arg) { fail(call, arg, errno); }

std::string checkedPath(const char* call, std::string_view path) {
  // A C string ends at the first NUL, so a path of "a", NUL, "b" would silently act on "a". Such a
  // path fails with EINVAL before the call is made.
  if (path.find('\0') != std::string_view::npos) fail(call, path, EINVAL);
  return std::string(path);
}

void Fd::reset(int fd) noexcept {
  // Resetting to the descriptor already held must not close it. An error from close is dropped
  // here because the function cannot throw; Fd::close reports it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

void Fd::close() {
  if (fd_ < 0) return;
  // Ownership is given up before closing, so an exception does not leave this object holding a
  // number that the system may already have given to another file. The qualifier is needed because
  // the member function hides the free one.
  Posix::close(release());
}

// --- Files and descriptors ---

Fd open(std::string_view path, int flags, mode_t mode) {
  std::string p = checkedPath("open", path);
  int fd = retry([&] { return ::open(p.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) failErrno("open", path);
  return Fd(fd);
}

Fd openat(int dirfd, std::string_view path, int flags, mode_t mode) {
  std::string p = checkedPath("openat", path);
  int fd = retry([&] { return ::openat(dirfd, p.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) failErrno("openat", path);
  return Fd(fd);
}

void close(int fd) {
  // On Linux the descriptor is gone even when close reports EINTR: never retry.
  if (::close(fd) != 0 && errno != EINTR) failErrno("close", "");
}

// May return fewer bytes than asked for; zero for a non-empty buffer means the end of input.
size_t read(int fd, void* buf, size_t len) {
  ssize_t n = retry([&] { return ::read(fd, buf, len); });
  if (n < 0) failErrno("read", "");
  return static_cast<size_t>(n);
}

size_t pread(int fd, void* buf, size_t len, off_t offset) {
  ssize_t n = retry([&] { return ::pread(fd, buf, len, offset); });
  if (n < 0) failErrno("pread", "");
  return static_cast<size_t>(n);
}

// Reads from the current offset until a read returns zero, so on a pipe it waits until the write
// ends are closed. If a read fails, the data gathered so far is lost with the exception.
std::string readToEnd(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    size_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

size_t write(int fd, const void* buf, size_t len) {
  ssize_t n = retry([&] { return ::write(fd, buf, len); });
  if (n < 0) failErrno("write", "");
  return static_cast<size_t>(n);
}

// An empty optional means nothing is available yet, while a value of zero means the end of input;
// callers must keep the two apart. The descriptor has to be non-blocking, otherwise the call
// simply waits.
std::optional<size_t> readIfReady(int fd, void* buf, size_t len) {
  ssize_t n = retry([&] { return ::read(fd, buf, len); });
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
  failErrno("read", "");
}

std::optional<size_t> writeIfReady(int fd, const void* buf, size_t len) {
  ssize_t n = retry([&] { return ::write(fd, buf, len); });
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
  failErrno("write", "");
}

// A write may accept only part of the data: if 60 of 100 bytes are taken, the next round sends the
// remaining 40. Meant for blocking descriptors, since EAGAIN is thrown like any other error and
// the caller does not learn how much was written.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    size_t n = write(fd, data.data(), data.size());
    data.remove_prefix(n);
  }
}

off_t lseek(int fd, off_t offset, int whence) {
  off_t r = ::lseek(fd, offset, whence);
  if (r < 0) failErrno("lseek", "");
  return r;
}

void ftruncate(int fd, off_t length) {
  if (retry([&] { return ::ftruncate(fd, length); }) != 0) failErrno("ftruncate", "");
}

void fsync(int fd) {
  if (retry([&] { return ::fsync(fd); }) != 0) failErrno("fsync", "");
}

// --- Status ---

struct stat stat(std::string_view path) {
  std::string p = checkedPath("stat", path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) failErrno("stat", path);
  return st;
}

struct stat lstat(std::string_view path) {
  std::string p = checkedPath("lstat", path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) failErrno("lstat", path);
  return st;
}

struct stat fstat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) failErrno("fstat", "");
  return st;
}

std::optional<struct stat> lstatIfExists(std::string_view path) {
  std::string p = checkedPath("lstat", path);
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return st;
  // ENOTDIR means that a parent in the path is not a directory, so the path cannot exist either.
  // Other errors, such as a denied search permission, still throw because they do not show that
  // the file is absent.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  failErrno("lstat", path);
}

// Follows symbolic links, so a dangling link counts as absent here, whereas lstatIfExists returns
// the status of the link itself.
std::optional<struct stat> statIfExists(std::string_view path) {
  std::string p = checkedPath("stat", path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return st;
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  failErrno("stat", path);
}

// --- Directories and names ---

std::vector<std::string> listDir(std::string_view path) {
  std::string p = checkedPath("opendir", path);
  // The owner closes the directory on every way out, including the throw from readdir below.
  std::unique_ptr<DIR, DirCloser> dir(::opendir(p.c_str()));
  if (!dir) failErrno("opendir", path);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because a successful call need not reset it.
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) failErrno("readdir", path);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  // Names come in whatever order the directory yields them; a caller that needs a fixed order must
  // sort.
  return names;
}

void mkdir(std::string_view path, mode_t mode) {
  std::string p = checkedPath("mkdir", path);
  if (::mkdir(p.c_str(), mode) != 0) failErrno("mkdir", path);
}

void rmdir(std::string_view path) {
  std::string p = checkedPath("rmdir", path);
  if (::rmdir(p.c_str()) != 0) failErrno("rmdir", path);
}

void unlink(std::string_view path) {
  std::string p = checkedPath("unlink", path);
  if (::unlink(p.c_str()) != 0) failErrno("unlink", path);
}

void rename(std::string_view from, std::string_view to) {
  std::string f = checkedPath("rename", from);
  std::string t = checkedPath("rename", to);
  // The error names only the source, even when the destination caused it. The same holds for link
  // and symlink.
  if (::rename(f.c_str(), t.c_str()) != 0) failErrno("rename", from);
}

void link(std::string_view existing, std::string_view newPath) {
  std::string e = checkedPath("link", existing);
  std::string n = checkedPath("link", newPath);
  if (::link(e.c_str(), n.c_str()) != 0) failErrno("link", existing);
}

void symlink(std::string_view target, std::string_view linkPath) {
  std::string t = checkedPath("symlink", target);
  std::string l = checkedPath("symlink", linkPath);
  if (::symlink(t.c_str(), l.c_str()) != 0) failErrno("symlink", target);
}

std::string readlink(std::string_view path) {
  std::string p = checkedPath("readlink", path);
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) failErrno("readlink", path);
    // readlink neither terminates the text nor reports truncation, so a completely filled buffer
    // may hold a cut target. A target of exactly 256 bytes fills the first buffer and is read
    // again with 512. At 1 MiB the search gives up with ENAMETOOLONG.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) fail("readlink", path, ENAMETOOLONG);
    buf.resize(buf.size() * 2);
  }
}

std::string getcwd() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // Only ERANGE means the buffer was too small; other errors, or ERANGE at 1 MiB, are thrown.
    if (errno != ERANGE || buf.size() >= (1u << 20)) failErrno("getcwd", "");
    buf.resize(buf.size() * 2);
  }
}

void chdir(std::string_view path) {
  std::string p = checkedPath("chdir", path);
  if (::chdir(p.c_str()) != 0) failErrno("chdir", path);
}

void fchdir(int fd) {
  if (::fchdir(fd) != 0) failErrno("fchdir", "");
}

std::string realpath(std::string_view path) {
  std::string p = checkedPath("realpath", path);
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) failErrno("realpath", path);
  return std::string(r.get());
}

void access(std::string_view path, int mode) {
  std::string p = checkedPath("access", path);
  if (::access(p.c_str(), mode) != 0) failErrno("access", path);
}

// Any failure of the call counts as "no", whether the file is missing or permission is denied. A
// path with a NUL byte still throws.
bool accessible(std::string_view path, int mode) {
  std::string p = checkedPath("access", path);
  return ::access(p.c_str(), mode) == 0;
}

// --- Attributes ---

void chmod(std::string_view path, mode_t mode) {
  std::string p = checkedPath("chmod", path);
  if (::chmod(p.c_str(), mode) != 0) failErrno("chmod", path);
}

void fchmod(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) failErrno("fchmod", "");
}

void chown(std::string_view path, uid_t uid, gid_t gid) {
  std::string p = checkedPath("chown", path);
  if (::chown(p.c_str(), uid, gid) != 0) failErrno("chown", path);
}

void lchown(std::string_view path, uid_t uid, gid_t gid) {
  std::string p = checkedPath("lchown", path);
  if (::lchown(p.c_str(), uid, gid) != 0) failErrno("lchown", path);
}

void fchown(int fd, uid_t uid, gid_t gid) {
  if (::fchown(fd, uid, gid) != 0) failErrno("fchown", "");
}

void utimes(std::string_view path, double atime, double mtime) {
  std::string p = checkedPath("utimes", path);
  auto tv = [](double t) {
    struct timeval v;
    double s = std::floor(t);
    v.tv_sec = static_cast<time_t>(s);
    // Flooring keeps the microseconds non-negative for times before the epoch: -0.25 becomes -1 s
    // and 750000 us. Rounding can reach a full second, as 1.9999999 gives 1 s and 1000000 us, so
    // the carry below makes it 2 s and 0 us; the system rejects a microsecond field of 1000000.
    v.tv_usec = static_cast<suseconds_t>(std::llround((t - s) * 1e6));
    if (v.tv_usec >= 1000000) {
      v.tv_sec += 1;
      v.tv_usec -= 1000000;
    }
    return v;
  };
  struct timeval times[2] = {tv(atime), tv(mtime)};
  if (::utimes(p.c_str(), times) != 0) failErrno("utimes", path);
}

void utimensat(int dirfd, std::string_view path, const struct timespec times[2], int flags) {
  std::string p = checkedPath("utimensat", path);
  if (::utimensat(dirfd, p.c_str(), times, flags) != 0) failErrno("utimensat", path);
}

mode_t umask(mode_t mask) { return ::umask(mask); }

// --- Environment and identity ---

std::optional<std::string> getenv(std::string_view name) {
  // No variable can have a NUL in its name, so the answer is "not set", unlike setenv and
  // unsetenv, which throw.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer.
  return std::string(v);
}

void setenv(std::string_view name, std::string_view value) {
  std::string n = checkedPath("setenv", name);
  std::string v = checkedPath("setenv", value);
  if (::setenv(n.c_str(), v.c_str(), 1) != 0) failErrno("setenv", name);
}

void unsetenv(std::string_view name) {
  std::string n = checkedPath("unsetenv", name);
  if (::unsetenv(n.c_str()) != 0) failErrno("unsetenv", name);
}

std::string gethostname() {
  char buf[HOST_NAME_MAX + 1];
  if (::gethostname(buf, sizeof buf) != 0) failErrno("gethostname", "");
  // A name that was cut to fit may lack its terminator, so one is forced into the last byte.
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

std::optional<Passwd> getpwnam(std::string_view name) {
  std::string n = checkedPath("getpwnam", name);
  // An unknown name gives an empty optional. The lambda uses the copy n because the view need not
  // end with a NUL.
  return lookup<struct passwd, Passwd>(
      "getpwnam", name,
      [&](struct passwd* e, char* b, size_t s, struct passwd** r) {
        return ::getpwnam_r(n.c_str(), e, b, s, r);
      },
      &toPasswd);
}

std::optional<Passwd> getpwuid(uid_t uid) {
  return lookup<struct passwd, Passwd>(
      "getpwuid", std::to_string(uid),
      [&](struct passwd* e, char* b, size_t s, struct passwd** r) {
        return ::getpwuid_r(uid, e, b, s, r);
      },
      &toPasswd);
}

std::optional<Group> getgrnam(std::string_view name) {
  std::string n = checkedPath("getgrnam", name);
  return lookup<struct group, Group>(
      "getgrnam", name,
      [&](struct group* e, char* b, size_t s, struct group** r) {
        return ::getgrnam_r(n.c_str(), e, b, s, r);
      },
      &toGroup);
}

std::optional<Group> getgrgid(gid_t gid) {
  return lookup<struct group, Group>(
      "getgrgid", std::to_string(gid),
      [&](struct group* e, char* b, size_t s, struct group** r) {
        return ::getgrgid_r(gid, e, b, s, r);
      },
      &toGroup);
}

// --- Time ---

double gettimeofday() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) failErrno("gettimeofday", "");
  // A double near 1.7e9 seconds has steps of about 0.24 us, so the nanoseconds do not survive in
  // full.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// --- Pipes, descriptors and processes ---

std::pair<Fd, Fd> pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) failErrno("pipe", "");
  // The first is the read end, the second the write end.
  return {Fd(fds[0]), Fd(fds[1])};
}

int dup(int fd) {
  // Gives the lowest free number with close-on-exec set, which plain dup would leave clear. The
  // result is a bare number that the caller must close.
  int r = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (r < 0) failErrno("dup", "");
  return r;
}

void dup2(int from, int to) {
  // The copy does not inherit close-on-exec, so it stays open across exec, as a redirected
  // standard stream must. When both numbers are equal nothing changes, and a close-on-exec flag
  // that was set remains.
  if (retry([&] { return ::dup2(from, to); }) < 0) failErrno("dup2", "");
}

int fcntl(int fd, int cmd, int arg) {
  int r = retry([&] { return ::fcntl(fd, cmd, arg); });
  if (r == -1) failErrno("fcntl", "");
  return r;
}

void setNonBlock(int fd, bool on) {
  // The other status flags are read first and kept. O_NONBLOCK belongs to the open file
  // description, so the change also affects duplicates and processes that share it; close-on-exec
  // below belongs to this one descriptor.
  int flags = fcntl(fd, F_GETFL);
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags) fcntl(fd, F_SETFL, want);
}

void setCloseOnExec(int fd, bool on) {
  int flags = fcntl(fd, F_GETFD);
  int want = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  if (want != flags) fcntl(fd, F_SETFD, want);
}

bool isatty(int fd) { return ::isatty(fd) == 1; }

int poll(std::vector<struct pollfd>& fds, int timeoutMs) {
  // An interrupted wait starts again with the full timeout, so frequent signals can stretch it
  // beyond timeoutMs. Zero means that the time ran out.
  int r = retry([&] { return ::poll(fds.data(), fds.size(), timeoutMs); });
  if (r < 0) failErrno("poll", "");
  return r;
}

void kill(pid_t pid, int sig) {
  if (::kill(pid, sig) != 0) failErrno("kill", std::to_string(pid));
}

// With WNOHANG, a process id of zero means that no child has changed state yet, and the status
// then says nothing. The status is the raw word, to be taken apart with WIFEXITED and its
// relatives.
std::pair<pid_t, int> waitpid(pid_t pid, int options) {
  int status = 0;
  pid_t r = retry([&] { return ::waitpid(pid, &status, options); });
  if (r < 0) failErrno("waitpid", std::to_string(pid));
  return {r, status};
}

pid_t fork() {
  pid_t pid = ::fork();
  if (pid < 0) failErrno("fork", "");
  return pid;
}

namespace {
// Builds the null-terminated pointer array that exec expects. The pointers lead into keep, which
// must stay alive and unchanged until the call.
std::vector<char*> cStrings(const char* call, const std::vector<std::string>& v,
                            std::vector<std::string>& keep) {
  keep.clear();
  for (const auto& s : v) keep.push_back(checkedPath(call, s));
  std::vector<char*> out;
  // Pointers are taken only after keep is complete: growing the vector moves its strings, and
  // short ones store their characters inside the object.
  for (auto& s : keep) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}
}  // namespace

void execv(std::string_view path, const std::vector<std::string>& argv) {
  std::string p = checkedPath("execv", path);
  std::vector<std::string> keep;
  std::vector<char*> args = cStrings("execv", argv, keep);
  ::execv(p.c_str(), args.data());
  // exec returns only when it has failed, so no result needs checking.
  failErrno("execv", path);
}

void execve(std::string_view path, const std::vector<std::string>& argv,
            const std::vector<std::string>& env) {
  std::string p = checkedPath("execve", path);
  std::vector<std::string> keepArgs, keepEnv;
  std::vector<char*> args = cStrings("execve", argv, keepArgs);
  // This list is the new program's whole environment; nothing is inherited beyond it.
  std::vector<char*> envp = cStrings("execve", env, keepEnv);
  ::execve(p.c_str(), args.data(), envp.data());
  failErrno("execve", path);
}

void signal(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  // Without SA_RESTART in the flags, a handled signal makes blocking calls fail with EINTR, which
  // retry then repeats.
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(sig, &sa, nullptr) != 0) failErrno("sigaction", std::to_string(sig));
}

// Both lists are input and output: on return they hold only the descriptors that are ready, in
// their former order, and both are empty after a timeout.
int select(std::vector<int>& readable, std::vector<int>& writable, double timeout) {
  fd_set rs, ws;
  FD_ZERO(&rs);
  FD_ZERO(&ws);
  int maxFd = -1;
  for (auto* list : {&readable, &writable}) {
    for (int fd : *list) {
      // FD_SET on a number outside this range would write beyond the fixed-size set.
      if (fd < 0 || fd >= FD_SETSIZE) fail("select", "", EINVAL);
      FD_SET(fd, list == &readable ? &rs : &ws);
      maxFd = std::max(maxFd, fd);
    }
  }
  struct timeval tv, *tvp = nullptr;
  // A negative timeout leaves the pointer null, which waits without limit; zero only checks and
  // returns. A timeout of 2.5 becomes 2 s and 500000 us.
  if (timeout >= 0) {
    double whole = std::floor(timeout);
    tv.tv_sec = static_cast<time_t>(whole);
    tv.tv_usec = static_cast<suseconds_t>((timeout - whole) * 1e6);
    tvp = &tv;
  }
  // Not repeated on EINTR, so a signal reaches the caller as a UnixError with that code.
  int n = ::select(maxFd + 1, &rs, &ws, nullptr, tvp);
  if (n < 0) failErrno("select", "");
  std::erase_if(readable, [&](int fd) { return !FD_ISSET(fd, &rs); });
  std::erase_if(writable, [&](int fd) { return !FD_ISSET(fd, &ws); });
  // A descriptor ready in both lists counts twice.
  return n;
}

// --- Sockets ---

Fd socket(int domain, int type, int protocol) {
  int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) failErrno("socket", "");
  return Fd(fd);
}

std::pair<Fd, Fd> socketpair(int domain, int type, int protocol) {
  int fds[2];
  if (::socketpair(domain, type | SOCK_CLOEXEC, protocol, fds) != 0) failErrno("socketpair", "");
  return {Fd(fds[0]), Fd(fds[1])};
}

void bind(int fd, const SockAddr& addr) {
  if (::bind(fd, addr.get(), addr.len) != 0) failErrno("bind", "");
}

void listen(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) failErrno("listen", "");
}

std::pair<Fd, SockAddr> accept(int fd) {
  SockAddr peer;
  // The length goes in as the room available and comes back as the size of the address, so it must
  // be set before the call.
  peer.len = sizeof peer.storage;
  int s = retry([&] {
    return ::accept4(fd, reinterpret_cast<struct sockaddr*>(&peer.storage), &peer.len,
                     SOCK_CLOEXEC);
  });
  if (s < 0) failErrno("accept", "");
  return {Fd(s), peer};
}

void connect(int fd, const SockAddr& addr) {
  // Not retried: after EINTR the connection goes on being set up in the background, and a second
  // call could report EALREADY. A non-blocking socket usually throws EINPROGRESS here; once it is
  // writable, socketError tells how the attempt ended.
  if (::connect(fd, addr.get(), addr.len) != 0) failErrno("connect", "");
}

SockAddr getpeername(int fd) {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&a.storage), &a.len) != 0)
    failErrno("getpeername", "");
  return a;
}

SockAddr getsockname(int fd) {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&a.storage), &a.len) != 0)
    failErrno("getsockname", "");
  return a;
}

void setsockopt(int fd, int level, int option, int value) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) failErrno("setsockopt", "");
}

// Returns the socket's pending error as a value, zero for none, and throws only if the query
// itself fails. Reading the error also clears it, so a second call does not see it again.
int socketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) failErrno("getsockopt", "");
  return err;
}

void shutdown(int fd, int how) {
  if (::shutdown(fd, how) != 0) failErrno("shutdown", "");
}

}  // namespace Posix
