// update.cpp — archive entries, start-up (the remote commands, init) and the names of archives.
#include "engine/update.h"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>

#include "engine/stasher.h"
#include "engine/update_internal.h"
#include "replica/globals.h"
#include "twbase/rx.h"
#include "twbase/twprintf.h"
#include "twbase/util.h"

namespace Update {

using namespace internal;

namespace {

// Like Util::convertUnixErrorsToFatal, but a Util::Transient passes unchanged: a pending action
// that fails transiently must roll its transaction back, not stop the run.
template <class F>
void keepTransient(std::string_view where, F&& thunk) {
  try {
    // The body runs in place. The Transient clause has to stand before the catch-all, because
    // handlers are tried in order and the catch-all would otherwise turn a transient failure into
    // a fatal one.
    thunk();
  } catch (const Util::Transient&) {
    throw;
  } catch (...) {
    Util::convertException(where, Util::ConversionKind::Fatal, std::current_exception());
  }
}

// A root command from a plain function of (fspath, argument).
template <class A, class R, class F>
Remote::RootCmd<A, R> registerCmd(const std::string& name, F f) {
  // Adapts a synchronous function to the promise-returning shape that Remote expects. f is
  // captured by value because the registered command outlives this call, while the inner thunk
  // borrows fspath and arg from the running handler and so must not be kept beyond it.
  return Remote::registerRootCmd<A, R>(
      name, std::function<Promise<R>(Fspath::t, A)>([f](Fspath::t fspath, A arg) -> Promise<R> {
        return Fibrel::apply([&]() -> Promise<R> { return Fibrel::return_(f(fspath, arg)); });
      }));
}

}  // namespace

namespace internal {

// ---- Tables held by this host process ----

std::map<std::string, archive>& archives = *new std::map<std::string, archive>;
std::map<std::string, Fileinfo::t> archiveInfos;
// The two answer tables hold a checksum together with a string per root. init() empties both, so
// no answer survives a restart of the engine within one process.
std::map<std::string, std::pair<checksum, std::string>> archiveAnswers;
std::map<std::string, std::pair<checksum, std::string>> preparedAnswers;
std::set<std::string> failedCommits;
// The key pairs the root's global name with the transaction, so two roots served by one process
// keep separate action lists even when they share a transaction id. The vector keeps the actions
// in the order they were added.
std::map<std::pair<std::string, transactionId>, std::vector<std::function<void()>>> pending;

// ---- Client state ----

bool locked = false;
transactionId transactionCounter = 0;

// ---- Detection state ----

long progressCounter = 0;
double lastStatusTime = 0.0;
// Empty until init() compiles the rule at its very end, so name checks that depend on it require
// init() to have run.
std::optional<Rx::t> badNameRx;
std::optional<bool> someHostIsRunningWindowsOverride;

// ---- Remote commands ----

Remote::RootCmd<archiveKind, Unit> removeArchiveCmd;
// These handles are default-constructed here and become usable only when registerCommands()
// assigns them. Each template pair gives the argument and answer types, which must agree with the
// registration below.
Remote::RootCmd<Unit, Unit> commitArchiveCmd;
Remote::RootCmd<Unit, Unit> postCommitArchiveCmd;
Remote::RootCmd<Unit, Unit> dumpArchiveCmd;
Remote::RootCmd<bool, loadAnswer> loadArchiveCmd;
Remote::RootCmd<transactionId, Unit> softCommitCmd;
Remote::RootCmd<transactionId, Unit> rollBackCmd;
Remote::RootCmd<Unit, std::optional<std::string>> lockArchiveCmd;
Remote::RootCmd<Unit, Unit> unlockArchiveCmd;
Remote::RootCmd<Unit, std::pair<bool, bool>> archivesExistCmd;
Remote::RootCmd<Unit, std::tuple<std::string, std::string, bool>> archiveNameCmd;
Remote::RootCmd<Path::t, Path::t> translatePathCmd;
Remote::RootCmd<std::vector<Path::t>, std::vector<Common::updateItem>> findCmd;
Remote::RootCmd<std::string, std::optional<checksum>> prepareCommitCmd;
Remote::RootCmd<std::tuple<Path::t, Common::updateItem, transactionId>, std::pair<Path::t, archive>>
    updateArchiveCmd;
Remote::RootCmd<flatEqual, Unit> markEqualCmd;
// A command carries a single argument, so several values travel as one tuple: path, source
// location, new entry, transaction id and the check flag. The handler unpacks them by position, so
// a reordering here must be repeated there.
Remote::RootCmd<std::tuple<Path::t, std::optional<location>, archive, transactionId, bool>, Path::t>
    replaceArchiveCmd;
Remote::RootCmd<std::tuple<Path::t, std::optional<Props::t>, Common::updateItem, transactionId>,
                Path::t>
    updatePropsCmd;
Remote::RootCmd<std::pair<Path::t, Common::updateItem>, Unit> checkNoUpdatesCmd;

}  // namespace internal

// ==== Archive entries ==========================================================================

namespace {

// 1 << 20 is 1,048,576 bytes. It is a threshold for spilling rather than a cap: the buffer is
// tested only on entry to a subtree and can already be larger by then.
constexpr size_t spillBlock = 1 << 20;

// Writes the tree in order: tag 0 for an empty subtree, or tag 1 followed by left, name, entry,
// right and height. A directory entry leads back here through ArchiveDir::marshal, so the
// recursion follows both the nesting of directories and the height of each map. A map with one
// name is written as 1, 0, name, entry, 0, 1.
void putChildren(Marshal::Writer& w, const children& m) {
  // Spilling happens before this subtree's tag is written. When archiveSpill is not set, the whole
  // value gathers in the writer.
  if (archiveSpill && w.data().size() >= spillBlock) (*archiveSpill)(w);
  const auto* n = m.node();
  if (!n) {
    w.uint64(0);
    return;
  }
  w.uint64(1);
  putChildren(w, n->left);
  w.put(n->key);
  w.put(n->value);
  putChildren(w, n->right);
  w.put(static_cast<long>(n->height));
}

// The exact mirror of putChildren: a field moved in one must move in the other, or existing
// archive files no longer decode.
children readChildren(Marshal::Reader& r) {
  Marshal::Reader::Nest nest(r);
  if (r.tag(2) == 0) return children();
  // Each part is read in its own statement because C++ leaves the evaluation order of function
  // arguments unspecified. Reading them inside the create call could consume the stream in the
  // wrong order.
  children left = readChildren(r);
  Name::t key = r.get<Name::t>();
  archive value = r.get<archive>();
  children right = readChildren(r);
  long height = r.get<long>();
  int hl = left.height(), hr = right.height();
  // The stored height must be one more than the taller side, and the sides may differ by at most
  // 2. Heights 3 and 1 with a stored 4 pass; heights 4 and 1 fail even with a stored 5, since 4 >
  // 1 + 2. The stored number serves only this check and is not handed to create.
  if (height != std::max(hl, hr) + 1 || hl > hr + 2 || hr > hl + 2)
    r.fail("directory map out of balance");
  return NameMap::create(std::move(left), std::move(key), std::move(value), std::move(right));
}

}  // namespace

namespace internal {

// Flattens the map into pointers in map order without copying entries. The pointers refer into the
// tree, so the result must not be used after the map it came from is gone; never pass a temporary
// whose result is kept.
std::vector<std::pair<const Name::t*, const archive*>> bindings(const children& m) {
  std::vector<std::pair<const Name::t*, const archive*>> out;
  NameMap::iter([&](const Name::t& k, const archive& v) { out.emplace_back(&k, &v); }, m);
  return out;
}

}  // namespace internal

// Properties come first and children second, and unmarshal reads them in that same order. The
// order is part of the stored format.
void ArchiveDir::marshal(Marshal::Writer& w) const {
  w.put(props);
  putChildren(w, children);
}

ArchiveDir ArchiveDir::unmarshal(Marshal::Reader& r) {
  ArchiveDir d;
  d.props = r.get<Props::t>();
  d.children = readChildren(r);
  return d;
}

bool operator==(const ArchiveDir& a, const ArchiveDir& b) {
  if (!(a.props == b.props)) return false;
  // Comparing flattened bindings rather than nodes makes two maps equal when they hold the same
  // names and entries, even if insertions left their trees with different shapes. Comparing
  // entries recurses into subdirectories.
  auto x = bindings(a.children), y = bindings(b.children);
  // Equal sizes are required before the loop, which indexes both vectors with one counter.
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (!(*x[i].first == *y[i].first) || !(*x[i].second == *y[i].second)) return false;
  return true;
}

std::string archiveConstructorName(const archive& a) {
  // Indexed by the variant's alternative number, so this list must follow the order of
  // alternatives in archive::Base.
  static const char* const names[] = {"ArchiveDir", "ArchiveFile", "ArchiveSymlink", "NoArchive"};
  return names[a.index()];
}

// ==== Start-up =================================================================================

Prefs::Pref<std::string> rootsNamePref;
Prefs::Pref<std::vector<std::string>> rootaliasPref;
Prefs::Pref<bool> showarchivePref;
Prefs::Pref<bool> dumparchivesPref;
Prefs::Pref<bool> ignorelocksPref;
Prefs::Pref<std::vector<std::string>> mountpointPref;
Prefs::Pref<std::string> fastcheckPref;
Pred::t immutable;
Pred::t immutablenot;
bool foundArchives = true;
std::function<void(const Fspath::t&, const localPath&)> stashCurrentVersionHook;

namespace {

// Builds one case-blind pattern, so "AUX" is caught like "aux". The reserved words and the run of
// dots stand alone as whole alternatives, while the special characters are padded with any text on
// both sides, so one of them anywhere in a name is enough.
Rx::t makeBadNameRx() {
  std::string special;
  // Adds the 32 control characters, 0 to 31. The zero character is among them, so the set relies
  // on std::string keeping its length rather than on a terminator.
  for (int c = 0; c < 0x20; ++c) special.push_back(static_cast<char>(c));
  special += "\\/<>:\"|";
  return Rx::caseInsensitive(Rx::alt({
      Rx::rep0(Rx::str(".")),
      Rx::str("aux"),
      Rx::str("con"),
      Rx::str("lpt1"),
      Rx::str("prn"),
      Rx::seq({Rx::rep0(Rx::any()), Rx::set(special), Rx::rep0(Rx::any())}),
  }));
}

// Binds each handle to the function that serves it on the root's host. Plain functions go through
// registerCmd; those that already return a promise are registered directly, so their result is not
// wrapped in a second promise. The name strings identify the commands between hosts, so client and
// server must use the same ones.
void registerCommands() {
  removeArchiveCmd =
      registerCmd<archiveKind, Unit>("removeArchive", [](const Fspath::t& f, archiveKind k) {
        removeArchiveLocal(f, k);
        return Unit{};
      });
  commitArchiveCmd = registerCmd<Unit, Unit>("commitArchive", [](const Fspath::t& f, Unit) {
    commitArchiveLocal(f);
    return Unit{};
  });
  postCommitArchiveCmd = Remote::registerRootCmd<Unit, Unit>(
      "postCommitArchive", std::function<Promise<Unit>(Fspath::t, Unit)>(
                               [](Fspath::t f, Unit) { return postCommitArchiveLocal(f); }));
  dumpArchiveCmd = registerCmd<Unit, Unit>("dumpArchive", [](const Fspath::t& f, Unit) {
    // A root whose host declined to load (a first run) has nothing to dump.
    if (archives.count(globalArchiveName(f))) dumpArchiveLocal(f);
    return Unit{};
  });
  loadArchiveCmd = Remote::registerRootCmd<bool, loadAnswer>(
      "loadArchive", std::function<Promise<loadAnswer>(Fspath::t, bool)>(loadArchiveLocal));
  softCommitCmd =
      registerCmd<transactionId, Unit>("softCommit", [](const Fspath::t& f, transactionId id) {
        // The client sends only the transaction id. The host derives the table key from its own
        // fspath, which gives the key under which pending actions were added for that root.
        keepTransient("softCommit", [&] { softCommitLocal(globalArchiveName(f), id); });
        return Unit{};
      });
  rollBackCmd =
      registerCmd<transactionId, Unit>("rollBack", [](const Fspath::t& f, transactionId id) {
        // Wrapped like softCommit, so both ways of ending a transaction report failures alike:
        // transient ones pass through and others become fatal.
        keepTransient("rollBack", [&] { rollBackLocal(globalArchiveName(f), id); });
        return Unit{};
      });
  lockArchiveCmd = registerCmd<Unit, std::optional<std::string>>(
      "lockArchive", [](const Fspath::t& f, Unit) { return lockArchiveLocal(f); });
  unlockArchiveCmd = registerCmd<Unit, Unit>("unlockArchive", [](const Fspath::t& f, Unit) {
    unlockArchiveLocal(f);
    return Unit{};
  });
  archivesExistCmd = registerCmd<Unit, std::pair<bool, bool>>(
      "archivesExist", [](const Fspath::t& f, Unit) { return archivesExistLocal(f); });
  archiveNameCmd = registerCmd<Unit, std::tuple<std::string, std::string, bool>>(
      "archiveName", [](const Fspath::t& f, Unit) { return archiveNameLocal(f); });
  translatePathCmd = registerCmd<Path::t, Path::t>(
      "translatePath",
      [](const Fspath::t& f, const Path::t& p) { return translatePathLocal(f, p); });
  findCmd = Remote::registerRootCmd<std::vector<Path::t>, std::vector<Common::updateItem>>(
      "find",
      std::function<Promise<std::vector<Common::updateItem>>(Fspath::t, std::vector<Path::t>)>(
          findLocalConcurrently));
  prepareCommitCmd = Remote::registerRootCmd<std::string, std::optional<checksum>>(
      "prepareCommit",
      std::function<Promise<std::optional<checksum>>(Fspath::t, std::string)>(prepareCommitLocal));
  updateArchiveCmd = registerCmd<std::tuple<Path::t, Common::updateItem, transactionId>,
                                 std::pair<Path::t, archive>>(
      "updateArchive", [](const Fspath::t& f, const auto& a) {
        return updateArchiveLocal(f, std::get<0>(a), std::get<1>(a), std::get<2>(a));
      });
  markEqualCmd =
      registerCmd<flatEqual, Unit>("markEqual", [](const Fspath::t& f, const flatEqual& v) {
        markEqualLocalFlat(f, v);
        return Unit{};
      });
  replaceArchiveCmd =
      registerCmd<std::tuple<Path::t, std::optional<location>, archive, transactionId, bool>,
                  Path::t>("replaceArchive", [](const Fspath::t& f, const auto& a) {
        return replaceArchiveLocal(f, std::get<0>(a), std::get<1>(a), std::get<2>(a),
                                   std::get<3>(a), std::get<4>(a));
      });
  updatePropsCmd =
      registerCmd<std::tuple<Path::t, std::optional<Props::t>, Common::updateItem, transactionId>,
                  Path::t>("updateProps", [](const Fspath::t& f, const auto& a) {
        return updatePropsLocal(f, std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a));
      });
  checkNoUpdatesCmd = Remote::registerRootCmd<std::pair<Path::t, Common::updateItem>, Unit>(
      "checkNoUpdates",
      std::function<Promise<Unit>(Fspath::t, std::pair<Path::t, Common::updateItem>)>(
          [](Fspath::t f, std::pair<Path::t, Common::updateItem> a) {
            return checkNoUpdatesOnRoot(f, a.first, a.second);
          }));
}

}  // namespace

