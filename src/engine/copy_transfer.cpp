#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/copy_internal.h"
#include "engine/window.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/workpool.h"
#include "replica/abort.h"
#include "replica/fingerprint.h"
#include "twbase/trace.h"

namespace Copy::internal {

// Every co_await below waits on a named promise: g++ 12 destroys a capturing lambda that is
// created inside a co_await operand twice (its captures are released twice).

// The wire form of "processTransferInstruction": the id in 4 bytes, then the token bytes as they
// are, with no framing. Marshaling copies the bytes into the message; the unmarshaled bytes are a
// view into the packet, which lives only until the command has returned its promise: the
// receiver copies them at once.
Remote::MarshalingFunctions<Instruction> instructionMarshaling() {
  Remote::MarshalingFunctions<Instruction> m;
  m.marshal = [](const Instruction& v, Remote::Chunks rest) {
    std::string s;
    s.reserve(4 + v.second.size());
    s += Remote::encodeInt(v.first);
    s += v.second;
    std::size_t n = s.size();
    Remote::Chunks out;
    out.reserve(rest.size() + 1);
    out.push_back(Remote::chunkOf(std::move(s)));
    for (auto& c : rest) out.push_back(std::move(c));
    return std::make_pair(std::move(out), n);
  };
  m.unmarshal = [](const std::string& packet, std::size_t offset) {
    if (offset > packet.size() || packet.size() - offset < 4) {
      throw Util::Fatal("processTransferInstruction: truncated transfer instruction");
    }
    int id = Remote::decodeInt(std::string_view(packet).substr(offset, 4));
    return Instruction(id, std::string_view(packet).substr(offset + 4));
  };
  return m;
}

namespace {

// The bound of transfer data in flight on one connection, the same at both ends: the sender counts
// an instruction from the moment it is queued for the connection until its reply, and the
// receiver holds no instruction longer than that (its reply waits until it is written). Each
// transfer's own window (engine/window.h) grows with the link's round trip from 8 instructions up
// to 16 MiB; together they stay within kLinkBudget, except that a transfer always keeps one
// instruction out, so that none stalls: at most 64 KB, or the whole of a smaller file, which the
// transfer limiter's weights (8 + the size in KiB, capacity at most 35200) keep below 35200 KiB
// for all transfers together. So at most 16 MiB + 34.4 MiB, about 50 MiB per connection, whatever
// the round trip. The replies of a transfer whose "compress" is answered still count until they
// are back.
constexpr std::size_t kLinkBudget = std::size_t{16} << 20;

// The instructions of one transfer that are out, and its window.
struct Flight {
  explicit Flight(const Remote::Connection* l) : link(l) {}
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;

  std::size_t& onLink() { return state().linkInFlight[link]; }
  void left(std::size_t n) {
    bytes += n;
    onLink() += n;
  }
  void back(std::size_t n) {
    bytes -= n;
    auto it = state().linkInFlight.find(link);
    if (it == state().linkInFlight.end()) return;
    it->second -= std::min(it->second, n);
    if (it->second == 0) state().linkInFlight.erase(it);
  }
  // Whether the sender must wait for its oldest reply before the next instruction.
  bool full() {
    if (replies.empty()) return false;
    if (bytes >= window.size()) return true;
    auto it = state().linkInFlight.find(link);
    return it != state().linkInFlight.end() && it->second > kLinkBudget;
  }

