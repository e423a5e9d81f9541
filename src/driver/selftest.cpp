/*
 * Runs scripted synchronization scenarios on the two configured roots and stops at the first
 * result that differs from the expected one. A scenario writes whole trees with put1 and put2,
 * propagates them with syncOnce, then reads replicas or backup directories back and compares them
 * with literal trees. Reading, writing and emptying go through root commands, so the same steps
 * serve local and remote roots; init must have registered them first. runSelfTests drives the run,
 * and runScenario resets preferences and backups between scenarios. The scenario name and the
 * preference snapshot are shared state at namespace scope, so one run at a time is assumed.
 */
#include "driver/selftest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "driver/uicommon.h"
#include "engine/files.h"
#include "engine/recon.h"
#include "engine/stasher.h"
#include "engine/transport.h"
#include "engine/update.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/fibrel_util.h"
#include "platform/failure.h"
#include "platform/posix.h"
#include "replica/fingerprint.h"
#include "replica/globals.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace Selftest {

using Fibrel::Promise;
using Fibrel::Unit;

// These handles are filled in by init. Each command takes the root it acts on as its first
// argument when called.
Remote::RootCmd<Unit, Unit> checkRootEmptyCmd;
Remote::RootCmd<Unit, Unit> makeRootEmptyCmd;
Remote::RootCmd<Unit, std::optional<fstree>> getfsCmd;
Remote::RootCmd<Unit, std::optional<fstree>> getbackupCmd;
Remote::RootCmd<Unit, Unit> makeBackupEmptyCmd;
Remote::RootCmd<fstree, Unit> putfsCmd;

namespace {

constexpr std::string_view category = "test";

template <class... Args>
void debug(std::string_view format, const Args&... args) {
  // The message is formatted inside the callback, but the arguments are evaluated at the call, so
  // writeTree computes its md5Hex for each file it writes whatever Util::debug does with the
  // callback.
  Util::debug(category, [&] { Util::msg(format, args...); });
}

// A name that stays inside the directory it is written into.
bool safeName(const std::string& n) {
  // A slash or ".." would lead child() out of the directory, and a NUL byte would cut the path
  // short in a system call. "a/b" is refused, while ".bak.1.x" passes.
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

void checkName(const std::string& n) {
  if (!safeName(n)) throw Util::Fatal("Selftest: bad file name in test tree: \"" + n + "\"");
}

std::string md5Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr) != 1)
    throw Util::Fatal("MD5 failed");
  return Fingerprint::toString(std::string(reinterpret_cast<const char*>(out), len));
}

std::string readFile(const std::string& path) {
  Posix::Fd fd = Posix::open(path, O_RDONLY | O_CLOEXEC);
  std::string data;
  char buf[16384];
  for (;;) {
    std::size_t n = Posix::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    // A read may return fewer bytes than the buffer holds, so exactly n are appended, and the end
    // of the file is recognized by a count of 0, not by a short read.
    data.append(buf, n);
  }
  return data;
}

std::string child(const std::string& path, const std::string& name) { return path + "/" + name; }

// --- State of a run ---

std::string scenario;
// The preferences as they were when the run began. runScenario loads them before each scenario so
// that no setting carries over.
Prefs::Dump snapshot;

bool isLocal(const Common::root& r) { return std::holds_alternative<Common::Local>(r.first); }

// R1 and BACKUP1 stand for the second element of Globals::roots(), R2 and BACKUP2 for the first.
// Writing and fetching both use this mapping; if they differed, checks would look at the wrong
// replica.
Common::root rootOf(Selector s) {
  auto [first, second] = Globals::roots();
  return (s == Selector::R1 || s == Selector::BACKUP1) ? second : first;
}

// An empty result means that the path does not exist, which differs from an existing empty
// directory, D({}). checkMissing depends on that difference.
std::optional<fstree> fetch(Selector s) {
  const Common::root r = rootOf(s);
  if (s == Selector::R1 || s == Selector::R2) return Fibrel_unix::run(getfsCmd(r, Unit{}));
  return Fibrel_unix::run(getbackupCmd(r, Unit{}));
}