// Returns the engine to its starting state in three steps: empty the tables and flags, create the
// preferences, then register the commands and compile the name rule. The per-thread name caches
// further down are not cleared, and need not be, because their entries are matched against the
// values they were computed from.
void init() {
  archives.clear();
  archiveInfos.clear();
  archiveAnswers.clear();
  preparedAnswers.clear();
  failedCommits.clear();
  pending.clear();
  locked = false;
  transactionCounter = 0;
  // Starts as true, so an ordinary load that needs no recovery leaves it meaning that archives
  // were found.
  foundArchives = true;
  progressCounter = 0;
  lastStatusTime = 0.0;
  // With no override, the question whether some host runs Windows falls back to the preference in
  // Globals.
  someHostIsRunningWindowsOverride.reset();
  // Adapts the two-argument hook to Stasher's three-argument function by passing no value for the
  // last one. Tests or callers may replace the hook after init().
  stashCurrentVersionHook = [](const Fspath::t& f, const localPath& p) {
    Stasher::stashCurrentVersion(f, p, std::nullopt);
  };

  rootsNamePref = Prefs::createString("rootsName", "", "*Canonical root names", "");
  rootaliasPref = Prefs::createStringList(
      "rootalias", "Register alias for canonical root names",
      "When calculating the name of the archive files for a given pair of roots, Twyned replaces "
      "any roots matching the left-hand side of any rootalias rule by the corresponding "
      "right-hand side.");
  showarchivePref = Prefs::createBool(
      "showarchive", false, "show name of archive and 'true names' (for rootalias) of roots",
      "When this preference is set, Twyned will print out the 'true names'of the roots, in the "
      "same form as is expected by the {\\tt rootalias}preference.");
  Prefs::alias(showarchivePref, "showArchiveName");
  dumparchivesPref = Prefs::createBool(
      "dumparchives", false, "*dump contents of archives just after loading",
      "When this preference is set, Twyned will create a file twyned.dump on each host, "
      "containing a text summary of the archive, immediately after loading it.");
  ignorelocksPref = Prefs::createBool(
      "ignorelocks", false, "ignore locks left over from previous run (dangerous!)",
      "When this preference is set, Twyned will ignore any lock files that may have been left "
      "over from a previous run of Twyned that was interrupted while reading or writing archive "
      "files; by default, when Twyned sees these lock files it will stop and request "
      "manualintervention.  This option should be set only if you are {\\em positive} that no "
      "other instance of Twyned might be concurrently accessing the same archive files (e.g., "
      "because there was only one instance of twyned running and it has just crashed or you have "
      "just killed it).  It is probably not a good idea to set this option in a profile: it is "
      "intended for command-line use.");
  mountpointPref = Prefs::createStringList(
      "mountpoint", "abort if this path does not exist",
      "Including the preference \\texttt{-mountpoint PATH} causes Twyned to double-check, at the "
      "end of update detection, that \\texttt{PATH} exists and abort if it does not.");
  fastcheckPref = Prefs::createString(
      "fastcheck", "default", "do fast update detection (`true', `false', or `default')",
      "When this preference is set to \\verb|true|, Twyned will use the modification time and "
      "length of a file as a `pseudo inode number' when scanning replicas for updates, instead of "
      "reading the full contents of every file.  When set to \\verb|default|, it is on under "
      "Unix and off under Windows.");
  immutable = Pred::create(
      "immutable",
      "This preference specifies paths for directories whose immediate children are all "
      "immutable files --- i.e., once a file has been created, its contents never changes.  When "
      "scanning for updates, Twyned does not check whether these files have been modified.");
  immutablenot =
      Pred::create("immutablenot", "This preference overrides the preference \\texttt{immutable}.");
  registerCommands();
  badNameRx = makeBadNameRx();
}