  // The connection's key in linkInFlight, never the connection itself: the replies on their way
  // outlive the transfer, held by the connection, and each holds this flight.
  const Remote::Connection* const link;
  Window::t window;
  std::deque<Promise<Unit>> replies;  // in the order sent
  std::size_t bytes = 0;              // unanswered
};
using FlightP = std::shared_ptr<Flight>;

// The reply to one instruction, measured for the window when it comes back.
Promise<Unit> answer(Promise<Unit> reply, FlightP f, Window::t::Ticket ticket, std::size_t n) {
  std::exception_ptr failure;
  try {
    co_await std::move(reply);
  } catch (...) {
    failure = std::current_exception();
  }
  f->back(n);
  if (failure) std::rethrow_exception(failure);
  f->window.answered(ticket, n, Fibrel_unix::clockNow());
  state().largestWindow = std::max(state().largestWindow, f->window.size());
  co_return Unit{};
}

// Settles once the transfer may send its next instruction.
Promise<Unit> room(FlightP f) {
  while (f->full()) {
    Promise<Unit> oldest = std::move(f->replies.front());
    f->replies.pop_front();
    co_await std::move(oldest);
  }
  co_return Unit{};
}

// ---- File work off the scheduler's thread -----------------------------------------------------

// Whether the file work of remote transfers goes to the worker pool: not while the lines that
// the decoders and the conversions may write must keep their order and their thread.
bool pooled() { return !Trace::orderedOutput(); }

// Runs a job that keeps its exceptions in its result: on the pool, or here and now.
template <class F>
auto runJob(bool pool, F f) -> Promise<std::invoke_result_t<F&>> {
  if (pool) return Workpool::promise(Workpool::digests(), std::move(f));
  return Fibrel::return_(f());
}

std::exception_ptr closeKeeping(std::optional<Posix::Fd>& fd) {
  std::exception_ptr error;
  if (!fd) return error;
  try {
    fd->close();
  } catch (...) {
    error = std::current_exception();
  }
  fd.reset();
  return error;
}

// ---- Receiving (on the target's host) ---------------------------------------------------------

// The error of an instruction as its reply carries it, and so as the transfer reports it.
Promise<Unit> failedInstruction(std::exception_ptr e) {
  try {
    Util::convertUnixErrorsToTransient("processing a transfer instruction",
                                       [&] { std::rethrow_exception(e); });
  } catch (...) {
    return Fibrel::fail<Unit>(std::current_exception());
  }
  return Fibrel::fail<Unit>(e);
}

// The writeback of a file being written, asked for up to an offset and started by a thread of its
// own, on a descriptor of its own, which closes with the last such thread. Not the worker pool:
// a thread that waits for a busy disk must not hold up the pool's jobs. Every kSyncEvery bytes,
// and at the end, the thread also waits for what it started to be on the disk: a disk with a
// cache of its own (a virtual machine's) would otherwise take it all at the archive's fsync, which
// waits for the file once it has replaced its old version. Advisory: its errors are ignored
// (writing, closing and the archive's fsync report the real ones).
struct WriteBack {
  static constexpr std::int64_t kSyncEvery = std::int64_t{32} << 20;

  Posix::Fd fd;
  std::mutex m;
  std::int64_t wanted = 0, started = 0, synced = 0;  // under m
  bool ended = false;                                // under m
  bool running = false;                              // under m

  // None when the descriptor cannot be duplicated.
  static std::shared_ptr<WriteBack> start(int out) {
    try {
      auto w = std::make_shared<WriteBack>();
      w->fd = Posix::Fd(Posix::dup(out));
      return w;
    } catch (const Platform::UnixError&) {
      return nullptr;
    }
  }

  // Asks for the bytes before `upTo` to go to the disk; `end` when they are the whole file.
  static void request(const std::shared_ptr<WriteBack>& w, std::int64_t upTo, bool end) {
    std::lock_guard guard(w->m);
    w->wanted = std::max(w->wanted, upTo);
    w->ended = w->ended || end;
    if (w->running) return;
    try {
      std::thread([w] { w->run(); }).detach();
      w->running = true;
    } catch (const std::system_error&) {
      // No thread now: the next request tries again.
    }
  }

  void run() {
    std::unique_lock guard(m);
    while (started < wanted || (ended && synced < wanted)) {
      const std::int64_t from = started, to = wanted;
      const bool sync = to - synced >= kSyncEvery || ended;
      guard.unlock();
      if (to > from) (void)::sync_file_range(fd.get(), from, to - from, SYNC_FILE_RANGE_WRITE);
      if (sync) (void)::fdatasync(fd.get());
      guard.lock();
      started = to;
      if (sync) synced = to;
    }
    running = false;
  }
};

// One fork being received into its temporary file. Its instructions queue up here and are written
// in order, one job at a time, each job taking all that queued meanwhile; replies, progress
// reports and abort checks stay on the scheduler's thread. The job that writes the end token also
// finishes the digest and closes the files, and, when the caller planned it (`ahead`), gives the
// file its mode through the descriptor and takes the check's lstat, so that a small file costs
// one job. Each such step keeps its error for the point where the step used to run. While a job
// is out only it touches the files and the digest. The sender answers "compress" without waiting
// for the replies, so the sink itself tells when the data is all in (finished).
class Sink : public std::enable_shared_from_this<Sink> {
 public:
  // With `replacing`, the file is to replace an old version (see writeBack).
  Sink(Fspath::t fspath, Path::t path, fileKind kind, Transfer::ProgressCallback progress,
       bool withDigest, std::optional<Props::ModeOnly> ahead, bool pool, bool replacing)
      : fspath_(std::move(fspath)),
        path_(std::move(path)),
        kind_(std::move(kind)),
        progress_(std::move(progress)),
        ahead_(std::move(ahead)),
        pool_(pool),
        replacing_(replacing) {
    if (withDigest) digest_.emplace();
  }

