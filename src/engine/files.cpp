#include "engine/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "engine/files_internal.h"
#include "engine/stasher.h"
#include "engine/update.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/fibrel_util.h"
#include "platform/posix.h"
#include "replica/abort.h"
#include "replica/fingerprint.h"
#include "replica/globals.h"
#include "replica/path.h"
#include "replica/remote.h"
#include "twbase/rx.h"
#include "twbase/trace.h"

namespace Files {

void debug(const std::string& text) {
  Util::debug("files", [&] { Util::msg("%s", text); });
}

namespace {

// Found at start-up, or at first use when HOME is not set then (a server started that way needs
// no HOME until it touches the log).
std::optional<std::string> commitLogCell;

void debugVerbose(const char* text) {
  Util::debug("files+", [&] { Util::msg("%s", text); });
}

// A debug line whose text is built only when the category is on (the propagation of every item
// passes here).
template <class F>
void debugLazily(F&& text) {
  Util::debug("files", [&] { Util::msg("%s", text()); });
}

void debugText(const char* text) {
  Util::debug("files", [&] { Util::msg("%s", text); });
}

std::string fmtInt(const char* format, long n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, n);
  return buf;
}

}  // namespace

Prefs::Pref<std::string> diffPref;
Prefs::Pref<bool> keeptempfilesaftermergePref;

// --- Commit log and rename into place ---

const std::string& commitLogName() {
  if (!commitLogCell) commitLogCell = Util::fileInHomeDir("DANGER.README");
  return *commitLogCell;
}

void processCommitLog() {
  const std::string& commitLogPath = commitLogName();
  if (Posix::lstatIfExists(commitLogPath)) {
    throw Util::Fatal("Warning: the previous run of " + Twutil::programName() +
                      " terminated in a dangerous state.\n            Please consult the file " +
                      commitLogPath + ", delete it, and try again.");
  }
}

