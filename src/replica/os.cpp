/*
 * Carries out the file operations on a replica and keeps the records needed to clean up when the
 * process ends early. Temporaries and lock files are noted in fixed cells that a signal handler
 * can read: a terminating signal deletes the noted temporaries, but is put off while a lock is
 * held. Directory scans hide temporaries and delete abandoned ones. Deletes and renames come as
 * direct calls and as coroutines that give the system calls to a worker pool. init must run before
 * programDir, which asserts it and then caches its answer.
 */
#include "replica/os.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fibrel/workpool.h"
#include "platform/failure.h"
#include "platform/marshal.h"
#include "replica/osx.h"
#include "replica/twutil.h"
#include "twbase/util.h"

namespace Os {

namespace {

struct State {
  std::string localHostName;
  std::optional<Fspath::t> programDir;  // found at first use: it may need HOME
  bool initialised = false;
  bool symlinkUnsupported = false;
};

State& state() {
  static State s;
  return s;
}

StabilityCheck& stabilityCheck() {
  static StabilityCheck check;
  return check;
}

void debugLine(const std::string& text) {
  Util::debug("os", [&] { Util::msg("%s", text); });
}

bool existsOnDisk(const std::string& abs) { return Posix::lstatIfExists(abs).has_value(); }

// Every entry of the directory, in the reverse of the system's order; none when it is missing.
std::vector<Name::t> listing(const Fspath::t& fspath, const Path::t& path) {
  return Util::convertUnixErrorsToTransient("scanning directory", [&] {
    std::vector<std::string> names;
    try {
      names = Fspath::opendir(Fspath::concat(fspath, path));
    } catch (const Platform::UnixError& e) {
      // A directory that vanished before it could be opened counts as empty; the same error from
      // another call is still a failure.
      if (e.code() == ENOENT && e.call() == "opendir") return std::vector<Name::t>{};
      throw;
    }
    size_t end = 0;
    while (end < names.size() && !names[end].empty()) ++end;  // an empty name ends the listing
    std::vector<Name::t> out;
    out.reserve(end);
    // The test comes before the decrement, so the unsigned index never wraps: with end = 3 it
    // visits 2, 1, 0, and with end = 0 nothing.
    for (size_t i = end; i-- > 0;) {
      if (names[i] == "." || names[i] == "..") continue;
      out.push_back(Name::fromString(names[i]));
    }
    return out;
  });
}

// Permission changes before a delete help where they can and are dropped where they cannot.
void chmodIgnoringErrors(const std::string& abs, mode_t mode) {
  try {
    Posix::chmod(abs, mode);
  } catch (const Platform::UnixError&) {
  }
}

// Matches temporaries whatever text tempSuffixFor put before the fixed ending, so those of other
// pairs of replicas are hidden too. deleteIfLeftover narrows this to the current suffix before it
// deletes.
bool hidden(const std::string& s) {
  return Util::startsWith(s, tempFilePrefix) && Util::endsWith(s, tempFileSuffixFixed);
}

// Set once by terminateBy and never cleared: from then on no path is freed and no new temporary
// may be started.
std::atomic<bool> terminating{false};
std::atomic<int> pathFreesInProgress{0};

// Paths in cells that a signal handler can read without a lock. Worker threads add and remove
// them at once, under a mutex, so that none reads a path that another is freeing; and no path is
// freed once a handler may be reading it (`terminating`, and the handler waits for
// `pathFreesInProgress`).
template <std::size_t N>
class HandlerPaths {
 public:
  // Keeps a copy of `p` unless one is kept already; nothing when every cell is taken.
  void add(const std::string& p) {
    std::lock_guard<std::mutex> held(m_);
    if (find(p)) return;
    char* copy = ::strdup(p.c_str());
    if (!copy) return;
    for (std::size_t i = 0; i < N; ++i) {
      char* empty = nullptr;
      // The copy is complete before it is published here, so a handler sees either no path or a
      // whole one.
      if (cells_[i].compare_exchange_strong(empty, copy)) {
        // The bound grows only when a cell beyond it is filled. With cells 0 to 2 in use and cell
        // 1 emptied, the next path goes into cell 1 and the bound stays 3.
        if (i >= used_.load()) used_.store(i + 1);
        return;
      }
    }
    std::free(copy);
  }
  void remove(const std::string& p) {
    std::lock_guard<std::mutex> held(m_);
    if (std::atomic<char*>* cell = find(p)) empty(*cell);
  }
  bool contains(const std::string& p) {
    std::lock_guard<std::mutex> held(m_);
    return find(p) != nullptr;
  }
  // Removes every path; how many there were.
  int clear() {
    std::lock_guard<std::mutex> held(m_);
    int n = 0;
    for (std::size_t i = 0, used = used_.load(); i < used; ++i) {
      if (cells_[i].load()) {
        empty(cells_[i]);
        ++n;
      }
    }
    used_.store(0);
    return n;
  }
  // Calls `f` on every path with neither a lock nor an allocation: for a signal handler and for
  // the end of the process.
  template <class F>
  void forEachRaw(F f) const {
    for (std::size_t i = 0, n = used_.load(); i < n; ++i) {
      if (char* p = cells_[i].load()) f(p);
    }
  }

