// files.h — the replica operations of propagation: copying a path from one replica to the other,
// deleting it, setting its properties, renaming a new version into place under the commit log, and
// handing two versions of a file to the user's external diff and merge commands.
//
// A new version is always built under a temporary name next to its final name and renamed into
// place at the very end, after a last check that the target is still what update detection saw
// (Update::checkNoUpdates): a change made on the target during the run is never overwritten or
// deleted. When the old version cannot simply be replaced by a rename (a directory on either
// side, or any replacement on Windows), it is first moved aside; between the two renames the
// replica has no version at the final name, so a commit log ("DANGER.README" in the home
// directory) names the three files for that window. A commit log left by a dead run stops every
// later start until the user has looked at the files and deleted it.
//
// File names substituted into the user's diff and merge commands are always quoted for the shell
// (quotes), so a name with blanks, quotes or ";" stays one argument and never changes the command.
//
// Every operation that touches a replica runs on the replica's host through a remote command
// registered by init(); the client-side functions return promises.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/copy.h"
#include "fibrel/fibrel.h"
#include "fibrel/fibrel_util.h"
#include "replica/common.h"
#include "replica/fileinfo.h"
#include "replica/fspath.h"
#include "replica/os.h"
#include "replica/osx.h"
#include "replica/path.h"
#include "replica/props.h"
#include "replica/twutil.h"
#include "twbase/prefs.h"
#include "twbase/util.h"

