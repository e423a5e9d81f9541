#include "engine/copy.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/copy_internal.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/workpool.h"
#include "replica/abort.h"
#include "replica/fileinfo.h"
#include "replica/fingerprint.h"
#include "replica/globals.h"
#include "replica/transfer.h"
#include "replica/xferhint.h"
#include "twbase/trace.h"

namespace Copy {

// Every co_await below waits on a named promise: g++ 12 destroys a capturing lambda that is
// created inside a co_await operand twice (its captures are released twice).
using Fibrel::Promise;
using Fibrel::Unit;
using namespace internal;

Prefs::Pref<bool> rsync;

namespace internal {

State& state() {
  static State s;
  return s;
}

std::string full(const Fspath::t& f, const Path::t& p) {
  return Fspath::toString(Fspath::concat(f, p));
}

Fileinfo::setKind propsMode(const updateKind& update, const Path::t& realPath) {
  if (std::holds_alternative<Update>(update)) return Fileinfo::Copy{realPath};
  return Fileinfo::Set{Props::fileDefault()};
}

ModeAhead modeAhead(const updateKind& update, const Props::t& props, Twutil::Filesize::t ressLen) {
  ModeAhead m;
  if (ressLen <= 0 && !std::holds_alternative<Update>(update)) {
    m.props = Props::override(Props::fileDefault(), props);
    m.mode = Props::modeOnly(m.props);
  }
  return m;
}

std::exception_ptr modeThroughDescriptor(int fd, const std::optional<Props::ModeOnly>& ahead) {
  if (!ahead || !ahead->mode) return nullptr;
  try {
    Posix::fchmod(fd, *ahead->mode);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void finishWritten(const Fspath::t& fspath, const Path::t& path, const Path::t& realPath,
                   const updateKind& update, const Props::t& props, const ModeAhead& ahead,
                   const Fileinfo::Lstat* taken, std::exception_ptr modeError,
                   const Fingerprint::t& written, std::int64_t length) {
  if (taken) {
    Props::modeSet(fspath, path, ahead.props, modeError);
    struct stat st = Fileinfo::check(fspath, path, ahead.props, *taken);
    Fingerprint::rememberWritten(st, written, length);
  } else {
    Fileinfo::set(fspath, path, propsMode(update, realPath), props);
    Fingerprint::rememberWritten(full(fspath, path), written, length);
  }
}

}  // namespace internal

namespace {

Promise<Twutil::Filesize::t> fileSizeLocal(Remote::connection conn,
                                           std::pair<Fspath::t, Path::t> a) {
  Remote::checkSource(conn, "fileSize", a.first, a.second);
  return Fibrel::return_(Util::convertUnixErrorsToTransient(
      "getting file size", [&] { return Fileinfo::get(false, a.first, a.second).props.length; }));
}

}  // namespace

// ---- Kinds and opening ------------------------------------------------------------------------

Twutil::Filesize::t ressLength(const Osx::ressStamp& stamp) {
  return std::visit(
      [](const auto& s) -> Twutil::Filesize::t {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Osx::NoRess>) {
          return 0;
        } else {
          return s.length;
        }
      },
      stamp);
}

Posix::Fd openFileIn(const Fspath::t& fspath, const Path::t& path, const fileKind& kind) {
  if (std::holds_alternative<DATA>(kind)) {
    return Posix::open(full(fspath, path), O_RDONLY, 0444);
  }
  return Osx::openRessIn(fspath, path);
}

Posix::Fd openFileOut(const Fspath::t& fspath, const Path::t& path, const fileKind& kind) {
  // A temporary made on a worker is one that a terminating signal's handler must wait for.
  std::optional<Os::TempCreation> creating;
  if (Workpool::onWorker()) creating.emplace();
  if (const RESS* r = std::get_if<RESS>(&kind)) return Osx::openRessOut(fspath, path, r->length);
  std::string name = full(fspath, path);
  try {
    return Posix::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  } catch (const Platform::UnixError& e) {
    if (Util::osType() == Util::OsType::Win32) throw;
    if (e.code() != EOPNOTSUPP && e.code() != 524) throw;
  }
  return Posix::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
}

bool detail::isProtected(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Platform::UnixError&) {
    return true;
  } catch (const Platform::SysError&) {
    return true;
  } catch (const Util::Transient&) {
    return true;
  } catch (...) {
    return false;
  }
}

// ---- Local copy and copy by hint ----------------------------------------------------------------

namespace {

// The start of a local copy: its first progress report and its debug line.
void startLocalCopy(const Fspath::t& sourceFspath, const Path::t& sourcePath,
                    const Fspath::t& targetFspath, const Path::t& targetPath,
                    std::optional<Twutil::File::t> id) {
  if (id) Twutil::showProgress(*id, 0, "l");
  Util::debug("copy", [&] {
    Util::msg("Copy.localFile %s / %s to %s / %s\n", Fspath::toString(sourceFspath),
              Path::toString(sourcePath), Fspath::toString(targetFspath),
              Path::toString(targetPath));
  });
}

std::function<void(long)> progressNotifier(std::optional<Twutil::File::t> id) {
  return [id](long n) {
    if (!id) return;
    Abort::check(*id);
    Twutil::showProgress(*id, n, "l");
  };
}

// One fork copied here and now: the whole data fork, or ressLen bytes of the resource fork.
void copyFork(const Fspath::t& sourceFspath, const Path::t& sourcePath,
              const Fspath::t& targetFspath, const Path::t& targetPath, const fileKind& kind,
              Twutil::Filesize::t ressLen, const std::function<void(long)>& notify) {
  const bool bounded = std::holds_alternative<RESS>(kind);
  Posix::Fd in = openFileIn(sourceFspath, sourcePath, kind);
  protect(
      [&] {
        Posix::Fd out = openFileOut(targetFspath, targetPath, kind);
        protect(
            [&] {
              if (bounded) {
                Twutil::readWriteBounded(in.get(), out.get(), ressLen, notify);
              } else {
                Twutil::readWrite(in.get(), out.get(), notify);
              }
              in.close();
              out.close();
            },
            [&] { out.reset(); });
      },
      [&] { in.reset(); });
}

}  // namespace

void localFile(const Fspath::t& sourceFspath, const Path::t& sourcePath,
               const Fspath::t& targetFspath, const Path::t& targetPath, const Path::t& realPath,
               const updateKind& update, const Props::t& props, Twutil::Filesize::t ressLen,
               std::optional<Twutil::File::t> id) {
  Util::convertUnixErrorsToTransient("copying locally", [&] {
    startLocalCopy(sourceFspath, sourcePath, targetFspath, targetPath, id);
    std::function<void(long)> notify = progressNotifier(id);
    copyFork(sourceFspath, sourcePath, targetFspath, targetPath, DATA{}, 0, notify);
    if (ressLen > 0)
      copyFork(sourceFspath, sourcePath, targetFspath, targetPath, RESS{ressLen}, ressLen, notify);
    Fileinfo::set(targetFspath, targetPath, propsMode(update, realPath), props);
  });
}

namespace {

// The data fork of one local copy, done on the worker pool a stretch at a time: between
// stretches the scheduler's thread reports progress and checks for an abort, which it alone
// may do. The bytes are digested on the way, so that checking the copy later needs no second
// reading of it.
class PooledCopy {
 public:
  // `length`: the source's length as last seen, or Filesize::dummy. `ahead`: the new file's
  // mode, given through the open descriptor before it closes, the file's status taken after.
  PooledCopy(Fspath::t sourceFspath, Path::t sourcePath, Fspath::t targetFspath, Path::t targetPath,
             Twutil::Filesize::t length, std::optional<Props::ModeOnly> ahead)
      : sourceFspath_(std::move(sourceFspath)),
        sourcePath_(std::move(sourcePath)),
        targetFspath_(std::move(targetFspath)),
        targetPath_(std::move(targetPath)),
        expected_(length),
        ahead_(std::move(ahead)) {}

