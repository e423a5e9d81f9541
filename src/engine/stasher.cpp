/*
 * Keeps earlier versions of files that are about to be replaced or removed, in numbered slots
 * where 0 is the newest. init registers the preferences and a root command; initBackups then runs
 * initBackupsLocal for each root, which installs the name makers that backupName needs, so
 * stashing cannot come before it. backup and stashCurrentVersion both go through backupPath, which
 * shifts older versions up and returns a free slot for version 0, or nothing when that slot
 * already holds the same contents. getRecentVersion searches the slots for a file with a wanted
 * fingerprint.
 */
#include "engine/stasher.h"

#include <exception>
#include <vector>

#include "engine/copy.h"
#include "fibrel/fibrel.h"
#include "fibrel/fibrel_unix.h"
#include "platform/posix.h"
#include "replica/fileinfo.h"
#include "replica/fingerprint.h"
#include "replica/globals.h"
#include "replica/remote.h"
#include "twbase/util.h"

namespace Stasher {

using Fibrel::Promise;
using Fibrel::Unit;

// These handles are assigned in init(); until then they are default-constructed and must not be
// read.
Prefs::Pref<std::string> backuplocation;
Pred::t backupPred;
Pred::t backupnotPred;
Prefs::Pref<std::string> backupprefix;
Prefs::Pref<std::string> backupsuffix;
Prefs::Pref<bool> backups;
Prefs::Pref<int> maxbackups;
Prefs::Pref<std::string> backupdir;
Pred::t backupcurrentPred;
Pred::t backupcurrentnotPred;

namespace {

const std::string versionTag = "$VERSION";

// Both makers are installed together by initBackupsLocal; while either is unset, backupName
// throws.
struct Naming {
  std::optional<Maker> prefix;
  std::optional<Maker> suffix;
};

Naming& naming() {
  static Naming n;
  return n;
}

// Holds an unregistered command until init assigns the real one.
Remote::RootCmd<Unit, Unit>& initBackupsCmd() {
  static Remote::RootCmd<Unit, Unit> cmd;
  return cmd;
}

std::string full(const Fspath::t& f, const Path::t& p) {
  return Fspath::toString(Fspath::concat(f, p));
}

std::vector<std::size_t> tagPositions(const std::string& s) {
  std::vector<std::size_t> out;
  // The search resumes behind each hit, so "$VERSION$VERSION" gives the positions 0 and 8, which
  // makeMaker counts as two tags.
  for (std::size_t k = s.find(versionTag); k != std::string::npos;
       k = s.find(versionTag, k + versionTag.size())) {
    out.push_back(k);
  }
  return out;
}

// A backslash before each character that the expression language treats specially.
std::string quote(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '$':
      case '^':
      case '.':
      case '*':
      case '+':
      case '?':
      case '[':
      case ']':
      case '\\':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

// The directory part of the prefix template (with its final "/") and its base part.
std::pair<std::optional<std::string>, std::string> splitPrefix(const std::string& prefix) {
  std::size_t k = prefix.rfind('/');
  if (k == std::string::npos) return {std::nullopt, prefix};
  std::string dir = prefix.substr(0, k);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string base = prefix.substr(k + 1);
  // A directory part that is "." or consists of slashes names no subdirectory, so only the base
  // part is left for the ignore pattern. By contrast "old/.b." gives "old/" and ".b.".
  if (dir.empty() || dir == ".") return {std::nullopt, base};
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  return {dir + "/", base};
}

// A template whose names would leave the file's directory is refused: the prefix may name
// subdirectories, but no "..", "." or empty component and no leading "/"; the suffix stays
// inside the file's last name.
void checkTemplates(const std::string& prefix, const std::string& suffix) {
  if (suffix.find('/') != std::string::npos) {
    throw Util::Fatal("The backupsuffix preference may not contain '/': " + suffix);
  }
  std::size_t k = prefix.rfind('/');
  if (k == std::string::npos) return;
  // Only the text before the last slash is split, because the rest merges with the file's own last
  // name: "a/b/$VERSION." is checked as "a" and "b", while "/a/$VERSION." starts with an empty
  // component and is refused.
  for (const std::string& c : Util::splitIntoWordsByString(prefix.substr(0, k), "/")) {
    if (c.empty() || c == "." || c == "..") {
      throw Util::Fatal(
          "The backupprefix preference may only name subdirectories (no '..', '.', empty or "
          "absolute components): " +
          prefix);
    }
  }
}

void debug(const std::function<void()>& thunk) { Util::debug("stasher", thunk); }

// Called from debug thunks only: for a file it computes the fingerprint of the contents, which
// would be costly work for a mere message in a normal run.
std::string describe(const Fspath::t& f, const Path::t& p) {
  Fileinfo::t info = Fileinfo::get(true, f, p);
  switch (info.fileType) {
    case Fileinfo::fileType::FILE:
      return Fingerprint::toString(Fingerprint::file(f, p));
    case Fileinfo::fileType::SYMLINK:
      return Os::readLink(f, p);
    case Fileinfo::fileType::DIRECTORY:
      return "DIR";
    case Fileinfo::fileType::ABSENT:
      break;
  }
  return "ABSENT";
}

// Copies the tree at the source to the new target name.
void copyTree(const Fspath::t& sf, const Path::t& sp, const Fspath::t& tf, const Path::t& tp) {
  Fileinfo::t info = Fileinfo::get(true, sf, sp);
  auto line = [&](const char* format) {
    debug([&] {
      Util::msg(format, Fspath::toString(sf), Path::toString(sp), Fspath::toString(tf),
                Path::toString(tp));
    });
  };
  switch (info.fileType) {
    case Fileinfo::fileType::FILE:
      line("  Copying file %s / %s to %s / %s\n");
      Copy::localFile(sf, sp, tf, tp, tp, Copy::Copy{}, info.props,
                      Osx::ressLength(info.osxInfo.ressInfo), std::nullopt);
      return;
    case Fileinfo::fileType::SYMLINK:
      line("  Copying link %s / %s to %s / %s\n");
      Os::symlink(tf, tp, Os::readLink(sf, sp));
      return;
    case Fileinfo::fileType::DIRECTORY:
      line("  Copying directory %s / %s to %s / %s\n");
      // The directory has to exist before its children are copied into it. No ignore test is made
      // for the children, unlike in stashCurrentVersion.
      Os::createDir(tf, tp, info.props);
      for (const Name::t& c : Os::childrenOf(sf, sp)) {
        copyTree(sf, Path::child(sp, c), tf, Path::child(tp, c));
      }
      return;
    case Fileinfo::fileType::ABSENT:
      // Gone since it was listed: nothing to keep.
      return;
  }
}

// Creates the stash directory when missing, then the directories of q inside it.
void mkdirectories(const Fspath::t& d, const Path::t& q) {
  Util::debug("stasher+",
              [&] { Util::msg("mkdirectories %s %s\n", Fspath::toString(d), Path::toString(q)); });
  if (!Os::exists(d, Path::empty)) Os::createDir(d, Path::empty, Props::dirDefault());
  auto parts = Path::deconstructRev(q);
  // The empty path ends the recursion. For q = a/b the calls go a/b, a, empty, and the missing
  // directories are then created on the way back, a before a/b.
  if (!parts) return;
  mkdirectories(d, parts->second);
  // A directory inside the stash takes the properties of the stash directory itself, not those of
  // the matching directory in the replica.
  if (!Os::exists(d, q)) Os::createDir(d, q, Fileinfo::get(false, d, Path::empty).props);
}

Path::t parentOf(const Path::t& p) {
  // The empty path has no parent and yields itself, which mkdirectories accepts as "only the stash
  // directory".
  auto parts = Path::deconstructRev(p);
  return parts ? parts->second : Path::empty;
}

// Frees the name of version i of p in d, shifting the older versions up.
void rotate(const Fspath::t& d, const Path::t& p, int i) {
  // With maxbackups 2 and versions 0, 1 and 2 present, the calls descend to version 2, which is
  // deleted; on the way back 1 becomes 2 and 0 becomes 1. Once slot 0 is filled again, versions 0
  // to maxbackups exist.
  int m = maxbackups.read();
  Path::t n = backupName(p, i);
  // A gap ends the shifting: when version 1 is absent, 0 simply moves to 1 and a version 2 stays
  // where it is.
  if (!Os::exists(d, n)) return;
  if (i < m) {
    // The next slot has to be emptied before the rename below, or the version stored there would
    // be in the way.
    rotate(d, p, i + 1);
    Path::t next = backupName(p, i + 1);
    // A prefix may name a subdirectory, so the next version can belong in a directory that does
    // not exist yet. In a central stash with the prefix "old/$VERSION.", version 0 of a/f is a/f,
    // but version 1 is a/old/1.f.
    mkdirectories(d, parentOf(next));
    Os::rename("backupPath", d, n, d, next);
  } else {
    Os::delete_(d, n);
  }
}

}  // namespace

// ---- Names and places ---------------------------------------------------------------------------

Fspath::t backupDirectory() {
  // The first source that is set wins: the two environment variables in this order, then the
  // backupdir preference, then "backup" in the program's directory.
  return Util::convertUnixErrorsToTransient("backupDirectory()", [&] {
    if (auto v = Posix::getenv("TWYNEDBACKUPDIR")) return Fspath::canonize(*v);
    if (auto v = Posix::getenv("TWYNEDMIRRORDIR")) return Fspath::canonize(*v);
    if (!backupdir.read().empty()) return Fspath::canonize(backupdir.read());
    return Os::fileInProgramDir("backup");
  });
}

Fspath::t stashDirectory(const Fspath::t& root) {
  const std::string& where = backuplocation.read();
  // Both kinds of stash keep the path relative to the root. With "local" the root itself is the
  // stash, so a backup lies near its original and only the name from backupName tells the two
  // apart.
  if (where == "central") return backupDirectory();
  if (where == "local") return root;
  throw Util::Fatal(
      "backuplocation preference should be set"
      "to central or local.");
}

Path::t backupName(const Path::t& path, int version) {
  // A programming error; checked in every build, since an unset maker cannot be called.
  if (!naming().prefix || !naming().suffix) {
    throw Util::Fatal("Internal error: Stasher.backupName before initBackupsLocal");
  }
  // In the central directory version 0 carries the plain path. Locally that path is the original
  // file itself, so version 0 is decorated as well: f becomes ".bak.0.f" with the default
  // templates.
  if (version == 0 && backuplocation.read() == "central") return path;
  const std::string prefix = (*naming().prefix)(version), suffix = (*naming().suffix)(version);
  std::string text = Path::toString(Path::addPrefixToFinalName(path, prefix)) + suffix;
  // A name near the longest legal one leaves no room for prefix and suffix: its backups get a
  // shortened form of it, the same for every version, so rotation and the ignore pattern still
  // find them.
  const std::size_t lastSlash = text.rfind('/');
  const std::size_t lastLength =
      lastSlash == std::string::npos ? text.size() : text.size() - lastSlash - 1;
  if (lastLength > Os::maxNameLength && suffix.find('/') == std::string::npos) {
    if (auto last = Path::finalName(path)) {
      // Only the prefix text behind its last slash shares the final component with the file name,
      // so that part alone is given to fitName; the directories in front of it are kept from the
      // text built above.
      const std::size_t p = prefix.rfind('/');
      const std::string base = p == std::string::npos ? prefix : prefix.substr(p + 1);
      text = text.substr(0, text.size() - lastLength) + Os::fitName(base, last->text(), suffix);
    }
  }
  Path::t name = Path::fromString(text);
  // The templates were checked when installed; this guards the invariant itself.
  for (const Name::t& c : Path::toNames(name)) {
    if (c.text() == "." || c.text() == "..") {
      throw Util::Fatal("Backup name " + text + " leaves the directory of " + Path::toString(path));
    }
  }
  return name;
}

// The exception wins: a path that matches both predicates is not backed up.
bool shouldBackup(const Path::t& path) {
  return Pred::test(backupPred, path) && !Pred::test(backupnotPred, path);
}

bool shouldBackupCurrent(const Path::t& path) {
  return Pred::test(backupcurrentPred, path) && !Pred::test(backupcurrentnotPred, path);
}

// Answers without a path, so a caller can skip work when no path could match. True promises
// nothing for a given path, because backupcurrentnot is not consulted here.
bool mayBackupCurrent() { return !Pred::matchesNothing(backupcurrentPred); }

// Turns a template into a function of the version number: ".bak.$VERSION." gives ".bak.2." for 2,
// without padding. A template without the tag gives the same text for every version;
// initBackupsLocal calls ignorePattern first, which insists on a tag in the prefix's base part or
// the suffix.
Maker makeMaker(const std::string& templ) {
  std::vector<std::size_t> tags = tagPositions(templ);
  if (tags.size() >= 2) {
    throw Util::Fatal(
        "The tag $VERSION should only appear once in the backupprefix and backupsuffix "
        "preferences.");
  }
  if (tags.empty()) return [templ](int) { return templ; };
  std::string before = templ.substr(0, tags[0]);
  std::string after = templ.substr(tags[0] + versionTag.size());
  return [before, after](int n) { return before + std::to_string(n) + after; };
}

std::string ignorePattern(const std::string& prefix, const std::string& suffix) {
  auto [dir, base] = splitPrefix(prefix);
  std::string qBase = quote(base);
  std::string qSuffix = quote(suffix);
  std::optional<std::string> qDir;
  if (dir) qDir = quote(*dir);
  // The parts were quoted above, so the tag has to be searched for in its quoted form, with a
  // backslash before the dollar sign.
  const std::string qTag = quote(versionTag);
  // Without a number in the last name, the versions of a file would share one name and rotate
  // could not tell them apart. A tag in the directory part of the prefix does not count.
  if ((qBase + qSuffix).find(qTag) == std::string::npos) {
    throw Util::Fatal("Either backupprefix or backupsuffix must contain '$VERSION'");
  }
  qBase = Util::replaceSubstring(qBase, qTag, "[0-9]+");
  qSuffix = Util::replaceSubstring(qSuffix, qTag, "[0-9]+");
  debug([&] { Util::msg("d = %s\n", qDir ? *qDir : std::string("/")); });
  if (qDir) return "Regex (.*/)?" + qDir->substr(0, qDir->size() - 1);
  return "Regex (.*/)?" + qBase + ".*" + qSuffix;
}

void initBackupsLocal() {
  debug([] { Util::msg("initBackupsLocal\n"); });
  // The old flag is translated only when it stands alone. Together with patterns in backup or
  // backupnot it is refused, because the two ways of selecting files could contradict each other.
  bool newPrefsEmpty = Pred::patterns(backupPred).empty() && Pred::patterns(backupnotPred).empty();
  if (backups.read() && newPrefsEmpty) {
    debug([] { Util::msg("backups preference set: translated into backup and backuplocation\n"); });
    Pred::setPatterns(backupPred, {"Name *"});
    backuplocation.set("local");
    // Translated for good: a second run on this host (two local roots) must not see both.
    backups.set(false);
  } else if (backups.read()) {
    throw Util::Fatal("Both old 'backups' preference and new 'backup' preference are set!");
  }

  const std::string prefix = backupprefix.read();
  const std::string suffix = backupsuffix.read();
  std::string pattern = ignorePattern(prefix, suffix);
  debug([&] { Util::msg("New pattern being added to ignore preferences: %s\n", pattern); });
  try {
    // Backups in a local stash lie inside the replica; without these patterns they would be found
    // as new files and be synchronized themselves.
    Globals::addRegexpToIgnore("Name *.twyned.bak");
    Globals::addRegexpToIgnore(pattern);
  } catch (const Prefs::IllegalValue& e) {
    throw Util::Fatal(
        "The backupprefix and backupsuffix preferences give a malformed ignore "
        "pattern: " +
        e.message());
  }

  checkTemplates(prefix, suffix);
  Maker p = makeMaker(prefix);
  Maker s = makeMaker(suffix);
  // Both makers are built before either is installed, so a template refused above leaves the
  // previous naming in place.
  naming().prefix = std::move(p);
  naming().suffix = std::move(s);
  debug([] { Util::msg("Prefix and suffix regexps for backup filenames have been updated\n"); });
}

Promise<Unit> initBackupsOnAllRoots() {
  // The command runs for each root because the name makers and the translated preferences live in
  // the memory of the process that serves the root.
  return Globals::allRootsIter([](const Common::root& r) { return initBackupsCmd()(r, Unit{}); });
}

void initBackups() { Fibrel_unix::run(initBackupsOnAllRoots()); }

void resetNamingForTesting() { naming() = Naming{}; }

// ---- Stashing and rotation ----------------------------------------------------------------------

std::optional<std::pair<Fspath::t, Path::t>> backupPath(const Fspath::t& root,
                                                        const Path::t& path) {
  Fspath::t d = stashDirectory(root);
  Path::t b = backupName(path, 0);
  Fileinfo::fileType t1 = Fileinfo::get(true, root, path).fileType;
  Fileinfo::fileType t2 = Fileinfo::get(true, d, b).fileType;
  // Only two files or two symlinks can count as the same. A directory, a change of type or an
  // empty slot 0 leaves this false, so a directory is stashed anew each time.
  bool same = false;
  if (t1 == Fileinfo::fileType::FILE && t2 == Fileinfo::fileType::FILE) {
    same = Fingerprint::file(root, path) == Fingerprint::file(d, b);
  } else if (t1 == Fileinfo::fileType::SYMLINK && t2 == Fileinfo::fileType::SYMLINK) {
    same = Os::readLink(root, path) == Os::readLink(d, b);
  }
  if (same) {
    debug([&] {
      Util::msg("[%s / %s] = [%s / %s] = %s: no need to back up\n", Fspath::toString(d),
                Path::toString(b), Fspath::toString(root), Path::toString(path),
                describe(root, path));
    });
    // Returning before the rotation matters: stashing unchanged contents again would fill the
    // slots with duplicates and push out a version that differs.
    return std::nullopt;
  }
  debug([&] {
    Util::msg(
        "stashed [%s / %s] = %s is not equal to new [%s / %s] = %s (or one is a dir): "
        "stash!\n",
        Fspath::toString(d), Path::toString(b), describe(d, b), Fspath::toString(root),
        Path::toString(path), describe(root, path));
  });
  // From here on slot 0 is free and its parent directory is made next, so the caller can create
  // the target at once. The caller has to fill the slot, since the former version 0 has already
  // moved to 1.
  rotate(d, path, 0);
  mkdirectories(d, parentOf(b));
  return std::make_pair(d, b);
}

void backup(const Fspath::t& root, const Path::t& path, disposition disp) {
  Util::convertUnixErrorsToTransient("backup", [&] {
    debug([&] { Util::msg("backup: %s / %s\n", Fspath::toString(root), Path::toString(path)); });
    // A missing original ends the call for every disposition, as there is nothing to keep and
    // nothing to remove.
    if (!Os::exists(root, path)) {
      debug([&] {
        Util::msg("File %s in %s does not exist, so no need to back up\n", Path::toString(path),
                  Fspath::toString(root));
      });
      return;
    }
    // Used on the ways out where no rename has taken the original away. With AndRemove it is
    // deleted even when no backup was wanted; with the other dispositions it stays in place here.
    auto finish = [&] {
      if (disp == disposition::AndRemove) Os::delete_(root, path);
    };
    if (!shouldBackup(path)) {
      debug([&] {
        Util::msg("Path %s / %s does not need to be backed up\n", Fspath::toString(root),
                  Path::toString(path));
      });
      finish();
      return;
    }
    auto target = backupPath(root, path);
    // Version 0 already has these contents, so only the removal, if asked for, is left to do.
    if (!target) {
      finish();
      return;
    }
    const auto& [d, n] = *target;
    debug([&] {
      Util::msg("Backing up %s / %s to %s in %s\n", Fspath::toString(root), Path::toString(path),
                Path::toString(n), Fspath::toString(d));
    });
    auto copyInstead = [&] {
      // A partial copy must not pass for version 0 later.
      Util::unwindProtect(
          [&] { copyTree(root, path, d, n); },
          [&](const Util::Transient&) { Util::ignoreTransientErrors([&] { Os::delete_(d, n); }); });
      debug([&] {
        Util::msg("  Finished copying; deleting %s / %s\n", Fspath::toString(root),
                  Path::toString(path));
      });
      // Stands after the copy, so that the original is not removed before its copy has been made.
      finish();
    };
    // The original has to stay where it is, which rules out the rename below.
    if (disp == disposition::ByCopying) {
      copyInstead();
      return;
    }
    bool moved = false;
    // A rename avoids copying the data and takes the original away by itself, so finish is not
    // called after it. It can fail when the stash lies on another file system, as a central one
    // may, and then the copy takes over.
    try {
      Os::rename("backup", root, path, d, n);
      moved = true;
    } catch (const std::exception&) {
      debug([] { Util::msg("Rename failed -- copying instead\n"); });
    }
    if (!moved) copyInstead();
  });
}

void stashCurrentVersion(const Fspath::t& root, const Path::t& path,
                         const std::optional<Path::t>& source) {
  // Tested with path even when the contents come from source, and again for each child in the
  // recursion. A directory that does not match is therefore not entered, even if something below
  // it would match.
  if (!shouldBackupCurrent(path)) return;
  Util::convertUnixErrorsToTransient("stashCurrentVersion", [&] {
    // source says where the contents are read, path under which name they are kept; without a
    // source both are the same.
    Path::t s = source ? *source : path;
    debug([&] {
      Util::msg("stashCurrentVersion of %s (drawn from %s) in %s\n", Path::toString(path),
                Path::toString(s), Fspath::toString(root));
    });
    Fileinfo::t info = Fileinfo::get(true, root, s);
    switch (info.fileType) {
      case Fileinfo::fileType::ABSENT:
        return;
      case Fileinfo::fileType::FILE:
        if (auto t = backupPath(root, path)) {
          Copy::localFile(root, s, t->first, t->second, t->second, Copy::Copy{}, info.props,
                          Osx::ressLength(info.osxInfo.ressInfo), std::nullopt);
        }
        return;
      case Fileinfo::fileType::SYMLINK:
        if (auto t = backupPath(root, path)) {
          Os::symlink(t->first, t->second, Os::readLink(root, s));
        }
        return;
      case Fileinfo::fileType::DIRECTORY:
        // The children are stashed under their own paths with no source, so a different source for
        // the directory could not be carried down to them.
        if (source) {
          throw Platform::InvalidArgument(
              "Stasher.stashCurrentVersion: source path of a directory");
        }
        debug([] { Util::msg("Stashing recursively because file is a directory\n"); });
        for (const Name::t& c : Os::childrenOf(root, path)) {
          Path::t child = Path::child(path, c);
          // Backup names match the pattern that initBackupsLocal added to the ignore preferences,
          // so with a local stash this test also keeps backups from being stashed as if they were
          // originals.
          if (!Globals::shouldIgnore(child)) stashCurrentVersion(root, child, std::nullopt);
        }
        return;
    }
  });
}

std::optional<Fspath::t> getRecentVersion(const Fspath::t& root, const Path::t& path,
                                          const Os::fullFingerprint& fp) {
  return Util::convertUnixErrorsToTransient("getRecentVersion", [&]() -> std::optional<Fspath::t> {
    debug([&] {
      Util::msg("getRecentVersion of %s in %s\n", Path::toString(path), Fspath::toString(root));
    });
    Fspath::t d = stashDirectory(root);
    // The highest slot is maxbackups itself, matching what rotate keeps. A negative value still
    // leaves version 0 to be looked at.
    int last = std::max(maxbackups.read(), 0);
    // Newest first, so when several versions have the fingerprint the most recent one is returned.
    // A missing version is passed over and does not end the search.
    for (int i = 0; i <= last; i++) {
      Path::t n = backupName(path, i);
      Fileinfo::t info = Fileinfo::get(false, d, n);
      // Only a file can have a file's fingerprint.
      if (info.fileType != Fileinfo::fileType::FILE) continue;
      if (Os::fingerprint(d, n, info) == fp) {
        debug([&] {
          Util::msg("recent version %s found in %s\n", Path::toString(n), Fspath::toString(d));
        });
        return Fspath::concat(d, n);
      }
    }
    debug([&] {
      Util::msg("No recent version was available for %s on this root.\n", full(root, path));
    });
    return std::nullopt;
  });
}

// ---- Start-up
// -------------------------------------------------------------------------------------

void init() {
  // Names built from the templates of an earlier registration must not survive; backupName throws
  // until initBackupsLocal has run again.
  resetNamingForTesting();
  backuplocation = Prefs::createString(
      "backuplocation", "central", "where backups are stored ('local' or 'central')",
      "This preference determines whether backups should be kept locally, near the original "
      "files, or in a central directory specified by the \\texttt{backupdir} preference. If set "
      "to \\verb|local|, backups will be kept in the same directory as the original files, and "
      "if set to \\verb|central|, \\texttt{backupdir} will be used instead.");
  backupPred = Pred::create(
      "backup",
      "Including the preference \\texttt{-backup \\ARG{pathspec}} causes Twyned to keep backup "
      "files for each path that matches \\ARG{pathspec}.  These backup files are kept in the "
      "directory specified by the \\verb|backuplocation| preference. The backups are named "
      "according to the \\verb|backupprefix| and \\verb|backupsuffix| preferences. The number "
      "of versions that are kept is determined by the \\verb|maxbackups| preference.\n\n The "
      "syntax of \\ARG{pathspec} is described in \\sectionref{pathspec}{Path Specification}.");
  Pred::alias(backupPred, "mirror");
  backupnotPred = Pred::create(
      "backupnot",
      "The values of this preference specify paths or individual files or regular expressions "
      "that should {\\em not} be backed up, even if the {\\tt backup} preference selects "
      "them---i.e., it selectively overrides {\\tt backup}.  The same caveats apply here as with "
      "{\\tt ignore} and {\tt ignorenot}.");
  Pred::alias(backupnotPred, "mirrornot");
  backupprefix = Prefs::createString(
      "backupprefix", ".bak.$VERSION.", "prefix for the names of backup files",
      "When a backup for a file \\verb|NAME| is created, it is stored in a directory specified "
      "by \\texttt{backuplocation}, in a file called "
      "\\texttt{backupprefix}\\verb|NAME|\\texttt{backupsuffix}. \\texttt{backupprefix} can "
      "include a directory name (causing Twyned to keep all backup files for a given directory "
      "in a subdirectory with this name), and both  \\texttt{backupprefix} and "
      "\\texttt{backupsuffix} can contain the string\\ARG{\\$VERSION}, which will be replaced "
      "by the \\emph{age} of the backup (1 for the most recent, 2 for the second most recent, "
      "and so on...). This keyword is ignored if it appears in a directory name in the prefix; "
      "if it  does not appear anywhere in the prefix or the suffix, it will be automatically "
      "placed at the beginning of the suffix.");
  backupsuffix =
      Prefs::createString("backupsuffix", "", "a suffix to be added to names of backup files",
                          "See \\texttt{backupprefix} for full documentation.");
  backups =
      Prefs::createBool("backups", false, "keep backup copies of all files (see also 'backup')",
                        "Setting this flag to true is equivalent to  setting "
                        "\\texttt{backuplocation} to \\texttt{local} and \\texttt{backup} "
                        "to \\verb|Name *|.");
  maxbackups = Prefs::createInt(
      "maxbackups", 2, "number of backed up versions of a file",
      "This preference specifies the number of backup versions that will be kept by twyned, for "
      "each path that matches the predicate \\verb|backup|.  The default is 2.");
  Prefs::alias(maxbackups, "mirrorversions");
  Prefs::alias(maxbackups, "backupversions");
  backupdir = Prefs::createString(
      "backupdir", "", "Directory for storing centralized backups",
      "If this preference is set, Twyned will use it as the name of the directory used to store "
      "backup files specified by the {\\tt backup} preference, when {\\tt backuplocation} is set "
      "to \\verb|central|. It is checked {\\em after} the {\\tt TWYNEDBACKUPDIR} environment "
      "variable.");
  backupcurrentPred = Pred::create(
      "backupcurrent",
      "Including the preference \\texttt{-backupcurrent \\ARG{pathspec}}  causes Twyned to keep "
      "a backup of the {\\em current} version of every file matching \\ARG{pathspec}.   This "
      "file will be saved as a backup with version number 000. Such backups can be used as "
      "inputs to external merging programs, for instance.  See the documentatation for the "
      "\\verb|merge| preference. For more details, see \\sectionref{merge}{Merging Conflicting "
      "Versions}.\n\n The syntax of \\ARG{pathspec} is described in "
      "\\sectionref{pathspec}{Path Specification}.");
  backupcurrentnotPred =
      Pred::create("backupcurrentnot",
                   "Exceptions to \\verb|backupcurrent|, like the \\verb|ignorenot| preference.");
  // initBackupsOnAllRoots depends on this registration. The handler ignores the root it is given,
  // because the set-up applies to the whole process and not to a single root.
  initBackupsCmd() =
      Remote::registerRootCmd<Unit, Unit>("initBackups", [](Fspath::t, Unit) -> Promise<Unit> {
        initBackupsLocal();
        return Fibrel::return_(Unit{});
      });
}

}  // namespace Stasher
