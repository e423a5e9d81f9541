// copy.h — copying one regular file, data and resource fork, into a new name: on one host, by a
// local file that already has the wanted contents (a transfer hint), or from the other replica's
// host over the connection, as literal data or with the delta encoding against the old version.
//
// The target is always a name that does not exist yet (the caller's temporary name): it is
// created exclusively with mode 0600, so nothing else can have it open or see partial contents
// with wider permissions, and it gets its real properties only once all bytes are in. Renaming
// into place and checking the result against the archive are the callers' steps (Files); a
// failed copy may leave a partial target for the caller to delete.
//
// A remote transfer runs on the host of the target: it registers a receiver under a fresh
// transfer id, sends the block information of the old version (when the delta encoding is worth
// it) to the source's host, and asks that host to "compress" the file; the source's host answers
// each batch of tokens with "processTransferInstruction" back on the same connection, and answers
// "compress" once the last of them is sent, not once they are answered (that would cost a round
// trip per file): the target's host goes on once it has written the end of the data, and an
// instruction that failed there fails the transfer with the error that its reply carries. The
// tables of receivers and of block information are per process and touched only between yields. The
// file work of both ends (opening, reading, writing, closing, the mode of a new file and the
// check's status) runs on the worker pool, one job at a time per fork and in order, the jobs of a
// small file batched into one; the reply to an instruction waits until it is written. Progress
// reports, abort checks and debug output stay on the scheduler's thread (with debug output on,
// the file work runs there too).
//
// Every system error becomes Util::Transient naming what was being done, so one file fails one
// item and the run goes on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "fibrel/fibrel.h"
#include "fibrel/fibrel_util.h"
#include "platform/failure.h"
#include "platform/marshal.h"
#include "platform/posix.h"
#include "replica/common.h"
#include "replica/fspath.h"
#include "replica/os.h"
#include "replica/osx.h"
#include "replica/path.h"
#include "replica/props.h"
#include "replica/remote.h"
#include "replica/twutil.h"
#include "twbase/prefs.h"
#include "twbase/util.h"