[[noreturn]] void failCheck(const std::string& label) {
  throw Util::Fatal("Self-test " + scenario + " / " + label + " failed!");
}

// --- The scenarios ---

fstree F(std::string s) { return fstree::file(std::move(s)); }
// The target is stored as text and need not exist; "links 2" relies on this.
fstree L(std::string s) { return fstree::link(std::move(s)); }
fstree D(std::vector<std::pair<std::string, fstree>> e) { return fstree::dir(std::move(e)); }

// Each of these replaces the whole replica, so anything a step wants to keep, backup files
// included, must be listed in its tree again.
void put1(const fstree& t) { putReplica(Selector::R1, t); }
void put2(const fstree& t) { putReplica(Selector::R2, t); }

const std::vector<std::string> backups4Prefs = {"backup = Name *", "backupcurrent = Name *",
                                                "maxbackups = 7"};

// "backups 5 (directories)", and with links for the l entries "links 1".
void directoriesSteps(bool bothLocal, const std::function<fstree(std::string)>& l) {
  // The entries named l are either plain files or symbolic links, depending on the function passed
  // in. The expected trees list entries in varying order, which sameTree allows.
  put1(D({{"x", D({{"a", F("foo")}, {"l", l("./foo")}})}}));
  syncOnce();
  checkReplica("1", Selector::BACKUP1, D({{"x", D({{"l", l("./foo")}, {"a", F("foo")}})}}));
  put2(D({{"x", D({{"b", F("barr")}, {"l", l("./barr")}})}}));
  syncOnce();
  // The backup of x accumulates: "a" is gone from the replicas but stays here, "b" is added, and
  // the new l moves the previous one to .bak.1.l.
  checkReplica(
      "2", Selector::BACKUP1,
      D({{"x",
          D({{"l", l("./barr")}, {"b", F("barr")}, {"a", F("foo")}, {".bak.1.l", l("./foo")}})}}));
  put1(D({{"x", F("bazzz")}}));
  syncOnce();
  // Two local roots share one backup directory, so it also takes in the directory {l, b} that the
  // file replaces on the other replica. That copy becomes .bak.1.x and the accumulated directory
  // moves on to .bak.2.x. With a remote root the accumulated directory is .bak.1.x.
  if (bothLocal) {
    checkReplica(
        "3", Selector::BACKUP1,
        D({{"x", F("bazzz")},
           {".bak.2.x",
            D({{"l", l("./barr")}, {"b", F("barr")}, {"a", F("foo")}, {".bak.1.l", l("./foo")}})},
           {".bak.1.x", D({{"l", l("./barr")}, {"b", F("barr")}})}}));
  } else {
    checkReplica("3", Selector::BACKUP1,
                 D({{"x", F("bazzz")},
                    {".bak.1.x", D({{"l", l("./barr")},
                                    {"b", F("barr")},
                                    {"a", F("foo")},
                                    {".bak.1.l", l("./foo")}})}}));
  }
}

// One entry of the table: a condition on the roots, the preference lines added to the snapshot,
// and the steps to run once both replicas are empty and synchronized.
struct Scenario {
  std::string name;
  std::function<bool(bool bothLocal, bool someRemote)> runs;
  std::vector<std::string> prefs;
  std::function<void(bool bothLocal)> steps;
};

bool always(bool, bool) { return true; }
// Leaves out the scenarios that create symbolic links when one of the hosts runs Windows.
bool noWindows(bool, bool) { return !Globals::someHostIsRunningWindows.read(); }