  // The old version, for the delta encoding; before the first instruction.
  void setReference(Posix::Fd ref) {
    ref_.emplace(std::move(ref));
    delta_ = true;
  }

  // Queues a copy of the instruction. The promise settles once it is written and its progress
  // reported, or with the raw error of writing it; nothing is written after a failed instruction
  // (the ones after it fail the same way).
  Promise<Unit> take(std::string_view instruction) {
    if (stopped_) return Fibrel::fail<Unit>(Platform::NotFound());
    Promise<Unit> reply = Fibrel::wait<Unit>();
    queued_.push_back({std::string(instruction), reply});
    if (!running_) launch();
    return reply;
  }

  // Settles once the end token is written and its progress reported, and so every instruction
  // before it; fails, as soon as it is known, with the raw error of the first instruction that
  // failed (its reply's error).
  Promise<Unit> finished() {
    if (failed_) return Fibrel::fail<Unit>(failed_);
    if (endSettled_) return Fibrel::return_(Unit{});
    if (!finished_) finished_ = Fibrel::wait<Unit>();
    return *finished_;
  }

  // Takes no more instructions (those still queued fail as if the transfer were unknown); settles
  // once no job is out.
  Promise<Unit> stop() {
    stopped_ = true;
    std::vector<Promise<Unit>> dropped;
    for (auto& q : queued_) dropped.push_back(q.reply);
    queued_.clear();
    for (auto& p : dropped) Fibrel::wakeup_exn(p, Platform::NotFound());
    if (!running_) return Fibrel::return_(Unit{});
    Promise<Unit> idle = Fibrel::wait<Unit>();
    idleWaiters_.push_back(idle);
    return idle;
  }

  // After stop: closes the files, old version first, raising the first error (also of a close at
  // the end token).
  void close() {
    if (refCloseError_) std::rethrow_exception(refCloseError_);
    if (outCloseError_) std::rethrow_exception(outCloseError_);
    if (std::exception_ptr e = closeKeeping(ref_)) std::rethrow_exception(e);
    if (std::exception_ptr e = closeKeeping(out_)) std::rethrow_exception(e);
  }
  void closeQuietly() {
    ref_.reset();
    out_.reset();
  }

  // After stop: whether the planned steps ran with the end token; then the error of giving the
  // mode (null when it worked) and the lstat taken.
  bool finishedAhead() const { return ahead_ && aheadDone_; }
  std::exception_ptr modeError() const { return modeError_; }
  const Fileinfo::Lstat& taken() const { return taken_; }

  // After stop: the digest of the data as written.
  Fingerprint::t fingerprint() {
    if (!digestDone_) {
      digestDone_ = true;
      fingerprint_ = digest_->finish();
    }
    if (digestError_) std::rethrow_exception(digestError_);
    return fingerprint_;
  }
  std::int64_t length() const { return digest_->length(); }

 private:
  struct Queued {
    std::string bytes;
    Promise<Unit> reply;
  };
  struct Batch {
    std::vector<std::string> instructions;
    std::vector<std::vector<long>> reports;  // of each instruction written
    std::exception_ptr error;                // of the first one not written
    bool ended = false;                      // the end token is written
  };
  using BatchP = std::shared_ptr<Batch>;

  void launch() {
    auto batch = std::make_shared<Batch>();
    for (auto& q : queued_) {
      batch->instructions.push_back(std::move(q.bytes));
      inJob_.push_back(q.reply);
    }
    queued_.clear();
    running_ = true;
    auto self = shared_from_this();
    Promise<BatchP> written = runJob(pool_, [self, batch] {
      self->write(*batch);
      return batch;
    });
    Fibrel::discard(Fibrel::bind(written, [self](const BatchP& b) {
      self->settle(*b);
      return Fibrel::return_(Unit{});
    }));
  }