  struct Stretch {
    long bytes = 0;
    bool done = false;
    std::exception_ptr openError;  // raised unchanged
    std::exception_ptr copyError;  // of a read or a write, raised as readWrite's
  };

  // On a worker: opens both files on the first call, then copies up to a stretch; at the end of
  // the source closes both and finishes the digest.
  Stretch step() {
    Stretch r;
    try {
      if (!in_) {
        in_ = openFileIn(sourceFspath_, sourcePath_, DATA{});
        out_ = openFileOut(targetFspath_, targetPath_, DATA{});
      }
    } catch (...) {
      r.openError = std::current_exception();
      return r;
    }
    try {
      char* buf = buffer();
      while (r.bytes < kStretch) {
        std::size_t n = Posix::read(in_.get(), buf, kBuffer);
        if (n == 0) {
          r.done = true;
          break;
        }
        Posix::writeAll(out_.get(), std::string_view(buf, n));
        digest_.update(std::string_view(buf, n));
        r.bytes += static_cast<long>(n);
        // A short read at the length last seen is the end: one read fewer per file. A source
        // that grew meanwhile reads on, and the check after the copy sees any other change.
        if (n < kBuffer && digest_.length() == expected_) {
          r.done = true;
          break;
        }
      }
    } catch (...) {
      r.copyError = std::current_exception();
      return r;
    }
    if (r.done) {
      try {
        in_.close();
        modeError_ = modeThroughDescriptor(out_.get(), ahead_);
        out_.close();
        if (ahead_ && !modeError_) taken_ = Fileinfo::lstatAhead(full(targetFspath_, targetPath_));
        fingerprint_ = digest_.finish();
        length_ = digest_.length();
      } catch (...) {
        r.done = false;
        r.openError = std::current_exception();
      }
    }
    return r;
  }

