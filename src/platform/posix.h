// posix.h — the thin layer over the POSIX calls the rest of the system makes.
//
// Every wrapper makes one system call (retrying it on EINTR where that is safe) and, on failure,
// throws Platform::UnixError(errno, "<plain call name>", "<argument text>"), so that every
// system error reaches the user in the same shape. Paths are taken as byte strings; a path that
// holds a NUL byte would be silently cut short by the C library, so it is refused with
// Platform::UnixError(EINVAL, call, path) before any call is made. Calls on a descriptor report an
// empty argument text. Descriptors in non-blocking mode report EAGAIN as an ordinary UnixError.
// Descriptors this layer creates are close-on-exec (dup2 onto a child's 0-2 clears that).
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Posix {

// Throws Platform::UnixError(code, call, arg). A NUL byte in `arg` is shown as "\0".
[[noreturn]] void fail(const char* call, std::string_view arg, int code);
// The same with the current errno.
[[noreturn]] void failErrno(const char* call, std::string_view arg);

// Returns `path` as a C string; throws UnixError(EINVAL, call, path) when it holds a NUL byte.
std::string checkedPath(const char* call, std::string_view path);

// An owned file descriptor, closed on destruction (errors from that close are ignored; call
// close() to see them). Movable, not copyable. -1 means "none".
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership and returns the descriptor.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (ignoring errors) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes the held descriptor; throws UnixError("close") on failure. No-op when empty.
  void close();

 private:
  int fd_ = -1;
};

// --- Files and descriptors ---
Fd open(std::string_view path, int flags, mode_t mode = 0);
Fd openat(int dirfd, std::string_view path, int flags, mode_t mode = 0);
void close(int fd);
// Returns the number of bytes read (0 at end of file).
size_t read(int fd, void* buf, size_t len);
// The same at `offset`, leaving the descriptor's position alone.
size_t pread(int fd, void* buf, size_t len, off_t offset);
// Everything left on the descriptor up to its end.
std::string readToEnd(int fd);
// Returns the number of bytes written (may be fewer than len).
size_t write(int fd, const void* buf, size_t len);
// read and write on a non-blocking descriptor: nothing when it would block (EAGAIN), which is
// the usual outcome there and not worth an exception; other failures raise as above.
std::optional<size_t> readIfReady(int fd, void* buf, size_t len);
std::optional<size_t> writeIfReady(int fd, const void* buf, size_t len);
// Writes all of `data`, looping over short writes.
void writeAll(int fd, std::string_view data);
off_t lseek(int fd, off_t offset, int whence);
void ftruncate(int fd, off_t length);
void fsync(int fd);

// --- Status ---
struct stat stat(std::string_view path);
struct stat lstat(std::string_view path);
struct stat fstat(int fd);
// lstat, or nothing when the path does not exist (ENOENT or ENOTDIR); other errors throw.
std::optional<struct stat> lstatIfExists(std::string_view path);
// The same following symbolic links.
std::optional<struct stat> statIfExists(std::string_view path);

// --- Directories and names ---
// The names in the directory, without "." and "..", in the order the system gives them.
// Fails as "opendir" or "readdir" with the path as argument.
std::vector<std::string> listDir(std::string_view path);
void mkdir(std::string_view path, mode_t mode);
void rmdir(std::string_view path);
void unlink(std::string_view path);
// The argument text of rename, link and symlink is the first path.
void rename(std::string_view from, std::string_view to);
void link(std::string_view existing, std::string_view newPath);
void symlink(std::string_view target, std::string_view linkPath);
std::string readlink(std::string_view path);
std::string getcwd();
void chdir(std::string_view path);
void fchdir(int fd);
std::string realpath(std::string_view path);
// Throws UnixError("access") when the access is refused or the path does not exist.
void access(std::string_view path, int mode);
// Whether access would succeed (never throws for a path without NUL).
bool accessible(std::string_view path, int mode);