  // In the job.
  void write(Batch& b) {
    for (const std::string& ins : b.instructions) {
      if (!broken_) {
        std::vector<long> reports;
        try {
          writeOne(ins, reports);
          b.reports.push_back(std::move(reports));
          b.ended = ended_;
          continue;
        } catch (...) {
          broken_ = std::current_exception();
        }
      }
      b.error = broken_;
      return;
    }
  }

  void writeOne(std::string_view ins, std::vector<long>& reports) {
    if (ended_) {
      throw Util::Transient("Malformed file transfer data: an instruction after the end token");
    }
    if (!out_) out_.emplace(openFileOut(fspath_, path_, kind_));
    Fingerprint::Stream* digest = digest_ ? &*digest_ : nullptr;
    bool end;
    if (delta_) {
      if (!ref_) throw Util::Transient("rsync: the old version is closed");
      auto [ended, count] =
          Transfer::Rsync::decompressTokens(ref_->get(), out_->get(), ins, digest);
      reports.push_back(count);
      end = ended;
    } else {
      end = Transfer::receive(
          out_->get(), [&](long n) { reports.push_back(n); }, ins, digest);
    }
    for (long n : reports) written_ += n;
    if (replacing_) writeBack(end);
    if (end) finishAtEnd();
  }

  // Renaming a file over an old version makes the file system write the new one out, and the
  // archive's fsync then waits for it: a large file would cost both at the end. Its writeback is
  // started as it is written instead, by a job of its own, so that the disk works while the
  // transfer goes on without holding the writing up.
  void writeBack(bool end) {
    static constexpr std::int64_t kWriteBack = std::int64_t{8} << 20;
    if (written_ - startedTo_ < kWriteBack && !(end && startedTo_ > 0)) return;
    if (!writeBack_) writeBack_ = WriteBack::start(out_->get());
    if (writeBack_) WriteBack::request(writeBack_, written_, end);
    startedTo_ = written_;
  }

  // In the job that wrote the end token.
  void finishAtEnd() {
    ended_ = true;
    if (digest_) {
      try {
        fingerprint_ = digest_->finish();
      } catch (...) {
        digestError_ = std::current_exception();
      }
      digestDone_ = true;
    }
    refCloseError_ = closeKeeping(ref_);
    modeError_ = modeThroughDescriptor(out_->get(), ahead_);
    outCloseError_ = closeKeeping(out_);
    if (ahead_ && !refCloseError_ && !outCloseError_ && !modeError_) {
      taken_ = Fileinfo::lstatAhead(full(fspath_, path_));
    }
    aheadDone_ = true;
  }

  // Back on the scheduler's thread.
  void settle(const Batch& b) {
    running_ = false;
    std::vector<Promise<Unit>> replies = std::move(inJob_);
    inJob_.clear();
    std::vector<std::exception_ptr> outcomes(replies.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (i >= b.reports.size()) {
        outcomes[i] = b.error;
        continue;
      }
      try {
        for (long n : b.reports[i]) progress_(n);
      } catch (...) {
        outcomes[i] = std::current_exception();
      }
    }
    for (const std::exception_ptr& e : outcomes) {
      if (e && !failed_) failed_ = e;
    }
    if (b.ended) endSettled_ = true;
    std::optional<Promise<Unit>> finished;
    if (finished_ && (failed_ || endSettled_)) finished.swap(finished_);
    const std::exception_ptr failed = failed_;
    if (!queued_.empty()) launch();
    std::vector<Promise<Unit>> idle;
    if (!running_) idle.swap(idleWaiters_);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (outcomes[i]) {
        Fibrel::wakeup_exn(replies[i], outcomes[i]);
      } else {
        Fibrel::wakeup(replies[i], Unit{});
      }
    }
    for (auto& p : idle) Fibrel::wakeup(p, Unit{});
    if (finished && failed) {
      Fibrel::wakeup_exn(*finished, failed);
    } else if (finished) {
      Fibrel::wakeup(*finished, Unit{});
    }
  }

