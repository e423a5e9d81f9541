// update.h — archives of the last synchronized state, update detection against them, their
// commit across hosts, and the changes that propagation records in them.
//
// For every pair of roots each root's host keeps an archive: a tree of entries saying what the
// replica held after the last successful synchronization. Detection walks a replica beside its
// archive and describes every difference as a Common::updateItem; it reads a file only when its
// time, length or stamp says it may have changed (the fast check), and its stack grows with the
// depth of the tree, never with the number of entries in a directory. After detection the archive
// in memory changes only through markEqual (at once) and through pending actions of transactions
// (updateArchive, replaceArchive, updateProps), which run when their transaction commits.
//
// On disk each root has a main archive ("ar"), a scratch archive ("sc"), a new archive ("tm") and
// a lock file ("lk") in the program directory, named after an MD5 hash of the pair's canonical
// root names. A commit writes the scratch archives, compares their checksums across hosts, renames
// them to new archives, copies those over the main archives and removes them, so that an
// interruption anywhere leaves either the old or the new archives usable on every host and the next
// run can tell which (recoverArchives). Archive files are untrusted input: the header lines are
// checked and the value is decoded by Marshal (names check themselves), and damaged data is
// Util::Fatal naming the file. Files are written with mode 0600 under a temporary name and renamed
// into place.
//
// Every per-root table is keyed by the root's global archive name, so one host process may serve
// several roots. Client operations reach each root through the remote commands registered by
// init(); for a local root they run directly.
#pragma once
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "fibrel/fibrel.h"
#include "platform/marshal.h"
#include "replica/common.h"
#include "replica/fileinfo.h"
#include "replica/fspath.h"
#include "replica/name.h"
#include "replica/os.h"
#include "replica/osx.h"
#include "replica/path.h"
#include "replica/pred.h"
#include "replica/props.h"
#include "replica/tree.h"
#include "twbase/mymap.h"
#include "twbase/prefs.h"