// ==== Names ====================================================================================

std::string getRootsName() { return rootsNamePref.read(); }

// The rules are compared with the original name only, so they do not chain: with "a -> b" and "b
// -> c", the root a becomes b, not c. A name that no rule matches is returned as it is.
std::string aliasRootName(const Common::root& r) {
  std::string n = Common::root2string(r);
  std::optional<std::string> result;
  // The loop goes on after a match so that a malformed later rule is still reported. An entry such
  // as "a -> b -> c" splits into three pieces and is rejected.
  for (const auto& entry : rootaliasPref.read()) {
    auto pieces = Util::splitIntoWordsByString(entry, " -> ");
    if (pieces.size() != 2)
      throw Util::Fatal(
          Twprintf::sprintf("rootalias %s should be two strings separated by ' -> '", entry));
    std::string left = Util::trimWhitespace(pieces[0]), right = Util::trimWhitespace(pieces[1]);
    // Testing for an empty result first makes the earliest matching rule win.
    if (!result && left == n) result = right;
  }
  if (!result) return n;
  if (*result != n)
    UPDATE_DEBUG("rootalias", "Canonical root name %s is aliased to %s\n", n, *result);
  return *result;
}

// Gives the same text whatever order the roots are listed in, which matters because the archive
// file names are hashed from it.
std::string rootsNameOf(const std::vector<Common::root>& roots) {
  std::vector<Common::root> sorted = roots;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return Common::compareRoots(a, b) < 0; });
  std::vector<std::string> names;
  for (const auto& r : sorted) {
    Common::root remote = r;
    // A local root is given this host's name, as globalArchiveName does, so the root is named
    // alike in both places.
    if (std::holds_alternative<Common::Local>(r.first))
      remote.first = Common::Remote{Os::localHostName()};
    names.push_back(aliasRootName(remote));
  }
  // Sorting again after aliasing is needed because a replacement can change the order. If the
  // names a and z are in order and a becomes zz, the joined text must be "z, zz".
  std::sort(names.begin(), names.end());
  return Util::concatMap(
      ", ", [](const std::string& s) { return s; }, names);
}

