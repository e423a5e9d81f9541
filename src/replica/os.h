// os.h — the file-system operations that the engine applies to a replica on the host that holds
// it, the scheme of temporary names, the local host name and the program's own directory.
//
// Every file is named by a root and a relative path below it, and every operation turns a system
// error into Util::Transient with a text that names what was being done, so that one failing
// file fails one item and the run goes on. Listings hide the program's own clutter: AppleDouble
// companions (while rsrc-aux is on) and temporary files; a temporary file that carries the suffix
// of the current pair of replicas is a leftover of an interrupted run and is deleted on sight.
//
// Deletions and renames report themselves through two hooks before they touch the disk, so that
// the transfer hints (Xferhint) can follow every file that goes away or moves.
//
// Nothing here yields to the scheduler; the cells below are read and written by the one thread.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fibrel/fibrel.h"
#include "platform/posix.h"
#include "replica/fileinfo.h"
#include "replica/fingerprint.h"
#include "replica/fspath.h"
#include "replica/name.h"
#include "replica/path.h"
#include "replica/props.h"

namespace Marshal {
class Writer;
class Reader;
}  // namespace Marshal

namespace Os {

// Start-up: computes the local host name and the program directory (Util::Fatal when that
// directory's name cannot be canonized; left to its first use when neither TWYNED nor HOME is
// set) and chooses the symlink operation for this host.
void init();

// VOVIZEVAVIVOZODORER when it is set (also when empty), else the system's host name.
const std::string& localHostName();

// TWYNED canonized when it is set; else ".twyned" in the home directory (on Mac OS X
// "Library/Application Support/Twyned" there unless ".twyned" already exists). Asserts init().
// Util::Fatal when HOME is needed and not set.
const Fspath::t& programDir();

// --- Temporary names ---

inline const std::string tempFilePrefix = ".twyned.";
inline const std::string tempFileSuffixFixed = ".twyned.tmp";
// The suffix of the current pair of replicas; ".twyned.tmp" until setTempSuffix changes it. Each
// thread has its own: a replica scanned on a thread of its own sets the suffix of its pair there.
extern thread_local std::string tempFileSuffix;

// ".twyned.tmp" for the empty text, else "." + text + ".twyned.tmp".
std::string tempSuffixFor(const std::string& text);
// Sets this thread's tempFileSuffix to tempSuffixFor(text).
void setTempSuffix(const std::string& text);

// The longest name, in bytes, that the file systems take.
inline constexpr std::size_t maxNameLength = 255;

// prefix + name + suffix; when that passes maxNameLength, the name is cut (at a character
// boundary) and followed by "~" and 8 hexadecimal digits of a hash of the whole name, so that
// prefix and suffix stay whole, the result is the same on every call and distinct long names
// rarely share one. A prefix and suffix longer than maxNameLength leave nothing of the name.
std::string fitName(const std::string& prefix, const std::string& name, const std::string& suffix);

// The first name for `path` that neither exists nor is a temporary in progress: the last name
// gets `suffix` (for i = 0) or "..<i, at least 3 digits>.<suffix>" appended and `prefix` put in
// front, fitted with fitName, so that every legal name has a temporary. The
// root has no last name: passing it is a programming error (Platform::InvalidArgument
// "Os.tempPathWith").
Path::t tempPathWith(const Fspath::t& fspath, const Path::t& path, const std::string& prefix,
                     const std::string& suffix);
// tempPathWith with tempFilePrefix and the current tempFileSuffix.
Path::t tempPath(const Fspath::t& fspath, const Path::t& path);

// --- Temporaries in progress ---
//
// A temporary handed out for a new version stays "in progress" until it is renamed into place or
// deleted: it is never taken for a leftover, never handed out again, and an interrupted process
// deletes it. At most a few thousand are followed at once; the others are left to later scans.

void tempStarted(const Fspath::t& fspath, const Path::t& path);
void tempEnded(const Fspath::t& fspath, const Path::t& path);
bool tempInProgress(const Fspath::t& fspath, const Path::t& path);

// Deletes every temporary in progress, whole trees included (what cannot be deleted stays), and
// forgets them: for a server whose client went away.
void deleteTempsInProgress();

// From now on the temporaries in progress are deleted when the process exits and when SIGTERM,
// SIGHUP or SIGINT (until an interface installs its own handler) arrives; the signal then takes
// its usual effect.
void deleteTempsOnExit();

// Work that must not be cut short by those signals: the archive locks and the commit they guard.
// While one hold or lock of this process is in force, a first terminating signal is held back and
// takes effect (as above) when the last one is released, so that the commit finishes or fails as
// its rules allow and the locks go with it. A second terminating signal meanwhile abandons the
// work: the temporaries and this process's lock files are deleted, then the signal takes effect.
// SIGKILL cannot be caught: its locks stay for the user to remove.
void holdTermination();
void releaseTermination();
// Runs `take`, which takes the lock file `name` and says whether it did, with those signals
// blocked; a lock taken is this process's (and a hold) until giveLock.
bool takeLock(const std::string& name, const std::function<bool()>& take);
// Whether this process took the lock file `name` with takeLock and has not given it back.
bool holdsLock(const std::string& name);
// Runs `give`, which deletes the lock file `name` taken by takeLock, with those signals blocked,
// then releases the hold.
void giveLock(const std::string& name, const std::function<void()>& give);
// For a server whose client went away: the locks taken for it stay on disk, as those of any run
// that ended without releasing them, but are no longer this process's and hold nothing back.
void forgetLocks();

// Held by a worker thread (which never takes those signals) while it creates a temporary: the
// signal's handler waits for the creations in progress and lets none begin once it has started,
// so that it deletes every temporary made. Raises Platform::UnixError (EINTR) when the process is
// being terminated.
class TempCreation {
 public:
  TempCreation();
  ~TempCreation();
  TempCreation(const TempCreation&) = delete;
  TempCreation& operator=(const TempCreation&) = delete;
};

// --- The program directory ---

// `name` in the program directory. Util::Transient "Ill-formed name of file in TWYNED directory: "
// for the empty name, and Name's "Filename '...' contains a '/'" for a name holding "/".
Fspath::t fileInProgramDir(const std::string& name);

// Creates the program directory with mode 0700 when it cannot be examined; an existing one is
// left as it is. Util::Fatal ("Error in creating twyned directory <dir>: ...") on failure.
void createProgramDir();

// --- Fingerprints ---

// (data digest, resource-fork digest).
using fullFingerprint = std::pair<Fingerprint::t, Fingerprint::t>;
inline const fullFingerprint fullFingerprintDummy{"", ""};

// A full fingerprint as the tables that hold one per file keep it (archives, transfer hints): the
// usual shape (a 16-byte data digest, no resource-fork digest) inline, any other shape beside it.
// Reads and serialises as the pair.
class storedFingerprint {
 public:
  storedFingerprint() = default;
  storedFingerprint(const fullFingerprint& fp);
  storedFingerprint(const Fingerprint::t& data, const Fingerprint::t& ress)
      : storedFingerprint(fullFingerprint(data, ress)) {}
  storedFingerprint(const storedFingerprint& o);
  storedFingerprint(storedFingerprint&&) noexcept = default;
  storedFingerprint& operator=(const storedFingerprint& o);
  storedFingerprint& operator=(storedFingerprint&&) noexcept = default;
  ~storedFingerprint() = default;
  fullFingerprint full() const;
  operator fullFingerprint() const { return full(); }
  // The data digest.
  Fingerprint::t data() const;
  friend bool operator==(const storedFingerprint& a, const storedFingerprint& b);
  friend bool operator==(const storedFingerprint& a, const fullFingerprint& b);
  std::size_t hash() const noexcept;
  void marshal(Marshal::Writer& w) const;
  static storedFingerprint unmarshal(Marshal::Reader& r);
  static constexpr bool marshalFlat = true;

