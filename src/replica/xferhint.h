// xferhint.h — transfer hints: which local file has which contents.
//
// A moved or copied file need not cross the connection when a file with the same contents is
// already on the host that must write it. Each host process keeps a two-way table between its
// local files (a replica root and a path below it) and their full fingerprints: the engine records
// files while it detects updates and after a local copy, and asks for a local file with a wanted
// fingerprint before it transfers one. The deletions and renames of Os keep the table up to date
// through Os's hooks, which init() installs. The tables live as long as the process and are
// neither stored nor exchanged between hosts.
//
// While the preference xferbycopying is off the updates do nothing at all, and callers do not ask.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "replica/fspath.h"
#include "replica/os.h"
#include "replica/path.h"
#include "twbase/prefs.h"

namespace Xferhint {

// A local file: its replica root and its path below it.
using file = std::pair<Fspath::t, Path::t>;

// One of the two tables, for inspection.
template <class From, class To>
class TableView {
 public:
  virtual ~TableView() = default;
  virtual std::size_t size() const = 0;
  bool empty() const { return size() == 0; }
  virtual std::size_t count(const From& k) const = 0;
  // Platform::NotFound when absent.
  virtual To at(const From& k) const = 0;
};
using PathTable = TableView<file, Os::fullFingerprint>;
// For each fingerprint only the file recorded last.
using FingerprintTable = TableView<Os::fullFingerprint, file>;

// Start-up: registers xferbycopying, makes both tables empty, and installs deleteEntry and
// renameEntry as Os::deleteHook and Os::renameHook.
void init();

extern Prefs::Pref<bool> xferbycopying;  // "xferbycopying", default true

// The local file last recorded with the fingerprint. Asking while xferbycopying is off is a
// programming error (assertion).
std::optional<file> lookup(const Os::fullFingerprint& fp);

// Records the file in both tables, replacing what either held for that key.
void insertEntry(const file& f, const Os::fullFingerprint& fp);

// Forgets the file; the fingerprint's entry goes too when it names this same file.
void deleteEntry(const Fspath::t& root, const Path::t& path);

// Moves the file's hint to the new name, which becomes the fingerprint's answer.
void renameEntry(const file& orig, const file& renamed);

// Updates made on a thread that must not touch the tables (a replica scanned on a thread of its
// own), kept in their order to be applied later on the tables' own thread.
struct Change {
  enum class Kind { Insert, Delete, Rename } kind;
  file f;                       // the file; the original name of a rename
  std::optional<file> renamed;  // the new name of a rename
  Os::fullFingerprint fp;       // the fingerprint of an insertion
};
using Changes = std::deque<Change>;

// While it lives, insertEntry, deleteEntry and renameEntry on the constructing thread append to
// *changes instead of changing the tables (nothing is kept while xferbycopying is off), until
// `mayApply` (asked at each update) says the tables are this thread's: then the changes kept so
// far are applied and later updates go straight to the tables.
class Deferral {
 public:
  Deferral(Changes* changes, std::function<bool()> mayApply);
  ~Deferral();
  Deferral(const Deferral&) = delete;
  Deferral& operator=(const Deferral&) = delete;

  // Whether the updates still go to the changes (false once they go to the tables).
  bool deferring() const { return deferring_; }
  // Whether an update now goes to the changes; when the turn has just come, applies the changes
  // kept so far and answers false.
  bool defers();
  void keep(Change c) { changes_->push_back(std::move(c)); }

 private:
  Changes* changes_;
  std::function<bool()> mayApply_;
  bool deferring_ = true;
  Deferral* previous_;
};

// Applies deferred updates in their order, as the calls would have, taking them out of `changes`
// as it goes (their memory goes back as they are applied).
void apply(Changes& changes);

// The two tables, for inspection.
const PathTable& pathToFingerprint();
const FingerprintTable& fingerprintToPath();

}  // namespace Xferhint