namespace Update {

// ==== Archive entries ==========================================================================

struct archive;

// Children maps are ordered by Name::compare (case-blind while some host is case-insensitive).
struct NameOrder {
  int operator()(const Name::t& a, const Name::t& b) const { return Name::compare(a, b); }
};
using NameMap = MyMap::Make<Name::t, NameOrder>;
using children = NameMap::Map<archive>;

// Stored as the balanced tree itself: empty, or (left, name, entry, right, height). Decoding
// checks the heights (so the map operations keep their bounds); the order of names is checked by
// archiveChecksum before anything is committed.
struct ArchiveDir {
  Props::t props = Props::dummy;
  Update::children children;
  void marshal(Marshal::Writer& w) const;
  static ArchiveDir unmarshal(Marshal::Reader& r);
};
// A file entry keeps its digests and fork stamp in the compact forms that tables of one value per
// file use; they read and serialise as Os::fullFingerprint and Osx::ressStamp.
using StoredFingerprint = Os::storedFingerprint;
using StoredRessStamp = Osx::storedRessStamp;
struct ArchiveFile {
  Props::t props = Props::dummy;
  StoredFingerprint fingerprint;
  Fileinfo::stamp stamp;
  StoredRessStamp ressStamp;
  friend bool operator==(const ArchiveFile&, const ArchiveFile&) = default;
  TWYNED_MARSHAL_FIELDS(props, fingerprint, stamp, ressStamp)
};
struct ArchiveSymlink {
  std::string target;
  friend bool operator==(const ArchiveSymlink&, const ArchiveSymlink&) = default;
  TWYNED_MARSHAL_FIELDS(target)
};
struct NoArchive {
  friend bool operator==(const NoArchive&, const NoArchive&) = default;
  TWYNED_MARSHAL_FIELDS()
};

// Structural equality: names compared byte for byte, in map order.
bool operator==(const ArchiveDir& a, const ArchiveDir& b);

// One entry of the tree (the order of alternatives is part of the file format).
struct archive : std::variant<ArchiveDir, ArchiveFile, ArchiveSymlink, NoArchive> {
  using Base = std::variant<ArchiveDir, ArchiveFile, ArchiveSymlink, NoArchive>;
  using Base::Base;
  archive() : Base(NoArchive{}) {}
  archive(const Base& b) : Base(b) {}
  archive(Base&& b) : Base(std::move(b)) {}
  const Base& base() const { return *this; }
  Base& base() { return *this; }
  friend bool operator==(const archive& a, const archive& b) { return a.base() == b.base(); }
  void marshal(Marshal::Writer& w) const { w.put(base()); }
  static archive unmarshal(Marshal::Reader& r) { return archive(r.get<Base>()); }
};

// "ArchiveDir", "ArchiveFile", "ArchiveSymlink" or "NoArchive".
std::string archiveConstructorName(const archive& a);

// The files of a root (the order travels with "removeArchive").
enum class archiveKind { MainArchive, NewArchive, ScratchArchive, LockFile };
constexpr std::pair<archiveKind, archiveKind> marshalEnumRange(archiveKind) {
  return {archiveKind::MainArchive, archiveKind::LockFile};
}

using checksum = long;       // 0 .. 0x3FFFFFFF
using transactionId = long;  // from Update::transaction
using localPath = Path::t;   // a path spelled as the root's archive spells each name
using location = std::pair<Fspath::t, Path::t>;

// ==== Start-up =================================================================================

// Registers the preferences (rootsName, rootalias, showarchive with alias showArchiveName,
// dumparchives, ignorelocks, mountpoint, fastcheck, immutable, immutablenot, in that order), the
// nineteen remote commands, compiles the Windows name rule, and empties every table and the
// client state. Runs again with a fresh preference registry and fresh Remote tables (tests).
void init();

extern Prefs::Pref<std::string> rootsNamePref;                // "rootsName"
extern Prefs::Pref<std::vector<std::string>> rootaliasPref;   // "rootalias"
extern Prefs::Pref<bool> showarchivePref;                     // "showarchive"
extern Prefs::Pref<bool> dumparchivesPref;                    // "dumparchives"
extern Prefs::Pref<bool> ignorelocksPref;                     // "ignorelocks"
extern Prefs::Pref<std::vector<std::string>> mountpointPref;  // "mountpoint"
extern Prefs::Pref<std::string> fastcheckPref;                // "fastcheck"
extern Pred::t immutable;                                     // "immutable"
extern Pred::t immutablenot;                                  // "immutablenot"

// ==== Names ====================================================================================

// The value of rootsName.
std::string getRootsName();
// Sets rootsName from the installed roots: each as a remote root (a local one on the local host
// name), aliased, sorted byte-wise and joined by ", ".
void storeRootsName();
// The same text for an explicit list of roots (what storeRootsName stores).
std::string rootsNameOf(const std::vector<Common::root>& roots);
// Common::root2string of the root after the first matching rootalias rule. Util::Fatal "rootalias
// %s should be two strings separated by ' -> '" for any malformed rule.
std::string aliasRootName(const Common::root& r);
// The aliased canonical name of (local host, fspath); keys every per-root table.
std::string globalArchiveName(const Fspath::t& fspath);
// MD5 of "<global name>;<rootsName>;22" in hexadecimal: 32 digits on Unix, the first 6 on Windows.
std::string archiveHashcode(const Fspath::t& fspath);
// The suffix of temporary names on the root: its hashcode between "." and ".twyned.tmp", which
// detection sets before it scans the root. Quiet, whatever showarchive says.
std::string tempSuffix(const Fspath::t& fspath);
// (file in the program directory: kind prefix + hashcode, global archive name).
std::pair<Fspath::t, std::string> archiveFileName(const Fspath::t& fspath, archiveKind kind);

// ==== Archive files (on the root's host) =======================================================

// None when there is no file or a header line differs (with a warning). Util::Fatal "Archive file
// seems damaged (...)" for a damaged value; "Error in loading archive..." for system errors.
std::optional<std::tuple<archive, checksum, std::string>> loadArchiveFile(
    const Fspath::t& file, const std::string& globalName);
// Writes the three header lines and the value to a temporary file (0600) and renames it over
// `file`. Util::Fatal "Error in saving archive..." on failure (the temporary file is removed).
void storeArchiveFile(const Fspath::t& file, const std::string& globalName, const archive& a,
                      checksum sum, const std::string& magic);
// Deletes the root's file of that kind if there is one ("removing archive").
void removeArchiveLocal(const Fspath::t& root, archiveKind kind);
// Renames the scratch archive to the new archive ("committing").
void commitArchiveLocal(const Fspath::t& root);
// Copies the new archive over the main archive (mode 0600), records the main archive's file
// information ("copying archive"). Util::Fatal when this root's last "commitArchive" since its lock
// was taken failed: that new archive is not the commit's.
Fibrel::Promise<Fibrel::Unit> postCommitArchiveLocal(Fspath::t root);
// Writes "twyned.dump" in the home directory; system errors pass unconverted.
void dumpArchiveLocal(const Fspath::t& root);

// (archive hash x 257 + ...) & 0x3FFFFFFF over the tree; 135 for NoArchive. Util::Fatal
// "Corrupted archive: ..." for a duplicated or misordered child.
checksum archiveChecksum(const Path::t& path, const archive& a, checksum acc);
// Both regular files with the same time and stamp.
bool sameArchiveFileInfo(const Fileinfo::t& a, const Fileinfo::t& b);
// The recorded information of the root's main archive file is the same as `info`.
bool archiveFileUnchanged(const Fspath::t& root, const Fileinfo::t& info);
// The indented listing of the dump.
void printArchive(std::ostream& out, const archive& a);

// ==== Archives in memory =======================================================================

// Platform::NotFound for a root that was never loaded.
const archive& archiveInMemory(const std::string& globalName);
void setArchiveInMemory(const std::string& globalName, archive a);

// ==== Update detection =========================================================================

enum class childStatus { Ok, Bad, Dup, Abs };

// Per path, the items of root 1 and root 2 (in the order of the installed roots). Loads the
// archives first (with locks and crash recovery when needed). Runs the scheduler.
std::vector<std::vector<Common::updateItem>> findUpdatesOnPaths(const std::vector<Path::t>& paths);
// The root's items, one per path, through the command "find".
Fibrel::Promise<std::vector<Common::updateItem>> findOnRoot(const Common::root& root,
                                                            const std::vector<Path::t>& paths);
// Detection on this host's replica; the new archive replaces the one in memory.
std::vector<Common::updateItem> findLocal(const Fspath::t& fspath,
                                          const std::vector<Path::t>& paths);
// As findLocal, the walk on a thread of its own while the cooperative threads go on (so the
// replicas of one host are scanned at once), its status details shown from the cooperative
// threads. Where a scan would print anything else (debugging, timers, a server's messages) it
// runs as findLocal.
Fibrel::Promise<std::vector<Common::updateItem>> findLocalConcurrently(Fspath::t fspath,
                                                                       std::vector<Path::t> paths);
// Walks down to `toWalk` rebuilding the ancestors as directory entries (dummy properties where the
// archive had none). Util::Transient when an ancestor is not a directory or a name is bad or
// ambiguous.
std::pair<archive, Common::updateItem> findOnPath(const archive& a, const Fspath::t& fspath,
                                                  const Path::t& whole, const Path::t& walked,
                                                  const Path::t& toWalk);
// (new archive entry when it should change, item). A transient failure becomes Error.
std::pair<std::optional<archive>, Common::updateItem> buildUpdate(const archive& a,
                                                                  const Fspath::t& fspath,
                                                                  const Path::t& path,
                                                                  bool fastCheck);
// (new children map when it changed, items of changed children in name order, emptied).
std::tuple<std::optional<children>, std::vector<std::pair<Name::t, Common::updateItem>>, bool>
buildUpdateChildren(const Fspath::t& fspath, const Path::t& path, const children& archived,
                    bool fastCheck);
std::pair<std::optional<archive>, Common::updateItem> checkContentsChange(
    const Fspath::t& fspath, const Path::t& path, const Fileinfo::t& info, const archive& a,
    const Props::t& archProps, const Os::fullFingerprint& archFp, const Fileinfo::stamp& archStamp,
    const Osx::ressStamp& archRess, bool fastCheck,
    const std::function<Fingerprint::t()>& firstDigest = {});
// The listing in increasing Name::compare order, names equal under it collapsed (Dup).
std::vector<std::pair<Name::t, childStatus>> getChildren(const Fspath::t& fspath,
                                                         const Path::t& path);
// A name Windows cannot hold, while someHostIsRunningWindows is set.
bool badName(const Name::t& n);
Common::prevState prevState(const archive& a);
// fastcheck "yes"/"true"; "default"/"auto" on Unix only.
bool useFastChecking();
// Paths ending with ".xls" or ".mpp" (case counts) are always fingerprinted.
bool fastCheckExcluded(const Path::t& path);
void showStatus(const Path::t& path);
void showStatusAddLength(const Fileinfo::t& info);
// Util::Fatal when a mountpoint path does not exist.
void checkMountpoints(const Fspath::t& fspath);

// For tests: whether some host runs Windows for badName (otherwise the Globals preference).
void setSomeHostIsRunningWindowsForTesting(std::optional<bool> v);

// ==== Loading, locks, transactions and commit ==================================================

using loadAnswer = std::optional<std::pair<checksum, std::string>>;

// True when every root answered the same.
Fibrel::Promise<bool> loadAllArchives(bool optimistic);
// True for the empty list; false when the first is none; else all equal to the first.
bool sameOnAllRoots(const std::vector<loadAnswer>& answers);
bool sameOnAllRoots(const std::vector<std::optional<checksum>>& answers);
// The optimistic load, else locks + recovery + locked load + unlock.
Fibrel::Promise<Fibrel::Unit> loadArchivesSequence();
// The same, but a release of the locks is left under way in *release: the caller's next requests
// go out behind it (every host releases before it serves them), and it awaits *release before it
// uses their answers. Left empty when no lock was taken.
Fibrel::Promise<Fibrel::Unit> loadArchivesSequence(
    std::optional<Fibrel::Promise<Fibrel::Unit>>* release);
// Starts the optimistic load now, beside other work: a load sequence that begins within two
// seconds takes its answer instead of asking the hosts again. Returns that answer.
Fibrel::Promise<bool> loadArchivesEarly();
// Runs until an early load that no load sequence took has ended, whatever its outcome: its
// reading runs on a thread of its own, which must not outlive what it reads (the preferences).
void settleEarlyLoad();
// Util::Fatal with the lock message when some root's lock is held elsewhere (unless ignorelocks).
Fibrel::Promise<Fibrel::Unit> lockArchives();
Fibrel::Promise<Fibrel::Unit> unlockArchives();
Fibrel::Promise<Fibrel::Unit> recoverArchives();
// Runs body(id); commits its pending actions on every root when it succeeds, rolls them back on a
// Util::Transient.
Fibrel::Promise<Fibrel::Unit> transaction(
    std::function<Fibrel::Promise<Fibrel::Unit>(transactionId)> body);
// Writes the archives of all roots (scratch, checksums, new, main). Runs the scheduler. A commit
// still running beside propagation ends first.
void commitUpdates();
// The same commit started in the background, for what reconciliation found equal while
// propagation already moves files: transactions commit their changes on the hosts only once it
// has ended (so every host's archive is written before it changes), and commitUpdates and
// finishCommitBeside wait for it.
void commitUpdatesBeside();
// Waits for the commit started beside propagation, if any; raises what it raised. Runs the
// scheduler.
void finishCommitBeside();
// False after a recovery found no archive on any host.
extern bool foundArchives;
// Whether this client holds the archive locks.
bool archivesLocked();

// The root's archive read and decoded on a thread of its own where possible (see the unit's
// commands), its warnings shown from the cooperative threads.
Fibrel::Promise<loadAnswer> loadArchiveLocal(Fspath::t root, bool optimistic);
void softCommitLocal(const std::string& globalName, transactionId id);
void rollBackLocal(const std::string& globalName, transactionId id);
// None, or "The file %s on host %s should be deleted".
std::optional<std::string> lockArchiveLocal(const Fspath::t& root);
void unlockArchiveLocal(const Fspath::t& root);
// (main archive exists, new archive exists).
std::pair<bool, bool> archivesExistLocal(const Fspath::t& root);
// (main archive's file name, local host name, main archive exists).
std::tuple<std::string, std::string, bool> archiveNameLocal(const Fspath::t& root);
// Checksums and writes the scratch archive, on a thread of its own where possible.
Fibrel::Promise<std::optional<checksum>> prepareCommitLocal(Fspath::t root, std::string magic);
void addPendingAction(const std::string& globalName, transactionId id,
                      std::function<void()> action);

// ==== Archive maintenance after propagation ====================================================

using equalTree = Tree::t<Name::t, std::pair<Common::updateContent, Common::updateContent>>;
using localEqualTree = Tree::t<Name::t, Common::updateContent>;
// (entry at the path, fspath, local path) -> new entry at the path.
using pathAction =
    std::function<archive(const archive& entry, const Fspath::t& fspath, const localPath& local)>;

// (local path, entry at the path or NoArchive).
std::pair<localPath, archive> getPathInArchive(const archive& a, const Path::t& walked,
                                               const Path::t& path);
// The archive with the entry at `path` replaced by action's result; missing ancestors become
// directories with Props::dummy, removed again when they end up empty.
archive updatePathInArchive(const archive& a, const Fspath::t& fspath, const Path::t& walked,
                            const Path::t& path, const pathAction& action);
archive updateArchiveRec(const Common::updateItem& ui, const archive& a);
archive stripArchive(const Path::t& path, const archive& a);
// With `check`, every file of the entry is fingerprinted where it lies: Util::Transient "The file
// %s was incorrectly transferred (fingerprint mismatch)".
archive refreshArchive(const Fspath::t& fspath, const Path::t& path, const archive& a, bool check);
archive updatePropsInArchive(const archive& a, const std::optional<Props::t>& newProps,
                             const Common::updateItem& ui);

localPath translatePathLocal(const Fspath::t& fspath, const Path::t& path);
std::pair<localPath, archive> updateArchiveLocal(const Fspath::t& fspath, const Path::t& path,
                                                 const Common::updateItem& ui, transactionId id);
localPath replaceArchiveLocal(const Fspath::t& fspath, const Path::t& path,
                              const std::optional<location>& where, const archive& newEntry,
                              transactionId id, bool check);
localPath updatePropsLocal(const Fspath::t& fspath, const Path::t& path,
                           const std::optional<Props::t>& newProps, const Common::updateItem& ui,
                           transactionId id);
void markEqualLocal(const Fspath::t& fspath, const localEqualTree& tree);
// Util::Transient "Destination updated during synchronization" when the replica at the path is not
// what the item says it was.
void checkNoUpdatesLocal(const Fspath::t& fspath, const Path::t& path,
                         const Common::updateItem& ui);

// Client stubs (the command runs on the root's host).
Fibrel::Promise<localPath> translatePath(const Common::root& root, const Path::t& path);
Fibrel::Promise<std::pair<localPath, archive>> updateArchive(const Common::root& root,
                                                             const Path::t& path,
                                                             const Common::updateItem& ui,
                                                             transactionId id);
Fibrel::Promise<localPath> replaceArchive(const Common::root& root, const Path::t& path,
                                          const std::optional<location>& where,
                                          const archive& newEntry, transactionId id, bool check);
Fibrel::Promise<localPath> updateProps(const Common::root& root, const Path::t& path,
                                       const std::optional<Props::t>& newProps,
                                       const Common::updateItem& ui, transactionId id);
Fibrel::Promise<Fibrel::Unit> checkNoUpdates(const Common::root& root, const Path::t& path,
                                             const Common::updateItem& ui);
// Records the paths that changed identically on both roots at once. Runs the scheduler.
void markEqual(const equalTree& tree);
// The same, sent without waiting for the answers: every host records them before it serves what
// is sent after them, and the next commit (commitUpdates, commitUpdatesBeside) waits for them
// and raises their failure.
void markEqualBeside(const equalTree& tree);

// The stash hook called before a pending action replaces an entry (fspath, local path); Stasher
// installs its stashCurrentVersion. Empty: nothing is stashed.
extern std::function<void(const Fspath::t&, const localPath&)> stashCurrentVersionHook;

}  // namespace Update