 private:
  bool inlined_ = false;  // digest_ holds the data digest, the fork digest is empty
  char digest_[16] = {};
  std::unique_ptr<fullFingerprint> other_;  // any other shape; none for the dummy
};

// "(<data digest>,<resource-fork digest>)" in hexadecimal.
std::string fullFingerprintToString(const fullFingerprint& fp);

// The resource-fork digest (taken first), then the data digest, of the file; `digest`, when
// given, supplies the data digest (one that read the file after `info` was taken).
fullFingerprint fingerprint(const Fspath::t& fspath, const Path::t& path, const Fileinfo::t& info,
                            const std::function<Fingerprint::t()>& digest = {});

// Digests the file until it held still while being digested and returns the fresh information
// with the digests. Parts given in `known` are trusted and not digested again while the stability
// check says they did not change. Util::Transient "Failed to fingerprint file \"<path>\": the file
// keeps on changing" after 10 attempts.
// `firstDigest`, when given, supplies the data digest of the first attempt instead of reading the
// file here; it must read the file after `info` was taken (a digest prepared on another thread).
std::pair<Fileinfo::t, fullFingerprint> safeFingerprint(
    const Fspath::t& fspath, const Path::t& path, const Fileinfo::t& info,
    const std::optional<fullFingerprint>& known,
    const std::function<Fingerprint::t()>& firstDigest = {});

// --- Hooks ---

using DeleteHook = std::function<void(const Fspath::t&, const Path::t&)>;
using RenameHook = std::function<void(const std::pair<Fspath::t, Path::t>& source,
                                      const std::pair<Fspath::t, Path::t>& target)>;
// Called for each file before it is deleted and for each directory once its children are gone
// (never for a symbolic link); empty until the transfer hints install theirs.
extern DeleteHook deleteHook;
// Called before each rename.
extern RenameHook renameHook;

// --- File operations (system errors become Util::Transient) ---

// Whether anything (a dangling link too) is at the path.
bool exists(const Fspath::t& fspath, const Path::t& path);

// The directory's entries that belong to the replica, in the reverse of the system's order;
// a missing directory has none. Deletes leftover temporaries (files or trees) of the current
// suffix that are not in progress.
std::vector<Name::t> childrenOf(const Fspath::t& fspath, const Path::t& path);

// Deletes the leftover temporaries of the current suffix in the directory, as childrenOf does.
void deleteLeftoverTemps(const Fspath::t& fspath, const Path::t& path);

// Deletes whatever is at the path, a whole tree included (the underscore: delete is a keyword); a
// symbolic link is removed, never followed. Nothing at the path is fine. A failure part-way leaves
// what was not yet removed.
void delete_(const Fspath::t& fspath, const Path::t& path);

// Renames, replacing an existing target; a rename across file systems (EXDEV) fails like any
// other system error. Util::Transient "Rename (<label>): identical source and target <path>" when
// both name the same text. While rsrc-aux is on the source's AppleDouble companion moves along.
void rename(const std::string& label, const Fspath::t& sourceFspath, const Path::t& sourcePath,
            const Fspath::t& targetFspath, const Path::t& targetPath);

// As delete_, but a plain file is unlinked on the worker pool while other cooperative threads go
// on (the hook runs at once, on the calling thread); anything else is deleted at once.
Fibrel::Promise<Fibrel::Unit> deleteOnPool(const Fspath::t& fspath, const Path::t& path);

// As rename, but the system calls run on the worker pool while other cooperative threads go on:
// a file system may hold a rename over an older version until the new data is on the disk. The
// checks and the hook run at once, on the calling thread (the scheduler's).
Fibrel::Promise<Fibrel::Unit> renameOnPool(const std::string& label, const Fspath::t& sourceFspath,
                                           const Path::t& sourcePath, const Fspath::t& targetFspath,
                                           const Path::t& targetPath);

// Creates the directory with the permission bits of the properties (less the umask).
void createDir(const Fspath::t& fspath, const Path::t& path, const Props::t& props);

std::string readLink(const Fspath::t& fspath, const Path::t& path);

// Creates a symbolic link at the path pointing to `target`. On native Windows
// Util::Transient "symlink not supported under Win32".
void symlink(const Fspath::t& fspath, const Path::t& path, const std::string& target);

// The accepted connection, repeating the call while it is interrupted (EINTR). Other system
// errors are raised unchanged (Platform::UnixError).
std::pair<Posix::Fd, Posix::SockAddr> accept(int listeningSocket);

// --- For tests ---

using StabilityCheck = std::function<std::tuple<Fileinfo::t, bool, bool>(
    const Fspath::t&, const Path::t&, const Fileinfo::t&)>;
// Replaces the stability check of safeFingerprint (Fileinfo::unchanged; an empty function
// restores it) and returns the previous one.
StabilityCheck setStabilityCheckForTesting(StabilityCheck check);

}  // namespace Os