// Must run before archive names or temporary suffixes are asked for, since both hash the value
// stored here; changing it later points the same root at different files.
void storeRootsName() { rootsNamePref.set(rootsNameOf(Globals::rootsList())); }

std::string globalArchiveName(const Fspath::t& fspath) {
  // Asked several times for every propagated item: without aliases the name depends only on the
  // root and the host, so the names of the last few roots are kept (per thread: scans ask on
  // threads of their own).
  struct Known {
    std::string fspath, host, name;
  };
  // Being per thread, the list needs no lock.
  thread_local std::vector<Known> known;
  const std::string& host = Os::localHostName();
  // The cache is bypassed in both directions while any alias rule exists, so an aliased name is
  // never stored and a rule is never missed. It also means malformed rules are reported on each
  // call.
  const bool plain = rootaliasPref.read().empty();
  if (plain) {
    for (const Known& k : known)
      if (k.fspath == fspath.text() && k.host == host) return k.name;
  }
  std::string name = aliasRootName(Common::root(Common::Remote{host}, fspath));
  if (plain) {
    // At most four names are kept. A fifth drops the oldest one added, and a hit does not renew an
    // entry's age.
    if (known.size() >= 4) known.erase(known.begin());
    known.push_back(Known{fspath.text(), host, name});
  }
  return name;
}

