// update_internal.h — what the parts of Update share: the tables held by this process, the remote
// commands that start-up registers, and a few helpers.
#pragma once
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/update.h"
#include "replica/globals.h"
#include "replica/remote.h"
#include "twbase/rx.h"
#include "twbase/trace.h"
#include "twbase/util.h"

// A debug line whose arguments are computed only when the category is on (detection writes one
// per file).
#define UPDATE_DEBUG(category, ...) Trace::debug(category, [&] { Util::msg(__VA_ARGS__); })

namespace Update::internal {

using Fibrel::Promise;
using Fibrel::Unit;

constexpr int archiveFormat = 22;

[[noreturn]] inline void internalError(const std::string& what) {
  throw std::logic_error("Update: " + what);
}

// ---- Tables held by this host process ----

// Never destroyed: an archive tree per replica, which the program's exit need not take apart.
extern std::map<std::string, archive>& archives;
extern std::map<std::string, Fileinfo::t> archiveInfos;
// The (checksum, magic) of the main archive file as this process last read or wrote it, beside its
// information in archiveInfos; and those of the scratch archive that the commit in progress wrote.
extern std::map<std::string, std::pair<checksum, std::string>> archiveAnswers;
extern std::map<std::string, std::pair<checksum, std::string>> preparedAnswers;
// The roots (archive files) whose scratch archive failed to become the new archive since their
// lock was last taken: their new archive is not this commit's, and is not promoted.
extern std::set<std::string> failedCommits;
extern std::map<std::pair<std::string, transactionId>, std::vector<std::function<void()>>> pending;

// ---- Client state ----

extern bool locked;
extern transactionId transactionCounter;

// ---- Detection state ----

extern long progressCounter;
extern double lastStatusTime;
extern std::optional<Rx::t> badNameRx;
extern std::optional<bool> someHostIsRunningWindowsOverride;

// Whether work that prints nothing but debug lines and status details may run on a thread of its
// own: not while debug lines or timers are printed (they must come in order, from the cooperative
// threads' own thread), nor on a server (whose messages travel on the connection).
bool mayWorkOffThread();

inline bool shouldIgnore(const Path::t& p) {
  return Globals::ignorePred.valid() && Globals::shouldIgnore(p);
}

// ---- Remote commands ----

extern Remote::RootCmd<archiveKind, Unit> removeArchiveCmd;
extern Remote::RootCmd<Unit, Unit> commitArchiveCmd;
extern Remote::RootCmd<Unit, Unit> postCommitArchiveCmd;
extern Remote::RootCmd<Unit, Unit> dumpArchiveCmd;
extern Remote::RootCmd<bool, loadAnswer> loadArchiveCmd;
extern Remote::RootCmd<transactionId, Unit> softCommitCmd;
extern Remote::RootCmd<transactionId, Unit> rollBackCmd;
extern Remote::RootCmd<Unit, std::optional<std::string>> lockArchiveCmd;
extern Remote::RootCmd<Unit, Unit> unlockArchiveCmd;
extern Remote::RootCmd<Unit, std::pair<bool, bool>> archivesExistCmd;
extern Remote::RootCmd<Unit, std::tuple<std::string, std::string, bool>> archiveNameCmd;
extern Remote::RootCmd<Path::t, Path::t> translatePathCmd;
extern Remote::RootCmd<std::vector<Path::t>, std::vector<Common::updateItem>> findCmd;
extern Remote::RootCmd<std::string, std::optional<checksum>> prepareCommitCmd;
extern Remote::RootCmd<std::tuple<Path::t, Common::updateItem, transactionId>,
                       std::pair<Path::t, archive>>
    updateArchiveCmd;
using flatEqual = std::vector<std::pair<Path::t, Common::updateContent>>;
extern Remote::RootCmd<flatEqual, Unit> markEqualCmd;
extern Remote::RootCmd<std::tuple<Path::t, std::optional<location>, archive, transactionId, bool>,
                       Path::t>
    replaceArchiveCmd;
extern Remote::RootCmd<
    std::tuple<Path::t, std::optional<Props::t>, Common::updateItem, transactionId>, Path::t>
    updatePropsCmd;
extern Remote::RootCmd<std::pair<Path::t, Common::updateItem>, Unit> checkNoUpdatesCmd;

// ---- Shared by the parts ----

// While an archive file is written: takes what the writer holds once it has grown past a block,
// so that the encoded archive never sits in memory whole. (Defined here, not extern: see
// Fibrel::detail::currentResume.)
inline thread_local std::function<void(Marshal::Writer&)>* archiveSpill = nullptr;

// The bindings of a map in its order.
std::vector<std::pair<const Name::t*, const archive*>> bindings(const children& m);

// The data digest of root/path on the digest pool, unless `cancelled` is set before it starts
// (then nobody waits for it). `length`: the file's length in the information that the caller
// checks again once the digest is taken (Fingerprint::file). `taken`: the file's status, when
// the caller has just taken it.
std::shared_future<Fingerprint::t> digestAhead(const Fspath::t& root, const Path::t& path,
                                               const std::shared_ptr<std::atomic<bool>>& cancelled,
                                               Twutil::Filesize::t length,
                                               const struct stat* taken = nullptr);

// A directory's entry for a name taken apart: its properties (the dummy ones when the archive is
// not a directory), the key the entry is stored under (the name itself when there is none), the
// entry (NoArchive when none) and the other children.
struct ChildSplit {
  Props::t props;
  Name::t key;
  archive child;
  children others;
};

ChildSplit splitChild(const archive& a, const Name::t& n);

void markEqualLocalFlat(const Fspath::t& fspath, const flatEqual& values);

// checkNoUpdatesLocal, with the reading of a file on the worker pool when nothing it prints could
// come out of order. The arguments are used before the promise is returned.
Promise<Unit> checkNoUpdatesOnRoot(const Fspath::t& fspath, const Path::t& path,
                                   const Common::updateItem& ui);

// Records of identical changes under way (markEqualBeside): the next commit waits for them.
void markingBeside(Promise<Unit> marking);

}  // namespace Update::internal