std::vector<Scenario> scenarios() {
  return {
      {"backups 1 (remote)",
       [](bool, bool someRemote) { return someRemote; },
       {"backup = Name *"},
       [](bool) {
         debug("First check\n");
         checkMissing("1", Selector::BACKUP1);
         checkMissing("2", Selector::BACKUP2);
         put1(D({{"test.txt", F("1")}}));
         syncOnce();
         checkMissing("3", Selector::BACKUP1);
         checkMissing("4", Selector::BACKUP2);
         put1(D({{"test.txt", F("2")}}));
         syncOnce();
         // The old contents are saved where they are overwritten: the change was made on R1, so
         // "1" turns up in the backup directory of R2's host and R1's stays missing. This needs
         // separate directories, hence the condition on a remote root.
         checkMissing("5", Selector::BACKUP1);
         checkReplica("6", Selector::BACKUP2, D({{"test.txt", F("1")}}));
       }},
      {"backups 1 (local)",
       [](bool bothLocal, bool) { return bothLocal; },
       {"backup = Name *"},
       [](bool) {
         put1(D({{"x", F("foo")}, {"d", D({{"a", F("barr")}})}}));
         syncOnce();
         put1(D({}));
         syncOnce();
         checkReplica("1", Selector::BACKUP1, D({{"x", F("foo")}, {"d", D({{"a", F("barr")}})}}));
         put1(D({{"x", F("FOO")}, {"d", D({{"a", F("BARR")}})}}));
         syncOnce();
         put1(D({}));
         syncOnce();
         // The second deletion saves x and d again under their plain names and renames the copies
         // from the first to .bak.1.x and .bak.1.d.
         checkReplica("2", Selector::BACKUP1,
                      D({{"x", F("FOO")},
                         {"d", D({{"a", F("BARR")}})},
                         {".bak.1.x", F("foo")},
                         {".bak.1.d", D({{"a", F("barr")}})}}));
       }},
      {"backups 2",
       always,
       {"backup = Name *", "backuplocation = local"},
       [](bool) {
         put1(D({{"x", F("foo")}, {"d", D({{"a", F("barr")}})}}));
         syncOnce();
         put1(D({}));
         syncOnce();
         // With backuplocation = local the saved files lie inside the replica next to the
         // originals, and the newest version has the number 0, where the central directory uses
         // the plain name.
         checkReplica("1", Selector::R2,
                      D({{".bak.0.x", F("foo")}, {".bak.0.d", D({{"a", F("barr")}})}}));
       }},
      {"backups 2a",
       always,
       {"backup = Name *", "backuplocation = local"},
       [](bool) {
         put1(D({{"foo", F("1")}}));
         syncOnce();
         checkReplica("1", Selector::R1, D({{"foo", F("1")}}));
         checkReplica("2", Selector::R1, D({{"foo", F("1")}}));
         put1(D({{"foo", F("2")}}));
         syncOnce();
         checkReplica("3", Selector::R1, D({{"foo", F("2")}}));
         checkReplica("4", Selector::R2, D({{"foo", F("2")}, {".bak.0.foo", F("1")}}));
       }},
      {"backups 3",
       always,
       {"backup = Name *", "backuplocation = local", "backupcurrent = Name *"},
       [](bool) {
         put1(D({{"x", F("foo")}}));
         syncOnce();
         const fstree one = D({{"x", F("foo")}, {".bak.0.x", F("foo")}});
         checkReplica("1a", Selector::R1, one);
         checkReplica("1b", Selector::R2, one);
         // The tree repeats .bak.0.x because put2 wipes the replica first; without it the
         // synchronization would see the backup as deleted.
         put2(D({{"x", F("barr")}, {".bak.0.x", F("foo")}}));
         syncOnce();
         // The backup of the current version takes number 0, so "foo" moves from .bak.0.x to
         // .bak.1.x and "barr" appears both as x and as .bak.0.x.
         const fstree two = D({{"x", F("barr")}, {".bak.1.x", F("foo")}, {".bak.0.x", F("barr")}});
         checkReplica("2a", Selector::R1, two);
         checkReplica("2b", Selector::R2, two);
       }},
      {"backups 4", always, backups4Prefs,
       [](bool) {
         put1(D({{"x", F("foo")}}));
         syncOnce();
         checkReplica("1a", Selector::BACKUP1, D({{"x", F("foo")}}));
         put1(D({{"x", F("barr")}}));
         syncOnce();
         checkReplica("1b", Selector::BACKUP1, D({{"x", F("barr")}, {".bak.1.x", F("foo")}}));
         put2(D({{"x", F("bazzz")}}));
         syncOnce();
         // Each new version pushes the older ones up by one: "foo" goes from x to .bak.1.x and
         // then .bak.2.x, and "barr" follows one step behind.
         checkReplica("1c", Selector::BACKUP1,
                      D({{"x", F("bazzz")}, {".bak.2.x", F("foo")}, {".bak.1.x", F("barr")}}));
       }},
      {"backups 5 (directories)", always, backups4Prefs,
       [](bool bothLocal) { directoriesSteps(bothLocal, F); }},
      {"backups 6 (backup prefix/suffix)",
       always,
       {"backup = Name *", "backuplocation = local", "backupprefix = back/$VERSION-",
        "backupsuffix = .backup", "backupcurrent = Name *"},
       [](bool) {
         put1(D({{"x", F("foo")}}));
         syncOnce();
         // The name is prefix, file name and suffix joined: back/$VERSION- with version 0, then x,
         // then .backup gives back/0-x.backup. The slash in the prefix puts the copy into a
         // directory of its own.
         checkReplica("1", Selector::R1,
                      D({{"x", F("foo")}, {"back", D({{"0-x.backup", F("foo")}})}}));
       }},
      {"links 1 (directories and links)", noWindows, backups4Prefs,
       [](bool bothLocal) { directoriesSteps(bothLocal, L); }},
      {"links 2 (symlink to nowhere)",
       noWindows,
       {"follow = Name y"},
       [](bool) {
         // y is to be followed, but its target x does not exist, so nothing may arrive on the
         // other replica.
         put1(D({{"y", L("x")}}));
         syncOnce();
         checkReplica("1", Selector::R2, D({}));
       }},
  };
}