namespace {

std::string md5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest length comes back in len: MD5 yields 16 bytes, which become 32 hexadecimal digits.
  // The buffer has OpenSSL's maximum digest size, so it fits whichever algorithm is chosen.
  if (EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr) != 1)
    throw Util::Fatal("MD5 digest failed");
  return Fingerprint::toString(std::string(reinterpret_cast<const char*>(md), len));
}

// The prefix is what keeps a root's four files apart, since they share one hash. There is no
// default case, so a value outside the enumeration reaches the internal error after the switch.
const char* kindPrefix(archiveKind k) {
  switch (k) {
    case archiveKind::MainArchive:
      return "ar";
    case archiveKind::NewArchive:
      return "tm";
    case archiveKind::ScratchArchive:
      return "sc";
    case archiveKind::LockFile:
      return "lk";
  }
  internalError("archive kind");
}

}  // namespace

namespace {

// The format number is part of the hashed text, so a new format gives new file names and leaves
// archives of the old format untouched under theirs. The messages show the full digest even where
// only its first six digits are used.
std::string hashcode(const Fspath::t& fspath, bool show) {
  std::string s =
      Twprintf::sprintf("%s;%s;%d", globalArchiveName(fspath), getRootsName(), archiveFormat);
  std::string d = md5Hex(s);
  if (show) {
    UPDATE_DEBUG("update+", "Archive name is %s; hashcode is %s\n", s, d);
    if (showarchivePref.read()) Util::msg("Archive name is %s; hashcode is %s\n", s, d);
  }
  return Util::osType() == Util::OsType::Win32 ? d.substr(0, 6) : d;
}

}  // namespace

