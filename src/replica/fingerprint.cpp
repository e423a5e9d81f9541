#include "replica/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>

// The plain MD5 functions are deprecated in favour of EVP, which is too slow for short pieces.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fibrel/workpool.h"
#include "platform/posix.h"
#include "twbase/util.h"

namespace Fingerprint {

namespace {

// Big enough to make the read calls cheap, small enough to stay in the cache while MD5 reads it.
constexpr size_t kChunk = size_t{64} * 1024;
constexpr std::int64_t kSequentialHint = std::int64_t{1} << 20;

// EVP would look the digest up and allocate a context for every file, which costs more than the
// digest of a small one.
class Md5 {
 public:
  Md5() {
    if (MD5_Init(&ctx_) != 1) throw Util::Fatal("MD5 is not available");
  }
  void update(const void* p, size_t n) {
    if (n > 0 && MD5_Update(&ctx_, p, n) != 1) throw Util::Fatal("MD5 update failed");
  }
  t finish() {
    unsigned char out[MD5_DIGEST_LENGTH];
    if (MD5_Final(out, &ctx_) != 1) throw Util::Fatal("MD5 final failed");
    return t(reinterpret_cast<const char*>(out), sizeof out);
  }

 private:
  MD5_CTX ctx_;
};

// A read buffer of the calling thread, kept for its next file.
char* buffer() {
  thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kChunk);
  return buf.get();
}

// One state of a file's data, beside its inode number: a write or any change of the file moves
// its change time, which no program can set.
struct Identity {
  dev_t dev;
  off_t size;
  std::int64_t mtime, ctime;  // nanoseconds
  bool operator==(const Identity&) const = default;
};

Identity identityOf(const struct stat& st) {
  auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return {st.st_dev, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

struct Written {
  Identity id;
  std::array<char, 16> digest;
};

// Files written by this process whose digest was computed while writing them, by inode number.
// Each stays until it is looked up, normally when its item is entered into the archive. Guarded
// by its lock, so that digests may be taken on any thread.
constexpr std::size_t kMaxWritten = std::size_t{1} << 20;
struct WrittenFiles {
  std::mutex lock;
  std::unordered_map<ino_t, Written> files;
  std::unordered_map<ino_t, std::shared_future<void>> pending;  // digests being taken ahead
  std::atomic<bool> any{false};
};
WrittenFiles& written() {
  static WrittenFiles w;
  return w;
}

// The remembered digest of the file whose state is `st`, forgotten as it is taken.
std::optional<t> takeWritten(const struct stat& st) {
  WrittenFiles& w = written();
  std::unique_lock guard(w.lock);
  auto p = w.pending.find(st.st_ino);
  if (p != w.pending.end() && !Workpool::onWorker()) {
    std::shared_future<void> ahead = p->second;
    guard.unlock();
    ahead.wait();
    guard.lock();
  }
  auto it = w.files.find(st.st_ino);
  if (it == w.files.end()) return std::nullopt;
  const Written found = it->second;
  w.files.erase(it);
  w.any = !w.files.empty() || !w.pending.empty();
  if (!(found.id == identityOf(st))) return std::nullopt;
  return t(found.digest.data(), found.digest.size());
}

void remember(const struct stat& st, const t& digest) {
  if (digest.size() != 16) return;
  Written entry{identityOf(st), {}};
  std::memcpy(entry.digest.data(), digest.data(), 16);
  WrittenFiles& w = written();
  std::lock_guard guard(w.lock);
  if (w.files.size() >= kMaxWritten) w.files.clear();
  w.files.insert_or_assign(st.st_ino, entry);
  w.any = true;
}

}  // namespace

void init() {}

// Once a stream has grown long, a worker thread digests its pieces while the caller goes on
// writing them: digesting costs about as much as writing.
struct Stream::Context {
  static constexpr std::int64_t kInline = std::int64_t{1} << 20;  // digested by the caller
  static constexpr std::size_t kMaxPending = std::size_t{4} << 20;

  Md5 md5;
  std::thread worker;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> pending;  // pieces not digested yet, in order
  std::vector<std::string> spare;   // digested pieces, for reuse
  std::size_t pendingBytes = 0;
  bool done = false;
  std::exception_ptr failure;

  ~Context() { stop(); }

  void add(std::string_view bytes) {
    if (!worker.joinable()) worker = std::thread([this] { run(); });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return pendingBytes < kMaxPending; });
    std::string piece;
    if (!spare.empty()) {
      piece = std::move(spare.back());
      spare.pop_back();
    }
    piece.assign(bytes.data(), bytes.size());
    pendingBytes += piece.size();
    pending.push_back(std::move(piece));
    cv.notify_all();
  }

  void run() {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return done || !pending.empty(); });
      if (pending.empty()) return;
      std::string piece = std::move(pending.front());
      pending.pop_front();
      lock.unlock();
      try {
        if (!failure) md5.update(piece.data(), piece.size());
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      pendingBytes -= piece.size();
      spare.push_back(std::move(piece));
      cv.notify_all();
    }
  }

  void stop() {
    if (!worker.joinable()) return;
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    worker.join();
  }
};

Stream::Stream(bool background) : ctx_(std::make_unique<Context>()), background_(background) {}
Stream::~Stream() = default;