// --- Server sides of the root commands ---

Promise<Unit> checkRootEmptyLocal(Fspath::t root, Unit) {
  const std::string p = Fspath::toString(root);
  if (Posix::lstatIfExists(p)) throw Util::Fatal("Path " + p + " is not empty at start of tests!");
  return Fibrel::return_(Unit{});
}

Promise<Unit> makeRootEmptyLocal(Fspath::t root, Unit) {
  removeTree(Fspath::toString(root));
  return Fibrel::return_(Unit{});
}

Promise<std::optional<fstree>> getfsLocal(Fspath::t root, Unit) {
  return Fibrel::return_(readTreeIfExists(Fspath::toString(root)));
}

Promise<std::optional<fstree>> getbackupLocal(Fspath::t, Unit) {
  // The root argument is unused: the directory belongs to the process that runs the command, so
  // two local roots give the same answer.
  return Fibrel::return_(readTreeIfExists(Fspath::toString(Stasher::backupDirectory())));
}

Promise<Unit> makeBackupEmptyLocal(Fspath::t, Unit) {
  const std::string b = Fspath::toString(Stasher::backupDirectory());
  debug("Removing %s\n", b);
  removeTree(b);
  return Fibrel::return_(Unit{});
}

Promise<Unit> putfsLocal(Fspath::t root, fstree t) {
  debug("Writing new test filesystem\n");
  const std::string p = Fspath::toString(root);
  // The old tree has to go first because writeTree creates directories with mkdir, which fails on
  // an existing path.
  removeTree(p);
  writeTree(p, t);
  return Fibrel::return_(Unit{});
}

template <class A, class R>
Remote::RootCmd<A, R> rootCmd(const std::string& name, Promise<R> (*f)(Fspath::t, A)) {
  return Remote::registerRootCmd<A, R>(name, std::function<Promise<R>(Fspath::t, A)>(f));
}

Promise<Unit> onBothRoots(const Remote::RootCmd<Unit, Unit>& cmd) {
  // The command is captured by reference and must outlive the returned promise; the callers pass
  // the handles at namespace scope.
  return Globals::allRootsIter([&cmd](const Common::root& r) { return cmd(r, Unit{}); });
}

}  // namespace

