// selftest.h — the self-test: the whole engine run against two real replicas.
//
// The self-test writes small file trees into the replicas through remote commands of its own (so
// a remote replica is written on its own host), synchronizes, reads the replicas and the central
// backup directories back and compares them with the trees each scenario expects. It exercises
// detection, reconciliation, propagation, archive commit and, above all, the backup preferences.
//
// It deletes the whole contents of both roots and of the backup directory, so it refuses to run
// unless every root and the backup directory have "test" in their path. Every scenario starts from
// the preference values the driver found when it started, so one scenario's preferences never
// leak into the next. The first failed check ends the whole run with Util::Fatal.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fibrel/fibrel.h"
#include "platform/marshal.h"
#include "replica/common.h"
#include "replica/fspath.h"
#include "replica/remote.h"

namespace Selftest {

// A file tree as the tests write and read it. Crosses the connection, so decoding checks it.
struct fstree {
  enum class Kind { File, Link, Dir };  // the order of the encoding
  Kind kind = Kind::Dir;
  std::string text;                                     // a file's exact bytes, or a link's target
  std::vector<std::pair<std::string, fstree>> entries;  // a directory's; their order means nothing

  static fstree file(std::string contents);
  static fstree link(std::string target);
  static fstree dir(std::vector<std::pair<std::string, fstree>> entries);

  // Structural equality, entries compared in list order (sameTree ignores their order).
  friend bool operator==(const fstree&, const fstree&) = default;

  void marshal(Marshal::Writer& w) const;
  // Util::Fatal for a malformed value, and for an entry name that is empty, ".", ".." or holds
  // "/" or a NUL byte (a name from the peer never leaves the tree it is written into).
  static fstree unmarshal(Marshal::Reader& r);
};

// Registers the root commands "checkRootEmpty", "makeRootEmpty", "getfs", "getbackup",
// "makeBackupEmpty" and "putfs", in that order, and installs runSelfTests as Uicommon's self-test
// hook. Debug output uses the category "test". Remote::init must have run. Once per registry.
void init();

// --- The driver ---

// Runs every scenario that applies to the installed roots. Returns when all passed. Util::Fatal
// when a root or the backup directory lacks "test" in its path (before anything is deleted), and
// at the first failed check or failed synchronization. Silences warnings, the log and its echo on
// the terminal for the rest of the process.
void runSelfTests();

// --- Trees on the local file system ---

// The tree at `path`, links not followed: a file's whole contents as raw bytes, a link's target,
// a directory's entries. Platform::UnixError when the path cannot be read; std::logic_error for
// a file of any other kind (a device, a pipe, a socket).
fstree readTree(const std::string& path);
// readTree, or none when nothing exists at `path`.
std::optional<fstree> readTreeIfExists(const std::string& path);
// Writes the tree at `path`: a file created or truncated (never through a symbolic link), a
// symbolic link, a directory made with mode 0755 and its entries written in list order. Util::Fatal
// for an entry name that could leave the directory (see fstree::unmarshal); system errors as
// Platform::UnixError.
void writeTree(const std::string& path, const fstree& t);
// Removes whatever is at `path` (a directory with everything below it, links not followed);
// nothing when nothing is there or a component of the path is not a directory.
void removeTree(const std::string& path);
// Both files with equal contents, both links with equal targets, or both directories with the
// same entry names (in any order) holding the same trees.
bool sameTree(const fstree& a, const fstree& b);
// File "<bytes>", Link "<target>", Dir [("<name>", <tree>); ...]; "MISSING" for none.
std::string treeText(const fstree& t);
std::string treeText(const std::optional<fstree>& t);

// --- Scenario steps (used by runSelfTests; the roots must be installed) ---

// The replicas and backup directories a check names. R1 is the second installed root, R2 the
// first; BACKUP1 and BACKUP2 are the central backup directories of R1's and R2's hosts.
enum class Selector { R1, R2, BACKUP1, BACKUP2 };
std::string selectorName(Selector s);

// Writes `name` + "...\n", then, with system errors and Util::Transient turned into Util::Fatal
// (place "Test.test"): makes `name` the current scenario, restores the driver's preference
// snapshot, loads `prefLines` ("name = value"), sends the preferences to the server, prepares
// the backups on every host, empties both backup directories and runs `body`.
void runScenario(const std::string& name, const std::vector<std::string>& prefLines,
                 const std::function<void()>& body);
// Replaces the whole contents of R1 or R2 by the tree (std::logic_error for a backup selector).
void putReplica(Selector s, const fstree& t);
// Util::Fatal "Self-test <scenario> / <label> failed!" (after writing what was expected and what
// was found) unless the replica or backup directory holds the same tree as `expected`.
void checkReplica(const std::string& label, Selector s, const fstree& expected);
// The same, unless nothing exists there.
void checkMissing(const std::string& label, Selector s);
// One synchronization: detection on the `path` preference, reconciliation, every item
// propagated at once (merges confirmed), the archives committed. A failed item fails it.
void syncOnce();

// The preference snapshot and scenario name runSelfTests works with (also for tests that drive
// the steps one by one); beginForTesting() takes the snapshot and clears the name.
void beginForTesting();
const std::string& currentScenario();

// The root commands' client stubs (empty before init()).
extern Remote::RootCmd<Fibrel::Unit, Fibrel::Unit> checkRootEmptyCmd;
extern Remote::RootCmd<Fibrel::Unit, Fibrel::Unit> makeRootEmptyCmd;
extern Remote::RootCmd<Fibrel::Unit, std::optional<fstree>> getfsCmd;
extern Remote::RootCmd<Fibrel::Unit, std::optional<fstree>> getbackupCmd;
extern Remote::RootCmd<Fibrel::Unit, Fibrel::Unit> makeBackupEmptyCmd;
extern Remote::RootCmd<fstree, Fibrel::Unit> putfsCmd;

}  // namespace Selftest
