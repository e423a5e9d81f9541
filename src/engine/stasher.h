// stasher.h — backups: which paths are backed up and where, the names of the kept versions, and
// making, rotating and finding them.
//
// The kept versions of a path form a sequence: version 0 is the newest, then 1, 2, ... up to
// maxbackups. Storing a new version shifts the older ones up by one and drops the one that would
// go past maxbackups; nothing is stored when version 0 already has the same contents. Backups lie
// next to the replica's files ("local") or in one central directory that mirrors the replicas'
// trees ("central"). A version's name is the file's name between a prefix and a suffix made from
// the preferences backupprefix and backupsuffix, one of which carries the version number.
//
// Backup names are built from the preferences and from names that are already checked path
// components, and the templates are checked when they are installed: the prefix may name
// subdirectories but never "..", "." or an empty component, and the suffix may not hold "/", so a
// backup never lands outside the directory of the file (or its mirror in the central directory).
//
// Every host prepares its own naming state from its copy of the preferences (initBackupsLocal);
// the client runs it on all hosts with initBackups. All operations but initBackups are
// synchronous and run on the host that owns the replica.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "replica/fspath.h"
#include "replica/os.h"
#include "replica/path.h"
#include "replica/pred.h"
#include "twbase/prefs.h"

namespace Stasher {

// Registers the debug categories "stasher" and "stasher+", the preferences backuplocation,
// backup (alias mirror), backupnot (alias mirrornot), backupprefix, backupsuffix, backups,
// maxbackups (aliases mirrorversions, backupversions), backupdir, backupcurrent and
// backupcurrentnot, and the root command "initBackups"; forgets the naming state. Remote::init and
// Globals::init must have run. Once per registry.
void init();

extern Prefs::Pref<std::string> backuplocation;  // "backuplocation", default "central"
extern Pred::t backupPred;                       // "backup"
extern Pred::t backupnotPred;                    // "backupnot"
extern Prefs::Pref<std::string> backupprefix;    // "backupprefix", default ".bak.$VERSION."
extern Prefs::Pref<std::string> backupsuffix;    // "backupsuffix", default ""
extern Prefs::Pref<bool> backups;                // "backups", default false
extern Prefs::Pref<int> maxbackups;              // "maxbackups", default 2
extern Prefs::Pref<std::string> backupdir;       // "backupdir", default ""
extern Pred::t backupcurrentPred;                // "backupcurrent"
extern Pred::t backupcurrentnotPred;             // "backupcurrentnot"

// --- Names and places ---

// The central backup directory: TWYNEDBACKUPDIR, else TWYNEDMIRRORDIR, else backupdir (when not
// empty), each canonized; else "backup" in the program directory. Computed on each call, not
// created. System errors: Util::Transient naming "backupDirectory()".
Fspath::t backupDirectory();

// The directory under which the backups of the replica at `root` lie: backupDirectory() for
// "central", the root itself for "local"; Util::Fatal "backuplocation preference should be
// setto central or local." for any other value.
Fspath::t stashDirectory(const Fspath::t& root);

// The path of that version of `path` (not the root), relative to the stash directory. Version 0
// in "central" is the path itself. Asking before initBackupsLocal is a programming error
// (Util::Fatal "Internal error: ...").
Path::t backupName(const Path::t& path, int version);

// backup matches and backupnot does not.
bool shouldBackup(const Path::t& path);
// backupcurrent matches and backupcurrentnot does not.
bool shouldBackupCurrent(const Path::t& path);
// False when shouldBackupCurrent holds for no path (backupcurrent is empty): then no host stashes
// anything, and nobody need ask it to.
bool mayBackupCurrent();

// A version-number maker from a template: the template with "$VERSION" replaced by the number.
// Util::Fatal "The tag $VERSION should only appear once in the backupprefix and backupsuffix
// preferences." for two or more tags.
using Maker = std::function<std::string(int)>;
Maker makeMaker(const std::string& templ);

// The ignore pattern that keeps the backups of these templates out of synchronization
// ("Regex (.*/)?\.bak\.[0-9]+\..*" for the defaults). Util::Fatal "Either backupprefix or
// backupsuffix must contain '$VERSION'" when neither the prefix's last component nor the suffix
// has the tag.
std::string ignorePattern(const std::string& prefix, const std::string& suffix);

// Prepares this host: translates the old `backups` preference into backup and backuplocation and
// switches it off (Util::Fatal "Both old 'backups' preference and new 'backup' preference are
// set!" when both are used), adds "Name *.twyned.bak"
// and ignorePattern() to `ignore`, and installs the makers from backupprefix and backupsuffix.
// Util::Fatal for a template that would leave the file's directory ("..", ".", an empty component
// or a leading "/" in the prefix, "/" in the suffix). May run again; each run adds the patterns
// again.
void initBackupsLocal();

// Runs "initBackups" (initBackupsLocal) on every root and runs the scheduler until all answered.
void initBackups();
// The same without running the scheduler: resolved once all answered.
Fibrel::Promise<Fibrel::Unit> initBackupsOnAllRoots();

// Forgets the naming state (tests).
void resetNamingForTesting();

// --- Stashing and rotation ---

// What happens to the path: AndRemove (it is deleted; its backup is moved or copied away) or
// ByCopying (it stays; a copy is kept).
enum class disposition { AndRemove, ByCopying };

// Keeps the version of `path` that is about to be lost, when shouldBackup says so, as version 0
// (rotating the older ones); with AndRemove the path is gone afterwards in every case. System
// errors: Util::Transient naming "backup".
void backup(const Fspath::t& root, const Path::t& path, disposition d);

// Keeps the current version of `path` (of `source` when given) as version 0 when
// shouldBackupCurrent says so; a directory is stashed child by child (ignored children skipped).
// System errors: Util::Transient naming "stashCurrentVersion".
void stashCurrentVersion(const Fspath::t& root, const Path::t& path,
                         const std::optional<Path::t>& source);

// The absolute path of the newest kept version (0 up to maxbackups) whose full fingerprint is
// `fp`, or none. System errors: Util::Transient naming "getRecentVersion".
std::optional<Fspath::t> getRecentVersion(const Fspath::t& root, const Path::t& path,
                                          const Os::fullFingerprint& fp);

// None when version 0 already has the contents of (root, path) (equal data digests for two
// files, equal texts for two links); else rotates the kept versions, creates the missing
// directories of version 0's name, and answers (stash directory, version 0's name).
std::optional<std::pair<Fspath::t, Path::t>> backupPath(const Fspath::t& root, const Path::t& path);

}  // namespace Stasher