void writeCommitLog(const Fspath::t& source, const Fspath::t& target, const std::string& temp) {
  debug("Writing commit log: renaming " + source.text() + " to " + target.text() + " via " + temp +
        "\n");
  Util::convertUnixErrorsToFatal("writing commit log", [&] {
    Posix::Fd fd = Posix::open(commitLogName(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, 0600);
    Posix::writeAll(fd.get(), "Warning: the last run of " + Twutil::programName() +
                                  " terminated abnormally " + "while moving\n   " + source.text() +
                                  "\nto\n   " + target.text() + "\nvia\n   " + temp + "\n\n" +
                                  "Please check the state of these files immediately\n" +
                                  "(and delete this notice when you've done so).\n");
    fd.close();
  });
}

void clearCommitLog() {
  debug("Deleting commit log\n");
  Util::convertUnixErrorsToFatal("clearing commit log", [&] { Posix::unlink(commitLogName()); });
}

bool moveFirst(Fileinfo::fileType source, Fileinfo::fileType target) {
  using FT = Fileinfo::fileType;
  if (target == FT::ABSENT) return false;
  auto plain = [](FT t) { return t == FT::FILE || t == FT::SYMLINK; };
  if (plain(source) && plain(target)) return Util::osType() != Util::OsType::Unix;
  return true;
}

// --- External diff and merge ---

std::string quotes(const std::string& s) {
  if (Util::osType() == Util::OsType::Win32 && !Util::isCygwin()) return "\"" + s + "\"";
  return "'" + Util::replaceSubstring(s, "'", "'\\''") + "'";
}

std::string showStatus(const Util::ProcessStatus& status) {
  switch (status.kind) {
    case Util::ProcessStatus::Kind::Exited:
      return fmtInt("exited (%ld)", status.number);
    case Util::ProcessStatus::Kind::Signaled:
      return fmtInt("killed with signal %ld", status.number);
    case Util::ProcessStatus::Kind::Stopped:
      break;
  }
  return fmtInt("stopped with signal %ld", status.number);
}

std::string substituteKeys(const std::string& tmpl,
                           const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    bool replaced = false;
    for (const auto& [key, value] : keys) {
      if (!key.empty() && tmpl.compare(i, key.size(), key) == 0) {
        out += value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

std::string diffCommand(const std::string& f1, const std::string& f2) {
  const std::string& tmpl = diffPref.read();
  if (!Util::findSubstring("CURRENT1", tmpl)) return tmpl + " " + quotes(f1) + " " + quotes(f2);
  return substituteKeys(tmpl, {{"CURRENT1", quotes(f1)}, {"CURRENT2", quotes(f2)}});
}

std::vector<std::string> ls(const std::string& dir, const std::string& pattern) {
  return Util::convertUnixErrorsToTransient("listing files", [&] {
    Fspath::t d = Fspath::canonize(dir);
    std::vector<std::string> names = Fspath::opendir(d);
    std::sort(names.begin(), names.end());
    Rx::t rx = Rx::globMode(true, pattern);
    std::vector<std::string> out;
    for (auto& n : names) {
      if (Rx::matchString(rx, n)) out.push_back(std::move(n));
    }
    return out;
  });
}

namespace {

using Fibrel::Promise;
using Fibrel::Unit;

// How the remote commands carry a property setting (Fileinfo::setKind is not a wire type).
struct WireSet {
  Props::t props;
  TWYNED_MARSHAL_FIELDS(props)
};
struct WireUpdate {
  Props::t old;
  TWYNED_MARSHAL_FIELDS(old)
};
using WireSetKind = std::variant<WireSet, WireUpdate>;

Fileinfo::setKind toSetKind(const WireSetKind& k) {
  if (const auto* s = std::get_if<WireSet>(&k)) return Fileinfo::Set{s->props};
  return Fileinfo::Update{std::get<WireUpdate>(k).old};
}

using DeleteArg = std::tuple<std::optional<Fspath::t>, Path::t>;
using SetPropArg = std::tuple<Fspath::t, Path::t, WireSetKind, Props::t>;
using SetProp2Arg = std::tuple<Path::t, WireSetKind, Props::t>;
using MkdirArg = std::tuple<Fspath::t, Path::t>;
using RenameArg = std::tuple<Path::t, Fspath::t, Path::t, Path::t>;
using CheckArg =
    std::tuple<Path::t, Props::t, Os::fullFingerprint, Fileinfo::stamp, Osx::ressStamp>;
using SymlinkArg = std::tuple<Fspath::t, Path::t, std::string>;

Remote::HostCmd<Unit, Unit> processCommitLogCmd;
Remote::RootCmd<DeleteArg, Unit> deleteCmd;
Remote::RootCmd<SetPropArg, Unit> setPropCmd;
Remote::RootCmd<SetProp2Arg, Unit> setProp2Cmd;
Remote::RootCmd<MkdirArg, Props::t> mkdirCmd;
Remote::RootCmd<RenameArg, Unit> renameCmd;
Remote::RootCmd<CheckArg, Unit> checkContentsChangeCmd;
Remote::RootCmd<SymlinkArg, Unit> makeSymlinkCmd;

std::optional<Fibrel_util::Limiter> copyLimiter;
// Copies in progress at once when a root is remote: 1000 rather than 50, and 4000 over a long link
// (its first request took kLongLink or more), since each file costs a few round trips one after
// another, so that over a long link the number of them in progress is the rate (a tree of small
// files crosses in a few waves, not one per thousand files). On a short link more at once would
// only cost memory and processor. Descriptors stay few: a file keeps its descriptors only while its
// contents cross, and the transfer limiter bounds those.
constexpr int kCopies = 1000;
constexpr int kLongLinkCopies = 4000;
constexpr int kLocalCopies = 50;
constexpr double kLongLink = 0.002;

bool overLongLink(const Common::root& a, const Common::root& b) {
  for (const Common::root* r : {&a, &b}) {
    const std::string host = Remote::hostOfRoot(*r);
    if (!host.empty() && Remote::hostConnection(host)->roundTrip >= kLongLink) return true;
  }
  return false;
}

}  // namespace

Remote::RootCmd<Path::t, TargetPaths> setupTargetPathsCmd;

// --- Commit log check on every host ---

Promise<Unit> processCommitLogsOnAllHosts() {
  return Globals::allHostsIter(
      [](const std::string& host) { return processCommitLogCmd(host, Unit{}); });
}

void processCommitLogs() { Fibrel_unix::run(processCommitLogsOnAllHosts()); }

// --- Rename into place ---

namespace {

// renameLocal up to the rename of the new version over nothing, a file or a link, which it leaves
// to the caller (true), or all of it when the old version has to move away first (false).
bool renameLocalStart(const Fspath::t& rootFspath, const Path::t& localPath,
                      const Fspath::t& workingDir, const Path::t& oldName, const Path::t& newName) {
  const Fspath::t source = Fspath::concat(workingDir, oldName);
  const Fspath::t target = Fspath::concat(workingDir, newName);
  debugVerbose("calling Fileinfo.get from renameLocal\n");
  const Fileinfo::fileType sourceType = Fileinfo::get(false, source, Path::empty).fileType;
  debugVerbose("back from Fileinfo.get from renameLocal\n");
  if (sourceType == Fileinfo::fileType::ABSENT) {
    throw Util::Transient("Error while renaming " + source.text() + " to " + target.text() +
                          " -- source file has disappeared!");
  }
  debugVerbose("calling Fileinfo.get from renameLocal\n");
  const Fileinfo::fileType targetType = Fileinfo::get(false, target, Path::empty).fileType;
  debugVerbose("back from Fileinfo.get from renameLocal\n");
  if (!moveFirst(sourceType, targetType)) {
    debugText("rename: moveFirst=false\n");
    Stasher::backup(rootFspath, localPath, Stasher::disposition::ByCopying);
    return true;
  }
  debugText("rename: moveFirst=true\n");
  const Path::t parkName =
      Os::tempPathWith(workingDir, oldName, Os::tempFilePrefix, Update::tempSuffix(rootFspath));
  const Fspath::t temp = Fspath::concat(workingDir, parkName);
  debugLazily([&] { return "moving " + target.text() + " to " + temp.text() + "\n"; });
  Stasher::backup(rootFspath, localPath, Stasher::disposition::ByCopying);
  // From here the commit log names the new version: an interruption must leave it for the user.
  Os::tempEnded(workingDir, oldName);
  writeCommitLog(source, target, temp.text());
  Util::finalize(
      [&] {
        Os::rename("renameLocal(1)", workingDir, newName, workingDir, parkName);
        Util::convertUnixErrorsToFatal("renaming with commit log", [&] {
          debugLazily([&] { return "rename " + source.text() + " to " + target.text() + "\n"; });
          Os::rename("renameLocal(2)", workingDir, oldName, workingDir, newName);
        });
      },
      [] { clearCommitLog(); });
  Os::delete_(temp, Path::empty);
  return false;
}

// What follows the plain rename of renameLocalStart.
void renameLocalEnd(const Fspath::t& workingDir, const Path::t& oldName, const Path::t& newName) {
  Os::tempEnded(workingDir, oldName);
  Util::debug("files", [&] {
    const Fspath::t target = Fspath::concat(workingDir, newName);
    if (Fileinfo::get(false, target, Path::empty).fileType != Fileinfo::fileType::FILE) return;
    Util::msg("Contents of %s after renaming = %s\n", target.text(),
              Fingerprint::toString(Fingerprint::file(target, Path::empty)));
  });
}

}  // namespace

void renameLocal(const Fspath::t& rootFspath, const Path::t& localPath, const Fspath::t& workingDir,
                 const Path::t& oldName, const Path::t& newName) {
  if (!renameLocalStart(rootFspath, localPath, workingDir, oldName, newName)) return;
  Os::rename("renameLocal(3)", workingDir, oldName, workingDir, newName);
  renameLocalEnd(workingDir, oldName, newName);
}

namespace {

// The plain rename into place runs on the worker pool, so that the renames of many copied files
// overlap.
Promise<Unit> renameServer(Fspath::t rootFspath, RenameArg arg) {
  const auto& [localPath, workingDir, oldName, newName] = arg;
  const Fspath::t source = Fspath::concat(workingDir, oldName);
  const Fspath::t target = Fspath::concat(workingDir, newName);
  debugLazily([&] {
    return "Renaming " + Path::toString(oldName) + " to " + Path::toString(newName) + " in " +
           workingDir.text() + "; root is " + rootFspath.text() + "\n";
  });
  const std::string where = "renaming " + source.text() + " to " + target.text();
  bool plain = false;
  std::optional<Promise<Unit>> moved;
  Util::convertUnixErrorsToTransient(where, [&] {
    plain = renameLocalStart(rootFspath, localPath, workingDir, oldName, newName);
    if (plain) moved = Os::renameOnPool("renameLocal(3)", workingDir, oldName, workingDir, newName);
  });
  if (!plain) co_return Unit{};
  co_await *moved;
  Util::convertUnixErrorsToTransient(where, [&] { renameLocalEnd(workingDir, oldName, newName); });
  co_return Unit{};
}

}  // namespace

namespace {

void debugRename(const Common::root& root, const Path::t& oldName, const Path::t& newName) {
  debugLazily([&] {
    return "rename(root=" + Common::root2string(root) + ", pathOld=" + Path::toString(oldName) +
           ", pathNew=" + Path::toString(newName) + ")\n";
  });
}

// The new entry of the target's archive and the last check of the target, sent together: neither
// reads what the other changes (the entry stays a pending action until the transaction commits).
// Both are awaited; a failure of the first is the one reported.
Promise<Path::t> replaceArchiveAndCheck(const Common::root& root, const Path::t& path,
                                        const std::optional<Update::location>& where,
                                        const Update::archive& entry, Update::transactionId tid,
                                        const Common::updateItem& targetUi) {
  Promise<Path::t> replaced = Update::replaceArchive(root, path, where, entry, tid, true);
  Promise<Unit> checked = Update::checkNoUpdates(root, path, targetUi);
  return Fibrel_util::bothSettled(std::move(replaced), std::move(checked));
}

}  // namespace

Promise<Unit> rename(Common::root root, Path::t pathInArchive, Path::t localPath,
                     Fspath::t workingDir, Path::t oldName, Path::t newName,
                     Common::updateItem targetUi) {
  debugRename(root, oldName, newName);
  co_await Update::checkNoUpdates(root, pathInArchive, targetUi);
  const RenameArg arg{localPath, workingDir, oldName, newName};
  co_await renameCmd(root, arg);
  co_return Unit{};
}

// --- Target paths and the source check ---

TargetPaths setupTargetPathsLocal(const Fspath::t& rootFspath, const Path::t& path) {
  const Path::t localPath = Update::translatePathLocal(rootFspath, path);
  auto [workingDir, realPath] = Fspath::findWorkingDir(rootFspath, localPath);
  // The root's own suffix, so that its later scans know the leftovers of an interrupted copy.
  const Path::t tempPath =
      Os::tempPathWith(workingDir, realPath, Os::tempFilePrefix, Update::tempSuffix(rootFspath));
  Os::tempStarted(workingDir, tempPath);
  return TargetPaths{workingDir, realPath, tempPath, localPath};
}

void checkContentsChange(const Fspath::t& rootFspath, const Path::t& path,
                         const Props::t& archProps, const Os::fullFingerprint& archFp,
                         const Fileinfo::stamp& archStamp, const Osx::ressStamp& /*archRess*/) {
  const Fileinfo::t info = Fileinfo::get(true, rootFspath, path);
  const std::string full = Fspath::concat(rootFspath, path).text();
  const std::string changed =
      "The file " + full + "\nhas been modified during synchronization.  Transfer aborted.";
  if (Props::length(info.props) != Props::length(archProps)) throw Util::Transient(changed);
  if (const auto* s = std::get_if<Fileinfo::InodeStamp>(&archStamp);
      s && s->inode == info.inode && Props::Time::same(info.props.time, archProps.time)) {
    return;
  }
  auto [newInfo, newFp] = Os::safeFingerprint(rootFspath, path, info, std::nullopt);
  if (newFp != archFp) {
    const bool hint = Util::osType() == Util::OsType::Win32 && Update::useFastChecking() &&
                      Props::Time::same(newInfo.props.time, archProps.time);
    throw Util::Transient(
        changed +
        (hint ? "  If this happens repeatedly, try running once with the fastcheck option set to "
                "'no'"
              : ""));
  }
}

// --- Copy ---

namespace {

// What every level of one copied tree shares.
struct CopyJob {
  Copy::updateKind kind;
  Common::root sourceRoot;
  Common::root targetRoot;
  Twutil::File::t id;
  Fspath::t workingDir;
  // The setting of each copied directory's properties, started once everything inside it is
  // written. A directory's properties do not change its parent's (its times and mode are its own
  // inode's), so a parent need not wait for its children's to be answered: all of them cross
  // together instead of one round trip per level of the tree. A child's still goes first (it is
  // started first, the limiter admits in order, and the host sets properties in the order asked),
  // so a parent that loses its search permission cannot stop it. The item awaits them all before
  // its archive entry; once it has (closed), a setting that a child still running after a fatal
  // error starts is let go.
  struct DirProps {
    std::vector<Promise<Unit>> pending;
    bool closed = false;
  };
  std::shared_ptr<DirProps> dirProps = std::make_shared<DirProps>();
};
using CopyJobP = std::shared_ptr<const CopyJob>;

// A part of the archive entry being copied, sharing the whole entry: a queued child holds no copy
// of its own, and nothing it refers to goes away before it ends.
using ArchiveP = std::shared_ptr<const Update::archive>;

// The source, temporary and real paths of one entry of the copied tree.
struct Paths {
  Path::t source, temp, real;
};
using PathsP = std::shared_ptr<const Paths>;

// Where an entry goes: its directory's paths and its name there, or, for the top of the tree
// (no name), the paths themselves. A child waiting for the limiter holds no path of its own.
struct Place {
  PathsP dir;
  std::optional<Name::t> name;

  Paths resolve() const {
    if (!name) return *dir;
    return Paths{Path::child(dir->source, *name), Path::child(dir->temp, *name),
                 Path::child(dir->real, *name)};
  }
};

Promise<Unit> copyRec(CopyJobP job, Place place, ArchiveP entry);

Promise<Unit> copyFile(CopyJobP job, Path::t sourcePath, Path::t tempPath, Path::t realPath,
                       ArchiveP entry) {
  const auto& f = std::get<Update::ArchiveFile>(*entry);
  Abort::check(job->id);
  co_await Copy::copyRegFile(job->sourceRoot, sourcePath, job->targetRoot, job->workingDir,
                             tempPath, realPath, job->kind, f.props, f.fingerprint, f.ressStamp,
                             job->id);
  const CheckArg check{sourcePath, f.props, f.fingerprint, f.stamp, f.ressStamp};
  co_await checkContentsChangeCmd(job->sourceRoot, check);
  co_return Unit{};
}

Promise<Unit> makeSymlink(CopyJobP job, Path::t tempPath, std::string text) {
  debugLazily([&] {
    return "Making symlink " + Common::root2string(job->targetRoot) + "/" +
           Path::toString(tempPath) + " -> " + text + "\n";
  });
  Abort::check(job->id);
  const SymlinkArg arg{job->workingDir, tempPath, text};
  co_await makeSymlinkCmd(job->targetRoot, arg);
  co_return Unit{};
}

Promise<Unit> setDirProps(CopyJobP job, Path::t tempPath, Props::t initial, Props::t props) {
  Abort::check(job->id);
  const SetPropArg arg{job->workingDir, tempPath, WireSet{initial}, props};
  co_await setPropCmd(job->targetRoot, arg);
  co_return Unit{};
}

// A file or a symbolic link, once admitted by the copy limiter.
Promise<Unit> copyLeaf(const CopyJobP& job, const Place& place, const ArchiveP& entry) {
  if (const auto* l = std::get_if<Update::ArchiveSymlink>(&*entry)) {
    return makeSymlink(job, place.resolve().temp, l->target);
  }
  Paths p = place.resolve();
  return copyFile(job, std::move(p.source), std::move(p.temp), std::move(p.real), entry);
}

bool isTransient(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Util::Transient&) {
    return true;
  } catch (...) {
    return false;
  }
}

Promise<Unit> copyDir(CopyJobP job, PathsP paths, ArchiveP entry, bool top) {
  const auto& d = std::get<Update::ArchiveDir>(*entry);
  const Path::t& tempPath = paths->temp;
  debugLazily([&] {
    return "Creating directory " + Common::root2string(job->targetRoot) + "/" +
           Path::toString(tempPath) + "\n";
  });
  // On another host the children go out right behind the mkdir, without waiting for its answer:
  // that host serves one connection's requests in the order they came, and the mkdir has made the
  // directory before the next request starts. The mkdir is sent before any child exists, so the
  // order does not rest on the limiter's. Its weight goes back on its answer, which waits for no
  // child: waiting parents never fill the limiter. The top of the tree is awaited first all the
  // same: its name lies in the target's own directory, where another writer could have put a link
  // there meanwhile, and only the mkdir's failure shows it; the levels below lie in what it made.
  // On this host the command is awaited first too: it may run elsewhere, and there is no round
  // trip to save.
  const bool behind = !top && !std::holds_alternative<Common::Local>(job->targetRoot.first);
  Promise<Unit> room = Fibrel_util::admit(*copyLimiter, 1);
  co_await std::move(room);
  // (No lambda or temporary inside a co_await expression: GCC 12 destroys such captures twice.)
  Promise<Props::t> made = Fibrel_util::runAdmitted(*copyLimiter, 1, [job, paths] {
    return mkdirCmd(job->targetRoot, MkdirArg{job->workingDir, paths->temp});
  });
  std::optional<Props::t> initial;
  if (!behind) {
    Promise<Props::t> answer = made;
    initial = co_await std::move(answer);
  }
  // A file or link child starts only once the limiter has room for it, so that a tree of many
  // files never waits in the limiter all at once (each waiter would hold its promise and entry).
  // None starts once the mkdir has failed.
  std::vector<const Name::t*> names;
  std::vector<const Update::archive*> children;
  Update::NameMap::iter(
      [&](const Name::t& name, const Update::archive& child) {
        names.push_back(&name);
        children.push_back(&child);
      },
      d.children);
  std::vector<Promise<Unit>> running;  // most recently started first, once reversed
  running.reserve(children.size());
  std::exception_ptr failure;
  try {
    Abort::check(job->id);
    for (std::size_t i = 0; i < children.size() && !made.isFailed(); ++i) {
      ArchiveP child(entry, children[i]);
      Place place{paths, *names[i]};
      if (std::holds_alternative<Update::ArchiveDir>(*child)) {
        running.push_back(copyRec(job, std::move(place), std::move(child)));
        continue;
      }
      Promise<Unit> childRoom = Fibrel_util::admit(*copyLimiter, 1);
      co_await std::move(childRoom);
      running.push_back(Fibrel_util::runAdmitted(
          *copyLimiter, 1, [&job, &place, &child] { return copyLeaf(job, place, child); }));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  std::reverse(running.begin(), running.end());
  if (!failure) {
    try {
      Promise<Unit> all = Fibrel_util::join(running);
      co_await std::move(all);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The mkdir's own failure is the one reported: its children failed, or stopped, for want of
  // their directory. A child's fatal error still ends the directory at once.
  if (behind && (!failure || isTransient(failure))) {
    try {
      Promise<Props::t> answer = made;
      initial = co_await std::move(answer);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    if (!Abort::testException(failure)) Abort::file(job->id);
    if (!isTransient(failure)) std::rethrow_exception(failure);
    // Every child ends before the directory fails; a real error is reported before "Aborted".
    std::exception_ptr report = failure;
    for (auto& p : running) {
      std::exception_ptr e2;
      try {
        co_await std::move(p);
      } catch (...) {
        e2 = std::current_exception();
      }
      if (!e2) continue;
      if (!isTransient(e2)) std::rethrow_exception(e2);
      if (Abort::testException(report)) report = e2;
    }
    std::rethrow_exception(report);
  }
  running.clear();
  Promise<Unit> set =
      Fibrel_util::runLimited(*copyLimiter, 1, [job, paths, props = *initial, entry] {
        return setDirProps(job, paths->temp, props, std::get<Update::ArchiveDir>(*entry).props);
      });
  if (job->dirProps->closed)
    Fibrel::discard(std::move(set));
  else
    job->dirProps->pending.push_back(std::move(set));
  co_return Unit{};
}

// Waits for `copied` and then for every directory property setting that the copy started, all of
// them whatever fails; the first failure is the one raised. Once the copy succeeded, `next` starts
// without waiting for the settings' answers (the target sets them first, in the order asked); it
// is awaited after them and its failure comes after theirs.
Promise<Unit> copiedWithDirProps(CopyJobP job, Promise<Unit> copied,
                                 std::function<Promise<Unit>()> next) {
  std::exception_ptr failure;
  try {
    co_await std::move(copied);
  } catch (...) {
    failure = std::current_exception();
  }
  std::vector<Promise<Unit>> props = std::move(job->dirProps->pending);
  job->dirProps->pending.clear();
  job->dirProps->closed = true;
  std::optional<Promise<Unit>> after;
  if (!failure) after = Fibrel::apply(next);
  for (auto& p : props) {
    try {
      co_await std::move(p);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (after) {
    try {
      Promise<Unit> then = std::move(*after);
      co_await std::move(then);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return Unit{};
}

Promise<Unit> copyRec(CopyJobP job, Place place, ArchiveP entry) {
  Util::debug("files", [&] {
    const Paths p = place.resolve();
    Util::msg("%s", "copyRec " + Path::toString(p.source) + " --> " + Path::toString(p.temp) +
                        "  (really to " + Path::toString(p.real) + ")\n");
  });
  if (std::holds_alternative<Update::ArchiveFile>(*entry) ||
      std::holds_alternative<Update::ArchiveSymlink>(*entry)) {
    return Fibrel_util::runLimited(*copyLimiter, 1,
                                   [job, place, entry] { return copyLeaf(job, place, entry); });
  }
  if (std::holds_alternative<Update::ArchiveDir>(*entry)) {
    PathsP paths = !place.name ? place.dir : std::make_shared<const Paths>(place.resolve());
    return copyDir(job, std::move(paths), std::move(entry), !place.name);
  }
  return Fibrel::fail<Unit>(Util::Fatal("Internal error: Files.copyRec of a NoArchive entry"));
}

// The target's archive entry for a copied tree and the last check of what it replaces, once the
// target's first archive step is answered.
Promise<Unit> entryAndCheck(Promise<std::pair<Path::t, Update::archive>> targetUpdate,
                            Common::root targetRoot, Path::t targetPath, Update::location where,
                            ArchiveP held, Update::transactionId tid,
                            Common::updateItem targetUi) {
  co_await std::move(targetUpdate);
  Promise<Path::t> checked =
      replaceArchiveAndCheck(targetRoot, targetPath, where, *held, tid, targetUi);
  co_await std::move(checked);
  co_return Unit{};
}

Promise<Unit> copyInTransaction(Copy::updateKind kind, const Common::root& sourceRoot,
                                const Path::t& sourcePath, const Common::updateItem& sourceUi,
                                const Common::root& targetRoot, const Path::t& targetPath,
                                const Common::updateItem& targetUi, Twutil::File::t id,
                                const TargetPaths& paths, Update::transactionId tid) {
  const auto& [workingDir, realPath, tempPath, localPath] = paths;
  auto [localSourcePath, entry] =
      co_await Update::updateArchive(sourceRoot, sourcePath, sourceUi, tid);
  Promise<std::pair<Path::t, Update::archive>> targetUpdate =
      Update::updateArchive(targetRoot, targetPath, targetUi, tid);
  auto job = std::make_shared<const CopyJob>(CopyJob{kind, sourceRoot, targetRoot, id, workingDir});
  const auto held = std::make_shared<const Update::archive>(std::move(entry));
  const auto top = std::make_shared<const Paths>(Paths{localSourcePath, tempPath, realPath});
  // The archive's entry and the last check go out behind the directories' properties.
  const Update::location where{workingDir, tempPath};
  auto checked = [targetUpdate, targetRoot, targetPath, where, held, tid, targetUi] {
    return entryAndCheck(targetUpdate, targetRoot, targetPath, where, held, tid, targetUi);
  };
  Promise<Unit> copied =
      copiedWithDirProps(job, copyRec(job, Place{top, std::nullopt}, held), checked);
  co_await std::move(copied);
  debugRename(targetRoot, tempPath, realPath);
  co_await renameCmd(targetRoot, RenameArg{localPath, workingDir, tempPath, realPath});
  co_return Unit{};
}

}  // namespace

Promise<Unit> copy(Copy::updateKind kind, const Common::root& sourceRoot, const Path::t& sourcePath,
                   const Common::updateItem& sourceUi, const Common::root& targetRoot,
                   const Path::t& targetPath, const Common::updateItem& targetUi,
                   Twutil::File::t id) {
  debugLazily([&] {
    return "copy " + Common::root2string(sourceRoot) + " " + Path::toString(sourcePath) + " ---> " +
           Common::root2string(targetRoot) + " " + Path::toString(targetPath) + " \n";
  });
  // Between two local roots each large file keeps two descriptors open while it is copied, and
  // more copies at once gain nothing: there the limiter keeps the capacity of 50.
  const bool local = std::holds_alternative<Common::Local>(sourceRoot.first) &&
                     std::holds_alternative<Common::Local>(targetRoot.first);
  const bool longLink = !local && overLongLink(sourceRoot, targetRoot);
  Fibrel_util::resizeLimiter(*copyLimiter,
                             local ? kLocalCopies : (longLink ? kLongLinkCopies : kCopies));
  Copy::fitTransfersToLink(longLink);
  const TargetPaths paths = co_await setupTargetPathsCmd(targetRoot, targetPath);
  // The transaction refers to the arguments and to `paths`, which all outlive `done`.
  Promise<Unit> done = Remote::Thread::unwindProtect(
      [&] {
        return Update::transaction([&](Update::transactionId tid) {
          return copyInTransaction(kind, sourceRoot, sourcePath, sourceUi, targetRoot, targetPath,
                                   targetUi, id, paths, tid);
        });
      },
      [targetRoot, paths] {
        return deleteCmd(targetRoot, DeleteArg{std::get<0>(paths), std::get<2>(paths)});
      });
  co_await std::move(done);
  co_return Unit{};
}

const Fibrel_util::Limiter& copies() { return *copyLimiter; }

// --- Delete and properties ---

namespace {

// A file that is not backed up is unlinked on the worker pool, so that many deletions overlap.
Promise<Unit> deleteServer(Fspath::t root, DeleteArg a) {
  const auto& [workingDir, path] = a;
  if (workingDir) {
    debugLazily([&] {
      return "deleteLocal [" + root.text() + "] (" + workingDir->text() + ", " +
             Path::toString(path) + ")\n";
    });
    Os::delete_(*workingDir, path);
    Os::tempEnded(*workingDir, path);
    co_return Unit{};
  }
  debugLazily(
      [&] { return "deleteLocal [" + root.text() + "] (None, " + Path::toString(path) + ")\n"; });
  if (Stasher::shouldBackup(path)) {
    Stasher::backup(root, path, Stasher::disposition::AndRemove);
    co_return Unit{};
  }
  Promise<Unit> gone = Os::deleteOnPool(root, path);
  co_await std::move(gone);
  co_return Unit{};
}

Promise<Unit> deleteInTransaction(const Common::root& sourceRoot, const Path::t& sourcePath,
                                  const Common::root& targetRoot, const Path::t& targetPath,
                                  const Common::updateItem& targetUi, Update::transactionId tid) {
  const Update::archive none = Update::NoArchive{};
  const std::optional<Update::location> nowhere;
  co_await Update::replaceArchive(sourceRoot, sourcePath, nowhere, none, tid, true);
  // The target's two entries go out together, in this order: the target registers them in it, so
  // that the second hides the first, whichever of them fails. With the last check: nothing is
  // deleted that changed since it was detected, and a failure of the first entry is the one
  // reported.
  Promise<std::pair<Update::localPath, Update::archive>> updated =
      Update::updateArchive(targetRoot, targetPath, targetUi, tid);
  Promise<Path::t> replaced =
      replaceArchiveAndCheck(targetRoot, targetPath, nowhere, none, tid, targetUi);
  Promise<std::pair<Update::localPath, Update::archive>> both =
      Fibrel_util::bothSettled(std::move(updated), replaced);
  co_await std::move(both);
  const DeleteArg arg{std::nullopt, replaced.value()};
  co_await deleteCmd(targetRoot, arg);
  co_return Unit{};
}

Promise<Unit> setPropInTransaction(const Common::root& sourceRoot, const Path::t& sourcePath,
                                   const Common::root& targetRoot, const Path::t& targetPath,
                                   const Props::t& newProps, const Props::t& oldProps,
                                   const Common::updateItem& sourceUi,
                                   const Common::updateItem& targetUi, Update::transactionId tid) {
  const std::optional<Props::t> noProps;
  co_await Update::updateProps(sourceRoot, sourcePath, noProps, sourceUi, tid);
  const Path::t localPath =
      co_await Update::updateProps(targetRoot, targetPath, newProps, targetUi, tid);
  const SetProp2Arg arg{localPath, WireUpdate{oldProps}, newProps};
  co_await setProp2Cmd(targetRoot, arg);
  co_return Unit{};
}

}  // namespace

Promise<Unit> delete_(const Common::root& sourceRoot, const Path::t& sourcePath,
                      const Common::root& targetRoot, const Path::t& targetPath,
                      const Common::updateItem& targetUi) {
  return Update::transaction(
      [&sourceRoot, &sourcePath, &targetRoot, &targetPath, &targetUi](Update::transactionId tid) {
        return deleteInTransaction(sourceRoot, sourcePath, targetRoot, targetPath, targetUi, tid);
      });
}

Promise<Unit> setProp(const Common::root& sourceRoot, const Path::t& sourcePath,
                      const Common::root& targetRoot, const Path::t& targetPath,
                      const Props::t& newProps, const Props::t& oldProps,
                      const Common::updateItem& sourceUi, const Common::updateItem& targetUi) {
  debugLazily([&] {
    return "setProp " + Common::root2string(sourceRoot) + " " + Path::toString(sourcePath) + " " +
           Props::toString(newProps) + "\n   " + Common::root2string(targetRoot) + " " +
           Path::toString(targetPath) + " " + Props::toString(oldProps) + "\n";
  });
  return Update::transaction([&, newProps, oldProps](Update::transactionId tid) {
    return setPropInTransaction(sourceRoot, sourcePath, targetRoot, targetPath, newProps, oldProps,
                                sourceUi, targetUi, tid);
  });
}

// --- Start-up ---

namespace {

const char* const diffDoc =
    "This preference can be used to control the name and command-line "
    "arguments of the system "
    "utility used to generate displays of file differences.  The default "
    "is `\\verb|diff -u CURRENT2 CURRENT1|'.  If the value of this preference contains the "
    "substrings "
    "CURRENT1 and CURRENT2, these will be replaced by the names of the files to be "
    "diffed.  If not, the two filenames will be appended to the command.  In both "
    "cases, the filenames are suitably quoted.";

template <class A>
std::function<Promise<Unit>(Fspath::t, A)> unitCmd(
    std::function<void(const Fspath::t&, const A&)> f) {
  return [f](Fspath::t root, A arg) -> Promise<Unit> {
    f(root, arg);
    return Fibrel::return_(Unit{});
  };
}

}  // namespace

void init() {
  commitLogCell.reset();
  if (Posix::getenv("HOME")) commitLogName();
  processCommitLogCmd = Remote::registerHostCmd<Unit, Unit>(
      "processCommitLog", std::function<Promise<Unit>(Unit)>([](Unit) {
        processCommitLog();
        return Fibrel::return_(Unit{});
      }));
  deleteCmd = Remote::registerRootCmd<DeleteArg, Unit>(
      "delete", std::function<Promise<Unit>(Fspath::t, DeleteArg)>(deleteServer));
  setPropCmd = Remote::registerRootCmd<SetPropArg, Unit>(
      "setProp", unitCmd<SetPropArg>([](const Fspath::t&, const SetPropArg& a) {
        const auto& [workingDir, path, kind, props] = a;
        Fileinfo::set(workingDir, path, toSetKind(kind), props);
      }));
  setProp2Cmd = Remote::registerRootCmd<SetProp2Arg, Unit>(
      "setProp2", unitCmd<SetProp2Arg>([](const Fspath::t& root, const SetProp2Arg& a) {
        const auto& [localPath, kind, props] = a;
        auto [workingDir, realPath] = Fspath::findWorkingDir(root, localPath);
        Fileinfo::set(workingDir, realPath, toSetKind(kind), props);
      }));
  mkdirCmd = Remote::registerRootCmd<MkdirArg, Props::t>(
      "mkdir", std::function<Promise<Props::t>(Fspath::t, MkdirArg)>([](Fspath::t, MkdirArg a) {
        const auto& [workingDir, path] = a;
        Os::createDir(workingDir, path, Props::dirDefault());
        return Fibrel::return_(Fileinfo::get(false, workingDir, path).props);
      }));
  renameCmd = Remote::registerRootCmd<RenameArg, Unit>(
      "rename", std::function<Promise<Unit>(Fspath::t, RenameArg)>(renameServer));
  checkContentsChangeCmd = Remote::registerRootCmd<CheckArg, Unit>(
      "checkContentsChange", unitCmd<CheckArg>([](const Fspath::t& root, const CheckArg& a) {
        const auto& [path, props, fp, stamp, ress] = a;
        checkContentsChange(root, path, props, fp, stamp, ress);
      }));
  setupTargetPathsCmd = Remote::registerRootCmd<Path::t, TargetPaths>(
      "setupTargetPaths",
      std::function<Promise<TargetPaths>(Fspath::t, Path::t)>([](Fspath::t root, Path::t path) {
        return Fibrel::return_(setupTargetPathsLocal(root, path));
      }));
  makeSymlinkCmd = Remote::registerRootCmd<SymlinkArg, Unit>(
      "makeSymlink", unitCmd<SymlinkArg>([](const Fspath::t&, const SymlinkArg& a) {
        const auto& [workingDir, path, text] = a;
        Os::symlink(workingDir, path, text);
      }));
  copyLimiter = Fibrel_util::makeLimiter(kCopies);
  diffPref = Prefs::createString("diff", "diff -u CURRENT2 CURRENT1",
                                 "*command for showing differences between files", diffDoc);
  keeptempfilesaftermergePref = Prefs::createBool("keeptempfilesaftermerge", false, "*", "");
}

}  // namespace Files