void Stream::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!background_ || (!ctx_->worker.joinable() &&
                       length_ + static_cast<std::int64_t>(bytes.size()) <= Context::kInline)) {
    ctx_->md5.update(bytes.data(), bytes.size());
  } else {
    ctx_->add(bytes);
  }
  length_ += static_cast<std::int64_t>(bytes.size());
}

t Stream::finish() {
  ctx_->stop();
  if (ctx_->failure) std::rethrow_exception(ctx_->failure);
  return ctx_->md5.finish();
}

void rememberWritten(const std::string& abs, const t& digest, std::int64_t length) {
  std::optional<struct stat> st;
  try {
    st = Posix::lstatIfExists(abs);
  } catch (const Platform::UnixError&) {
    return;
  }
  if (st) rememberWritten(*st, digest, length);
}

void rememberWritten(const struct stat& st, const t& digest, std::int64_t length) {
  if (!S_ISREG(st.st_mode) || st.st_size != length) return;
  remember(st, digest);
}

namespace {

// The digest of what is left to read from the descriptor; with the file's length, a short read
// that reaches it counts as the end.
t digestToEnd(int fd, std::optional<std::int64_t> length = std::nullopt) {
  Md5 md5;
  char* const buf = buffer();
  std::int64_t read = 0;
  for (;;) {
    size_t n = Posix::read(fd, buf, kChunk);
    if (n == 0) break;
    md5.update(buf, n);
    read += static_cast<std::int64_t>(n);
    if (n < kChunk && length && read == *length) break;
  }
  return md5.finish();
}

void rememberDigest(const std::string& abs) {
  try {
    Posix::Fd fd = Posix::open(abs, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const struct stat before = Posix::fstat(fd.get());
    if (!S_ISREG(before.st_mode)) return;
    const t digest = digestToEnd(fd.get());
    const struct stat after = Posix::fstat(fd.get());
    if (after.st_ino != before.st_ino || !(identityOf(after) == identityOf(before))) return;
    remember(after, digest);
  } catch (const Platform::UnixError&) {
  } catch (const Util::Fatal&) {
  }
}

}  // namespace

void digestAhead(const std::string& abs) {
  std::optional<struct stat> st;
  try {
    st = Posix::statIfExists(abs);
  } catch (const Platform::UnixError&) {
    return;
  }
  if (!st || !S_ISREG(st->st_mode)) return;
  const ino_t ino = st->st_ino;
  WrittenFiles& w = written();
  std::lock_guard guard(w.lock);
  if (w.pending.count(ino)) return;
  w.pending[ino] = Workpool::digests()
                       .submit([abs, ino] {
                         rememberDigest(abs);
                         WrittenFiles& w = written();
                         std::lock_guard guard(w.lock);
                         w.pending.erase(ino);
                       })
                       .share();
  w.any = true;
}

std::optional<t> takeRemembered(const Fspath::t& root, const Path::t& path) {
  if (!written().any) return std::nullopt;
  try {
    std::optional<struct stat> st =
        Posix::statIfExists(Fspath::toString(Fspath::concat(root, path)));
    if (st) return takeWritten(*st);
  } catch (const Platform::UnixError&) {
  }
  return std::nullopt;
}

std::optional<t> takeRemembered(const struct stat& st) {
  if (!written().any || !S_ISREG(st.st_mode)) return std::nullopt;
  return takeWritten(st);
}

void forgetWritten() {
  WrittenFiles& w = written();
  std::lock_guard guard(w.lock);
  w.files.clear();
  w.any = !w.pending.empty();
}

t file(const Fspath::t& root, const Path::t& path, std::optional<std::int64_t> length) {
  std::string abs = Fspath::toString(Fspath::concat(root, path));
  return Util::convertUnixErrorsToTransient("digesting " + abs, [&] {
    if (written().any) {
      if (std::optional<struct stat> st = Posix::statIfExists(abs)) {
        if (std::optional<t> known = takeWritten(*st)) return *known;
      }
    }
    // Non-blocking: a pipe that replaced the file must not hang the whole process.
    Posix::Fd fd = Posix::open(abs, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // The kernel's own read-ahead already covers a small file.
    if (!length || *length > kSequentialHint)
      (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const t digest = digestToEnd(fd.get(), length);
    fd.close();
    return digest;
  });
}

t subfile(const std::string& path, std::int64_t offset, std::int64_t length) {
  if (length > 1073741823) throw Util::Transient("File '" + path + "' too big for fingerprinting");
  if (length < 0) throw Platform::InvalidArgument("Fingerprint.subfile: negative length");
  return Util::convertUnixErrorsToTransient("digesting subfile", [&] {
    // The descriptor closes itself (ignoring errors) when anything below fails.
    Posix::Fd fd = Posix::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    Posix::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET);
    Md5 md5;
    char* const buf = buffer();
    std::int64_t remaining = length;
    while (remaining > 0) {
      size_t want =
          remaining < static_cast<std::int64_t>(kChunk) ? static_cast<size_t>(remaining) : kChunk;
      size_t n = Posix::read(fd.get(), buf, want);
      if (n == 0) {
        fd.reset();
        throw Util::Transient("Error in digesting subfile '" + path + "': truncated file");
      }
      md5.update(buf, n);
      remaining -= static_cast<std::int64_t>(n);
    }
    fd.close();
    return md5.finish();
  });
}

std::string toString(const t& fp) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(fp.size() * 2);
  for (unsigned char c : fp) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

}  // namespace Fingerprint
