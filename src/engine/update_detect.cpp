// update_detect.cpp — update detection: the walk of a replica against its archive.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include "engine/update.h"
#include "engine/update_internal.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/fibrel_util.h"
#include "fibrel/workpool.h"
#include "replica/globals.h"
#include "replica/twutil.h"
#include "replica/xferhint.h"
#include "twbase/rx.h"
#include "twbase/trace.h"
#include "twbase/twprintf.h"
#include "twbase/util.h"

namespace Update {

using namespace internal;

namespace {

bool someHostIsRunningWindows() {
  if (someHostIsRunningWindowsOverride) return *someHostIsRunningWindowsOverride;
  return Globals::someHostIsRunningWindows.registered() && Globals::someHostIsRunningWindows.read();
}

}  // namespace

// ==== Update detection =========================================================================

void setSomeHostIsRunningWindowsForTesting(std::optional<bool> v) {
  someHostIsRunningWindowsOverride = v;
}

bool badName(const Name::t& n) {
  return someHostIsRunningWindows() && badNameRx && Rx::matchString(*badNameRx, n.text());
}

bool useFastChecking() {
  const std::string& v = fastcheckPref.read();
  if (v == "yes" || v == "true") return true;
  if (v == "default" || v == "auto") return Util::osType() == Util::OsType::Unix;
  return false;
}

bool fastCheckExcluded(const Path::t& path) {
  const std::string& t = path.text();
  return Util::endsWith(t, ".xls") || Util::endsWith(t, ".mpp");
}

namespace {
constexpr long unitsPerEntry = 1024;
constexpr long statusThreshold = 10240;
constexpr double statusSpacing = 0.05;
}  // namespace

namespace {

// The progress state is the process's: replicas scanned at once share it.
std::mutex progressLock;

// What a scan on a thread of its own tells the cooperative threads: the status detail to show
// next, signalled by a byte on a pipe that the scheduler waits on (and a last byte at its end).
struct ScanLink {
  int wakeFd = -1;  // the write end, non-blocking
  std::mutex mutex;
  std::string status;  // under mutex
  bool statusQueued = false;
};

thread_local ScanLink* scanLink = nullptr;

void wake(int fd, char what) {
  // A full pipe already holds a wake-up; the status is read from the link anyway.
  if (::write(fd, &what, 1) < 0) {
  }
}

void showDetail(const std::string& text) {
  ScanLink* l = scanLink;
  if (!l) {
    Trace::statusDetail(text);
    return;
  }
  std::lock_guard<std::mutex> lock(l->mutex);
  l->status = text;
  if (!l->statusQueued) {
    l->statusQueued = true;
    wake(l->wakeFd, 's');
  }
}

}  // namespace

void showStatus(const Path::t& path) {
  if (Trace::runningAsServer) return;
  {
    std::lock_guard<std::mutex> lock(progressLock);
    progressCounter += unitsPerEntry;
    if (progressCounter < statusThreshold) return;
    progressCounter = 0;
    double t = Trace::now();
    if (!(t - lastStatusTime > statusSpacing)) return;
    lastStatusTime = t;
  }
  showDetail(Path::toString(path));
}

void showStatusAddLength(const Fileinfo::t& info) {
  if (Trace::runningAsServer) return;
  long len = static_cast<long>(std::max<Twutil::Filesize::t>(info.props.length, 0));
  long ress =
      static_cast<long>(std::max<Twutil::Filesize::t>(Osx::ressLength(info.osxInfo.ressInfo), 0));
  std::lock_guard<std::mutex> lock(progressLock);
  if (len >= statusThreshold || ress >= statusThreshold)
    progressCounter = statusThreshold;
  else
    progressCounter = std::min(progressCounter + len + ress, statusThreshold);
}

void checkMountpoints(const Fspath::t& fspath) {
  for (const auto& s : mountpointPref.read()) {
    Path::t p = Path::fromString(s);
    if (!Os::exists(fspath, p))
      throw Util::Fatal(Twprintf::sprintf(
          "Path %s / %s is designated as a mountpoint, but points to nothing on host %s\n",
          Fspath::toString(fspath), Path::toString(p), Os::localHostName()));
  }
}

Common::prevState prevState(const archive& a) {
  if (const auto* d = std::get_if<ArchiveDir>(&a.base()))
    return Common::Previous{Fileinfo::fileType::DIRECTORY, d->props, Os::fullFingerprintDummy,
                            Osx::NoRess{}};
  if (const auto* f = std::get_if<ArchiveFile>(&a.base()))
    return Common::Previous{Fileinfo::fileType::FILE, f->props, f->fingerprint, f->ressStamp};
  if (std::holds_alternative<ArchiveSymlink>(a.base())) {
    static const Common::Previous symlinkPrevious{Fileinfo::fileType::SYMLINK, Props::dummy,
                                                  Os::fullFingerprintDummy, Osx::NoRess{}};
    return symlinkPrevious;
  }
  return Common::New{};
}

std::vector<std::pair<Name::t, childStatus>> getChildren(const Fspath::t& fspath,
                                                         const Path::t& path) {
  std::vector<Name::t> names = Os::childrenOf(fspath, path);
  std::stable_sort(names.begin(), names.end(),
                   [](const Name::t& a, const Name::t& b) { return Name::compare(a, b) > 0; });
  std::vector<std::pair<Name::t, childStatus>> out;
  for (size_t i = 0; i < names.size();) {
    size_t j = i + 1;
    while (j < names.size() && Name::compare(names[i], names[j]) == 0) ++j;
    childStatus st = j - i > 1           ? childStatus::Dup
                     : badName(names[i]) ? childStatus::Bad
                                         : childStatus::Ok;
    out.emplace_back(names[i], st);
    i = j;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

Osx::RessInfo ressInfoOfStamp(const Osx::ressStamp& s) {
  if (const auto* h = std::get_if<Osx::HfsRess>(&s)) return *h;
  if (const auto* a = std::get_if<Osx::AppleDoubleRess<std::monostate>>(&s))
    return Osx::AppleDoubleRess<Osx::RessRef>{a->inode, a->mtime, a->ctime, a->length, {}};
  return Osx::NoRess{};
}

Common::updateItem propsUpdate(const Fileinfo::t& info, const archive& a,
                               const Props::t& archProps) {
  if (Props::similar(info.props, archProps)) {
    UPDATE_DEBUG("update+", "  Unchanged file\n");
    return Common::NoUpdates{};
  }
  UPDATE_DEBUG("update", "  File permissions updated\n");
  return Common::Updates{Common::File{info.props, Common::ContentsSame{}}, prevState(a)};
}

}  // namespace

namespace internal {

std::shared_future<Fingerprint::t> digestAhead(const Fspath::t& root, const Path::t& path,
                                               const std::shared_ptr<std::atomic<bool>>& cancelled,
                                               Twutil::Filesize::t length,
                                               const struct stat* taken) {
  // A file this process just wrote needs no trip to the pool.
  if (std::optional<Fingerprint::t> known =
          taken ? Fingerprint::takeRemembered(*taken) : Fingerprint::takeRemembered(root, path)) {
    std::promise<Fingerprint::t> ready;
    ready.set_value(std::move(*known));
    return ready.get_future().share();
  }
  return Workpool::digests()
      .submit([root, path, cancelled, length]() {
        if (*cancelled) return Fingerprint::dummy;
        return Fingerprint::file(root, path, length >= 0 ? std::optional(length) : std::nullopt);
      })
      .share();
}

}  // namespace internal

namespace {

// What the walk of a directory prepared for one listed child ahead of reaching it: the child's
// information, and its data digest being taken on the digest pool when the file will have to
// be read. The digest starts after the information was taken, as safeFingerprint requires.
struct Prepared {
  size_t index = std::string::npos;  // in the directory's listing
  bool ignored = false;
  std::optional<Fileinfo::t> info;
  std::shared_future<Fingerprint::t> digest;
};

std::pair<std::optional<archive>, Common::updateItem> buildUpdateWith(const archive& a,
                                                                      const Fspath::t& fspath,
                                                                      const Path::t& path,
                                                                      bool fastCheck,
                                                                      Prepared* prepared);

// Whether detection will read the file: what checkContentsChange calls clearly unchanged, without
// the resource fork (a wasted digest at worst, never a missing one).
bool willDigest(const Fileinfo::t& info, const archive& archived, const Path::t& path,
                bool fastCheck) {
  if (info.fileType != Fileinfo::fileType::FILE) return false;
  const auto* f = std::get_if<ArchiveFile>(&archived.base());
  if (!f) return true;
  bool stampAgrees = true;
  if (const auto* i = std::get_if<Fileinfo::InodeStamp>(&f->stamp))
    stampAgrees = info.inode == i->inode;
  return !(fastCheck && Props::Time::same(info.props.time, f->props.time) &&
           info.props.length == f->props.length && !fastCheckExcluded(path) && stampAgrees);
}

// The walk below one directory: its listing merged with its archived children.
class ChildScan {
 public:
  ChildScan(const Fspath::t& fspath, const Path::t& path, bool fastCheck)
      : fspath_(fspath), path_(path), fastCheck_(fastCheck) {
    immutable_ = Pred::test(Update::immutable, path) && !Pred::test(immutablenot, path);
  }
  ChildScan(const ChildScan&) = delete;
  ChildScan& operator=(const ChildScan&) = delete;
  // Digests nobody will wait for are not taken.
  ~ChildScan() { *cancelled_ = true; }

  std::tuple<std::optional<children>, std::vector<std::pair<Name::t, Common::updateItem>>, bool>
  run(const children& archived) {
    Trace::Timer timer = Trace::startTimerQuietly("checking " + Path::toString(path_));
    std::vector<std::pair<Name::t, childStatus>> listing = getChildren(fspath_, path_);
    bool emptied = !archived.isEmpty() && listing.empty();
    size_t pos = 0;
    auto newChild = [&](const Name::t& n, childStatus st) {
      Prepared p = prepared(listing, archived, pos);
      archive e = handle(n, NoArchive{}, st, &p);
      if (!std::holds_alternative<NoArchive>(e.base())) internalError("new child with an entry");
    };
    children result = NameMap::mapii(
        [&](const Name::t& a, const archive& e) -> std::pair<Name::t, archive> {
          while (pos < listing.size() && Name::compare(listing[pos].first, a) < 0) {
            newChild(listing[pos].first, listing[pos].second);
            ++pos;
          }
          if (pos < listing.size() && Name::compare(listing[pos].first, a) == 0) {
            Prepared p = prepared(listing, archived, pos);
            auto [d, st] = listing[pos++];
            if (d.text() != a.text()) changed_ = true;
            archive v = handle(d, e, st, &p);
            return {d, std::move(v)};
          }
          return {a, handle(a, e, childStatus::Abs, nullptr)};
        },
        archived);
    for (; pos < listing.size(); ++pos) newChild(listing[pos].first, listing[pos].second);
    ahead_.clear();
    Trace::showTimer(timer);
    std::optional<children> out;
    if (changed_) out = std::move(result);
    // The items stay until propagation ends: no spare capacity in a tree as large as a replica.
    items_.shrink_to_fit();
    return {std::move(out), std::move(items_), emptied};
  }

 private:
  // How many listed children are prepared ahead of the one being handled: enough to keep the
  // digest pool busy, few enough that a huge directory costs little memory.
  static constexpr size_t lookAhead = 64;

  // The preparation of listing[pos], having prepared those up to pos + lookAhead.
  Prepared prepared(const std::vector<std::pair<Name::t, childStatus>>& listing,
                    const children& archived, size_t pos) {
    if (ahead_.empty()) {
      ahead_.resize(std::min(lookAhead, listing.size()));
      NameMap::iter(
          [&](const Name::t& n, const archive& e) {
            archivedInOrder_.push_back({&n, &e});
          },
          archived);
    }
    while (aheadEnd_ < listing.size() && aheadEnd_ < pos + ahead_.size()) {
      Prepared& slot = ahead_[aheadEnd_ % ahead_.size()];
      slot = prepare(listing, aheadEnd_);
      slot.index = aheadEnd_++;
    }
    Prepared& slot = ahead_[pos % ahead_.size()];
    if (slot.index != pos) return {};
    slot.index = std::string::npos;
    return std::move(slot);
  }

  // The archived entry of a listed name: both lists are in Name::compare order, and the names
  // come in that order.
  const archive& archivedEntry(const Name::t& name) {
    static const archive none = NoArchive{};
    while (archivedNext_ < archivedInOrder_.size() &&
           Name::compare(*archivedInOrder_[archivedNext_].first, name) < 0)
      ++archivedNext_;
    if (archivedNext_ < archivedInOrder_.size() &&
        Name::compare(*archivedInOrder_[archivedNext_].first, name) == 0)
      return *archivedInOrder_[archivedNext_].second;
    return none;
  }

  // The lstat of listing[i], the children up to a few batches beyond it being taken on the
  // digest pool: the walk's one system call per child runs on several threads. A directory of
  // one batch is taken here: the walk would only wait for it, and the hand-off to the pool and
  // back costs more than its few calls. Asked for in increasing i.
  const Fileinfo::Lstat& lstatOf(const std::vector<std::pair<Name::t, childStatus>>& listing,
                                 size_t i) {
    auto batch = [&](size_t begin, size_t end) {
      std::vector<std::optional<Name::t>> names;
      names.reserve(end - begin);
      for (size_t k = begin; k < end; ++k) {
        names.push_back(listing[k].second == childStatus::Ok ? std::optional(listing[k].first)
                                                             : std::nullopt);
      }
      // One lookup of the directory for the batch.
      return [dir = Fspath::concat(fspath_, path_), names = std::move(names)] {
        const Fileinfo::DirLstats entries(dir);
        std::vector<Fileinfo::Lstat> r(names.size());
        for (size_t k = 0; k < names.size(); ++k)
          if (names[k]) r[k] = entries.of(*names[k]);
        return r;
      };
    };
    if (statSubmitted_ == 0 && listing.size() <= statBatch) {
      statReady_ = batch(0, listing.size())();
      statSubmitted_ = listing.size();
    }
    while (statSubmitted_ < listing.size() && statSubmitted_ <= i + statBatch * statBatchesAhead) {
      size_t end = std::min(listing.size(), statSubmitted_ + statBatch);
      statPending_.push_back(Workpool::digests().submit(batch(statSubmitted_, end)));
      statSubmitted_ = end;
    }
    while (i >= statReadyStart_ + statReady_.size()) {
      statReadyStart_ += statReady_.size();
      statReady_ = statPending_.front().get();
      statPending_.pop_front();
    }
    return statReady_[i - statReadyStart_];
  }

  Prepared prepare(const std::vector<std::pair<Name::t, childStatus>>& listing, size_t i) {
    Prepared p;
    const auto& [name, st] = listing[i];
    if (immutable_ || st != childStatus::Ok) return p;
    Path::t childPath = Path::child(path_, name);
    p.ignored = shouldIgnore(childPath);
    if (p.ignored) return p;
    try {
      p.info = Fileinfo::get(true, fspath_, childPath, lstatOf(listing, i));
    } catch (...) {
      return p;  // the walk asks again and reports what it finds
    }
    if (!willDigest(*p.info, archivedEntry(name), childPath, fastCheck_)) return p;
    p.digest = digestAhead(fspath_, childPath, cancelled_, p.info->props.length);
    return p;
  }

  archive handle(const Name::t& name, const archive& archived, childStatus st, Prepared* p) {
    Path::t childPath = Path::child(path_, name);
    if (p && p->info ? p->ignored : shouldIgnore(childPath)) {
      UPDATE_DEBUG("ignore", "buildUpdateChildren: ignoring path %s\n", Path::toString(childPath));
      return archived;
    }
    showStatus(childPath);
    if (st == childStatus::Bad) {
      items_.emplace_back(name, Common::Error{"The name of this Unix file is not allowed in "
                                              "Windows (" +
                                              Path::toString(childPath) + ")"});
      return archived;
    }
    if (st == childStatus::Dup) {
      items_.emplace_back(
          name, Common::Error{"Two or more files on a case-sensitive system have names identical "
                              "except for case.  They cannot be synchronized to a "
                              "case-insensitive file system.  (" +
                              Path::toString(childPath) + ")"});
      return archived;
    }
    if (immutable_ && !std::holds_alternative<NoArchive>(archived.base()) &&
        st != childStatus::Abs) {
      if (const auto* f = std::get_if<ArchiveFile>(&archived.base()))
        Xferhint::insertEntry({fspath_, childPath}, f->fingerprint);
      return archived;
    }
    auto [entry, item] =
        buildUpdateWith(archived, fspath_, childPath, fastCheck_, p && p->info ? p : nullptr);
    if (!std::holds_alternative<Common::NoUpdates>(item.base()))
      items_.emplace_back(name, std::move(item));
    if (entry) {
      changed_ = true;
      return std::move(*entry);
    }
    return archived;
  }

  const Fspath::t& fspath_;
  const Path::t& path_;
  bool fastCheck_;
  bool immutable_ = false;
  bool changed_ = false;
  std::vector<std::pair<Name::t, Common::updateItem>> items_;
  std::vector<Prepared> ahead_;  // listing[i] prepared at ahead_[i % ahead_.size()]
  size_t aheadEnd_ = 0;
  std::vector<std::pair<const Name::t*, const archive*>> archivedInOrder_;
  size_t archivedNext_ = 0;
  static constexpr size_t statBatch = 64;
  static constexpr size_t statBatchesAhead = 3;
  std::deque<std::future<std::vector<Fileinfo::Lstat>>> statPending_;
  std::vector<Fileinfo::Lstat> statReady_;
  size_t statReadyStart_ = 0;  // the listing index of statReady_[0]
  size_t statSubmitted_ = 0;   // children below have their lstat asked for
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::tuple<std::optional<children>, std::vector<std::pair<Name::t, Common::updateItem>>, bool>
buildUpdateChildren(const Fspath::t& fspath, const Path::t& path, const children& archived,
                    bool fastCheck) {
  ChildScan scan(fspath, path, fastCheck);
  return scan.run(archived);
}

std::pair<std::optional<archive>, Common::updateItem> checkContentsChange(
    const Fspath::t& fspath, const Path::t& path, const Fileinfo::t& info, const archive& a,
    const Props::t& archProps, const Os::fullFingerprint& archFp, const Fileinfo::stamp& archStamp,
    const Osx::ressStamp& archRess, bool fastCheck,
    const std::function<Fingerprint::t()>& firstDigest) {
  Trace::debug("update", [&] {
    Util::msg("checkContentsChange: ");
    if (const auto* i = std::get_if<Fileinfo::InodeStamp>(&archStamp))
      Util::msg("archStamp is inode (%d) / info.inode (%d)", i->inode, info.inode);
    else
      Util::msg("archStamp is ctime (%f) / info.ctime (%f)",
                std::get<Fileinfo::CtimeStamp>(archStamp).seconds, info.ctime);
    Util::msg(" / times: %f - %f - %b", Props::Time::extract(archProps.time),
              Props::Time::extract(info.props.time),
              Props::Time::same(info.props.time, archProps.time));
    Util::msg(" / lengths: %s - %s\n", Twutil::Filesize::toString(archProps.length),
              Twutil::Filesize::toString(info.props.length));
  });
  bool stampAgrees = true;
  if (const auto* i = std::get_if<Fileinfo::InodeStamp>(&archStamp))
    stampAgrees = info.inode == i->inode;
  bool dataClearlyUnchanged = fastCheck && Props::Time::same(info.props.time, archProps.time) &&
                              info.props.length == archProps.length && !fastCheckExcluded(path) &&
                              stampAgrees;
  bool ressClearlyUnchanged =
      fastCheck && Osx::ressUnchanged(ressInfoOfStamp(archRess), info.osxInfo.ressInfo,
                                      std::nullopt, dataClearlyUnchanged);
  if (dataClearlyUnchanged && ressClearlyUnchanged) {
    Xferhint::insertEntry({fspath, path}, archFp);
    return {std::nullopt, propsUpdate(info, a, archProps)};
  }
  UPDATE_DEBUG("update+", "  Double-check possibly updated file\n");
  showStatusAddLength(info);
  auto [info2, fp] = Os::safeFingerprint(
      fspath, path, info,
      dataClearlyUnchanged ? std::optional<Os::fullFingerprint>(archFp) : std::nullopt,
      firstDigest);
  Xferhint::insertEntry({fspath, path}, fp);
  UPDATE_DEBUG("update", "  archive digest = %s   current digest = %s\n",
               Os::fullFingerprintToString(archFp), Os::fullFingerprintToString(fp));
  if (fp == archFp) {
    archive refreshed = ArchiveFile{Props::setTime(archProps, Props::time(info2.props)), archFp,
                                    Fileinfo::makeStamp(info2), Osx::stamp(info2.osxInfo)};
    // An entry that stays the same leaves the archive as it is: a rerun that reads every file
    // then holds one archive, not an old and a rebuilt one.
    if (refreshed == a) return {std::nullopt, propsUpdate(info2, a, archProps)};
    return {std::move(refreshed), propsUpdate(info2, a, archProps)};
  }
  UPDATE_DEBUG("update", "  Updated file\n");
  return {std::nullopt,
          Common::Updates{
              Common::File{info2.props, Common::ContentsUpdated{fp, Fileinfo::makeStamp(info2),
                                                                Osx::stamp(info2.osxInfo)}},
              prevState(a)}};
}

namespace {

std::pair<std::optional<archive>, Common::updateItem> buildUpdateUnprotected(
    const archive& a, const Fspath::t& fspath, const Path::t& path, bool fastCheck,
    Prepared* prepared) {
  UPDATE_DEBUG("update", "buildUpdate: %s\n", Fspath::toString(Fspath::concat(fspath, path)));
  Fileinfo::t info = prepared ? std::move(*prepared->info) : Fileinfo::get(true, fspath, path);
  std::function<Fingerprint::t()> digest;
  if (prepared && prepared->digest.valid()) digest = [d = prepared->digest] { return d.get(); };
  switch (info.fileType) {
    case Fileinfo::fileType::ABSENT:
      if (std::holds_alternative<NoArchive>(a.base())) {
        UPDATE_DEBUG("update", "  buildUpdate -> Absent and no archive\n");
        return {std::nullopt, Common::NoUpdates{}};
      }
      UPDATE_DEBUG("update", "  buildUpdate -> Deleted\n");
      return {std::nullopt, Common::Updates{Common::Absent{}, prevState(a)}};
    case Fileinfo::fileType::FILE: {
      if (const auto* f = std::get_if<ArchiveFile>(&a.base()))
        return checkContentsChange(fspath, path, info, a, f->props, f->fingerprint, f->stamp,
                                   f->ressStamp, fastCheck, digest);
      UPDATE_DEBUG("update", "  buildUpdate -> Updated file\n");
      showStatusAddLength(info);
      auto [info2, fp] = Os::safeFingerprint(fspath, path, info, std::nullopt, digest);
      Xferhint::insertEntry({fspath, path}, fp);
      return {std::nullopt,
              Common::Updates{
                  Common::File{info2.props, Common::ContentsUpdated{fp, Fileinfo::makeStamp(info2),
                                                                    Osx::stamp(info2.osxInfo)}},
                  prevState(a)}};
    }
    case Fileinfo::fileType::SYMLINK: {
      std::string target = Os::readLink(fspath, path);
      if (const auto* l = std::get_if<ArchiveSymlink>(&a.base())) {
        if (l->target == target) {
          UPDATE_DEBUG("update", "  buildUpdate -> Symlink %s (unchanged)\n", target);
          return {std::nullopt, Common::NoUpdates{}};
        }
        UPDATE_DEBUG("update", "  buildUpdate -> Symlink %s (previously: %s)\n", target, l->target);
      } else {
        UPDATE_DEBUG("update", "  buildUpdate -> New symlink %s\n", target);
      }
      return {std::nullopt, Common::Updates{Common::Symlink{target}, prevState(a)}};
    }
    case Fileinfo::fileType::DIRECTORY: {
      if (const auto* d = std::get_if<ArchiveDir>(&a.base())) {
        UPDATE_DEBUG("update+", "  buildUpdate -> Directory\n");
        bool same = Props::similar(info.props, d->props);
        Common::permChange perm =
            same ? Common::permChange::PropsSame : Common::permChange::PropsUpdated;
        auto [newChildren, items, emptied] =
            buildUpdateChildren(fspath, path, d->children, fastCheck);
        std::optional<archive> entry;
        if (newChildren) entry = ArchiveDir{d->props, std::move(*newChildren)};
        if (items.empty() && same) return {std::move(entry), Common::NoUpdates{}};
        return {std::move(entry), Common::Updates{Common::Dir{same ? d->props : info.props,
                                                              std::move(items), perm, emptied},
                                                  prevState(a)}};
      }
      UPDATE_DEBUG("update", "  buildUpdate -> New directory\n");
      auto [unused, items, emptied] = buildUpdateChildren(fspath, path, children(), fastCheck);
      (void)unused;
      (void)emptied;
      Twutil::Filesize::t size = Twutil::Filesize::zero;
      for (const auto& [n, ui] : items) size = Twutil::Filesize::add(size, Common::uiLength(ui));
      return {std::nullopt,
              Common::Updates{Common::Dir{Props::setLength(info.props, size), std::move(items),
                                          Common::permChange::PropsUpdated, false},
                              prevState(a)}};
    }
  }
  internalError("file type");
}

bool isDirectory(const Fspath::t& fspath, const Path::t& path) {
  try {
    return S_ISDIR(Fspath::stat(Fspath::concat(fspath, path)).st_mode);
  } catch (const Platform::UnixError&) {
    return false;
  }
}

}  // namespace

std::pair<std::optional<archive>, Common::updateItem> buildUpdate(const archive& a,
                                                                  const Fspath::t& fspath,
                                                                  const Path::t& path,
                                                                  bool fastCheck) {
  return buildUpdateWith(a, fspath, path, fastCheck, nullptr);
}

namespace {

std::pair<std::optional<archive>, Common::updateItem> buildUpdateWith(const archive& a,
                                                                      const Fspath::t& fspath,
                                                                      const Path::t& path,
                                                                      bool fastCheck,
                                                                      Prepared* prepared) {
  try {
    return buildUpdateUnprotected(a, fspath, path, fastCheck, prepared);
  } catch (const Util::Transient& e) {
    return {std::nullopt, Common::Error{e.message()}};
  }
}

}  // namespace

namespace internal {

ChildSplit splitChild(const archive& a, const Name::t& n) {
  ChildSplit r{Props::dummy, n, NoArchive{}, children()};
  if (const auto* d = std::get_if<ArchiveDir>(&a.base())) {
    r.props = d->props;
    r.others = d->children;
    if (NameMap::mem(n, d->children)) {
      auto [k, c] = NameMap::findi(n, d->children);
      r.key = k;
      r.child = c;
      r.others = NameMap::remove(n, d->children);
    }
  }
  return r;
}

}  // namespace internal

std::pair<archive, Common::updateItem> findOnPath(const archive& a, const Fspath::t& fspath,
                                                  const Path::t& whole, const Path::t& walked,
                                                  const Path::t& toWalk) {
  auto split = Path::deconstruct(toWalk);
  if (!split) {
    showStatus(Path::empty);
    auto [entry, item] = buildUpdate(a, fspath, walked, useFastChecking());
    return {entry ? std::move(*entry) : a, std::move(item)};
  }
  const auto& [n, rest] = *split;
  if (!isDirectory(fspath, walked)) {
    if (Path::isEmpty(walked))
      throw Util::Transient(Twprintf::sprintf(
          "path %s is not valid because the root of one of the replicas is not a directory",
          Path::toString(whole)));
    throw Util::Transient(Twprintf::sprintf(
        "path %s is not valid because %s is not a directory in one of the replicas",
        Path::toString(whole), Path::toString(walked)));
  }
  Name::t spelled = n;
  childStatus st = childStatus::Ok;
  bool found = false;
  for (const auto& [d, s] : getChildren(fspath, walked)) {
    if (Name::eq(d, n)) {
      spelled = d;
      st = s;
      found = true;
      break;
    }
  }
  if (!found) st = badName(n) ? childStatus::Bad : childStatus::Ok;
  if (st == childStatus::Bad)
    throw Util::Transient("The path " + Path::toString(whole) + " is not allowed in Windows");
  if (st == childStatus::Dup)
    throw Util::Transient(
        "The path " + Path::toString(whole) +
        " is ambiguous (i.e., the name of this path or one of its ancestors is the same, modulo "
        "capitalization, as another path in a case-sensitive filesystem, and you are "
        "synchronizing this filesystem with a case-insensitive filesystem.  ");
  ChildSplit part = splitChild(a, n);
  auto [newChild, item] = findOnPath(part.child, fspath, whole, Path::child(walked, spelled), rest);
  return {ArchiveDir{part.props, NameMap::add(spelled, newChild, part.others)}, std::move(item)};
}

namespace {

// A copy of the whole root is built beside it, outside every scan of the replica.
void deleteLeftoversBesideRoot(const Fspath::t& fspath) {
  try {
    Os::deleteLeftoverTemps(Fspath::findWorkingDir(fspath, Path::empty).first, Path::empty);
  } catch (const Util::Transient& e) {
    // Outside the replica: a directory that cannot be cleaned is no reason to stop the scan.
    UPDATE_DEBUG("update", "leftovers beside %s stay: %s\n", Fspath::toString(fspath), e.message());
  }
}

// The walk of the synchronized paths, last to first; `a` becomes the new archive.
std::vector<Common::updateItem> walkPaths(archive& a, const Fspath::t& fspath,
                                          const std::vector<Path::t>& paths) {
  std::vector<Common::updateItem> items(paths.size());
  for (size_t i = paths.size(); i-- > 0;) {
    if (shouldIgnore(paths[i])) {
      items[i] = Common::NoUpdates{};
      continue;
    }
    auto [na, item] = findOnPath(a, fspath, paths[i], Path::empty, paths[i]);
    a = std::move(na);
    items[i] = std::move(item);
  }
  return items;
}

// Scans on threads of their own hand their transfer hints over in the order the scans started,
// as scans one after the other would have recorded them.
struct HintTurns {
  std::mutex mutex;
  std::condition_variable turn;
  uint64_t next = 0;                  // the ticket of the next scan to start
  std::atomic<uint64_t> serving = 0;  // the ticket whose hints go in now (changed under mutex)
};

HintTurns& hintTurns() {
  static HintTurns t;
  return t;
}

// One replica's walk on a thread of its own. The archive, the paths and the results are the
// thread's until it signals its end on the link.
struct ThreadScan {
  explicit ThreadScan(Fspath::t f) : fspath(std::move(f)) {}
  ThreadScan(const ThreadScan&) = delete;
  ThreadScan& operator=(const ThreadScan&) = delete;

  Fspath::t fspath;
  std::vector<Path::t> paths;
  std::string suffixText;
  archive a;
  uint64_t ticket = 0;
  ScanLink link;
  int readFd = -1;
  std::vector<Common::updateItem> items;
  std::exception_ptr error;
  std::unique_ptr<Fibrel_unix::Thread> thread;

  ~ThreadScan() {
    thread.reset();
    if (readFd >= 0) ::close(readFd);
    if (link.wakeFd >= 0) ::close(link.wakeFd);
  }

  void run() {
    scanLink = &link;
    Os::setTempSuffix(suffixText);
    HintTurns& t = hintTurns();
    // The hints go straight in once the scans before this one are over.
    Xferhint::Changes hints;
    try {
      Xferhint::Deferral deferral(&hints, [&t, this] { return t.serving.load() == ticket; });
      items = walkPaths(a, fspath, paths);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::unique_lock<std::mutex> lock(t.mutex);
      t.turn.wait(lock, [&] { return t.serving.load() == ticket; });
    }
    try {
      Xferhint::apply(hints);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(t.mutex);
      ++t.serving;
    }
    t.turn.notify_all();
    scanLink = nullptr;
    wake(link.wakeFd, 'd');
  }
};

}  // namespace

namespace internal {

bool mayWorkOffThread() { return !Trace::runningAsServer && !Trace::orderedOutput(); }

}  // namespace internal

std::vector<Common::updateItem> findLocal(const Fspath::t& fspath,
                                          const std::vector<Path::t>& paths) {
  UPDATE_DEBUG("update", "findLocal %s\n", Fspath::toString(fspath));
  Os::setTempSuffix(archiveHashcode(fspath));
  deleteLeftoversBesideRoot(fspath);
  std::string name = globalArchiveName(fspath);
  archive a = archiveInMemory(name);
  std::vector<Common::updateItem> items = walkPaths(a, fspath, paths);
  setArchiveInMemory(name, std::move(a));
  checkMountpoints(fspath);
  return items;
}

Promise<std::vector<Common::updateItem>> findLocalConcurrently(Fspath::t fspath,
                                                               std::vector<Path::t> paths) {
  if (!mayWorkOffThread()) co_return findLocal(fspath, paths);
  auto scan = std::make_shared<ThreadScan>(fspath);
  scan->suffixText = archiveHashcode(fspath);
  Os::setTempSuffix(scan->suffixText);
  deleteLeftoversBesideRoot(fspath);
  std::string name = globalArchiveName(fspath);
  scan->a = archiveInMemory(name);
  scan->paths = std::move(paths);
  auto [readFd, wakeFd] = co_await Fibrel_unix::pipe();
  scan->readFd = readFd;
  scan->link.wakeFd = wakeFd;
  HintTurns& turns = hintTurns();
  {
    std::lock_guard<std::mutex> lock(turns.mutex);
    scan->ticket = turns.next++;
  }
  try {
    scan->thread = std::make_unique<Fibrel_unix::Thread>([scan = scan.get()] { scan->run(); });
  } catch (const std::system_error&) {
    scan->run();  // no thread: the same walk here, its status and its end already on the pipe
  }
  char byte = 0;
  for (;;) {
    long n = co_await Fibrel_unix::read(scan->readFd, std::span<char>(&byte, 1), 0, 1);
    if (n <= 0 || byte == 'd') break;
    std::string text;
    {
      std::lock_guard<std::mutex> lock(scan->link.mutex);
      text = scan->link.status;
      scan->link.statusQueued = false;
    }
    Trace::statusDetail(text);
  }
  scan->thread.reset();  // waits for the walk's end
  if (scan->error) std::rethrow_exception(scan->error);
  setArchiveInMemory(name, std::move(scan->a));
  checkMountpoints(fspath);
  co_return std::move(scan->items);
}

Promise<std::vector<Common::updateItem>> findOnRoot(const Common::root& root,
                                                    const std::vector<Path::t>& paths) {
  UPDATE_DEBUG("update", "findOnRoot %s\n", Common::root2string(root));
  return findCmd(root, paths);
}

namespace {

// One root's items, or how its detection failed. Each root's items travel in one shared record:
// the combinators copy only the pointer.
struct RootFind {
  Common::root root;
  std::vector<Common::updateItem> items;
  std::exception_ptr error;
};
using SharedFind = std::shared_ptr<RootFind>;

// `paths` and `failed` outlive the promise, which never fails: a root whose detection failed
// must not leave the other one's still running behind it.
Promise<SharedFind> findShared(Common::root root, const std::vector<Path::t>* paths,
                               std::vector<Common::root>* failed) {
  auto r = std::make_shared<RootFind>(RootFind{root, {}, nullptr});
  try {
    r->items = co_await findOnRoot(root, *paths);
  } catch (...) {
    r->error = std::current_exception();
    failed->push_back(root);
  }
  co_return r;
}

// The result goes to *out: a promise would hand out only a copy of a tree as large as the
// replicas' changes.
Promise<Unit> findUpdatesSequence(std::vector<Path::t> paths,
                                  std::vector<std::vector<Common::updateItem>>* out) {
  std::optional<Promise<Unit>> release;
  Promise<Unit> loading = loadArchivesSequence(&release);
  co_await std::move(loading);
  Trace::Timer timer = Trace::startTimer("Collecting changes");
  std::vector<Common::root> failed;
  // The scans go out right behind the release of the locks of a locked load.
  Promise<std::vector<SharedFind>> finding = Globals::allRootsMapNotifying(
      [&paths, &failed](const Common::root& r) { return findShared(r, &paths, &failed); },
      [&failed](const Common::root& r) {
        // The roots before this one have answered; after a failure nothing more is awaited.
        for (const auto& f : failed)
          if (Common::compareRoots(f, r) < 0) return;
        if (!std::holds_alternative<Common::Local>(r.first))
          Trace::statusDetail("Waiting for changes from server");
      });
  // The scans never fail, and their frames point into this one: they are awaited whatever the
  // release does, whose failure then passes on.
  Promise<std::vector<SharedFind>> found = Fibrel_util::bothSettled(
      std::move(finding), release ? std::move(*release) : Fibrel::return_(Unit{}));
  std::vector<SharedFind> perRoot = co_await std::move(found);
  // The first failure in the canonical order of the roots.
  for (const auto& r : Globals::rootsInCanonicalOrder())
    for (const auto& f : perRoot)
      if (f->error && f->root == r) std::rethrow_exception(f->error);
  Trace::showTimer(timer);
  std::vector<std::vector<Common::updateItem>> perPath(paths.size());
  for (auto& f : perRoot)
    if (f->items.size() != paths.size()) throw Util::Fatal("find: wrong number of update items");
  for (size_t i = 0; i < paths.size(); ++i)
    for (auto& f : perRoot) perPath[i].push_back(std::move(f->items[i]));
  Trace::statusMajor("");
  *out = std::move(perPath);
  // What the scans freed on their threads is never reused by this thread: give it back.
  if (mayWorkOffThread()) ::malloc_trim(0);
  co_return Unit{};
}

}  // namespace

std::vector<std::vector<Common::updateItem>> findUpdatesOnPaths(const std::vector<Path::t>& paths) {
  std::vector<std::vector<Common::updateItem>> out;
  Fibrel_unix::run(findUpdatesSequence(paths, &out));
  return out;
}

}  // namespace Update