// --- fstree ---

fstree fstree::file(std::string contents) {
  fstree t;
  t.kind = Kind::File;
  t.text = std::move(contents);
  return t;
}

fstree fstree::link(std::string target) {
  fstree t;
  t.kind = Kind::Link;
  t.text = std::move(target);
  return t;
}

fstree fstree::dir(std::vector<std::pair<std::string, fstree>> entries) {
  fstree t;
  t.kind = Kind::Dir;
  t.entries = std::move(entries);
  return t;
}

void fstree::marshal(Marshal::Writer& w) const {
  // The tag goes first because unmarshal needs it to know whether text or entries follow. The
  // numeric values of Kind must agree with the cases there: 0 file, 1 link, 2 directory.
  w.uint64(static_cast<std::uint64_t>(kind));
  if (kind == Kind::Dir)
    w.put(entries);
  else
    w.put(text);
}

fstree fstree::unmarshal(Marshal::Reader& r) {
  const auto k = r.get<std::uint64_t>();
  switch (k) {
    case 0:
      return file(r.get<std::string>());
    case 1:
      return link(r.get<std::string>());
    case 2: {
      auto entries = r.get<std::vector<std::pair<std::string, fstree>>>();
      // Names from the other side are checked on arrival, before the tree can be used to build
      // paths; nested directories pass through here in their own unmarshal.
      for (const auto& e : entries)
        if (!safeName(e.first)) r.fail("bad file name in test tree");
      return dir(std::move(entries));
    }
    default:
      r.fail("bad test tree constructor");
  }
}

// --- Trees on the local file system ---

fstree readTree(const std::string& path) {
  // lstat does not follow links, so a symbolic link is recorded as a link with its target text,
  // even when it points to a directory or to nothing.
  const struct stat st = Posix::lstat(path);
  if (S_ISREG(st.st_mode)) return fstree::file(readFile(path));
  if (S_ISLNK(st.st_mode)) return fstree::link(Posix::readlink(path));
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::pair<std::string, fstree>> entries;
    for (const auto& name : Posix::listDir(path))
      entries.emplace_back(name, readTree(child(path, name)));
    return fstree::dir(std::move(entries));
  }
  throw std::logic_error("Selftest.readTree: unexpected kind of file " + path);
}

std::optional<fstree> readTreeIfExists(const std::string& path) {
  if (!Posix::lstatIfExists(path)) return std::nullopt;
  return readTree(path);
}

void writeTree(const std::string& path, const fstree& t) {
  switch (t.kind) {
    case fstree::Kind::File: {
      debug("Writing %s with contents %s (fingerprint %s)\n", path, t.text, md5Hex(t.text));
      // Never through a link: a tree naming an entry twice must not write outside itself.
      Posix::Fd fd = Posix::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
      Posix::writeAll(fd.get(), t.text);
      fd.close();
      break;
    }
    case fstree::Kind::Link:
      Posix::symlink(t.text, path);
      break;
    case fstree::Kind::Dir:
      // All names of this level are checked before mkdir, so a bad one is reported before the
      // directory is created.
      for (const auto& e : t.entries) checkName(e.first);
      Posix::mkdir(path, 0755);
      for (const auto& [name, sub] : t.entries) writeTree(child(path, name), sub);
      break;
  }
}

void removeTree(const std::string& path) {
  const auto st = Posix::lstatIfExists(path);
  if (!st) return;
  // The status comes from lstat, so a link to a directory is unlinked and what it points to is
  // left alone. Children are removed before rmdir, which accepts empty directories alone.
  if (S_ISDIR(st->st_mode)) {
    for (const auto& name : Posix::listDir(path)) removeTree(child(path, name));
    Posix::rmdir(path);
  } else {
    Posix::unlink(path);
  }
}