namespace Files {

// Registers the debug categories "files" and "files+", computes the commit log's path, registers
// the remote commands ("processCommitLog", "delete", "setProp", "setProp2", "mkdir", "rename",
// "checkContentsChange", "setupTargetPaths", "makeSymlink", in that order), creates the copy
// limiter and registers the preferences "diff" and "keeptempfilesaftermerge". Once per registry.
void init();

// --- Commit log and rename into place ---

// The full path of "DANGER.README" in the home directory, computed by init().
const std::string& commitLogName();

// Util::Fatal "Warning: the previous run of twyned terminated in a dangerous state.\n
// <12 blanks>Please consult the file <commit log>, delete it, and try again." when a commit log
// exists on this host. Neither reads nor deletes it.
void processCommitLog();

// processCommitLog on the host of every root, one after the other, running the scheduler until
// all have answered; raises the first Util::Fatal.
void processCommitLogs();
// The same without running the scheduler.
Fibrel::Promise<Fibrel::Unit> processCommitLogsOnAllHosts();

// Creates the commit log exclusively (0600) naming the new version (source), the final name
// (target) and the parking name of the old version. Util::Fatal ("Error in writing commit log:
// ...") when it cannot be created, in particular when one exists already.
void writeCommitLog(const Fspath::t& source, const Fspath::t& target, const std::string& temp);

// Deletes the commit log. Util::Fatal ("Error in clearing commit log: ...") on failure.
void clearCommitLog();

// Whether the old version must be moved aside before the new one is renamed into place: never
// over nothing; for two files or links only on a non-Unix host; always when a directory is on
// either side.
bool moveFirst(Fileinfo::fileType source, Fileinfo::fileType target);

// Checks (Update::checkNoUpdates) that the target at `pathInArchive` still matches `targetUi`
// and only then renames workingDir/oldName to workingDir/newName on the root's host. Fails with
// Util::Transient "Destination updated during synchronization" (nothing renamed) when it does not.
Fibrel::Promise<Fibrel::Unit> rename(Common::root root, Path::t pathInArchive, Path::t localPath,
                                     Fspath::t workingDir, Path::t oldName, Path::t newName,
                                     Common::updateItem targetUi);

// The host side of the rename (the last check is the caller's): backs the old version up when the
// backup preferences ask for it, then renames, moving the old version aside first under the
// commit log when moveFirst says so. Util::Transient when the source has disappeared or a rename
// without commit log fails (target unchanged); Util::Fatal when the second rename of a move-first
// replacement fails (commit log and parked old version stay).
void renameLocal(const Fspath::t& rootFspath, const Path::t& localPath, const Fspath::t& workingDir,
                 const Path::t& oldName, const Path::t& newName);

// --- Copy, delete and properties ---

// The answer of "setupTargetPaths": (working directory, real path, temporary path, local path).
using TargetPaths = std::tuple<Fspath::t, Path::t, Path::t, Path::t>;

// Host side of "setupTargetPaths": the directory that really holds `path` (links on the way
// followed), its final name, a fresh temporary name next to it, and the path as the archive
// spells it.
TargetPaths setupTargetPathsLocal(const Fspath::t& rootFspath, const Path::t& path);

// Host side of "checkContentsChange": Util::Transient "The file <abs>\nhas been modified during
// synchronization.  Transfer aborted." (with a fast-check hint on Windows) when the source no
// longer has the archived length or fingerprint. A file whose inode stamp and time are unchanged
// is not read again.
void checkContentsChange(const Fspath::t& rootFspath, const Path::t& path,
                         const Props::t& archProps, const Os::fullFingerprint& archFp,
                         const Fileinfo::stamp& archStamp, const Osx::ressStamp& archRess);

// Builds a copy of what the source path holds (file, link or tree) under a temporary name next to
// the target, records it in both archives (inside one transaction) and renames it into place after
// the last check that the target is unchanged. `kind` is Copy::Copy for a new target, Copy::Update
// with the old lengths for a file updated in place. On failure the temporary is deleted and the
// failure passes on. On another host a directory's contents below the top of the tree are sent
// right behind its creation, without waiting for its answer; when the creation fails, its error
// is the item's.
// The arguments are referred to, not copied: the caller keeps them alive until the promise
// settles (as for delete_ and setProp).
Fibrel::Promise<Fibrel::Unit> copy(Copy::updateKind kind, const Common::root& sourceRoot,
                                   const Path::t& sourcePath, const Common::updateItem& sourceUi,
                                   const Common::root& targetRoot, const Path::t& targetPath,
                                   const Common::updateItem& targetUi, Twutil::File::t id);

// The limiter of the copy steps in progress (files, links, a directory's creation and its
// properties); for tests.
const Fibrel_util::Limiter& copies();

// Deletes the target path (into the backups when the backup preferences ask for it) after the
// last check that it is unchanged; both archives forget the path.
Fibrel::Promise<Fibrel::Unit> delete_(const Common::root& sourceRoot, const Path::t& sourcePath,
                                      const Common::root& targetRoot, const Path::t& targetPath,
                                      const Common::updateItem& targetUi);

// Gives the target the properties that differ between `oldProps` and `newProps`; no check of the
// target is made. Both archives record the new properties.
Fibrel::Promise<Fibrel::Unit> setProp(const Common::root& sourceRoot, const Path::t& sourcePath,
                                      const Common::root& targetRoot, const Path::t& targetPath,
                                      const Props::t& newProps, const Props::t& oldProps,
                                      const Common::updateItem& sourceUi,
                                      const Common::updateItem& targetUi);

// --- External diff and merge ---

extern Prefs::Pref<std::string> diffPref;              // "diff"
extern Prefs::Pref<bool> keeptempfilesaftermergePref;  // "keeptempfilesaftermerge"

// The text as one word for the command interpreter: on native Windows in double quotes; elsewhere
// in single quotes with every single quote written as '\''.
std::string quotes(const std::string& s);

// "exited (<n>)", "killed with signal <n>", "stopped with signal <n>".
std::string showStatus(const Util::ProcessStatus& status);

// The template with every occurrence of the keys replaced, in one pass from left to right: at each
// position the first key of the list that starts there is replaced and the scan goes on after it.
// Replacement texts are never scanned again, so a file name that happens to contain a key (or a
// quote) cannot change the command around it.
std::string substituteKeys(const std::string& tmpl,
                           const std::vector<std::pair<std::string, std::string>>& keys);

// The diff command for two files: the "diff" template with CURRENT1 and CURRENT2 replaced by the
// quoted names, or, without CURRENT1, the template followed by the two quoted names.
std::string diffCommand(const std::string& f1, const std::string& f2);

// The merge command for the path from the "merge" preference, the file arguments already quoted.
// Util::Transient when no pattern matches the path, when the matching pattern has no template, or
// when the template needs CURRENTARCH and there is no common version.
std::string formatMergeCmd(const Path::t& path, const std::string& current1,
                           const std::string& current2,
                           const std::optional<std::string>& currentArch, const std::string& new1,
                           const std::string& new2, const std::string& newArch);

// (command text, output text).
using DisplayFunction = std::function<void(const std::string&, const std::string&)>;
// (title, text) -> whether the user accepts the merge result.
using ConfirmFunction = std::function<bool(const std::string&, const std::string&)>;

// Runs the diff command on the two files f1, f2 and hands (command, output) to `display`.
// The exit status of the command is not looked at.
void displayDiff(const Fspath::t& f1, const Fspath::t& f2, const DisplayFunction& display);

// Shows the differences between the two replicas' versions of a file (at most one root remote;
// the remote version is fetched into a temporary next to the local file first). Util::Transient
// "Can't diff" when the items do not describe two versions of a file; other failures under
// "diffing files".
void diff(const Common::root& root1, const Path::t& path1, const Common::updateItem& ui1,
          const Common::root& root2, const Path::t& path2, const Common::updateItem& ui2,
          const DisplayFunction& display, Twutil::File::t id);

// Runs the user's merge command for the path (root 1 must be local) on working copies of both
// versions and of the last common version when one is kept, shows the outcome to `confirm`, and
// installs the result in both replicas (each after the last check that it is unchanged), then
// updates both archives when the result gives a new common version. Util::Transient for every
// failure of the item; nothing is installed when `confirm` says no.
void merge(const Common::root& root1, const Common::root& root2, const Path::t& path,
           Twutil::File::t id, const Common::updateItem& ui1, const Common::updateItem& ui2,
           const ConfirmFunction& confirm);

// The entries of the directory that match the glob (wildcards never match a leading "."), in
// increasing byte order. Util::Transient ("Error in listing files: ...").
std::vector<std::string> ls(const std::string& dir, const std::string& pattern);

}  // namespace Files