// --- Attributes ---
void chmod(std::string_view path, mode_t mode);
void fchmod(int fd, mode_t mode);
void chown(std::string_view path, uid_t uid, gid_t gid);
void lchown(std::string_view path, uid_t uid, gid_t gid);
void fchown(int fd, uid_t uid, gid_t gid);
// Sets access and modification times, in seconds since the epoch (fractions kept to the µs).
void utimes(std::string_view path, double atime, double mtime);
// times may be nullptr for "now"; flags as for utimensat(2) (e.g. AT_SYMLINK_NOFOLLOW).
void utimensat(int dirfd, std::string_view path, const struct timespec times[2], int flags);
mode_t umask(mode_t mask);

// --- Environment and identity ---
// The variable's value, or nothing when unset (a name holding a NUL byte is never set).
std::optional<std::string> getenv(std::string_view name);
void setenv(std::string_view name, std::string_view value);
void unsetenv(std::string_view name);
std::string gethostname();

struct Passwd {
  std::string name, passwd, gecos, dir, shell;
  uid_t uid = 0;
  gid_t gid = 0;
};
struct Group {
  std::string name, passwd;
  gid_t gid = 0;
  std::vector<std::string> members;
};
// Nothing when there is no such entry; a failing lookup throws UnixError("getpwnam" ...).
std::optional<Passwd> getpwnam(std::string_view name);
std::optional<Passwd> getpwuid(uid_t uid);
std::optional<Group> getgrnam(std::string_view name);
std::optional<Group> getgrgid(gid_t gid);

// --- Time ---
// Seconds since the epoch, with sub-second precision.
double gettimeofday();

// --- Pipes, descriptors and processes ---
// {read end, write end}, both close-on-exec.
std::pair<Fd, Fd> pipe();
// A new close-on-exec descriptor for the same file, owned by the caller.
int dup(int fd);
void dup2(int from, int to);
// fcntl with an integer argument; returns the call's result.
int fcntl(int fd, int cmd, int arg = 0);
void setNonBlock(int fd, bool on);
void setCloseOnExec(int fd, bool on);
bool isatty(int fd);
// Retries on EINTR; returns the number of ready descriptors (0 on timeout).
int poll(std::vector<struct pollfd>& fds, int timeoutMs);
void kill(pid_t pid, int sig);
// Returns {pid, status}; pid is 0 when WNOHANG was given and no child has changed state.
std::pair<pid_t, int> waitpid(pid_t pid, int options);
pid_t fork();
// Replace the process image; only returns by throwing UnixError("execv"/"execve", path). In a
// forked child, catch it and _exit(127).
[[noreturn]] void execv(std::string_view path, const std::vector<std::string>& argv);
[[noreturn]] void execve(std::string_view path, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env);
// Installs `handler` for `sig` (SIG_IGN and SIG_DFL allowed) with sigaction flags `flags`.
void signal(int sig, void (*handler)(int), int flags = 0);

// Waits until a descriptor of `readable` can be read or one of `writable` written, at most
// `timeout` seconds (negative: no limit), and leaves only the ready ones in both lists.
// Returns their number. Not retried on EINTR: a signal ends the wait with UnixError(EINTR).
// A descriptor outside the range select can watch fails with EINVAL.
int select(std::vector<int>& readable, std::vector<int>& writable, double timeout);

// --- Sockets ---
struct SockAddr {
  struct sockaddr_storage storage {};
  socklen_t len = 0;
  const struct sockaddr* get() const { return reinterpret_cast<const struct sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};
Fd socket(int domain, int type, int protocol);
std::pair<Fd, Fd> socketpair(int domain, int type, int protocol);
void bind(int fd, const SockAddr& addr);
void listen(int fd, int backlog);
// The new socket (close-on-exec) and the peer's address.
std::pair<Fd, SockAddr> accept(int fd);
// Throws UnixError("connect") also for EINPROGRESS on a non-blocking socket.
void connect(int fd, const SockAddr& addr);
SockAddr getpeername(int fd);
SockAddr getsockname(int fd);
void setsockopt(int fd, int level, int option, int value);
// The pending error of the socket (SO_ERROR), 0 when there is none.
int socketError(int fd);
void shutdown(int fd, int how);

}  // namespace Posix