bool sameTree(const fstree& a, const fstree& b) {
  if (a.kind != b.kind) return false;
  if (a.kind != fstree::Kind::Dir) return a.text == b.text;
  if (a.entries.size() != b.entries.size()) return false;
  auto byName = [](const std::pair<std::string, fstree>* x,
                   const std::pair<std::string, fstree>* y) { return x->first < y->first; };
  // Sorting pointers leaves both trees as they are and makes the order of entries irrelevant: {a,
  // l} equals {l, a}. The sort is stable, so entries with the same name are compared in the order
  // in which they were listed.
  std::vector<const std::pair<std::string, fstree>*> xs, ys;
  for (const auto& e : a.entries) xs.push_back(&e);
  for (const auto& e : b.entries) ys.push_back(&e);
  std::stable_sort(xs.begin(), xs.end(), byName);
  std::stable_sort(ys.begin(), ys.end(), byName);
  for (std::size_t i = 0; i < xs.size(); ++i)
    if (xs[i]->first != ys[i]->first || !sameTree(xs[i]->second, ys[i]->second)) return false;
  return true;
}

std::string treeText(const fstree& t) {
  switch (t.kind) {
    case fstree::Kind::File:
      return "File \"" + t.text + "\"";
    case fstree::Kind::Link:
      return "Link \"" + t.text + "\"";
    case fstree::Kind::Dir:
      break;
  }
  // Subtrees are written recursively in the order stored: a directory with one file x holding 1
  // becomes Dir [("x", File "1")].
  std::string s = "Dir [";
  bool first = true;
  for (const auto& [name, sub] : t.entries) {
    if (!first) s += "; ";
    first = false;
    s += "(\"" + name + "\", " + treeText(sub) + ")";
  }
  return s + "]";
}

std::string treeText(const std::optional<fstree>& t) { return t ? treeText(*t) : "MISSING"; }

// --- Scenario steps ---

std::string selectorName(Selector s) {
  switch (s) {
    case Selector::R1:
      return "R1";
    case Selector::R2:
      return "R2";
    case Selector::BACKUP1:
      return "BACKUP1";
    case Selector::BACKUP2:
      return "BACKUP2";
  }
  throw std::logic_error("Selftest.selectorName");
}

void beginForTesting() {
  snapshot = Prefs::dump();
  scenario.clear();
}

const std::string& currentScenario() { return scenario; }

void runScenario(const std::string& name, const std::vector<std::string>& prefLines,
                 const std::function<void()>& body) {
  Util::msg("%s...\n", name);
  Util::convertUnixErrorsToFatal("Test.test", [&] {
    // The name is set first so that failure messages carry it. The snapshot is loaded before the
    // scenario's own lines, which removes those of the scenario before, and the result is
    // propagated before any root is asked to act. Backups are then set up and emptied under the
    // new preferences, ahead of the first synchronization in body.
    scenario = name;
    Prefs::load(snapshot);
    Prefs::loadStrings(prefLines);
    Fibrel_unix::run(Globals::propagatePrefs());
    Stasher::initBackups();
    debug("Emptying backup directory\n");
    Fibrel_unix::run(onBothRoots(makeBackupEmptyCmd));
    debug("Running test\n");
    body();
  });
}

void putReplica(Selector s, const fstree& t) {
  // Backup directories are meant to be filled by synchronization alone, so a backup selector here
  // is a mistake in the calling code and raises a logic_error.
  if (s != Selector::R1 && s != Selector::R2)
    throw std::logic_error("Selftest.putReplica: not a replica: " + selectorName(s));
  Fibrel_unix::run(putfsCmd(rootOf(s), t));
}

void checkReplica(const std::string& label, Selector s, const fstree& expected) {
  debug("Checking %s / %s\n", scenario, label);
  const auto found = fetch(s);
  // A missing tree fails the check even when an empty directory is expected; the message then
  // shows MISSING as what was found.
  if (found && sameTree(*found, expected)) return;
  Util::msg("Test %s / %s: \nExpected %s = \n  %s\nbut found\n  %s\n", scenario, label,
            selectorName(s), treeText(expected), treeText(found));
  failCheck(label);
}