  const Fspath::t fspath_;
  const Path::t path_;
  const fileKind kind_;
  const Transfer::ProgressCallback progress_;
  const std::optional<Props::ModeOnly> ahead_;
  const bool pool_;
  // The job's (the scheduler's while none is out).
  std::optional<Posix::Fd> out_, ref_;
  bool delta_ = false;
  const bool replacing_;
  std::int64_t written_ = 0, startedTo_ = 0;  // bytes written, and those sent to the disk
  std::shared_ptr<WriteBack> writeBack_;
  std::optional<Fingerprint::Stream> digest_;
  bool ended_ = false;
  std::exception_ptr broken_;
  bool aheadDone_ = false, digestDone_ = false;
  Fingerprint::t fingerprint_;
  std::exception_ptr digestError_, refCloseError_, outCloseError_, modeError_;
  Fileinfo::Lstat taken_;
  // The scheduler's.
  std::deque<Queued> queued_;
  std::vector<Promise<Unit>> inJob_;
  std::vector<Promise<Unit>> idleWaiters_;
  bool running_ = false;
  bool stopped_ = false;
  std::exception_ptr failed_;  // of the first instruction that failed, in order
  bool endSettled_ = false;
  std::optional<Promise<Unit>> finished_;
};

using SinkP = std::shared_ptr<Sink>;

// What startReceivingFile hands to the send step.
struct Receiving {
  SinkP sink;
  std::optional<Sublist> first;
  std::vector<Sublist> rest;
};

Twutil::Filesize::t forkLength(const fileKind& kind, const Update& u) {
  return std::holds_alternative<DATA>(kind) ? u.oldLength : u.oldRessLength;
}

Receiving startDelta(const Fspath::t& fspath, const Path::t& realPath, const fileKind& kind,
                     const SinkP& sink) {
  return Util::convertUnixErrorsToTransient("preprocessing file", [&] {
    Posix::Fd ref = openFileIn(fspath, realPath, kind);
    Transfer::Rsync::BlockInfos infos = Transfer::Rsync::preprocess(ref.get());
    // The check before the rename digests the old version again: read it now, while the transfer
    // goes on and the file is in the cache after its description.
    if (std::holds_alternative<DATA>(kind)) Fingerprint::digestAhead(full(fspath, realPath));
    sink->setReference(std::move(ref));
    Receiving r{sink, std::move(infos.front()), {}};
    for (std::size_t i = 1; i < infos.size(); i++) r.rest.push_back(std::move(infos[i]));
    return r;
  });
}

Receiving startReceivingFile(const Fspath::t& fspath, const Path::t& path, const Path::t& realPath,
                             const fileKind& kind, const updateKind& update,
                             Twutil::Filesize::t size, Twutil::File::t id, int transferId,
                             std::optional<Props::ModeOnly> ahead) {
  Util::debug("copy", [&] { Util::msg("startReceivingFile: %s\n", full(fspath, path)); });
  Transfer::ProgressCallback progress = [id](long n) {
    Abort::check(id);
    Twutil::showProgress(id, n, "r");
  };
  const Update* u = std::get_if<Update>(&update);
  // The digest of the data fork as it is written, so that checking the new file later needs no
  // second reading of it.
  auto sink = std::make_shared<Sink>(fspath, path, kind, std::move(progress),
                                     std::holds_alternative<DATA>(kind), std::move(ahead), pooled(),
                                     u != nullptr);
  state().receivers[transferId] = [sink](std::string_view slice) { return sink->take(slice); };
  bool delta = rsync.read() && u != nullptr &&
               Transfer::Rsync::aboveThreshold(forkLength(kind, *u)) &&
               Transfer::Rsync::aboveThreshold(size);
  if (!delta) return Receiving{sink, std::nullopt, {}};
  // A transfer that cannot start leaves no receiver behind.
  return Util::unwindProtect([&] { return startDelta(fspath, realPath, kind, sink); },
                             [&](const Util::Transient&) { state().receivers.erase(transferId); });
}

// Sends the sublists last first, each awaited, so that the sender's table ends in file order.
Promise<Unit> sendBlockInfos(Remote::connection conn, int transferId, std::vector<Sublist> rest) {
  for (std::size_t i = rest.size(); i-- > 0;) {
    Promise<Unit> sent = state().receiveRemBi(conn, std::make_pair(transferId, std::move(rest[i])));
    co_await std::move(sent);
  }
  co_return Unit{};
}

Promise<Unit> sendFork(Remote::connection conn, int transferId, Receiving r, Fspath::t sourceFspath,
                       Path::t sourcePath, fileKind kind, Twutil::Filesize::t size,
                       Twutil::File::t id) {
  Twutil::showProgress(id, 0, "f");
  std::exception_ptr failure;
  try {
    Promise<Unit> infos = sendBlockInfos(conn, transferId, std::move(r.rest));
    co_await std::move(infos);
    Promise<Unit> compressed = state().compress(
        conn,
        CompressArgs{std::move(r.first), sourceFspath, sourcePath, kind, size, id, transferId});
    co_await std::move(compressed);
    // The sender answers once its last instruction is on the connection: the instructions may
    // still wait for their pass here, or in the sink's queue, so the receiver stays until the
    // end of the data is written.
    Promise<Unit> end = r.sink->finished();
    Promise<Unit> written = Fibrel::recover(end, failedInstruction);
    co_await std::move(written);
  } catch (...) {
    failure = std::current_exception();
  }
  state().receivers.erase(transferId);
  // No file is closed under a job still writing it.
  Promise<Unit> stopped = r.sink->stop();
  co_await std::move(stopped);
  if (failure) {
    r.sink->closeQuietly();
    std::rethrow_exception(failure);
  }
  Util::convertUnixErrorsToTransient("closing files", [&] { r.sink->close(); });
  co_return Unit{};
}

}  // namespace