std::string archiveHashcode(const Fspath::t& fspath) { return hashcode(fspath, true); }

// The cache key is the pair of inputs that can change during a run; the format number is constant
// and is left out. The global name is worked out afresh on each call, so a changed alias selects a
// different entry.
std::string tempSuffix(const Fspath::t& fspath) {
  // A digest per copied item otherwise; the inputs of the digest decide the suffix.
  struct Known {
    std::string name, rootsName, suffix;
  };
  thread_local std::vector<Known> known;
  std::string name = globalArchiveName(fspath);
  const std::string& rootsName = rootsNamePref.read();
  for (const Known& k : known)
    if (k.name == name && k.rootsName == rootsName) return k.suffix;
  // Passing false keeps the name message from being printed for temporary files.
  std::string suffix = Os::tempSuffixFor(hashcode(fspath, false));
  if (known.size() >= 4) known.erase(known.begin());
  known.push_back(Known{std::move(name), rootsName, suffix});
  return suffix;
}

// Joins the two-letter kind prefix to the hash: 2 + 32 = 34 characters on Unix, 2 + 6 = 8 on
// Windows. The global name is returned beside it because the archive loader and writer take it
// along with the file.
std::pair<Fspath::t, std::string> archiveFileName(const Fspath::t& fspath, archiveKind kind) {
  std::string name = globalArchiveName(fspath);
  return {Os::fileInProgramDir(kindPrefix(kind) + archiveHashcode(fspath)), name};
}

}  // namespace Update