void checkMissing(const std::string& label, Selector s) {
  debug("Checking nonexistence %s / %s\n", scenario, label);
  const auto found = fetch(s);
  if (!found) return;
  Util::msg("Test %s / %s: \nExpected %s MISSING\nbut found\n  %s\n", scenario, label,
            selectorName(s), treeText(found));
  failCheck(label);
}

void syncOnce() {
  const auto updates = Update::findUpdatesOnPaths(Globals::pathsPref.read());
  const auto result = Recon::reconcileAll(updates);
  const auto [root1, root2] = Globals::roots();
  // Each confirmation is answered with yes, so the run needs no user.
  Files::ConfirmFunction yes = [](const std::string&, const std::string&) { return true; };
  // The callback refers to locals of this function, so the iteration has to finish inside run
  // before syncOnce returns.
  Fibrel_unix::run(Fibrel_util::iter(
      [&](const Common::reconItem& item) {
        return Transport::dispatchItem(root1, root2, item, 0, yes);
      },
      result.items));
  // Committing ends the round. Scenarios call syncOnce repeatedly, and the next search for updates
  // must start from the state reached here.
  Update::commitUpdates();
}

// --- The driver ---

void runSelfTests() {
  Util::setWarnPrinter({});
  // Set before beginForTesting, so the snapshot that each scenario reloads is taken with these
  // values in force.
  Trace::logPref.set(false);
  Trace::tersePref.set(true);
  Trace::sendLogMsgsToStderr = false;

  beginForTesting();
  Util::msg("Running internal tests...\n");

  // This must stay ahead of the first makeRootEmpty, because the run deletes whatever the roots
  // hold. The match is a case-sensitive substring: "/tmp/test-a" passes, "/tmp/Test-a" stops the
  // run.
  for (const auto& r : Globals::rawRoots())
    if (r.find("test") == std::string::npos)
      throw Util::Fatal("Self-tests can only be run if both roots include the string 'test'");
  // The backup directory is emptied for each scenario, so it has to meet the same condition as the
  // roots.
  if (Fspath::toString(Stasher::backupDirectory()).find("test") == std::string::npos)
    throw Util::Fatal(
        "Self-tests can only be run if the 'backupdir' preference (or wherever the backup "
        "directory name is coming from, e.g. the TWYNEDBACKUPDIR environment variable) includes "
        "the string 'test'");

  Fibrel_unix::run(onBothRoots(makeRootEmptyCmd));

  const auto roots = Globals::rootsList();
  const bool bothLocal = std::all_of(roots.begin(), roots.end(), isLocal);
  const bool someRemote = !bothLocal;

  for (const auto& sc : scenarios()) {
    if (!sc.runs(bothLocal, someRemote)) continue;
    runScenario(sc.name, sc.prefs, [&] {
      // Both replicas begin as empty directories and are synchronized once, so that the first step
      // is seen as a change from a common empty state and not from what the previous scenario
      // left.
      put1(D({}));
      put2(D({}));
      syncOnce();
      sc.steps(bothLocal);
    });
  }

  Util::msg("Success :-)\n");
}

void init() {
  // The names identify the commands between client and server, so both processes must register the
  // same ones.
  checkRootEmptyCmd = rootCmd<Unit, Unit>("checkRootEmpty", checkRootEmptyLocal);
  makeRootEmptyCmd = rootCmd<Unit, Unit>("makeRootEmpty", makeRootEmptyLocal);
  getfsCmd = rootCmd<Unit, std::optional<fstree>>("getfs", getfsLocal);
  getbackupCmd = rootCmd<Unit, std::optional<fstree>>("getbackup", getbackupLocal);
  makeBackupEmptyCmd = rootCmd<Unit, Unit>("makeBackupEmpty", makeBackupEmptyLocal);
  putfsCmd = rootCmd<fstree, Unit>("putfs", putfsLocal);
  scenario.clear();
  snapshot.clear();
  // The hook lets the user interface code start the tests without calling this unit directly.
  Uicommon::setSelftestHook(runSelfTests);
}

}  // namespace Selftest