Promise<Unit> getFile(Remote::connection conn, Fspath::t sourceFspath, Path::t sourcePath,
                      Fspath::t targetFspath, Path::t targetPath, Path::t realPath,
                      updateKind update, Props::t props, Twutil::Filesize::t ressLen,
                      Twutil::File::t id) {
  Util::debug("copy", [&] {
    Util::msg("getFile(%s,%s) -> (%s,%s,%s,%s)\n", Fspath::toString(sourceFspath),
              Path::toString(sourcePath), Fspath::toString(targetFspath),
              Path::toString(targetPath), Path::toString(realPath), Props::toString(props));
    Util::msg("src file size = %s bytes\n", Twutil::Filesize::toString(props.length));
  });
  int transferId = Remote::newMsgId();
  // A new file that gets nothing but its permissions gets them from the job that writes its end.
  const ModeAhead ahead = modeAhead(update, props, ressLen);
  Receiving data = startReceivingFile(targetFspath, targetPath, realPath, DATA{}, update,
                                      props.length, id, transferId, ahead.mode);
  SinkP sink = data.sink;
  Promise<Unit> dataSent = sendFork(conn, transferId, std::move(data), sourceFspath, sourcePath,
                                    DATA{}, props.length, id);
  co_await std::move(dataSent);
  if (ressLen > 0) {
    Receiving ress = startReceivingFile(targetFspath, targetPath, realPath, RESS{ressLen}, update,
                                        ressLen, id, transferId, std::nullopt);
    Promise<Unit> ressSent = sendFork(conn, transferId, std::move(ress), sourceFspath, sourcePath,
                                      RESS{ressLen}, ressLen, id);
    co_await std::move(ressSent);
  }
  finishWritten(targetFspath, targetPath, realPath, update, props, ahead,
                sink->finishedAhead() ? &sink->taken() : nullptr, sink->modeError(),
                sink->fingerprint(), sink->length());
  co_return Unit{};
}

namespace {

// ---- Sending (on the source's host) -----------------------------------------------------------

// The source of a plain transfer, read a stretch ahead of the tokens being sent, one job at a
// time: the first job opens the file, and the one that reads its last bytes closes it (keeping
// the error for the point where the file used to be closed), so that a small file costs one job.
// While a job is out only it touches the descriptor.
class Source : public std::enable_shared_from_this<Source> {
 public:
  Source(Fspath::t fspath, Path::t path, fileKind kind, std::int64_t length, bool pool)
      : fspath_(std::move(fspath)),
        path_(std::move(path)),
        kind_(std::move(kind)),
        pool_(pool),
        unread_(length) {}