  // The file's status once the mode was given ahead; null when it was not.
  const Fileinfo::Lstat* taken() const { return taken_ ? &*taken_ : nullptr; }
  std::exception_ptr modeError() const { return modeError_; }

  // The descriptors, closed without raising; when a step failed or the copy was abandoned.
  void abandon() {
    in_.reset();
    out_.reset();
  }

  const Fingerprint::t& fingerprint() const { return fingerprint_; }
  std::int64_t length() const { return length_; }

 private:
  static constexpr long kStretch = 8L << 20;
  static constexpr std::size_t kBuffer = std::size_t{256} << 10;

  static char* buffer() {
    thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBuffer);
    return buf.get();
  }
  Fspath::t sourceFspath_;
  Path::t sourcePath_;
  Fspath::t targetFspath_;
  Path::t targetPath_;
  Twutil::Filesize::t expected_;
  const std::optional<Props::ModeOnly> ahead_;
  std::exception_ptr modeError_;
  std::optional<Fileinfo::Lstat> taken_;
  Posix::Fd in_, out_;
  Fingerprint::Stream digest_{false};
  Fingerprint::t fingerprint_;
  std::int64_t length_ = 0;
};

}  // namespace

Promise<Unit> localFileAsync(Fspath::t sourceFspath, Path::t sourcePath, Fspath::t targetFspath,
                             Path::t targetPath, Path::t realPath, updateKind update,
                             Props::t props, Twutil::Filesize::t ressLen,
                             std::optional<Twutil::File::t> id) {
  startLocalCopy(sourceFspath, sourcePath, targetFspath, targetPath, id);
  // A new file without a resource fork gets its mode before it closes, as a received file does.
  const ModeAhead ahead = modeAhead(update, props, ressLen);
  auto copy = std::make_shared<PooledCopy>(sourceFspath, sourcePath, targetFspath, targetPath,
                                           props.length, ahead.mode);
  std::exception_ptr failure;
  try {
    for (;;) {
      Promise<PooledCopy::Stretch> stepped =
          Workpool::promise(Workpool::digests(), [copy] { return copy->step(); });
      PooledCopy::Stretch r =
          co_await std::move(stepped);  // never fails: the step keeps its exceptions
      if (r.openError) std::rethrow_exception(r.openError);
      if (r.copyError) {
        Util::convertUnixErrorsToTransient("readWrite",
                                           [&] { std::rethrow_exception(r.copyError); });
      }
      if (id && r.bytes > 0) {
        Abort::check(*id);
        Twutil::showProgress(*id, r.bytes, "l");
      }
      if (r.done) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  Util::convertUnixErrorsToTransient("copying locally", [&] {
    if (failure) {
      copy->abandon();
      std::rethrow_exception(failure);
    }
    if (ressLen > 0) {
      copyFork(sourceFspath, sourcePath, targetFspath, targetPath, RESS{ressLen}, ressLen,
               progressNotifier(id));
    }
    finishWritten(targetFspath, targetPath, realPath, update, props, ahead, copy->taken(),
                  copy->modeError(), copy->fingerprint(), copy->length());
  });
  co_return Unit{};
}

bool tryCopyMovedFile(const Fspath::t& targetFspath, const Path::t& targetPath,
                      const Path::t& realPath, const updateKind& update, const Props::t& props,
                      const Os::fullFingerprint& fingerprint, const Osx::ressStamp& ress,
                      Twutil::File::t id) {
  if (!Xferhint::xferbycopying.read()) return false;
  return Util::convertUnixErrorsToTransient("tryCopyMovedFile", [&] {
    Util::debug("copy", [&] {
      Util::msg("tryCopyMovedFile: -> %s /%s/\n", Path::toString(targetPath),
                Os::fullFingerprintToString(fingerprint));
    });
    auto say = [](const std::string& text) {
      if (Globals::someHostIsRunningWindows.read()) {
        Util::msg("%s", text);
      } else {
        Trace::log(text);
      }
    };
    std::optional<Xferhint::file> candidate = Xferhint::lookup(fingerprint);
    if (!candidate) return false;
    const auto& [cFspath, cPath] = *candidate;
    say("Shortcut: copying " + Path::toString(realPath) + " from local file " +
        Path::toString(cPath) + "\n");
    Util::debug("copy", [&] {
      Util::msg("tryCopyMovedFile: found match at %s,%s. Try local copying\n",
                Fspath::toString(cFspath), Path::toString(cPath));
    });
    try {
      if (!Os::exists(cFspath, cPath)) {
        say("Shortcut didn't work because " + Path::toString(cPath) + " disappeared!\n");
        Xferhint::deleteEntry(cFspath, cPath);
        return false;
      }
      localFile(cFspath, cPath, targetFspath, targetPath, realPath, update, props, ressLength(ress),
                id);
      Fileinfo::t info = Fileinfo::get(false, targetFspath, targetPath);
      if (Os::fingerprint(targetFspath, targetPath, info) == fingerprint) {
        Util::debug("copy", [] { Util::msg("tryCopyMoveFile: success.\n"); });
        Xferhint::insertEntry({targetFspath, targetPath}, fingerprint);
        return true;
      }
      Util::debug("copy", [] { Util::msg("tryCopyMoveFile: candidate file modified!"); });
      Xferhint::deleteEntry(cFspath, cPath);
      Os::delete_(targetFspath, targetPath);
      say("Shortcut didn't work because " + Path::toString(cPath) + " was modified\n");
      return false;
    } catch (const Util::Transient& e) {
      Util::debug("copy", [&] {
        Util::msg("tryCopyMovedFile: local copy didn't work [%s]", std::string(e.what()));
      });
      Xferhint::deleteEntry(cFspath, cPath);
      Os::delete_(targetFspath, targetPath);
      say("Local copy of " + Path::toString(cPath) + " failed\n");
      return false;
    }
  });
}

// ---- Remote transfer --------------------------------------------------------------------------

int transferWeight(Twutil::Filesize::t dataLength, Twutil::Filesize::t ressLen) {
  std::int64_t s = std::max<std::int64_t>({dataLength, ressLen, 0});
  std::int64_t kib = s / 1024 + (s % 1024 != 0 ? 1 : 0);
  return 8 + static_cast<int>(std::min<std::int64_t>(64, kib));
}

const Fibrel_util::Limiter& transferLimiter() { return state().limiter; }

void fitTransfersToLink(bool longLink) {
  Fibrel_util::resizeLimiter(state().limiter,
                             longLink ? longLinkTransferCapacity : transferCapacity);
}

Promise<Unit> transmitFileLocal(Remote::connection conn, TransmitArgs args) {
  auto& [sourceFspath, sourcePath, targetFspath, targetPath, realPath, update, props, fingerprint,
         ress, id] = args;
  if (tryCopyMovedFile(targetFspath, targetPath, realPath, update, props, fingerprint, ress, id)) {
    co_return Unit{};
  }
  Promise<Unit> got = getFile(std::move(conn), sourceFspath, sourcePath, targetFspath, targetPath,
                              realPath, update, props, ressLength(ress), id);
  co_await std::move(got);
  co_return Unit{};
}

Promise<Unit> copyRegFile(Common::root sourceRoot, Path::t sourcePath, Common::root targetRoot,
                          Fspath::t targetFspath, Path::t targetPath, Path::t realPath,
                          updateKind update, Props::t props, Os::fullFingerprint fingerprint,
                          Osx::ressStamp ress, Twutil::File::t id) {
  Util::debug("copy", [&] {
    Util::msg("copyRegFile(%s,%s) -> (%s,%s,%s,%s,%s)\n", Common::root2string(sourceRoot),
              Path::toString(sourcePath), Common::root2string(targetRoot), Path::toString(realPath),
              Fspath::toString(targetFspath), Path::toString(targetPath), Props::toString(props));
  });
  Trace::Timer timer = Trace::startTimer("Transmitting file");
  bool bothLocal = std::holds_alternative<Common::Local>(sourceRoot.first) &&
                   std::holds_alternative<Common::Local>(targetRoot.first);
  if (bothLocal) {
    Promise<Unit> copied = localFileAsync(sourceRoot.second, sourcePath, targetFspath, targetPath,
                                          realPath, update, props, ressLength(ress), id);
    return Fibrel::bind(copied, [timer] {
      Trace::showTimer(timer);
      return Fibrel::return_(Unit{});
    });
  }
  TransmitArgs args{sourceRoot.second,
                    sourcePath,
                    targetFspath,
                    targetPath,
                    realPath,
                    update,
                    props,
                    fingerprint,
                    ress,
                    id};
  int weight = transferWeight(props.length, ressLength(ress));
  Promise<Unit> p = Fibrel_util::runLimited(state().limiter, weight, [=]() {
    Abort::check(id);
    return state().transmitFile(targetRoot, sourceRoot, args);
  });
  return Fibrel::bind(p, [timer] {
    Trace::showTimer(timer);
    return Fibrel::return_(Unit{});
  });
}

// ---- Start-up and tests -------------------------------------------------------------------------

void init() {
  State& s = state();
  s.receivers.clear();
  s.blockInfos.clear();
  s.linkInFlight.clear();
  s.largestWindow = 0;
  // Twenty times the capacity that let only 6 files of 64 KiB or more cross at once (four times
  // more over a long link, fitTransfersToLink): over a long round trip it is the number of files
  // crossing that fills the link. That is at most 122 files of 64 KiB or more (488 over a long
  // link; each keeps at most three descriptors open on the receiving host) or 1100 small ones
  // (4400); the data in flight stays bounded by the windows (copy_transfer.cpp).
  s.limiter = Fibrel_util::makeLimiter(transferCapacity);
  rsync = Prefs::createBool(
      "rsync", true, "activate the rsync transfer mode",
      "Twyned uses the 'rsync algorithm' for 'diffs-only' transfer of updates to large files.  "
      "Setting this flag to false makes Twyned use whole-file transfers instead.  Under normal "
      "circumstances, there is no reason to do this, but if you are having trouble with "
      "repeated 'rsync failure' errors, setting it to false should permit you to synchronize "
      "the offending files.");
  s.processTransferInstruction = Remote::registerSpecialServerCmd<Instruction, Unit>(
      "processTransferInstruction", instructionMarshaling(),
      Remote::defaultMarshalingFunctions<Unit>(), processTransferInstructionLocal);
  s.compress = Remote::registerServerCmd<CompressArgs, Unit>("compress", compressLocal);
  s.receiveRemBi =
      Remote::registerServerCmd<std::pair<int, Sublist>, Unit>("receiveRemBi", receiveRemBiLocal);
  s.fileSize = Remote::registerServerCmd<std::pair<Fspath::t, Path::t>, Twutil::Filesize::t>(
      "fileSize", fileSizeLocal);
  // A server that sends this client's file reads it with "compress" while "transmitFile" runs.
  s.transmitFile = Remote::registerRootCmdWithConnection<TransmitArgs, Unit>(
      "transmitFile", transmitFileLocal,
      [](const TransmitArgs& a) { return std::make_pair(std::get<0>(a), std::get<1>(a)); });
  for (const char* name : {"processTransferInstruction", "compress", "receiveRemBi"}) {
    Remote::allowFromServer(name);
  }
}

Promise<Twutil::Filesize::t> fileSizeOnRoot(const Common::root& root, const Path::t& path) {
  return state().fileSize(Remote::connectionToRoot(root), std::make_pair(root.second, path));
}

std::size_t receiverCount() { return state().receivers.size(); }
std::size_t blockInfoCount() { return state().blockInfos.size(); }
std::size_t largestWindow() { return state().largestWindow; }
std::size_t bytesInFlight() {
  std::size_t n = 0;
  for (const auto& [c, bytes] : state().linkInFlight) n += bytes;
  return n;
}

}  // namespace Copy