 private:
  std::atomic<char*>* find(const std::string& p) {
    for (std::size_t i = 0, n = used_.load(); i < n; ++i) {
      char* q = cells_[i].load();
      if (q && p == q) return &cells_[i];
    }
    return nullptr;
  }
  static void empty(std::atomic<char*>& cell) {
    // The count must go up before the path is taken out and `terminating` is read. Either the
    // handler sees the count and waits, or this thread sees `terminating` and leaves the string
    // unfreed; in the other order both could miss each other and the handler would read freed
    // memory.
    pathFreesInProgress.fetch_add(1);
    char* p = cell.exchange(nullptr);
    if (!terminating.load()) std::free(p);
    pathFreesInProgress.fetch_sub(1);
  }

  std::atomic<char*> cells_[N] = {};
  std::atomic<std::size_t> used_{0};  // no cell at or beyond this index was ever filled
  std::mutex m_;
};

// The temporaries in progress, as absolute paths.
HandlerPaths<4096> tempsInProgress;

std::string absolute(const Fspath::t& fspath, const Path::t& path) {
  return Fspath::toString(Fspath::concat(fspath, path));
}

// Removes `name` below the directory `dirfd`, a whole tree included, with system calls alone.
// True when nothing is left at the name.
bool removeRaw(int dirfd, const char* name, int depth) {
  // Plain unlinking is tried first, which also removes a symbolic link itself. A name that is
  // already gone counts as removed.
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return true;
  // Linux reports EISDIR for a directory and other systems EPERM; any other error ends the
  // attempt. The depth limit bounds the stack: levels 0 to 64 hold 65 buffers of 2048 bytes, about
  // 130 KB.
  if ((errno != EISDIR && errno != EPERM) || depth > 64) return false;
  // O_NOFOLLOW keeps the walk inside the tree if the name has become a symbolic link since the
  // first call.
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  ::fchmod(fd, 0700);
  // The buffer is on the stack because a signal handler must not allocate; the alignment suits the
  // 8-byte fields of the records.
  alignas(8) char buf[2048];
  // Entries removed while the directory is read may hide others: read again until a pass
  // removes nothing.
  for (bool removed = true; removed;) {
    removed = false;
    if (::lseek(fd, 0, SEEK_SET) != 0) break;
    long n;
    while ((n = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
      for (long off = 0; off < n;) {
        // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
        unsigned short reclen;
        // The length sits at 8 + 8 = 16 and the name at 16 + 2 + 1 = 19. It is copied out with
        // memcpy, and the offset moves on before "." and ".." are skipped, or the loop would stay
        // on them.
        std::memcpy(&reclen, buf + off + 16, sizeof reclen);
        const char* entry = buf + off + 19;
        off += reclen;
        if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
        // Only a success asks for another pass. An entry that cannot be removed therefore ends the
        // loop after a pass without progress, and the final removal of the directory then reports
        // the failure.
        if (removeRaw(fd, entry, depth + 1)) removed = true;
      }
    }
  }
  ::close(fd);
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// System calls alone: fit for a signal handler and for the end of the process.
void deleteTempsRaw() {
  tempsInProgress.forEachRaw([](const char* p) { removeRaw(AT_FDCWD, p, 0); });
}

// Raised by each living TempCreation. terminateBy waits for it to reach zero, so that a temporary
// being created is noted before the cells are read.
std::atomic<int> creationsInProgress{0};

// The holds and locks in force, and the terminating signal held back meanwhile (0: none).
std::atomic<int> terminationHolds{0};
std::atomic<int> heldSignal{0};

// This process's lock files: a run holds one per root, far fewer than the cells.
HandlerPaths<64> locksHeld;

void deleteLocksRaw() {
  locksHeld.forEachRaw([](const char* p) { ::unlink(p); });
}

// Deletes the temporaries, then lets `sig` take its usual effect.
void terminateBy(int sig) {
  // This comes before the wait: a TempCreation that starts later sees the flag and gives up, so
  // the count can only run down.
  terminating.store(true);
  // A creation on a worker ends in a moment; never wait for ever.
  for (int i = 0; i < 1000 && (creationsInProgress.load() > 0 || pathFreesInProgress.load() > 0);
       ++i) {
    // 1,000,000 ns is 1 ms, so the 1000 turns wait about one second in all. The bound matters
    // because the handler may have interrupted the very thread whose count it is waiting for.
    struct timespec pause {
      0, 1000000
    };
    ::nanosleep(&pause, nullptr);
  }
  deleteTempsRaw();
  // The default action is restored and the signal raised again, so that the parent process sees a
  // death by this signal and not an ordinary exit.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // in a handler: delivered once the handler returns, with the usual effect
}

void onTerminatingSignal(int sig) {
  int saved = errno;
  // With a lock held, a first SIGINT is stored in heldSignal and the work goes on. A second signal
  // finds the slot taken, so the lock files are deleted and the process ends without waiting for
  // the holds to go.
  if (terminationHolds.load() > 0) {
    int none = 0;
    if (heldSignal.compare_exchange_strong(none, sig)) {
      errno = saved;
      return;  // taken up when the last hold goes
    }
    deleteLocksRaw();  // asked twice: the work is abandoned
  }
  terminateBy(sig);
  errno = saved;
}

// The terminating signals blocked on this thread for the object's life.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  // Puts back the mask that was found instead of unblocking the three signals, so a nested use
  // leaves the outer block in force.
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

// Each thread has its own suffix, starting from this value. setTempSuffix changes it for the
// calling thread alone, so work that names or sweeps temporaries on another thread does not see
// the change.
thread_local std::string tempFileSuffix = ".twyned.tmp";
DeleteHook deleteHook;
RenameHook renameHook;

void init() {
  State& s = state();
  if (auto h = Posix::getenv("VOVIZEVAVIVOZODORER")) {
    s.localHostName = *h;
  } else {
    s.localHostName = Util::convertUnixErrorsToFatal("getting the host name",
                                                     [] { return Posix::gethostname(); });
  }
  // Forgetting the cached directory lets a repeated init follow a changed environment. References
  // that programDir gave out earlier end here.
  s.programDir.reset();
  // Must be set before the call below, since programDir asserts it.
  s.initialised = true;
  // Found now unless that needs a HOME that is not set: then at first use, which fails.
  if (Posix::getenv("TWYNED") || Posix::getenv("HOME")) programDir();
  s.symlinkUnsupported = Util::osType() == Util::OsType::Win32 && !Util::isCygwin();
}

const std::string& localHostName() { return state().localHostName; }

// TWYNED wins over every other place. The result is cached only once it is complete, so a lookup
// that throws, for example for want of HOME, is tried again at the next call.
const Fspath::t& programDir() {
  State& s = state();
  assert(s.initialised && "Os::programDir before Os::init");
  if (s.programDir) return *s.programDir;
  const std::string dotDir = "." + Twutil::programName();
  if (auto t = Posix::getenv("TWYNED")) {
    s.programDir = Fspath::canonize(*t);
  } else if (Osx::isMacOSX()) {
    // On macOS an existing dot directory in the home directory keeps being used; only without one
    // is the Library location chosen.
    std::string old = Util::fileInHomeDir(dotDir);
    bool oldExists = Util::convertUnixErrorsToFatal(
        "finding the program directory", [&] { return Posix::statIfExists(old).has_value(); });
    s.programDir = Fspath::canonize(
        oldExists ? old : Util::fileInHomeDir("Library/Application Support/Twyned"));
  } else {
    s.programDir = Fspath::canonize(Util::fileInHomeDir(dotDir));
  }
  return *s.programDir;
}

std::string tempSuffixFor(const std::string& text) {
  return text.empty() ? tempFileSuffixFixed : "." + text + tempFileSuffixFixed;
}

void setTempSuffix(const std::string& text) { tempFileSuffix = tempSuffixFor(text); }

// A name that fits is returned whole. A longer one is cut and tagged with "~" and 8 hex digits, 9
// bytes: if the limit were 100, a prefix of 5 and a suffix of 10 would leave 100 - 24 = 76 bytes
// of the name.
std::string fitName(const std::string& prefix, const std::string& name, const std::string& suffix) {
  if (prefix.size() + name.size() + suffix.size() <= maxNameLength) return prefix + name + suffix;
  std::uint32_t h = 2166136261u;  // FNV-1a: stable, and enough to tell long names apart
  // The hash covers the whole name, the part cut off included, so long names that share their
  // beginning still get different tags.
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  char tag[16];
  std::snprintf(tag, sizeof tag, "~%08x", static_cast<unsigned>(h));
  std::size_t fixed = prefix.size() + suffix.size() + std::strlen(tag);
  // The step back below keeps a UTF-8 character whole: if the first dropped byte is a continuation
  // byte (10xxxxxx), the cut moves to before the lead byte. For C3 A9 with the cut between them,
  // both bytes are dropped. The index is in range because the name is longer than `keep` whenever
  // this point is reached.
  std::size_t keep = fixed < maxNameLength ? maxNameLength - fixed : 0;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return prefix + name.substr(0, keep) + tag + suffix;
}

Path::t tempPathWith(const Fspath::t& fspath, const Path::t& path, const std::string& prefix,
                     const std::string& suffix) {
  auto last = Path::deconstructRev(path);
  // The empty path names the root itself and has no last name to build on.
  if (!last) throw Platform::InvalidArgument("Os.tempPathWith");
  const auto& [name, parent] = *last;
  // The first try has the bare suffix, the next ones a number in front of it: with ".twyned.tmp"
  // the second ends in "..001..twyned.tmp". The suffix stays at the end, so the sweep for
  // leftovers still recognises the file.
  for (unsigned long long i = 0;; ++i) {
    std::string s = suffix;
    if (i != 0) {
      char num[32];
      std::snprintf(num, sizeof num, "%03llu", i);
      s = std::string("..") + num + "." + suffix;
    }
    Path::t candidate = Path::child(parent, Name::fromString(fitName(prefix, name.text(), s)));
    // Both tests are needed, as a temporary may be noted before it exists on disk. The name is
    // free but not reserved: until it is noted or created, another call can return it again.
    if (!exists(fspath, candidate) && !tempInProgress(fspath, candidate)) return candidate;
  }
}

Path::t tempPath(const Fspath::t& fspath, const Path::t& path) {
  return tempPathWith(fspath, path, tempFilePrefix, tempFileSuffix);
}

// The record is the absolute text, so tempEnded finds it under any pair of arguments that joins to
// the same text. Without the matching tempEnded, the file would be deleted when the process ends.
void tempStarted(const Fspath::t& fspath, const Path::t& path) {
  tempsInProgress.add(absolute(fspath, path));
}

void tempEnded(const Fspath::t& fspath, const Path::t& path) {
  tempsInProgress.remove(absolute(fspath, path));
}

bool tempInProgress(const Fspath::t& fspath, const Path::t& path) {
  return tempsInProgress.contains(absolute(fspath, path));
}

void deleteTempsInProgress() {
  // The files go first, because clearing the cells would lose the paths needed to find them.
  deleteTempsRaw();
  tempsInProgress.clear();
}

void deleteTempsOnExit() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(deleteTempsRaw);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction old {};
    // Only a signal with its default action is taken over. One that is ignored, as SIGHUP is under
    // nohup, or that has a handler already stays as it is.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = onTerminatingSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

void holdTermination() { terminationHolds.fetch_add(1); }

void releaseTermination() {
  // fetch_sub gives the count before the decrement: of two holds, the first release sees 2 and
  // returns, the second sees 1 and takes up the signal held back. Each release needs its own
  // earlier hold.
  if (terminationHolds.fetch_sub(1) != 1) return;
  // The exchange empties the slot, so a held signal is taken up once.
  if (int sig = heldSignal.exchange(0)) terminateBy(sig);
}

bool takeLock(const std::string& name, const std::function<bool()>& take) {
  {
    // Without the block, a signal arriving on this thread after the lock file was made but before
    // the hold would end the process and leave the file behind. When `take` returns false or
    // throws, nothing is recorded and the mask is restored.
    SignalsBlocked blocked;
    if (!take()) return false;
    holdTermination();
    locksHeld.add(name);  // more locks than cells: this one is not deleted when work is abandoned
  }
  return true;
}

bool holdsLock(const std::string& name) { return locksHeld.contains(name); }

// Undoes a successful takeLock. If `give` throws, both the record and the hold stay, so the lock
// still counts as held.
void giveLock(const std::string& name, const std::function<void()>& give) {
  {
    SignalsBlocked blocked;
    give();
    locksHeld.remove(name);
  }
  // Done after the signal mask is restored, so that a signal raised again here is not kept pending
  // by the block above.
  releaseTermination();
}

// Drops the records and one hold for each of them, but leaves the lock files on disk. A signal
// held back takes effect when the last hold goes.
void forgetLocks() {
  for (int n = locksHeld.clear(); n > 0; --n) releaseTermination();
}

TempCreation::TempCreation() {
  // Counted before the flag is read, to match terminateBy, which sets the flag before it reads the
  // count: at least one side notices the other.
  creationsInProgress.fetch_add(1);
  if (terminating.load()) {
    // A constructor that throws gets no destructor call, so the count must be taken back by hand.
    creationsInProgress.fetch_sub(1);
    Posix::fail("open", "", EINTR);
  }
}

TempCreation::~TempCreation() { creationsInProgress.fetch_sub(1); }

Fspath::t fileInProgramDir(const std::string& name) {
  if (name.empty()) throw Util::Transient("Ill-formed name of file in TWYNED directory: " + name);
  return Fspath::child(programDir(), Name::fromString(name));
}

void createProgramDir() {
  const Fspath::t& dir = programDir();
  // Any failure of stat leads on to mkdir, whose error is then the one reported. A directory that
  // already exists keeps its permissions.
  try {
    Fspath::stat(dir);
    return;
  } catch (const Platform::UnixError&) {
  }
  Util::convertUnixErrorsToFatal("creating twyned directory " + Fspath::toString(dir), [&] {
    Posix::mkdir(Fspath::toString(dir), 0700);
    // The umask may have taken more than group and other bits; the program needs exactly these.
    Posix::chmod(Fspath::toString(dir), 0700);
  });
}

// Each value has exactly one form: a 16-byte digest with an empty second part is stored inline,
// fullFingerprintDummy as neither form, and everything else on the heap. Equality and hash rely on
// this, so unmarshal must choose in the same way.
storedFingerprint::storedFingerprint(const fullFingerprint& fp) {
  if (fp.first.size() == 16 && fp.second.empty()) {
    inlined_ = true;
    std::copy(fp.first.begin(), fp.first.end(), digest_);
  } else if (fp != fullFingerprintDummy) {
    other_ = std::make_unique<fullFingerprint>(fp);
  }
}

storedFingerprint::storedFingerprint(const storedFingerprint& o) : inlined_(o.inlined_) {
  std::copy(o.digest_, o.digest_ + 16, digest_);
  if (o.other_) other_ = std::make_unique<fullFingerprint>(*o.other_);
}

storedFingerprint& storedFingerprint::operator=(const storedFingerprint& o) {
  // The copy is made first and then moved in, so a failed allocation leaves this object unchanged.
  if (this != &o) *this = storedFingerprint(o);
  return *this;
}

Fingerprint::t storedFingerprint::data() const {
  if (inlined_) return Fingerprint::t(digest_, 16);
  return other_ ? other_->first : Fingerprint::dummy;
}

fullFingerprint storedFingerprint::full() const {
  if (inlined_) return {data(), Fingerprint::dummy};
  return other_ ? *other_ : fullFingerprintDummy;
}

bool operator==(const storedFingerprint& a, const storedFingerprint& b) {
  // Different forms mean different values, since no value can be stored in two ways.
  if (a.inlined_ != b.inlined_) return false;
  if (a.inlined_) return std::equal(a.digest_, a.digest_ + 16, b.digest_);
  if (!a.other_ || !b.other_) return !a.other_ && !b.other_;
  return *a.other_ == *b.other_;
}

bool operator==(const storedFingerprint& a, const fullFingerprint& b) {
  return a == storedFingerprint(b);
}

void storedFingerprint::marshal(Marshal::Writer& w) const {
  // Both branches must produce the two byte strings that unmarshal reads; the inline form writes
  // an empty second one.
  if (inlined_) {
    w.bytes(std::string_view(digest_, 16));
    w.bytes(std::string_view());
  } else {
    w.put(other_ ? *other_ : fullFingerprintDummy);
  }
}

storedFingerprint storedFingerprint::unmarshal(Marshal::Reader& r) {
  std::string_view first = r.bytesView();
  std::string_view second = r.bytesView();
  storedFingerprint f;
  if (first.size() == 16 && second.empty()) {
    f.inlined_ = true;
    std::copy(first.begin(), first.end(), f.digest_);
  } else if (!first.empty() || !second.empty()) {
    f.other_ = std::make_unique<fullFingerprint>(std::string(first), std::string(second));
  }
  return f;
}

std::size_t storedFingerprint::hash() const noexcept {
  std::hash<std::string_view> h;
  if (inlined_) return h(std::string_view(digest_, 16));
  // The factor 31 makes the order of the two parts count, so swapping them normally changes the
  // hash.
  return other_ ? h(other_->first) * 31 + h(other_->second) : 0;
}

std::string fullFingerprintToString(const fullFingerprint& fp) {
  return "(" + Fingerprint::toString(fp.first) + "," + Fingerprint::toString(fp.second) + ")";
}

// A single pass that does not check whether the file held still meanwhile; safeFingerprint adds
// that check.
fullFingerprint fingerprint(const Fspath::t& fspath, const Path::t& path, const Fileinfo::t& info,
                            const std::function<Fingerprint::t()>& digest) {
  Fingerprint::t ress = Osx::ressFingerprint(fspath, path, info.osxInfo.ressInfo);
  Fingerprint::t data = digest ? digest() : Fingerprint::file(fspath, path);
  return {data, ress};
}

// Computes what is not known, then checks that the file stayed the same, for up to ten rounds. If
// only the data changed in round 0, the resource fingerprint is kept and round 1 reads the data
// again. With `known` given and the file unchanged, nothing is computed at all.
std::pair<Fileinfo::t, fullFingerprint> safeFingerprint(
    const Fspath::t& fspath, const Path::t& path, const Fileinfo::t& info,
    const std::optional<fullFingerprint>& known,
    const std::function<Fingerprint::t()>& firstDigest) {
  std::optional<Fingerprint::t> data, ress;
  if (known) {
    data = known->first;
    ress = known->second;
  }
  Fileinfo::t current = info;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // firstDigest serves the first round only; once the data has changed, the file itself must be
    // read.
    if (!data) data = attempt == 0 && firstDigest ? firstDigest() : Fingerprint::file(fspath, path);
    if (!ress) ress = Osx::ressFingerprint(fspath, path, current.osxInfo.ressInfo);
    auto [fresh, dataSame, ressSame] = stabilityCheck()
                                           ? stabilityCheck()(fspath, path, current)
                                           : Fileinfo::unchanged(fspath, path, current);
    if (dataSame && ressSame) return {fresh, {*data, *ress}};
    if (!dataSame) data.reset();
    if (!ressSame) ress.reset();
    // The next round compares with the newest state. Against the original one, a file that changed
    // just once would fail all ten rounds.
    current = fresh;
  }
  throw Util::Transient("Failed to fingerprint file \"" +
                        Fspath::toString(Fspath::concat(fspath, path)) +
                        "\": the file keeps on changing");
}

StabilityCheck setStabilityCheckForTesting(StabilityCheck check) {
  return std::exchange(stabilityCheck(), std::move(check));
}

bool exists(const Fspath::t& fspath, const Path::t& path) {
  return Fileinfo::get(false, fspath, path).fileType != Fileinfo::fileType::ABSENT;
}

namespace {

// A temporary of the current pair of replicas that no copy of this process is building.
void deleteIfLeftover(const Fspath::t& fspath, const Path::t& path, const Name::t& n) {
  // Another suffix may belong to a run on another pair of replicas, so such a file is left alone.
  if (!Util::endsWith(n.text(), tempFileSuffix)) return;
  Path::t p = Path::child(path, n);
  if (tempInProgress(fspath, p)) return;
  debugLine("deleting old temp file " + Fspath::toString(Fspath::concat(fspath, p)) + "\n");
  delete_(fspath, p);
}

}  // namespace

std::vector<Name::t> childrenOf(const Fspath::t& fspath, const Path::t& path) {
  return Util::convertUnixErrorsToTransient("scanning directory", [&] {
    std::vector<Name::t> all = listing(fspath, path);
    std::vector<Name::t> kept;
    kept.reserve(all.size());
    bool aux = Osx::rsrcAux();
    for (const Name::t& n : all) {
      const std::string& s = n.text();
      // "._a" is passed over as a companion file, while the bare name "._" has only two bytes and
      // is kept as an ordinary entry.
      if (aux && s.size() > 2 && Util::startsWith(s, "._")) continue;
      if (hidden(s)) {
        deleteIfLeftover(fspath, path, n);
        continue;
      }
      kept.push_back(n);
    }
    return kept;
  });
}

void deleteLeftoverTemps(const Fspath::t& fspath, const Path::t& path) {
  Util::convertUnixErrorsToTransient("scanning directory", [&] {
    for (const Name::t& n : listing(fspath, path))
      if (hidden(n.text())) deleteIfLeftover(fspath, path, n);
  });
}

void delete_(const Fspath::t& fspath, const Path::t& path) {
  Util::convertUnixErrorsToTransient("deleting", [&] {
    std::string abs = Fspath::toString(Fspath::concat(fspath, path));
    switch (Fileinfo::get(false, fspath, path).fileType) {
      case Fileinfo::fileType::ABSENT:
        // Nothing to delete is a success. The recursion below needs this: deleting "a" may already
        // have removed "._a", which still stands in the listing.
        return;
      case Fileinfo::fileType::FILE: {
        if (Util::osType() != Util::OsType::Unix) chmodIgnoringErrors(abs, 0600);
        if (deleteHook) deleteHook(fspath, path);
        Posix::unlink(abs);
        if (Osx::rsrcAux()) {
          std::string companion = Osx::appleDoubleFile(fspath, path);
          if (existsOnDisk(companion)) Posix::unlink(companion);
        }
        return;
      }
      case Fileinfo::fileType::SYMLINK:
        // Removes the link and not what it points to; the delete hook is not called for links.
        Posix::unlink(abs);
        return;
      case Fileinfo::fileType::DIRECTORY: {
        // Listing and emptying a directory needs read, write and search permission on it.
        chmodIgnoringErrors(abs, 0700);
        // Uses the raw listing, since childrenOf would leave out temporaries and companion files,
        // and rmdir fails while any entry remains.
        for (const Name::t& n : listing(fspath, path)) delete_(fspath, Path::child(path, n));
        if (deleteHook) deleteHook(fspath, path);
        Posix::rmdir(abs);
        return;
      }
    }
  });
}

namespace {

// The system calls of a rename; `companions` holds the two AppleDouble files when they are kept.
void renameOnDisk(const std::string& a, const std::string& b,
                  const std::optional<std::pair<std::string, std::string>>& companions) {
  Posix::rename(a, b);
  if (!companions) return;
  const auto& [ca, cb] = *companions;
  if (existsOnDisk(ca)) {
    Posix::rename(ca, cb);
  } else if (existsOnDisk(cb)) {
    // The source had no companion, so one left at the target belongs to the file just replaced;
    // kept, it would attach old data to the new file.
    Posix::unlink(cb);
  }
}

struct RenameNames {
  std::string a, b;
  std::optional<std::pair<std::string, std::string>> companions;
};

// The checks and the hook of a rename, before its system calls.
RenameNames startRename(const std::string& label, const Fspath::t& sourceFspath,
                        const Path::t& sourcePath, const Fspath::t& targetFspath,
                        const Path::t& targetPath) {
  RenameNames n{Fspath::toString(Fspath::concat(sourceFspath, sourcePath)),
                Fspath::toString(Fspath::concat(targetFspath, targetPath)), std::nullopt};
  // Compared as full texts, so the same place reached through two different splits into root and
  // path is caught as well.
  if (n.a == n.b) {
    throw Util::Transient("Rename (" + label + "): identical source and target " + n.a);
  }
  Util::convertUnixErrorsToTransient("renaming " + n.a + " to " + n.b, [&] {
    debugLine("rename " + n.a + " to " + n.b + "\n");
    if (renameHook) renameHook({sourceFspath, sourcePath}, {targetFspath, targetPath});
    if (Osx::rsrcAux()) {
      n.companions.emplace(Osx::appleDoubleFile(sourceFspath, sourcePath),
                           Osx::appleDoubleFile(targetFspath, targetPath));
    }
  });
  return n;
}

}  // namespace

void rename(const std::string& label, const Fspath::t& sourceFspath, const Path::t& sourcePath,
            const Fspath::t& targetFspath, const Path::t& targetPath) {
  const RenameNames n = startRename(label, sourceFspath, sourcePath, targetFspath, targetPath);
  Util::convertUnixErrorsToTransient("renaming " + n.a + " to " + n.b,
                                     [&] { renameOnDisk(n.a, n.b, n.companions); });
}

Fibrel::Promise<Fibrel::Unit> deleteOnPool(const Fspath::t& fspath, const Path::t& path) {
  // Only a plain file without companions goes to the pool, where one unlink does the whole work.
  // Everything else is deleted by delete_ before this coroutine returns.
  const bool plainFile =
      Util::osType() == Util::OsType::Unix && !Osx::rsrcAux() &&
      Util::convertUnixErrorsToTransient("deleting", [&] {
        return Fileinfo::get(false, fspath, path).fileType == Fileinfo::fileType::FILE;
      });
  if (!plainFile) {
    delete_(fspath, path);
    co_return Fibrel::Unit{};
  }
  // The hook runs here on the calling thread, before the unlink is queued; if it throws, the file
  // stays.
  if (deleteHook) Util::convertUnixErrorsToTransient("deleting", [&] { deleteHook(fspath, path); });
  std::string abs = Fspath::toString(Fspath::concat(fspath, path));
  Fibrel::Promise<Fibrel::Unit> gone =
      Workpool::promise(Workpool::digests(), [abs = std::move(abs)] { Posix::unlink(abs); });
  std::exception_ptr failure;
  try {
    co_await std::move(gone);
  } catch (...) {
    failure = std::current_exception();
  }
  // Gives the failure of the worker the same "deleting" form that the direct call gives.
  if (failure) Util::convertException("deleting", Util::ConversionKind::Transient, failure);
  co_return Fibrel::Unit{};
}

Fibrel::Promise<Fibrel::Unit> renameOnPool(const std::string& label, const Fspath::t& sourceFspath,
                                           const Path::t& sourcePath, const Fspath::t& targetFspath,
                                           const Path::t& targetPath) {
  RenameNames n = startRename(label, sourceFspath, sourcePath, targetFspath, targetPath);
  // The worker gets its own copy of the names, because this coroutine still needs them for the
  // message below. The checks and the hook have already run on the calling thread.
  Fibrel::Promise<Fibrel::Unit> moved =
      Workpool::promise(Workpool::digests(), [n] { renameOnDisk(n.a, n.b, n.companions); });
  std::exception_ptr failure;
  try {
    co_await std::move(moved);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    Util::convertException("renaming " + n.a + " to " + n.b, Util::ConversionKind::Transient,
                           failure);
  }
  co_return Fibrel::Unit{};
}

void createDir(const Fspath::t& fspath, const Path::t& path, const Props::t& props) {
  Util::convertUnixErrorsToTransient("creating directory", [&] {
    // The mask keeps the nine permission bits with setuid, setgid and sticky, and drops anything
    // above. The umask still applies, so the directory may get fewer bits than asked for.
    Posix::mkdir(Fspath::toString(Fspath::concat(fspath, path)),
                 static_cast<mode_t>(Props::perms(props) & 07777));
  });
}

std::string readLink(const Fspath::t& fspath, const Path::t& path) {
  return Util::convertUnixErrorsToTransient("reading symbolic link", [&] {
    return Posix::readlink(Fspath::toString(Fspath::concat(fspath, path)));
  });
}

void symlink(const Fspath::t& fspath, const Path::t& path, const std::string& target) {
  // Refused before the disk is touched; init sets the flag for Windows outside Cygwin.
  if (state().symlinkUnsupported) throw Util::Transient("symlink not supported under Win32");
  Util::convertUnixErrorsToTransient("writing symbolic link", [&] {
    Posix::symlink(target, Fspath::toString(Fspath::concat(fspath, path)));
  });
}

std::pair<Posix::Fd, Posix::SockAddr> accept(int listeningSocket) {
  for (;;) {
    try {
      return Posix::accept(listeningSocket);
    } catch (const Platform::UnixError& e) {
      // A signal that interrupts the wait is no failure, so the call is made again; every other
      // error goes to the caller.
      if (e.code() != EINTR) throw;
    }
  }
}

}  // namespace Os