  // For Transfer::send.
  Promise<Transfer::Piece> read(std::size_t max) {
    if (current_) {
      Stretch& s = *current_;
      if (s.pos < s.size || (s.last && !s.error)) {
        std::size_t n = std::min(max, s.size - s.pos);
        std::string_view bytes(s.bytes.get() + s.pos, n);
        s.pos += n;
        return Fibrel::return_(Transfer::Piece{bytes, s.last && s.pos == s.size});
      }
      if (s.error) return Fibrel::fail<Transfer::Piece>(s.error);
    }
    if (!ahead_) readAhead();
    Promise<StretchP> next = std::move(*ahead_);
    ahead_.reset();
    return Fibrel::bind(next, [self = shared_from_this(), max](const StretchP& s) {
      self->spare_ = std::move(self->current_);
      self->current_ = s;
      if (!s->last && !s->error) self->readAhead();
      return self->read(max);
    });
  }

  // Settles once no job is out; nothing is read after it.
  Promise<Unit> stop() {
    if (!ahead_) return Fibrel::return_(Unit{});
    Promise<StretchP> out = std::move(*ahead_);
    ahead_.reset();
    return Fibrel::bind(out, [](const StretchP&) { return Fibrel::return_(Unit{}); });
  }

  // After stop: closes the file, or raises the error of closing it at its end.
  void close() {
    if (closeError_) std::rethrow_exception(closeError_);
    if (std::exception_ptr e = closeKeeping(in_)) std::rethrow_exception(e);
  }
  void closeQuietly() { in_.reset(); }

 private:
  struct Stretch {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0, size = 0, pos = 0;
    bool last = false;
    std::exception_ptr error;  // after the bytes read
  };
  using StretchP = std::shared_ptr<Stretch>;
  static constexpr std::int64_t kStretch = std::int64_t{256} << 10;

  void readAhead() {
    StretchP s = spare_ ? std::move(spare_) : std::make_shared<Stretch>();
    spare_.reset();
    ahead_ = runJob(pool_, [self = shared_from_this(), s] {
      self->fill(*s);
      return s;
    });
  }

  // In the job: the bytes read before a failing read are kept, as when the file was read piece
  // by piece.
  void fill(Stretch& s) {
    s.size = s.pos = 0;
    s.last = false;
    s.error = nullptr;
    try {
      if (!in_) in_.emplace(openFileIn(fspath_, path_, kind_));
      const auto want = static_cast<std::size_t>(std::clamp<std::int64_t>(unread_, 0, kStretch));
      if (s.capacity < want) {
        s.bytes = std::make_unique_for_overwrite<char[]>(want);
        s.capacity = want;
      }
      while (s.size < want) {
        std::size_t n = Posix::read(in_->get(), s.bytes.get() + s.size, want - s.size);
        if (n == 0) break;
        s.size += n;
      }
      unread_ -= static_cast<std::int64_t>(s.size);
      s.last = s.size < want || unread_ <= 0;
    } catch (...) {
      unread_ -= static_cast<std::int64_t>(s.size);
      s.error = std::current_exception();
      return;
    }
    if (s.last) closeError_ = closeKeeping(in_);
  }

  const Fspath::t fspath_;
  const Path::t path_;
  const fileKind kind_;
  const bool pool_;
  // The job's (the scheduler's while none is out).
  std::optional<Posix::Fd> in_;
  std::int64_t unread_;
  std::exception_ptr closeError_;
  // The scheduler's.
  StretchP current_, spare_;
  std::optional<Promise<StretchP>> ahead_;
};

// The replies still due once the transfer's last instruction is sent (or its sending failed): the
// transfer does not wait for them (the target, which writes, reports a failed write itself), but
// each still counts until it is back (answer), and its failure is dropped here, not left to be
// reported as nobody's.
void letRepliesGo(const FlightP& f) {
  for (const Promise<Unit>& reply : f->replies) {
    Fibrel::discard(
        Fibrel::recover(reply, [](std::exception_ptr) { return Fibrel::return_(Unit{}); }));
  }
  f->replies.clear();
}

// ---- The remote commands ---------------------------------------------------------------------

}  // namespace