namespace Copy {

// Registers the debug category "copy", the preference rsync, and the remote commands
// "processTransferInstruction", "compress", "receiveRemBi", "fileSize" and "transmitFile" (in this
// order); empties both transfer tables and makes the transfer limiter. Remote::init must have run.
// Once per registry.
void init();

extern Prefs::Pref<bool> rsync;  // "rsync", default true

// The length of the file at `path` below a remote root as the root's host sees it (0 when
// nothing is there), asked with "fileSize". Util::Transient when the host cannot tell.
Fibrel::Promise<Twutil::Filesize::t> fileSizeOnRoot(const Common::root& root, const Path::t& path);

// --- Kinds ---

// Which fork of a file.
struct DATA {
  friend bool operator==(const DATA&, const DATA&) = default;
  TWYNED_MARSHAL_FIELDS()
};
struct RESS {
  Twutil::Filesize::t length = 0;  // the resource fork's length
  friend bool operator==(const RESS&, const RESS&) = default;
  TWYNED_MARSHAL_FIELDS(length)
};
using fileKind = std::variant<DATA, RESS>;

// What the new file replaces: nothing (`Copy`), or an existing file with these lengths.
struct Copy {
  friend bool operator==(const Copy&, const Copy&) = default;
  TWYNED_MARSHAL_FIELDS()
};
struct Update {
  Twutil::Filesize::t oldLength = 0;      // data fork
  Twutil::Filesize::t oldRessLength = 0;  // resource fork
  friend bool operator==(const Update&, const Update&) = default;
  TWYNED_MARSHAL_FIELDS(oldLength, oldRessLength)
};
using updateKind = std::variant<Copy, Update>;

// The resource length that a stamp carries: zero for NoRess.
Twutil::Filesize::t ressLength(const Osx::ressStamp& stamp);

// --- Opening ---

// The fork for reading (the data fork read-only; the resource fork through Osx). System errors
// are raised unchanged.
Posix::Fd openFileIn(const Fspath::t& fspath, const Path::t& path, const fileKind& kind);

// A new file for writing: created exclusively, mode 0600, never following a link; an existing
// name makes it fail. Only where the file system refuses exclusive creation (EOPNOTSUPP, 524) is
// it opened with truncation instead, still never through a symbolic link. The resource fork
// through Osx::openRessOut. System errors are raised unchanged.
Posix::Fd openFileOut(const Fspath::t& fspath, const Path::t& path, const fileKind& kind);

// --- Protecting wrappers ---

namespace detail {
// System errors (of a descriptor or a system call) and Util::Transient.
bool isProtected(const std::exception_ptr& e);
// Runs the clean-up, ignoring the system errors it raises.
template <class C>
void runCleanup(C& cleanup) {
  try {
    cleanup();
  } catch (const Platform::UnixError&) {
  } catch (const Platform::SysError&) {
  }
}
}  // namespace detail

// Runs the action; when it raises a system error or Util::Transient, runs the clean-up (its
// system errors ignored) and raises the action's exception again. Other exceptions pass without
// the clean-up.
template <class F, class C>
std::invoke_result_t<F&> protect(F&& action, C&& cleanup) {
  try {
    return action();
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (detail::isProtected(e)) detail::runCleanup(cleanup);
    throw;
  }
}

// The same for a promise-returning action (an exception raised while starting it counts as a
// failure of the promise).
template <class F, class C>
auto protectAsync(F action, C cleanup) -> std::remove_cvref_t<std::invoke_result_t<F&>> {
  using P = std::remove_cvref_t<std::invoke_result_t<F&>>;
  using T = typename P::value_type;
  return Fibrel::recover(Fibrel::apply(action), [cleanup](std::exception_ptr e) mutable -> P {
    if (detail::isProtected(e)) detail::runCleanup(cleanup);
    return Fibrel::fail<T>(e);
  });
}

// --- Local copy and copy by hint ---

// Copies the file at (sourceFspath, sourcePath) to the new name (targetFspath, targetPath), the
// resource fork too when ressLength > 0, then sets the target's properties: `props` over the
// default file properties for `Copy`, over those of the replaced file at realPath for `Update`.
// With an id, reports progress ("l") and checks for an abort at each report. Every system error
// becomes Util::Transient "Error in copying locally:\n...".
void localFile(const Fspath::t& sourceFspath, const Path::t& sourcePath,
               const Fspath::t& targetFspath, const Path::t& targetPath, const Path::t& realPath,
               const updateKind& update, const Props::t& props, Twutil::Filesize::t ressLength,
               std::optional<Twutil::File::t> id);

// As localFile, with the data fork copied on the worker pool, so that the copies of several files
// overlap; progress is reported, and an abort checked, after every stretch of a few MiB. The
// bytes are digested as they are copied and the digest remembered for the finished target
// (Fingerprint::rememberWritten). Failures come through the promise.
Fibrel::Promise<Fibrel::Unit> localFileAsync(Fspath::t sourceFspath, Path::t sourcePath,
                                             Fspath::t targetFspath, Path::t targetPath,
                                             Path::t realPath, updateKind update, Props::t props,
                                             Twutil::Filesize::t ressLength,
                                             std::optional<Twutil::File::t> id);

// Produces the target by copying a local file that the transfer hints say has the fingerprint.
// True when the target now holds a complete copy with its properties (and the hint is recorded);
// false when the caller must transfer the file: xferbycopying off, no hint, or a candidate that
// vanished, changed (its copy's fingerprint differs) or failed to copy (the partial target and
// the stale hint are removed then). Other errors: Util::Transient "...tryCopyMovedFile...".
bool tryCopyMovedFile(const Fspath::t& targetFspath, const Path::t& targetPath,
                      const Path::t& realPath, const updateKind& update, const Props::t& props,
                      const Os::fullFingerprint& fingerprint, const Osx::ressStamp& ress,
                      Twutil::File::t id);

// --- Remote transfer ---

// Copies the file at (sourceRoot, sourcePath) to (targetFspath, targetPath) on the host of
// targetRoot. Both roots local: a local copy (localFileAsync). Otherwise, under
// the transfer limiter, "transmitFile" on the target's host: the copy-by-hint shortcut, else a
// transfer from the source's host. `props` are the source's (their length is the data length).
Fibrel::Promise<Fibrel::Unit> copyRegFile(Common::root sourceRoot, Path::t sourcePath,
                                          Common::root targetRoot, Fspath::t targetFspath,
                                          Path::t targetPath, Path::t realPath, updateKind update,
                                          Props::t props, Os::fullFingerprint fingerprint,
                                          Osx::ressStamp ress, Twutil::File::t id);

// The limiter's weight of a file: 8 + min(64, ceil(max(data length, resource length) / 1024)).
int transferWeight(Twutil::Filesize::t dataLength, Twutil::Filesize::t ressLength);

// The limiter shared by all transfers of the process: capacity transferCapacity, or
// longLinkTransferCapacity while the link is long (fitTransfersToLink), where more files must be
// on their way at once for the link to be used and a short one would only spend memory on them.
inline constexpr int transferCapacity = 8800;
inline constexpr int longLinkTransferCapacity = 35200;
const Fibrel_util::Limiter& transferLimiter();
void fitTransfersToLink(bool longLink);

// The argument of "transmitFile", in wire order: (source fspath, source path, target fspath,
// target path, real target path, update kind, properties, full fingerprint, resource stamp, id).
using TransmitArgs = std::tuple<Fspath::t, Path::t, Fspath::t, Path::t, Path::t, updateKind,
                                Props::t, Os::fullFingerprint, Osx::ressStamp, Twutil::File::t>;

// The host side of "transmitFile" on the target's host, with the connection to the source's host.
Fibrel::Promise<Fibrel::Unit> transmitFileLocal(Remote::connection conn, TransmitArgs args);

// --- For tests ---

// Entries of the receiver table and of the block-information table of this process.
std::size_t receiverCount();
std::size_t blockInfoCount();
// The largest window (bytes that may be unanswered) that a transfer sent from this process has
// had, and the bytes of instructions unanswered on all connections now.
std::size_t largestWindow();
std::size_t bytesInFlight();

}  // namespace Copy