// The reply waits until the instruction is written, so that its failure is reported with it and
// the sender's window counts it until then.
Promise<Unit> processTransferInstructionLocal(Remote::connection, Instruction a) {
  Promise<Unit> written = Fibrel::apply([&] {
    auto it = state().receivers.find(a.first);
    if (it == state().receivers.end()) throw Platform::NotFound();
    Receiver receiver = it->second;  // the table may change while it runs
    return receiver(a.second);
  });
  return Fibrel::recover(written, failedInstruction);
}

namespace {

Promise<Unit> compressBody(Remote::connection conn, CompressArgs a) {
  auto& [first, sourceFspath, sourcePath, kind, size, id, transferId] = a;
  Transfer::ProgressCallback progress = [id](long n) {
    Abort::check(id);
    Twutil::showProgress(id, n, "r");
  };
  int tid = transferId;
  // Instructions of the transfer travel while its window has room, so that a large file does not
  // cross at one instruction per round trip; a failed reply that the window waits for fails the
  // transfer. Each instruction is copied into its message before the queue reuses its buffer.
  auto flight = std::make_shared<Flight>(conn.get());
  Transfer::TransmitCallback transmit = [conn, tid, flight](Transfer::TransferInstruction slice) {
    const std::size_t n = slice.size();
    Window::t::Ticket ticket = flight->window.sent(Fibrel_unix::clockNow());
    Promise<Unit> reply = state().processTransferInstruction(conn, Instruction(tid, slice));
    flight->left(n);
    flight->replies.push_back(answer(std::move(reply), flight, ticket, n));
    if (!flight->full()) return Fibrel::return_(Unit{});
    return room(flight);
  };
  Twutil::Filesize::t length = size;
  if (first) {
    auto in = std::make_shared<Posix::Fd>(openFileIn(sourceFspath, sourcePath, kind));
    Transfer::Rsync::BlockInfos infos;
    infos.push_back(std::move(*first));
    auto held = state().blockInfos.find(tid);
    if (held != state().blockInfos.end()) {
      for (auto& l : held->second) infos.push_back(std::move(l));
      state().blockInfos.erase(held);
    }
    Promise<Unit> sent = protectAsync(
        [&] {
          return Transfer::Rsync::compress(std::move(infos), in->get(), length, progress, transmit);
        },
        [in] { in->reset(); });
    std::exception_ptr failure;
    try {
      co_await std::move(sent);
    } catch (...) {
      failure = std::current_exception();
    }
    letRepliesGo(flight);
    if (failure) std::rethrow_exception(failure);
    in->close();
    co_return Unit{};
  }
  auto source = std::make_shared<Source>(sourceFspath, sourcePath, kind, length, pooled());
  std::exception_ptr failure;
  try {
    Promise<Unit> sent = Transfer::send([source](std::size_t max) { return source->read(max); },
                                        length, progress, transmit);
    co_await std::move(sent);
    Util::debug("copy", [&] {
      Util::msg("compress: transfer %d done, window at most %d bytes\n", tid,
                static_cast<int>(flight->window.largest()));
    });
  } catch (...) {
    failure = std::current_exception();
  }
  letRepliesGo(flight);
  Promise<Unit> stopped = source->stop();
  co_await std::move(stopped);
  if (failure) {
    source->closeQuietly();
    std::rethrow_exception(failure);
  }
  source->close();
  co_return Unit{};
}

}  // namespace

Promise<Unit> compressLocal(Remote::connection conn, CompressArgs a) {
  Remote::checkSource(conn, "compress", std::get<1>(a), std::get<2>(a));
  try {
    Promise<Unit> body = compressBody(std::move(conn), std::move(a));
    co_await std::move(body);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    Util::convertUnixErrorsToTransient("rsync sender", [&] { std::rethrow_exception(e); });
  }
  co_return Unit{};
}

Promise<Unit> receiveRemBiLocal(Remote::connection conn, std::pair<int, Sublist> a) {
  Remote::checkTransfer(conn, "receiveRemBi");
  auto& held = state().blockInfos[a.first];
  // A peer cannot make this host hold more block information than one file may have.
  std::size_t total = a.second.size();
  for (const auto& l : held) total += l.size();
  if (total > Transfer::Rsync::kMaxBlocks) {
    state().blockInfos.erase(a.first);
    return Fibrel::fail<Unit>(Util::Transient("rsync: too much block information"));
  }
  held.insert(held.begin(), std::move(a.second));
  return Fibrel::return_(Unit{});
}

}  // namespace Copy::internal
