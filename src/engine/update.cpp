// update.cpp — archives, update detection, archive commit and archive maintenance.
#include "engine/update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "engine/stasher.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/fibrel_util.h"
#include "fibrel/workpool.h"
#include "platform/posix.h"
#include "replica/globals.h"
#include "replica/lock.h"
#include "replica/remote.h"
#include "replica/twutil.h"
#include "replica/xferhint.h"
#include "twbase/rx.h"
#include "twbase/trace.h"
#include "twbase/twprintf.h"
#include "twbase/util.h"

namespace Update {

using Fibrel::Promise;
using Fibrel::Unit;

namespace {

constexpr int archiveFormat = 22;
constexpr int archiveMaxNesting = 1 << 16;

// A debug line whose arguments are computed only when the category is on (detection writes one
// per file).
#define UPDATE_DEBUG(category, ...) Trace::debug(category, [&] { Util::msg(__VA_ARGS__); })

[[noreturn]] void internalError(const std::string& what) {
  throw std::logic_error("Update: " + what);
}

// Like Util::convertUnixErrorsToFatal, but a Util::Transient passes unchanged: a pending action
// that fails transiently must roll its transaction back, not stop the run.
template <class F>
void keepTransient(std::string_view where, F&& thunk) {
  try {
    thunk();
  } catch (const Util::Transient&) {
    throw;
  } catch (...) {
    Util::convertException(where, Util::ConversionKind::Fatal, std::current_exception());
  }
}

// ---- Tables held by this host process ----

std::map<std::string, archive> archives;
std::map<std::string, Fileinfo::t> archiveInfos;
std::map<std::pair<std::string, transactionId>, std::vector<std::function<void()>>> pending;

// ---- Client state ----

bool locked = false;
transactionId transactionCounter = 0;

// ---- Detection state ----

long progressCounter = 0;
double lastStatusTime = 0.0;
std::optional<Rx::t> badNameRx;
std::optional<bool> someHostIsRunningWindowsOverride;

bool someHostIsRunningWindows() {
  if (someHostIsRunningWindowsOverride) return *someHostIsRunningWindowsOverride;
  return Globals::someHostIsRunningWindows.registered() && Globals::someHostIsRunningWindows.read();
}

bool shouldIgnore(const Path::t& p) {
  return Globals::ignorePred.valid() && Globals::shouldIgnore(p);
}

// ---- Remote commands ----

Remote::RootCmd<archiveKind, Unit> removeArchiveCmd;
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
using flatEqual = std::vector<std::pair<Path::t, Common::updateContent>>;
Remote::RootCmd<flatEqual, Unit> markEqualCmd;
Remote::RootCmd<std::tuple<Path::t, std::optional<location>, archive, transactionId, bool>, Path::t>
    replaceArchiveCmd;
Remote::RootCmd<std::tuple<Path::t, std::optional<Props::t>, Common::updateItem, transactionId>,
                Path::t>
    updatePropsCmd;
Remote::RootCmd<std::pair<Path::t, Common::updateItem>, Unit> checkNoUpdatesCmd;

// A root command from a plain function of (fspath, argument).
template <class A, class R, class F>
Remote::RootCmd<A, R> registerCmd(const std::string& name, F f) {
  return Remote::registerRootCmd<A, R>(
      name, std::function<Promise<R>(Fspath::t, A)>([f](Fspath::t fspath, A arg) -> Promise<R> {
        return Fibrel::apply([&]() -> Promise<R> { return Fibrel::return_(f(fspath, arg)); });
      }));
}

void markEqualLocalFlat(const Fspath::t& fspath, const flatEqual& values);

}  // namespace

// ==== Archive entries ==========================================================================

namespace {

void putChildren(Marshal::Writer& w, const children& m) {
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

children readChildren(Marshal::Reader& r) {
  Marshal::Reader::Nest nest(r);
  if (r.tag(2) == 0) return children();
  children left = readChildren(r);
  Name::t key = r.get<Name::t>();
  archive value = r.get<archive>();
  children right = readChildren(r);
  long height = r.get<long>();
  int hl = left.height(), hr = right.height();
  if (height != std::max(hl, hr) + 1 || hl > hr + 2 || hr > hl + 2)
    r.fail("directory map out of balance");
  return NameMap::create(std::move(left), std::move(key), std::move(value), std::move(right));
}

// The bindings of a map in its order.
std::vector<std::pair<const Name::t*, const archive*>> bindings(const children& m) {
  std::vector<std::pair<const Name::t*, const archive*>> out;
  NameMap::iter([&](const Name::t& k, const archive& v) { out.emplace_back(&k, &v); }, m);
  return out;
}

}  // namespace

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
  auto x = bindings(a.children), y = bindings(b.children);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (!(*x[i].first == *y[i].first) || !(*x[i].second == *y[i].second)) return false;
  return true;
}

std::string archiveConstructorName(const archive& a) {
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

Rx::t makeBadNameRx() {
  std::string special;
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
  postCommitArchiveCmd = registerCmd<Unit, Unit>("postCommitArchive", [](const Fspath::t& f, Unit) {
    postCommitArchiveLocal(f);
    return Unit{};
  });
  dumpArchiveCmd = registerCmd<Unit, Unit>("dumpArchive", [](const Fspath::t& f, Unit) {
    // A root whose host declined to load (a first run) has nothing to dump.
    if (archives.count(globalArchiveName(f))) dumpArchiveLocal(f);
    return Unit{};
  });
  loadArchiveCmd = registerCmd<bool, loadAnswer>(
      "loadArchive",
      [](const Fspath::t& f, bool optimistic) { return loadArchiveLocal(f, optimistic); });
  softCommitCmd =
      registerCmd<transactionId, Unit>("softCommit", [](const Fspath::t& f, transactionId id) {
        keepTransient("softCommit", [&] { softCommitLocal(globalArchiveName(f), id); });
        return Unit{};
      });
  rollBackCmd =
      registerCmd<transactionId, Unit>("rollBack", [](const Fspath::t& f, transactionId id) {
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
  findCmd = registerCmd<std::vector<Path::t>, std::vector<Common::updateItem>>(
      "find", [](const Fspath::t& f, const std::vector<Path::t>& p) { return findLocal(f, p); });
  prepareCommitCmd = registerCmd<std::string, std::optional<checksum>>(
      "prepareCommit",
      [](const Fspath::t& f, const std::string& magic) { return prepareCommitLocal(f, magic); });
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
  checkNoUpdatesCmd = registerCmd<std::pair<Path::t, Common::updateItem>, Unit>(
      "checkNoUpdates", [](const Fspath::t& f, const std::pair<Path::t, Common::updateItem>& a) {
        checkNoUpdatesLocal(f, a.first, a.second);
        return Unit{};
      });
}

}  // namespace

void init() {
  archives.clear();
  archiveInfos.clear();
  pending.clear();
  locked = false;
  transactionCounter = 0;
  foundArchives = true;
  progressCounter = 0;
  lastStatusTime = 0.0;
  someHostIsRunningWindowsOverride.reset();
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

std::string aliasRootName(const Common::root& r) {
  std::string n = Common::root2string(r);
  std::optional<std::string> result;
  for (const auto& entry : rootaliasPref.read()) {
    auto pieces = Util::splitIntoWordsByString(entry, " -> ");
    if (pieces.size() != 2)
      throw Util::Fatal(
          Twprintf::sprintf("rootalias %s should be two strings separated by ' -> '", entry));
    std::string left = Util::trimWhitespace(pieces[0]), right = Util::trimWhitespace(pieces[1]);
    if (!result && left == n) result = right;
  }
  if (!result) return n;
  if (*result != n)
    UPDATE_DEBUG("rootalias", "Canonical root name %s is aliased to %s\n", n, *result);
  return *result;
}

std::string rootsNameOf(const std::vector<Common::root>& roots) {
  std::vector<Common::root> sorted = roots;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return Common::compareRoots(a, b) < 0; });
  std::vector<std::string> names;
  for (const auto& r : sorted) {
    Common::root remote = r;
    if (std::holds_alternative<Common::Local>(r.first))
      remote.first = Common::Remote{Os::localHostName()};
    names.push_back(aliasRootName(remote));
  }
  std::sort(names.begin(), names.end());
  return Util::concatMap(
      ", ", [](const std::string& s) { return s; }, names);
}

void storeRootsName() { rootsNamePref.set(rootsNameOf(Globals::rootsList())); }

std::string globalArchiveName(const Fspath::t& fspath) {
  return aliasRootName(Common::root(Common::Remote{Os::localHostName()}, fspath));
}

namespace {

std::string md5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr) != 1)
    throw Util::Fatal("MD5 digest failed");
  return Fingerprint::toString(std::string(reinterpret_cast<const char*>(md), len));
}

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

std::string tempSuffix(const Fspath::t& fspath) {
  return Os::tempSuffixFor(hashcode(fspath, false));
}

std::pair<Fspath::t, std::string> archiveFileName(const Fspath::t& fspath, archiveKind kind) {
  std::string name = globalArchiveName(fspath);
  return {Os::fileInProgramDir(kindPrefix(kind) + archiveHashcode(fspath)), name};
}

// ==== Archive files ============================================================================

namespace {

std::string headerLine1() { return Twprintf::sprintf("Twyned archive format %d", archiveFormat); }
std::string headerLine2(const std::string& globalName) {
  return Twprintf::sprintf("Archive for root %s synchronizing roots %s", globalName,
                           getRootsName());
}

bool fileExists(const Fspath::t& f) { return Posix::lstatIfExists(f.text()).has_value(); }

std::string readWholeFile(const std::string& path) {
  Posix::Fd fd = Posix::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  std::string data = Posix::readToEnd(fd.get());
  fd.close();
  return data;
}

// A line as a channel gives it: up to the line feed or the end; the end itself is EndOfFile.
std::string readLine(const std::string& data, size_t& pos) {
  if (pos >= data.size()) throw Platform::EndOfFile();
  size_t nl = data.find('\n', pos);
  std::string line = data.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
  pos = nl == std::string::npos ? data.size() : nl + 1;
  return line;
}

// Writes `data` to a fresh temporary file beside `target` (mode 0600) and renames it into place.
void writeFileAtomically(const std::string& target, const std::function<void(int)>& write) {
  std::string tmp = target + ".tmp";
  try {
    Posix::Fd fd = Posix::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    Posix::fchmod(fd.get(), 0600);
    write(fd.get());
    Posix::fsync(fd.get());
    fd.close();
    Posix::rename(tmp, target);
  } catch (...) {
    try {
      Posix::unlink(tmp);
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

std::optional<std::tuple<archive, checksum, std::string>> loadArchiveFile(
    const Fspath::t& file, const std::string& globalName) {
  return Util::convertUnixErrorsToFatal(
      "loading archive", [&]() -> std::optional<std::tuple<archive, checksum, std::string>> {
        UPDATE_DEBUG("update", "Loading archive from %s\n", file.text());
        if (!fileExists(file)) {
          UPDATE_DEBUG("update", "Archive %s not found\n", file.text());
          return std::nullopt;
        }
        std::string data = readWholeFile(file.text());
        size_t pos = 0;
        std::string line1 = readLine(data, pos);
        if (line1 != headerLine1()) {
          Util::warn(Twprintf::sprintf(
              "Archive format mismatch: found\n '%s'\nbut expected\n '%s'.\nI will "
              "delete the old archive and start from scratch.\n",
              line1, headerLine1()));
          return std::nullopt;
        }
        std::string line2 = readLine(data, pos);
        if (line2 != headerLine2(globalName)) {
          Util::warn(Twprintf::sprintf(
              "Archive mismatch: found\n '%s'\nbut expected\n '%s'.\nI will delete "
              "the old archive and start from scratch.\n",
              line2, headerLine2(globalName)));
          return std::nullopt;
        }
        readLine(data, pos);
        if (pos >= data.size()) throw Platform::EndOfFile();
        try {
          // Every directory level nests several values; the reader's stack budget still bounds
          // the recursion.
          Marshal::Reader r(std::string_view(data).substr(pos), archiveMaxNesting);
          auto value = r.get<std::tuple<archive, checksum, std::string>>();
          r.finish();
          return value;
        } catch (const Util::Fatal& e) {
          throw Util::Fatal(Twprintf::sprintf(
              "Archive file seems damaged (%s: %s): throw away archives on both machines "
              "and try again",
              file.text(), e.message()));
        }
      });
}

void storeArchiveFile(const Fspath::t& file, const std::string& globalName, const archive& a,
                      checksum sum, const std::string& magic) {
  Util::convertUnixErrorsToFatal("saving archive", [&] {
    UPDATE_DEBUG("update", "Saving archive in %s\n", file.text());
    std::string header = headerLine1() + "\n" + headerLine2(globalName) + "\n" +
                         Twprintf::sprintf("Written at %s\n", Util::time2string(Util::time()));
    std::string value = Marshal::encode(std::make_tuple(a, sum, magic));
    writeFileAtomically(file.text(), [&](int fd) {
      Posix::writeAll(fd, header);
      Posix::writeAll(fd, value);
    });
  });
}

void removeArchiveLocal(const Fspath::t& root, archiveKind kind) {
  Util::convertUnixErrorsToFatal("removing archive", [&] {
    Fspath::t file = archiveFileName(root, kind).first;
    UPDATE_DEBUG("update", "Removing archive %s\n", file.text());
    if (fileExists(file)) Posix::unlink(file.text());
  });
}

void commitArchiveLocal(const Fspath::t& root) {
  Util::convertUnixErrorsToFatal("committing", [&] {
    Fspath::t sc = archiveFileName(root, archiveKind::ScratchArchive).first;
    Fspath::t tm = archiveFileName(root, archiveKind::NewArchive).first;
    Posix::rename(sc.text(), tm.text());
  });
}

void postCommitArchiveLocal(const Fspath::t& root) {
  Util::convertUnixErrorsToFatal("copying archive", [&] {
    Fspath::t tm = archiveFileName(root, archiveKind::NewArchive).first;
    auto [ar, name] = archiveFileName(root, archiveKind::MainArchive);
    UPDATE_DEBUG("update", "Copying archive %s to %s\n", tm.text(), ar.text());
    Posix::Fd in = Posix::open(tm.text(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    writeFileAtomically(ar.text(), [&](int out) { Twutil::readWrite(in.get(), out, [](long) {}); });
    in.close();
    archiveInfos[name] = Fileinfo::get(false, ar, Path::empty);
  });
}

namespace {

// A pretty-printer with forced line breaks and indentation boxes opened at the current column.
class Printer {
 public:
  explicit Printer(std::ostream& out) : out_(out) {}
  void text(const std::string& s) {
    if (indentPending_) {
      out_ << std::string(static_cast<size_t>(boxes_.back()), ' ');
      col_ = boxes_.back();
      indentPending_ = false;
    }
    out_ << s;
    col_ += static_cast<int>(s.size());
  }
  void newline() {
    out_ << '\n';
    indentPending_ = true;
  }
  void open() {
    text("");
    boxes_.push_back(col_);
  }
  void close() {
    if (boxes_.size() > 1) boxes_.pop_back();
  }

 private:
  std::ostream& out_;
  std::vector<int> boxes_{0};
  int col_ = 0;
  bool indentPending_ = false;
};

void printEntry(Printer& pp, const archive& a) {
  if (const auto* d = std::get_if<ArchiveDir>(&a.base())) {
    pp.text("Directory, " + Props::syncedPartsToString(d->props));
    pp.newline();
    pp.text(" ");
    pp.open();
    NameMap::iter(
        [&](const Name::t& n, const archive& child) {
          pp.text(n.text() + " -> ");
          pp.newline();
          pp.text(" ");
          printEntry(pp, child);
        },
        d->children);
    pp.close();
  } else if (const auto* f = std::get_if<ArchiveFile>(&a.base())) {
    pp.text("File, " + Props::syncedPartsToString(f->props) + "   " +
            Os::fullFingerprintToString(f->fingerprint));
    pp.newline();
  } else if (const auto* l = std::get_if<ArchiveSymlink>(&a.base())) {
    pp.text("Symbolic link: " + l->target);
    pp.newline();
  } else {
    pp.text("No archive");
    pp.newline();
  }
}

}  // namespace

void printArchive(std::ostream& out, const archive& a) {
  Printer pp(out);
  printEntry(pp, a);
}

void dumpArchiveLocal(const Fspath::t& root) {
  std::string name = globalArchiveName(root);
  const archive& a = archiveInMemory(name);
  std::string dumpFile = Util::fileInHomeDir("twyned.dump");
  if (Trace::enabled("update")) {
    Util::err().write("Dumping archive into `" + dumpFile + "'\n");
    Util::err().flush();
  }
  std::ostringstream os;
  os << Twprintf::sprintf("Contents of archive for %s\n", name)
     << Twprintf::sprintf("Written at %s\n\n", Util::time2string(Util::time()));
  printArchive(os, a);
  Posix::Fd fd = Posix::open(dumpFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  Posix::writeAll(fd.get(), os.str());
  fd.close();
}

namespace {

long structuralHash(const std::string& s) { return Name::textHash(s); }
long structuralHash(const Os::fullFingerprint& f) {
  return Twutil::hash2(Name::textHash(f.first), Name::textHash(f.second));
}
constexpr long mask30 = 0x3FFFFFFF;
long combine(long acc, long h) { return (acc * 257 + h * 17) & mask30; }

}  // namespace

checksum archiveChecksum(const Path::t& path, const archive& a, checksum acc) {
  if (std::holds_alternative<NoArchive>(a.base())) return 135;
  if (const auto* f = std::get_if<ArchiveFile>(&a.base()))
    return combine(Props::hash(f->props, acc), structuralHash(f->fingerprint));
  if (const auto* l = std::get_if<ArchiveSymlink>(&a.base()))
    return combine(acc, structuralHash(l->target));
  const auto& d = std::get<ArchiveDir>(a.base());
  long v = Props::hash(d.props, acc);
  const Name::t* previous = nullptr;
  for (const auto& [n, e] : bindings(d.children)) {
    if (previous) {
      int c = Name::compare(*previous, *n);
      if (c == 0)
        throw Util::Fatal(
            Twprintf::sprintf("Corrupted archive: the file %s occurs twice in path %s", n->text(),
                              Path::toString(path)));
      if (c > 0)
        throw Util::Fatal(Twprintf::sprintf(
            "Corrupted archive: the files are not correctely ordered in directory %s",
            Path::toString(path)));
    }
    previous = n;
    v = combine(archiveChecksum(Path::child(path, *n), *e, v), Name::hash(*n));
  }
  return v;
}

bool sameArchiveFileInfo(const Fileinfo::t& a, const Fileinfo::t& b) {
  return a.fileType == Fileinfo::fileType::FILE && b.fileType == Fileinfo::fileType::FILE &&
         Props::Time::same(a.props.time, b.props.time) &&
         Fileinfo::makeStamp(a) == Fileinfo::makeStamp(b);
}

bool archiveFileUnchanged(const Fspath::t& root, const Fileinfo::t& info) {
  auto it = archiveInfos.find(globalArchiveName(root));
  return it != archiveInfos.end() && sameArchiveFileInfo(it->second, info);
}

// ==== Archives in memory =======================================================================

const archive& archiveInMemory(const std::string& globalName) {
  auto it = archives.find(globalName);
  if (it == archives.end()) throw Platform::NotFound();
  return it->second;
}

void setArchiveInMemory(const std::string& globalName, archive a) {
  if (Trace::enabled("update")) {
    Util::err().write("Setting archive for " + globalName + "\n");
    Util::err().flush();
  }
  archives[globalName] = std::move(a);
}

// ==== Update detection =========================================================================

void setSomeHostIsRunningWindowsForTesting(std::optional<bool> v) {
  someHostIsRunningWindowsOverride = v;
}

bool badName(const Name::t& n) {
  return someHostIsRunningWindows() && badNameRx && Rx::matchString(*badNameRx, n.text());
}

bool useFastChecking() {
  const std::string& v = fastcheckPref.read();
  if (v == "yes" || v == "true") return true;
  if (v == "default" || v == "auto") return Util::osType() == Util::OsType::Unix;
  return false;
}

bool fastCheckExcluded(const Path::t& path) {
  const std::string& t = path.text();
  return Util::endsWith(t, ".xls") || Util::endsWith(t, ".mpp");
}

namespace {
constexpr long unitsPerEntry = 1024;
constexpr long statusThreshold = 10240;
constexpr double statusSpacing = 0.05;
}  // namespace

void showStatus(const Path::t& path) {
  if (Trace::runningAsServer) return;
  progressCounter += unitsPerEntry;
  if (progressCounter >= statusThreshold) {
    progressCounter = 0;
    double t = Trace::now();
    if (t - lastStatusTime > statusSpacing) {
      Trace::statusDetail(Path::toString(path));
      lastStatusTime = t;
    }
  }
}

void showStatusAddLength(const Fileinfo::t& info) {
  if (Trace::runningAsServer) return;
  long len = static_cast<long>(std::max<Twutil::Filesize::t>(info.props.length, 0));
  long ress =
      static_cast<long>(std::max<Twutil::Filesize::t>(Osx::ressLength(info.osxInfo.ressInfo), 0));
  if (len >= statusThreshold || ress >= statusThreshold)
    progressCounter = statusThreshold;
  else
    progressCounter = std::min(progressCounter + len + ress, statusThreshold);
}

void checkMountpoints(const Fspath::t& fspath) {
  for (const auto& s : mountpointPref.read()) {
    Path::t p = Path::fromString(s);
    if (!Os::exists(fspath, p))
      throw Util::Fatal(Twprintf::sprintf(
          "Path %s / %s is designated as a mountpoint, but points to nothing on host %s\n",
          Fspath::toString(fspath), Path::toString(p), Os::localHostName()));
  }
}

Common::prevState prevState(const archive& a) {
  if (const auto* d = std::get_if<ArchiveDir>(&a.base()))
    return Common::Previous{Fileinfo::fileType::DIRECTORY, d->props, Os::fullFingerprintDummy,
                            Osx::NoRess{}};
  if (const auto* f = std::get_if<ArchiveFile>(&a.base()))
    return Common::Previous{Fileinfo::fileType::FILE, f->props, f->fingerprint, f->ressStamp};
  if (std::holds_alternative<ArchiveSymlink>(a.base())) {
    static const Common::Previous symlinkPrevious{Fileinfo::fileType::SYMLINK, Props::dummy,
                                                  Os::fullFingerprintDummy, Osx::NoRess{}};
    return symlinkPrevious;
  }
  return Common::New{};
}

std::vector<std::pair<Name::t, childStatus>> getChildren(const Fspath::t& fspath,
                                                         const Path::t& path) {
  std::vector<Name::t> names = Os::childrenOf(fspath, path);
  std::stable_sort(names.begin(), names.end(),
                   [](const Name::t& a, const Name::t& b) { return Name::compare(a, b) > 0; });
  std::vector<std::pair<Name::t, childStatus>> out;
  for (size_t i = 0; i < names.size();) {
    size_t j = i + 1;
    while (j < names.size() && Name::compare(names[i], names[j]) == 0) ++j;
    childStatus st = j - i > 1           ? childStatus::Dup
                     : badName(names[i]) ? childStatus::Bad
                                         : childStatus::Ok;
    out.emplace_back(names[i], st);
    i = j;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

Osx::RessInfo ressInfoOfStamp(const Osx::ressStamp& s) {
  if (const auto* h = std::get_if<Osx::HfsRess>(&s)) return *h;
  if (const auto* a = std::get_if<Osx::AppleDoubleRess<std::monostate>>(&s))
    return Osx::AppleDoubleRess<Osx::RessRef>{a->inode, a->mtime, a->ctime, a->length, {}};
  return Osx::NoRess{};
}

Common::updateItem propsUpdate(const Fileinfo::t& info, const archive& a,
                               const Props::t& archProps) {
  if (Props::similar(info.props, archProps)) {
    UPDATE_DEBUG("update+", "  Unchanged file\n");
    return Common::NoUpdates{};
  }
  UPDATE_DEBUG("update", "  File permissions updated\n");
  return Common::Updates{Common::File{info.props, Common::ContentsSame{}}, prevState(a)};
}

// The data digest of root/path on the digest pool, unless `cancelled` is set before it starts
// (then nobody waits for it).
std::shared_future<Fingerprint::t> digestAhead(
    const Fspath::t& root, const Path::t& path,
    const std::shared_ptr<std::atomic<bool>>& cancelled) {
  return Workpool::digests()
      .submit([root, path, cancelled]() {
        if (*cancelled) return Fingerprint::dummy;
        return Fingerprint::file(root, path);
      })
      .share();
}

// What the walk of a directory prepared for one listed child ahead of reaching it: the child's
// information, and its data digest being taken on the digest pool when the file will have to
// be read. The digest starts after the information was taken, as safeFingerprint requires.
struct Prepared {
  size_t index = std::string::npos;  // in the directory's listing
  bool ignored = false;
  std::optional<Fileinfo::t> info;
  std::shared_future<Fingerprint::t> digest;
};

std::pair<std::optional<archive>, Common::updateItem> buildUpdateWith(const archive& a,
                                                                      const Fspath::t& fspath,
                                                                      const Path::t& path,
                                                                      bool fastCheck,
                                                                      Prepared* prepared);

// Whether detection will read the file: what checkContentsChange calls clearly unchanged, without
// the resource fork (a wasted digest at worst, never a missing one).
bool willDigest(const Fileinfo::t& info, const archive& archived, const Path::t& path,
                bool fastCheck) {
  if (info.fileType != Fileinfo::fileType::FILE) return false;
  const auto* f = std::get_if<ArchiveFile>(&archived.base());
  if (!f) return true;
  bool stampAgrees = true;
  if (const auto* i = std::get_if<Fileinfo::InodeStamp>(&f->stamp))
    stampAgrees = info.inode == i->inode;
  return !(fastCheck && Props::Time::same(info.props.time, f->props.time) &&
           info.props.length == f->props.length && !fastCheckExcluded(path) && stampAgrees);
}

// The walk below one directory: its listing merged with its archived children.
class ChildScan {
 public:
  ChildScan(const Fspath::t& fspath, const Path::t& path, bool fastCheck)
      : fspath_(fspath), path_(path), fastCheck_(fastCheck) {
    immutable_ = Pred::test(Update::immutable, path) && !Pred::test(immutablenot, path);
  }
  ChildScan(const ChildScan&) = delete;
  ChildScan& operator=(const ChildScan&) = delete;
  // Digests nobody will wait for are not taken.
  ~ChildScan() { *cancelled_ = true; }

  std::tuple<std::optional<children>, std::vector<std::pair<Name::t, Common::updateItem>>, bool>
  run(const children& archived) {
    Trace::Timer timer = Trace::startTimerQuietly("checking " + Path::toString(path_));
    std::vector<std::pair<Name::t, childStatus>> listing = getChildren(fspath_, path_);
    bool emptied = !archived.isEmpty() && listing.empty();
    size_t pos = 0;
    auto newChild = [&](const Name::t& n, childStatus st) {
      Prepared p = prepared(listing, archived, pos);
      archive e = handle(n, NoArchive{}, st, &p);
      if (!std::holds_alternative<NoArchive>(e.base())) internalError("new child with an entry");
    };
    children result = NameMap::mapii(
        [&](const Name::t& a, const archive& e) -> std::pair<Name::t, archive> {
          while (pos < listing.size() && Name::compare(listing[pos].first, a) < 0) {
            newChild(listing[pos].first, listing[pos].second);
            ++pos;
          }
          if (pos < listing.size() && Name::compare(listing[pos].first, a) == 0) {
            Prepared p = prepared(listing, archived, pos);
            auto [d, st] = listing[pos++];
            if (d.text() != a.text()) changed_ = true;
            archive v = handle(d, e, st, &p);
            return {d, std::move(v)};
          }
          return {a, handle(a, e, childStatus::Abs, nullptr)};
        },
        archived);
    for (; pos < listing.size(); ++pos) newChild(listing[pos].first, listing[pos].second);
    ahead_.clear();
    Trace::showTimer(timer);
    std::optional<children> out;
    if (changed_) out = std::move(result);
    // The items stay until propagation ends: no spare capacity in a tree as large as a replica.
    items_.shrink_to_fit();
    return {std::move(out), std::move(items_), emptied};
  }

 private:
  // How many listed children are prepared ahead of the one being handled: enough to keep the
  // digest pool busy, few enough that a huge directory costs little memory.
  static constexpr size_t lookAhead = 64;

  // The preparation of listing[pos], having prepared those up to pos + lookAhead.
  Prepared prepared(const std::vector<std::pair<Name::t, childStatus>>& listing,
                    const children& archived, size_t pos) {
    if (ahead_.empty()) {
      ahead_.resize(std::min(lookAhead, listing.size()));
      NameMap::iter(
          [&](const Name::t& n, const archive& e) {
            archivedInOrder_.push_back({&n, &e});
          },
          archived);
    }
    while (aheadEnd_ < listing.size() && aheadEnd_ < pos + ahead_.size()) {
      Prepared& slot = ahead_[aheadEnd_ % ahead_.size()];
      slot = prepare(listing, aheadEnd_);
      slot.index = aheadEnd_++;
    }
    Prepared& slot = ahead_[pos % ahead_.size()];
    if (slot.index != pos) return {};
    slot.index = std::string::npos;
    return std::move(slot);
  }

  // The archived entry of a listed name: both lists are in Name::compare order, and the names
  // come in that order.
  const archive& archivedEntry(const Name::t& name) {
    static const archive none = NoArchive{};
    while (archivedNext_ < archivedInOrder_.size() &&
           Name::compare(*archivedInOrder_[archivedNext_].first, name) < 0)
      ++archivedNext_;
    if (archivedNext_ < archivedInOrder_.size() &&
        Name::compare(*archivedInOrder_[archivedNext_].first, name) == 0)
      return *archivedInOrder_[archivedNext_].second;
    return none;
  }

  // The lstat of listing[i], the children up to a few batches beyond it being taken on the
  // digest pool: the walk's one system call per child runs on several threads. Asked for in
  // increasing i.
  const Fileinfo::Lstat& lstatOf(const std::vector<std::pair<Name::t, childStatus>>& listing,
                                 size_t i) {
    while (statSubmitted_ < listing.size() && statSubmitted_ <= i + statBatch * statBatchesAhead) {
      size_t end = std::min(listing.size(), statSubmitted_ + statBatch);
      std::vector<std::string> paths;
      paths.reserve(end - statSubmitted_);
      for (size_t k = statSubmitted_; k < end; ++k)
        paths.push_back(listing[k].second == childStatus::Ok
                            ? Fspath::concat(fspath_, Path::child(path_, listing[k].first)).text()
                            : std::string());
      statPending_.push_back(Workpool::digests().submit([paths = std::move(paths)] {
        std::vector<Fileinfo::Lstat> r(paths.size());
        for (size_t k = 0; k < paths.size(); ++k)
          if (!paths[k].empty()) r[k] = Fileinfo::lstatAhead(paths[k]);
        return r;
      }));
      statSubmitted_ = end;
    }
    while (i >= statReadyStart_ + statReady_.size()) {
      statReadyStart_ += statReady_.size();
      statReady_ = statPending_.front().get();
      statPending_.pop_front();
    }
    return statReady_[i - statReadyStart_];
  }

  Prepared prepare(const std::vector<std::pair<Name::t, childStatus>>& listing, size_t i) {
    Prepared p;
    const auto& [name, st] = listing[i];
    if (immutable_ || st != childStatus::Ok) return p;
    Path::t childPath = Path::child(path_, name);
    p.ignored = shouldIgnore(childPath);
    if (p.ignored) return p;
    try {
      p.info = Fileinfo::get(true, fspath_, childPath, lstatOf(listing, i));
    } catch (...) {
      return p;  // the walk asks again and reports what it finds
    }
    if (!willDigest(*p.info, archivedEntry(name), childPath, fastCheck_)) return p;
    p.digest = digestAhead(fspath_, childPath, cancelled_);
    return p;
  }

  archive handle(const Name::t& name, const archive& archived, childStatus st, Prepared* p) {
    Path::t childPath = Path::child(path_, name);
    if (p && p->info ? p->ignored : shouldIgnore(childPath)) {
      UPDATE_DEBUG("ignore", "buildUpdateChildren: ignoring path %s\n", Path::toString(childPath));
      return archived;
    }
    showStatus(childPath);
    if (st == childStatus::Bad) {
      items_.emplace_back(name, Common::Error{"The name of this Unix file is not allowed in "
                                              "Windows (" +
                                              Path::toString(childPath) + ")"});
      return archived;
    }
    if (st == childStatus::Dup) {
      items_.emplace_back(
          name, Common::Error{"Two or more files on a case-sensitive system have names identical "
                              "except for case.  They cannot be synchronized to a "
                              "case-insensitive file system.  (" +
                              Path::toString(childPath) + ")"});
      return archived;
    }
    if (immutable_ && !std::holds_alternative<NoArchive>(archived.base()) &&
        st != childStatus::Abs) {
      if (const auto* f = std::get_if<ArchiveFile>(&archived.base()))
        Xferhint::insertEntry({fspath_, childPath}, f->fingerprint);
      return archived;
    }
    auto [entry, item] =
        buildUpdateWith(archived, fspath_, childPath, fastCheck_, p && p->info ? p : nullptr);
    if (!std::holds_alternative<Common::NoUpdates>(item.base()))
      items_.emplace_back(name, std::move(item));
    if (entry) {
      changed_ = true;
      return std::move(*entry);
    }
    return archived;
  }

  const Fspath::t& fspath_;
  const Path::t& path_;
  bool fastCheck_;
  bool immutable_ = false;
  bool changed_ = false;
  std::vector<std::pair<Name::t, Common::updateItem>> items_;
  std::vector<Prepared> ahead_;  // listing[i] prepared at ahead_[i % ahead_.size()]
  size_t aheadEnd_ = 0;
  std::vector<std::pair<const Name::t*, const archive*>> archivedInOrder_;
  size_t archivedNext_ = 0;
  static constexpr size_t statBatch = 64;
  static constexpr size_t statBatchesAhead = 3;
  std::deque<std::future<std::vector<Fileinfo::Lstat>>> statPending_;
  std::vector<Fileinfo::Lstat> statReady_;
  size_t statReadyStart_ = 0;  // the listing index of statReady_[0]
  size_t statSubmitted_ = 0;   // children below have their lstat asked for
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::tuple<std::optional<children>, std::vector<std::pair<Name::t, Common::updateItem>>, bool>
buildUpdateChildren(const Fspath::t& fspath, const Path::t& path, const children& archived,
                    bool fastCheck) {
  ChildScan scan(fspath, path, fastCheck);
  return scan.run(archived);
}

std::pair<std::optional<archive>, Common::updateItem> checkContentsChange(
    const Fspath::t& fspath, const Path::t& path, const Fileinfo::t& info, const archive& a,
    const Props::t& archProps, const Os::fullFingerprint& archFp, const Fileinfo::stamp& archStamp,
    const Osx::ressStamp& archRess, bool fastCheck,
    const std::function<Fingerprint::t()>& firstDigest) {
  Trace::debug("update", [&] {
    Util::msg("checkContentsChange: ");
    if (const auto* i = std::get_if<Fileinfo::InodeStamp>(&archStamp))
      Util::msg("archStamp is inode (%d) / info.inode (%d)", i->inode, info.inode);
    else
      Util::msg("archStamp is ctime (%f) / info.ctime (%f)",
                std::get<Fileinfo::CtimeStamp>(archStamp).seconds, info.ctime);
    Util::msg(" / times: %f - %f - %b", Props::Time::extract(archProps.time),
              Props::Time::extract(info.props.time),
              Props::Time::same(info.props.time, archProps.time));
    Util::msg(" / lengths: %s - %s\n", Twutil::Filesize::toString(archProps.length),
              Twutil::Filesize::toString(info.props.length));
  });
  bool stampAgrees = true;
  if (const auto* i = std::get_if<Fileinfo::InodeStamp>(&archStamp))
    stampAgrees = info.inode == i->inode;
  bool dataClearlyUnchanged = fastCheck && Props::Time::same(info.props.time, archProps.time) &&
                              info.props.length == archProps.length && !fastCheckExcluded(path) &&
                              stampAgrees;
  bool ressClearlyUnchanged =
      fastCheck && Osx::ressUnchanged(ressInfoOfStamp(archRess), info.osxInfo.ressInfo,
                                      std::nullopt, dataClearlyUnchanged);
  if (dataClearlyUnchanged && ressClearlyUnchanged) {
    Xferhint::insertEntry({fspath, path}, archFp);
    return {std::nullopt, propsUpdate(info, a, archProps)};
  }
  UPDATE_DEBUG("update+", "  Double-check possibly updated file\n");
  showStatusAddLength(info);
  auto [info2, fp] = Os::safeFingerprint(
      fspath, path, info,
      dataClearlyUnchanged ? std::optional<Os::fullFingerprint>(archFp) : std::nullopt,
      firstDigest);
  Xferhint::insertEntry({fspath, path}, fp);
  UPDATE_DEBUG("update", "  archive digest = %s   current digest = %s\n",
               Os::fullFingerprintToString(archFp), Os::fullFingerprintToString(fp));
  if (fp == archFp) {
    archive refreshed = ArchiveFile{Props::setTime(archProps, Props::time(info2.props)), archFp,
                                    Fileinfo::makeStamp(info2), Osx::stamp(info2.osxInfo)};
    // An entry that stays the same leaves the archive as it is: a rerun that reads every file
    // then holds one archive, not an old and a rebuilt one.
    if (refreshed == a) return {std::nullopt, propsUpdate(info2, a, archProps)};
    return {std::move(refreshed), propsUpdate(info2, a, archProps)};
  }
  UPDATE_DEBUG("update", "  Updated file\n");
  return {std::nullopt,
          Common::Updates{
              Common::File{info2.props, Common::ContentsUpdated{fp, Fileinfo::makeStamp(info2),
                                                                Osx::stamp(info2.osxInfo)}},
              prevState(a)}};
}

namespace {

std::pair<std::optional<archive>, Common::updateItem> buildUpdateUnprotected(
    const archive& a, const Fspath::t& fspath, const Path::t& path, bool fastCheck,
    Prepared* prepared) {
  UPDATE_DEBUG("update", "buildUpdate: %s\n", Fspath::toString(Fspath::concat(fspath, path)));
  Fileinfo::t info = prepared ? std::move(*prepared->info) : Fileinfo::get(true, fspath, path);
  std::function<Fingerprint::t()> digest;
  if (prepared && prepared->digest.valid()) digest = [d = prepared->digest] { return d.get(); };
  switch (info.fileType) {
    case Fileinfo::fileType::ABSENT:
      if (std::holds_alternative<NoArchive>(a.base())) {
        UPDATE_DEBUG("update", "  buildUpdate -> Absent and no archive\n");
        return {std::nullopt, Common::NoUpdates{}};
      }
      UPDATE_DEBUG("update", "  buildUpdate -> Deleted\n");
      return {std::nullopt, Common::Updates{Common::Absent{}, prevState(a)}};
    case Fileinfo::fileType::FILE: {
      if (const auto* f = std::get_if<ArchiveFile>(&a.base()))
        return checkContentsChange(fspath, path, info, a, f->props, f->fingerprint, f->stamp,
                                   f->ressStamp, fastCheck, digest);
      UPDATE_DEBUG("update", "  buildUpdate -> Updated file\n");
      showStatusAddLength(info);
      auto [info2, fp] = Os::safeFingerprint(fspath, path, info, std::nullopt, digest);
      Xferhint::insertEntry({fspath, path}, fp);
      return {std::nullopt,
              Common::Updates{
                  Common::File{info2.props, Common::ContentsUpdated{fp, Fileinfo::makeStamp(info2),
                                                                    Osx::stamp(info2.osxInfo)}},
                  prevState(a)}};
    }
    case Fileinfo::fileType::SYMLINK: {
      std::string target = Os::readLink(fspath, path);
      if (const auto* l = std::get_if<ArchiveSymlink>(&a.base())) {
        if (l->target == target) {
          UPDATE_DEBUG("update", "  buildUpdate -> Symlink %s (unchanged)\n", target);
          return {std::nullopt, Common::NoUpdates{}};
        }
        UPDATE_DEBUG("update", "  buildUpdate -> Symlink %s (previously: %s)\n", target, l->target);
      } else {
        UPDATE_DEBUG("update", "  buildUpdate -> New symlink %s\n", target);
      }
      return {std::nullopt, Common::Updates{Common::Symlink{target}, prevState(a)}};
    }
    case Fileinfo::fileType::DIRECTORY: {
      if (const auto* d = std::get_if<ArchiveDir>(&a.base())) {
        UPDATE_DEBUG("update+", "  buildUpdate -> Directory\n");
        bool same = Props::similar(info.props, d->props);
        Common::permChange perm =
            same ? Common::permChange::PropsSame : Common::permChange::PropsUpdated;
        auto [newChildren, items, emptied] =
            buildUpdateChildren(fspath, path, d->children, fastCheck);
        std::optional<archive> entry;
        if (newChildren) entry = ArchiveDir{d->props, std::move(*newChildren)};
        if (items.empty() && same) return {std::move(entry), Common::NoUpdates{}};
        return {std::move(entry), Common::Updates{Common::Dir{same ? d->props : info.props,
                                                              std::move(items), perm, emptied},
                                                  prevState(a)}};
      }
      UPDATE_DEBUG("update", "  buildUpdate -> New directory\n");
      auto [unused, items, emptied] = buildUpdateChildren(fspath, path, children(), fastCheck);
      (void)unused;
      (void)emptied;
      Twutil::Filesize::t size = Twutil::Filesize::zero;
      for (const auto& [n, ui] : items) size = Twutil::Filesize::add(size, Common::uiLength(ui));
      return {std::nullopt,
              Common::Updates{Common::Dir{Props::setLength(info.props, size), std::move(items),
                                          Common::permChange::PropsUpdated, false},
                              prevState(a)}};
    }
  }
  internalError("file type");
}

bool isDirectory(const Fspath::t& fspath, const Path::t& path) {
  try {
    return S_ISDIR(Fspath::stat(Fspath::concat(fspath, path)).st_mode);
  } catch (const Platform::UnixError&) {
    return false;
  }
}

}  // namespace

std::pair<std::optional<archive>, Common::updateItem> buildUpdate(const archive& a,
                                                                  const Fspath::t& fspath,
                                                                  const Path::t& path,
                                                                  bool fastCheck) {
  return buildUpdateWith(a, fspath, path, fastCheck, nullptr);
}

namespace {

std::pair<std::optional<archive>, Common::updateItem> buildUpdateWith(const archive& a,
                                                                      const Fspath::t& fspath,
                                                                      const Path::t& path,
                                                                      bool fastCheck,
                                                                      Prepared* prepared) {
  try {
    return buildUpdateUnprotected(a, fspath, path, fastCheck, prepared);
  } catch (const Util::Transient& e) {
    return {std::nullopt, Common::Error{e.message()}};
  }
}

}  // namespace

namespace {

// A directory's entry for a name taken apart: its properties (the dummy ones when the archive is
// not a directory), the key the entry is stored under (the name itself when there is none), the
// entry (NoArchive when none) and the other children.
struct ChildSplit {
  Props::t props;
  Name::t key;
  archive child;
  children others;
};

ChildSplit splitChild(const archive& a, const Name::t& n) {
  ChildSplit r{Props::dummy, n, NoArchive{}, children()};
  if (const auto* d = std::get_if<ArchiveDir>(&a.base())) {
    r.props = d->props;
    r.others = d->children;
    if (NameMap::mem(n, d->children)) {
      auto [k, c] = NameMap::findi(n, d->children);
      r.key = k;
      r.child = c;
      r.others = NameMap::remove(n, d->children);
    }
  }
  return r;
}

}  // namespace

std::pair<archive, Common::updateItem> findOnPath(const archive& a, const Fspath::t& fspath,
                                                  const Path::t& whole, const Path::t& walked,
                                                  const Path::t& toWalk) {
  auto split = Path::deconstruct(toWalk);
  if (!split) {
    showStatus(Path::empty);
    auto [entry, item] = buildUpdate(a, fspath, walked, useFastChecking());
    return {entry ? std::move(*entry) : a, std::move(item)};
  }
  const auto& [n, rest] = *split;
  if (!isDirectory(fspath, walked)) {
    if (Path::isEmpty(walked))
      throw Util::Transient(Twprintf::sprintf(
          "path %s is not valid because the root of one of the replicas is not a directory",
          Path::toString(whole)));
    throw Util::Transient(Twprintf::sprintf(
        "path %s is not valid because %s is not a directory in one of the replicas",
        Path::toString(whole), Path::toString(walked)));
  }
  Name::t spelled = n;
  childStatus st = childStatus::Ok;
  bool found = false;
  for (const auto& [d, s] : getChildren(fspath, walked)) {
    if (Name::eq(d, n)) {
      spelled = d;
      st = s;
      found = true;
      break;
    }
  }
  if (!found) st = badName(n) ? childStatus::Bad : childStatus::Ok;
  if (st == childStatus::Bad)
    throw Util::Transient("The path " + Path::toString(whole) + " is not allowed in Windows");
  if (st == childStatus::Dup)
    throw Util::Transient(
        "The path " + Path::toString(whole) +
        " is ambiguous (i.e., the name of this path or one of its ancestors is the same, modulo "
        "capitalization, as another path in a case-sensitive filesystem, and you are "
        "synchronizing this filesystem with a case-insensitive filesystem.  ");
  ChildSplit part = splitChild(a, n);
  auto [newChild, item] = findOnPath(part.child, fspath, whole, Path::child(walked, spelled), rest);
  return {ArchiveDir{part.props, NameMap::add(spelled, newChild, part.others)}, std::move(item)};
}

namespace {

// A copy of the whole root is built beside it, outside every scan of the replica.
void deleteLeftoversBesideRoot(const Fspath::t& fspath) {
  try {
    Os::deleteLeftoverTemps(Fspath::findWorkingDir(fspath, Path::empty).first, Path::empty);
  } catch (const Util::Transient& e) {
    // Outside the replica: a directory that cannot be cleaned is no reason to stop the scan.
    UPDATE_DEBUG("update", "leftovers beside %s stay: %s\n", Fspath::toString(fspath), e.message());
  }
}

}  // namespace

std::vector<Common::updateItem> findLocal(const Fspath::t& fspath,
                                          const std::vector<Path::t>& paths) {
  UPDATE_DEBUG("update", "findLocal %s\n", Fspath::toString(fspath));
  Os::setTempSuffix(archiveHashcode(fspath));
  deleteLeftoversBesideRoot(fspath);
  std::string name = globalArchiveName(fspath);
  archive a = archiveInMemory(name);
  std::vector<Common::updateItem> items(paths.size());
  for (size_t i = paths.size(); i-- > 0;) {
    if (shouldIgnore(paths[i])) {
      items[i] = Common::NoUpdates{};
      continue;
    }
    auto [na, item] = findOnPath(a, fspath, paths[i], Path::empty, paths[i]);
    a = std::move(na);
    items[i] = std::move(item);
  }
  setArchiveInMemory(name, std::move(a));
  checkMountpoints(fspath);
  return items;
}

Promise<std::vector<Common::updateItem>> findOnRoot(const Common::root& root,
                                                    const std::vector<Path::t>& paths) {
  UPDATE_DEBUG("update", "findOnRoot %s\n", Common::root2string(root));
  return findCmd(root, paths);
}

namespace {

using SharedItems = std::shared_ptr<std::vector<Common::updateItem>>;

// `paths` outlives the promise.
Promise<SharedItems> findShared(Common::root root, const std::vector<Path::t>* paths) {
  co_return std::make_shared<std::vector<Common::updateItem>>(co_await findOnRoot(root, *paths));
}

// The result goes to *out: a promise would hand out only a copy of a tree as large as the
// replicas' changes.
Promise<Unit> findUpdatesSequence(std::vector<Path::t> paths,
                                  std::vector<std::vector<Common::updateItem>>* out) {
  co_await loadArchivesSequence();
  Trace::Timer timer = Trace::startTimer("Collecting changes");
  // Each root's items travel in one shared vector: the combinators copy only the pointer.
  std::vector<SharedItems> perRoot = co_await Globals::allRootsMapNotifying(
      [&paths](const Common::root& r) { return findShared(r, &paths); },
      [](const Common::root& r) {
        if (!std::holds_alternative<Common::Local>(r.first))
          Trace::statusDetail("Waiting for changes from server");
      });
  Trace::showTimer(timer);
  std::vector<std::vector<Common::updateItem>> perPath(paths.size());
  for (size_t i = 0; i < paths.size(); ++i)
    for (auto& items : perRoot) {
      if (items->size() != paths.size()) throw Util::Fatal("find: wrong number of update items");
      perPath[i].push_back(std::move((*items)[i]));
    }
  Trace::statusMajor("");
  *out = std::move(perPath);
  co_return Unit{};
}

}  // namespace

std::vector<std::vector<Common::updateItem>> findUpdatesOnPaths(const std::vector<Path::t>& paths) {
  std::vector<std::vector<Common::updateItem>> out;
  Fibrel_unix::run(findUpdatesSequence(paths, &out));
  return out;
}

// ==== Loading, locks, transactions and commit ==================================================

bool archivesLocked() { return locked; }

loadAnswer loadArchiveLocal(const Fspath::t& root, bool optimistic) {
  auto [mainFile, name] = archiveFileName(root, archiveKind::MainArchive);
  auto info = [&] {
    return Util::convertUnixErrorsToFatal(
        "loading archive", [&] { return Fileinfo::get(false, mainFile, Path::empty); });
  };
  if (optimistic) {
    if (fileExists(archiveFileName(root, archiveKind::NewArchive).first)) return std::nullopt;
    if (Lock::test(archiveFileName(root, archiveKind::LockFile).first.text())) return std::nullopt;
    Fileinfo::t i1 = info();
    if (archiveFileUnchanged(root, i1)) return std::make_pair(checksum{0}, std::string());
    auto read = loadArchiveFile(mainFile, name);
    if (!read) return std::nullopt;
    Fileinfo::t i2 = info();
    if (!sameArchiveFileInfo(i1, i2)) return std::nullopt;
    auto& [a, sum, magic] = *read;
    setArchiveInMemory(name, std::move(a));
    archiveInfos[name] = i1;
    return std::make_pair(sum, magic);
  }
  auto read = loadArchiveFile(mainFile, name);
  if (!read) {
    setArchiveInMemory(name, NoArchive{});
    archiveInfos.erase(name);
    return std::make_pair(checksum{0}, std::string());
  }
  auto& [a, sum, magic] = *read;
  setArchiveInMemory(name, std::move(a));
  archiveInfos[name] = info();
  return std::make_pair(sum, magic);
}

bool sameOnAllRoots(const std::vector<loadAnswer>& answers) {
  if (answers.empty()) return true;
  if (!answers.front()) return false;
  return std::all_of(answers.begin(), answers.end(),
                     [&](const loadAnswer& a) { return a == answers.front(); });
}

bool sameOnAllRoots(const std::vector<std::optional<checksum>>& answers) {
  if (answers.empty()) return true;
  if (!answers.front()) return false;
  return std::all_of(answers.begin(), answers.end(),
                     [&](const std::optional<checksum>& a) { return a == answers.front(); });
}

namespace {

std::string onDiskMessage() {
  return std::string("Internal error: On-disk archives are not identical.\n") + "\n" +
         "This can happen when both machines have the same hostname.\n" + "\n" +
         "If this is not the case and you get this message repeatedly, please:\n" +
         "  a) Send a bug report to the maintainers of " + Twutil::programName() + ",\n" +
         "     with the output of a run with -debug all.\n" +
         "  b) Move the archive files on each machine to some other directory\n" +
         "     (in case they may be useful for debugging).\n" +
         "     The archive files on this machine are in the directory\n" +
         Twprintf::sprintf("       %s\n", Fspath::toString(Os::programDir())) +
         "     and have names of the form\n" + "       arXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n" +
         "     where the X's are a hexidecimal number .\n" +
         "  c) Run twyned again to synchronize from scratch.\n";
}

std::string firstRunWarning() {
  return std::string("No archive files were found for these roots.  This can happen either\n") +
         "because this is the first time you have synchronized these roots, \n" +
         "or because you have upgraded Twyned to a new version with a different\n" +
         "archive format.  \n\n" +
         "Update detection may take a while on this run if the replicas are \n" + "large.\n\n" +
         "Twyned will assume that the 'last synchronized state' of both replicas\n" +
         "was completely empty.  This means that any files that are different\n" +
         "will be reported as conflicts, and any files that exist only on one\n" +
         "replica will be judged as new and propagated to the other replica.\n" +
         "If the two replicas are identical, then no changes will be reported.\n\n" +
         "If you see this message repeatedly, it may be because one of your machines\n" +
         "is getting its address from DHCP, which is causing its host name to change\n" +
         "between synchronizations.  See the documentation for the VOVIZEVAVIVOZODORER\n" +
         "environment variable for advice on how to correct this.\n" + "\n" +
         "More about archives and roots: run " + Twutil::programName() + " -doc tutorial.\n";
}

template <class A, class R>
Promise<std::vector<R>> onAllRoots(const Remote::RootCmd<A, R>& cmd, A arg) {
  return Globals::allRootsMap([cmd, arg](const Common::root& r) { return cmd(r, arg); });
}

template <class A>
Promise<Unit> iterAllRoots(const Remote::RootCmd<A, Unit>& cmd, A arg) {
  return Globals::allRootsIter([cmd, arg](const Common::root& r) { return cmd(r, arg); });
}

Promise<Unit> recoverThenLoad() {
  co_await recoverArchives();
  co_await loadAllArchives(false);
  co_return Unit{};
}

}  // namespace

Promise<bool> loadAllArchives(bool optimistic) {
  std::vector<loadAnswer> answers = co_await onAllRoots(loadArchiveCmd, optimistic);
  bool same = sameOnAllRoots(answers);
  if (!optimistic && !same) throw Util::Fatal(onDiskMessage());
  if (dumparchivesPref.read()) co_await iterAllRoots(dumpArchiveCmd, Unit{});
  co_return same;
}

Promise<Unit> loadArchivesSequence() {
  if (co_await loadAllArchives(true)) co_return Unit{};
  co_await lockArchives();
  co_await Remote::Thread::unwindProtect([] { return recoverThenLoad(); },
                                         [] { return unlockArchives(); });
  co_await unlockArchives();
  co_return Unit{};
}

std::optional<std::string> lockArchiveLocal(const Fspath::t& root) {
  std::string lockFile = archiveFileName(root, archiveKind::LockFile).first.text();
  if (Lock::acquire(lockFile)) return std::nullopt;
  return Twprintf::sprintf("The file %s on host %s should be deleted", lockFile,
                           Os::localHostName());
}

void unlockArchiveLocal(const Fspath::t& root) {
  Lock::release(archiveFileName(root, archiveKind::LockFile).first.text());
}

Promise<Unit> lockArchives() {
  if (locked) internalError("lockArchives while the archives are locked");
  std::vector<Common::root> roots = Globals::rootsList();
  std::vector<std::optional<std::string>> answers = co_await onAllRoots(lockArchiveCmd, Unit{});
  bool anyTaken = std::any_of(answers.begin(), answers.end(), [](const auto& a) { return a; });
  if (!anyTaken || ignorelocksPref.read()) {
    locked = true;
    co_return Unit{};
  }
  std::vector<Common::root> ours;
  std::vector<std::string> lines = {"Warning: the archives are locked.  ",
                                    "If no other instance of " + Twutil::programName() +
                                        " is running, the locks should be removed."};
  for (size_t i = 0; i < answers.size() && i < roots.size(); ++i) {
    if (answers[i])
      lines.push_back(*answers[i]);
    else
      ours.push_back(roots[i]);
  }
  lines.push_back("Please delete lock files as appropriate and try again.");
  co_await Fibrel_util::iter([](const Common::root& r) { return unlockArchiveCmd(r, Unit{}); },
                             ours);
  throw Util::Fatal(Util::concatMap(
      "\n", [](const std::string& s) { return s; }, lines));
}

Promise<Unit> unlockArchives() {
  if (!locked) co_return Unit{};
  co_await iterAllRoots(unlockArchiveCmd, Unit{});
  locked = false;
  co_return Unit{};
}

std::pair<bool, bool> archivesExistLocal(const Fspath::t& root) {
  return {fileExists(archiveFileName(root, archiveKind::MainArchive).first),
          fileExists(archiveFileName(root, archiveKind::NewArchive).first)};
}

std::tuple<std::string, std::string, bool> archiveNameLocal(const Fspath::t& root) {
  Fspath::t main = archiveFileName(root, archiveKind::MainArchive).first;
  return {Fspath::basename(main.text()), Os::localHostName(), fileExists(main)};
}

Promise<Unit> recoverArchives() {
  std::vector<std::pair<bool, bool>> exist = co_await onAllRoots(archivesExistCmd, Unit{});
  auto all = [&](bool std::pair<bool, bool>::*part) {
    return std::all_of(exist.begin(), exist.end(), [&](const auto& e) { return e.*part; });
  };
  auto any = [&](bool std::pair<bool, bool>::*part) {
    return std::any_of(exist.begin(), exist.end(), [&](const auto& e) { return e.*part; });
  };
  bool allMain = all(&std::pair<bool, bool>::first);
  bool anyMain = any(&std::pair<bool, bool>::first);
  if (all(&std::pair<bool, bool>::second)) {
    Util::warn(
        Twprintf::sprintf("Warning: %s may have terminated abnormally last time.\nA new archive "
                          "exists on all hosts: I'll use them.\n",
                          Twutil::programName()));
    co_await iterAllRoots(postCommitArchiveCmd, Unit{});
    co_await iterAllRoots(removeArchiveCmd, archiveKind::NewArchive);
    allMain = anyMain = true;
  } else if (any(&std::pair<bool, bool>::second)) {
    Util::warn(
        Twprintf::sprintf("Warning: %s may have terminated abnormally last time.\nA new archive "
                          "exists on some hosts only; it will be ignored.\n",
                          Twutil::programName()));
    co_await iterAllRoots(removeArchiveCmd, archiveKind::NewArchive);
  }
  if (allMain) {
    foundArchives = true;
  } else if (anyMain) {
    std::vector<std::tuple<std::string, std::string, bool>> names =
        co_await onAllRoots(archiveNameCmd, Unit{});
    std::vector<std::string> lines = {"Warning: inconsistent state.  ",
                                      "The archive file is missing on some hosts.",
                                      "For safety, the remaining copies should be deleted."};
    for (const auto& [file, host, exists] : names)
      lines.push_back(Twprintf::sprintf("  Archive %s on host %s %s", file, host,
                                        exists ? "should be DELETED" : "is MISSING"));
    lines.push_back("Please delete archive files as appropriate and try again.");
    throw Util::Fatal(Util::concatMap(
        "\n", [](const std::string& s) { return s; }, lines));
  } else {
    foundArchives = false;
    Util::warn(firstRunWarning());
  }
  co_return Unit{};
}

void addPendingAction(const std::string& globalName, transactionId id,
                      std::function<void()> action) {
  pending[{globalName, id}].push_back(std::move(action));
}

void softCommitLocal(const std::string& globalName, transactionId id) {
  UPDATE_DEBUG("update", "Committing %d\n", id);
  auto it = pending.find({globalName, id});
  if (it == pending.end() || it->second.empty()) throw Platform::NotFound();
  std::function<void()> action = it->second.back();
  action();
  it = pending.find({globalName, id});
  if (it != pending.end() && !it->second.empty()) {
    it->second.pop_back();
    if (it->second.empty()) pending.erase(it);
  }
}

void rollBackLocal(const std::string& globalName, transactionId id) {
  auto it = pending.find({globalName, id});
  if (it == pending.end() || it->second.empty()) return;
  it->second.pop_back();
  if (it->second.empty()) pending.erase(it);
}

namespace {

Promise<Unit> transactionSteps(std::function<Promise<Unit>(transactionId)> body, transactionId id) {
  co_await body(id);
  co_await iterAllRoots(softCommitCmd, id);
  co_return Unit{};
}

}  // namespace

Promise<Unit> transaction(std::function<Promise<Unit>(transactionId)> body) {
  transactionId id = ++transactionCounter;
  std::exception_ptr failure;
  try {
    co_await transactionSteps(std::move(body), id);
    co_return Unit{};
  } catch (const Util::Transient&) {
    failure = std::current_exception();
  }
  co_await iterAllRoots(rollBackCmd, id);
  std::rethrow_exception(failure);
}

std::optional<checksum> prepareCommitLocal(const Fspath::t& root, const std::string& magic) {
  auto [scratch, name] = archiveFileName(root, archiveKind::ScratchArchive);
  const archive& a = archiveInMemory(name);
  checksum sum = archiveChecksum(Path::empty, a, 0);
  storeArchiveFile(scratch, name, a, sum, magic);
  return sum;
}

namespace {

Promise<Unit> commitSteps() {
  std::string magic = Twprintf::sprintf("%.f.%d", Util::time(), static_cast<long>(::getpid()));
  std::vector<std::optional<checksum>> sums = co_await onAllRoots(prepareCommitCmd, magic);
  if (sameOnAllRoots(sums)) {
    co_await iterAllRoots(commitArchiveCmd, Unit{});
    co_await iterAllRoots(postCommitArchiveCmd, Unit{});
    co_await iterAllRoots(removeArchiveCmd, archiveKind::NewArchive);
    co_return Unit{};
  }
  co_await unlockArchives();
  Util::msg("Dumping archives to ~/twyned.dump on both hosts\n");
  co_await iterAllRoots(dumpArchiveCmd, Unit{});
  Util::msg("Finished dumping archives\n");
  throw Util::Fatal(
      "Internal error: New archives are not identical.\nRetaining original archives.  Please run "
      "Twyned again to bring them up to date.\n");
}

Promise<Unit> commitSequence() {
  UPDATE_DEBUG("update", "Updating archives\n");
  co_await lockArchives();
  co_await Remote::Thread::unwindProtect([] { return commitSteps(); },
                                         [] { return unlockArchives(); });
  co_await unlockArchives();
  co_return Unit{};
}

}  // namespace

void commitUpdates() { Fibrel_unix::run(commitSequence()); }

// ==== Archive maintenance after propagation ====================================================

std::pair<localPath, archive> getPathInArchive(const archive& a, const Path::t& walked,
                                               const Path::t& path) {
  const archive* entry = &a;
  Path::t local = walked;
  static const archive none = NoArchive{};
  for (const Name::t& n : Path::toNames(path)) {
    const auto* d = std::get_if<ArchiveDir>(&entry->base());
    if (d && NameMap::mem(n, d->children)) {
      auto [key, child] = NameMap::findi(n, d->children);
      local = Path::child(local, key);
      entry = &child;
    } else {
      local = Path::child(local, n);
      entry = &none;
    }
  }
  return {local, *entry};
}

archive updatePathInArchive(const archive& a, const Fspath::t& fspath, const Path::t& walked,
                            const Path::t& path, const pathAction& action) {
  if (Trace::enabled("update+")) {
    Util::err().write(Twprintf::sprintf("updatePathInArchive %s %s [%s] [%s]\n",
                                        archiveConstructorName(a), Fspath::toString(fspath),
                                        Path::toString(walked), Path::toString(path)));
    Util::err().flush();
  }
  auto split = Path::deconstruct(path);
  if (!split) return action(a, fspath, walked);
  const auto& [n, rest] = *split;
  auto [props, key, child, others] = splitChild(a, n);
  archive newChild = updatePathInArchive(child, fspath, Path::child(walked, key), rest, action);
  if (!std::holds_alternative<NoArchive>(newChild.base()))
    return ArchiveDir{props, NameMap::add(key, newChild, others)};
  if (!others.isEmpty()) return ArchiveDir{props, others};
  // A directory made up by a walk (it carries the dummy properties) goes when it is empty.
  if (props == Props::dummy) return NoArchive{};
  return ArchiveDir{props, children()};
}

archive updateArchiveRec(const Common::updateItem& ui, const archive& a) {
  const auto* u = std::get_if<Common::Updates>(&ui.base());
  if (!u) return a;
  return std::visit(
      [&](const auto& c) -> archive {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Common::Absent>) {
          return NoArchive{};
        } else if constexpr (std::is_same_v<C, Common::Symlink>) {
          return ArchiveSymlink{c.target};
        } else if constexpr (std::is_same_v<C, Common::File>) {
          if (const auto* cu = std::get_if<Common::ContentsUpdated>(&c.contents))
            return ArchiveFile{c.props, cu->fingerprint, cu->stamp, cu->ressStamp};
          const auto* f = std::get_if<ArchiveFile>(&a.base());
          if (!f) internalError("updateArchiveRec: ContentsSame over an entry that is no file");
          return ArchiveFile{c.props, f->fingerprint, f->stamp, f->ressStamp};
        } else {
          children m;
          if (const auto* d = std::get_if<ArchiveDir>(&a.base())) m = d->children;
          for (auto it = c.children.rbegin(); it != c.children.rend(); ++it) {
            const auto& [name, item] = *it;
            archive old = NameMap::mem(name, m) ? NameMap::find(name, m) : archive(NoArchive{});
            archive next = updateArchiveRec(item, old);
            m = NameMap::remove(name, m);
            if (!std::holds_alternative<NoArchive>(next.base())) m = NameMap::add(name, next, m);
          }
          return ArchiveDir{c.props, std::move(m)};
        }
      },
      u->content);
}

archive stripArchive(const Path::t& path, const archive& a) {
  if (shouldIgnore(path)) return NoArchive{};
  if (const auto* f = std::get_if<ArchiveFile>(&a.base()))
    return ArchiveFile{Props::strip(f->props), f->fingerprint, f->stamp, f->ressStamp};
  if (const auto* d = std::get_if<ArchiveDir>(&a.base())) {
    children m;
    NameMap::iter(
        [&](const Name::t& n, const archive& child) {
          archive s = stripArchive(Path::child(path, n), child);
          if (!std::holds_alternative<NoArchive>(s.base())) m = NameMap::add(n, s, m);
        },
        d->children);
    return ArchiveDir{Props::strip(d->props), std::move(m)};
  }
  return a;
}

namespace {

// A file entry checked against the file: `info` and `digest` are the file's, taken in this order
// (none: taken here).
archive refreshFile(const Fspath::t& fspath, const Path::t& path, const ArchiveFile* f,
                    std::optional<Fileinfo::t> info,
                    const std::function<Fingerprint::t()>& digest) {
  if (!info) info = Fileinfo::get(false, fspath, path);
  Os::fullFingerprint fp = Os::fingerprint(fspath, path, *info, digest);
  if (fp != f->fingerprint)
    throw Util::Transient(Twprintf::sprintf(
        "The file %s was incorrectly transferred (fingerprint mismatch)", Path::toString(path)));
  return ArchiveFile{Props::override(info->props, f->props), f->fingerprint,
                     Fileinfo::makeStamp(*info), Osx::stamp(info->osxInfo)};
}

// The checked files of one directory, ahead of the walk that checks them: each file's information,
// then its digest on the digest pool.
class CheckAhead {
 public:
  CheckAhead(const Fspath::t& fspath, const Path::t& path, const children& m)
      : fspath_(fspath), path_(path) {
    NameMap::iter(
        [&](const Name::t& n, const archive& child) {
          if (std::holds_alternative<ArchiveFile>(child.base())) names_.push_back(n);
        },
        m);
    std::reverse(names_.begin(), names_.end());  // the order in which NameMap::mapi visits
  }
  CheckAhead(const CheckAhead&) = delete;
  CheckAhead& operator=(const CheckAhead&) = delete;
  ~CheckAhead() { *cancelled_ = true; }

  archive refresh(const Name::t& n, const ArchiveFile* f) {
    while (next_ < names_.size() && ahead_.size() < lookAhead) prepare(names_[next_++]);
    Path::t childPath = Path::child(path_, n);
    if (ahead_.empty() || ahead_.front().name.text() != n.text())
      return refreshFile(fspath_, childPath, f, std::nullopt, {});  // not visited in order
    Entry e = std::move(ahead_.front());
    ahead_.pop_front();
    std::function<Fingerprint::t()> digest;
    if (e.digest.valid()) digest = [d = e.digest] { return d.get(); };
    return refreshFile(fspath_, childPath, f, std::move(e.info), digest);
  }

 private:
  static constexpr size_t lookAhead = 64;
  struct Entry {
    Name::t name;
    std::optional<Fileinfo::t> info;
    std::shared_future<Fingerprint::t> digest;
  };

  void prepare(const Name::t& n) {
    Entry e{n, std::nullopt, {}};
    Path::t childPath = Path::child(path_, n);
    try {
      e.info = Fileinfo::get(false, fspath_, childPath);
    } catch (...) {
      e.info.reset();  // the check asks again and reports what it finds
    }
    if (e.info) e.digest = digestAhead(fspath_, childPath, cancelled_);
    ahead_.push_back(std::move(e));
  }

  const Fspath::t& fspath_;
  const Path::t& path_;
  std::vector<Name::t> names_;
  size_t next_ = 0;
  std::deque<Entry> ahead_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

archive refreshArchive(const Fspath::t& fspath, const Path::t& path, const archive& a, bool check) {
  if (const auto* d = std::get_if<ArchiveDir>(&a.base())) {
    std::optional<CheckAhead> ahead;
    if (check) ahead.emplace(fspath, path, d->children);
    children m = NameMap::mapi(
        [&](const Name::t& n, const archive& child) {
          if (const auto* f = std::get_if<ArchiveFile>(&child.base()); f && ahead)
            return ahead->refresh(n, f);
          return refreshArchive(fspath, Path::child(path, n), child, check);
        },
        d->children);
    return ArchiveDir{d->props, std::move(m)};
  }
  const auto* f = std::get_if<ArchiveFile>(&a.base());
  if (!f || !check) return a;
  return refreshFile(fspath, path, f, std::nullopt, {});
}

archive updatePropsInArchive(const archive& a, const std::optional<Props::t>& newProps,
                             const Common::updateItem& ui) {
  archive entry = a;
  if (const auto* u = std::get_if<Common::Updates>(&ui.base())) {
    if (const auto* f = std::get_if<Common::File>(&u->content)) {
      if (const auto* cu = std::get_if<Common::ContentsUpdated>(&f->contents)) {
        entry = ArchiveFile{f->props, cu->fingerprint, cu->stamp, cu->ressStamp};
      } else {
        const auto* af = std::get_if<ArchiveFile>(&a.base());
        if (!af) internalError("updatePropsInArchive: ContentsSame over an entry that is no file");
        entry = ArchiveFile{f->props, af->fingerprint, af->stamp, af->ressStamp};
      }
    } else if (const auto* d = std::get_if<Common::Dir>(&u->content)) {
      children m;
      if (const auto* ad = std::get_if<ArchiveDir>(&a.base())) m = ad->children;
      entry = ArchiveDir{d->props, std::move(m)};
    } else {
      internalError("updatePropsInArchive: a property change of a deletion or a link");
    }
  } else if (std::holds_alternative<Common::Error>(ui.base())) {
    internalError("updatePropsInArchive: a property change of an error");
  }
  if (!newProps) return entry;
  if (auto* d = std::get_if<ArchiveDir>(&entry.base())) {
    d->props = Props::override(d->props, *newProps);
    return entry;
  }
  if (auto* f = std::get_if<ArchiveFile>(&entry.base())) {
    f->props = Props::override(f->props, *newProps);
    return entry;
  }
  internalError("updatePropsInArchive: new properties for an entry that is no file or directory");
}

localPath translatePathLocal(const Fspath::t& fspath, const Path::t& path) {
  return getPathInArchive(archiveInMemory(globalArchiveName(fspath)), Path::empty, path).first;
}

namespace {

void stash(const Fspath::t& fspath, const localPath& local) {
  if (stashCurrentVersionHook) stashCurrentVersionHook(fspath, local);
}

// The pending action that puts `entry` at `path` in the root's archive, after stashing the current
// version of the local path.
void registerReplacement(const Fspath::t& fspath, const Path::t& path, const localPath& local,
                         archive entry, transactionId id) {
  std::string name = globalArchiveName(fspath);
  addPendingAction(name, id, [fspath, path, local, entry = std::move(entry), name] {
    stash(fspath, local);
    archive updated = updatePathInArchive(
        archiveInMemory(name), fspath, Path::empty, path,
        [&](const archive&, const Fspath::t&, const localPath&) { return entry; });
    setArchiveInMemory(name, std::move(updated));
  });
}

}  // namespace

std::pair<localPath, archive> updateArchiveLocal(const Fspath::t& fspath, const Path::t& path,
                                                 const Common::updateItem& ui, transactionId id) {
  UPDATE_DEBUG("update", "updateArchiveLocal %s %s\n", Fspath::toString(fspath),
               Path::toString(path));
  auto [local, entry] =
      getPathInArchive(archiveInMemory(globalArchiveName(fspath)), Path::empty, path);
  archive newEntry = updateArchiveRec(ui, stripArchive(path, entry));
  registerReplacement(fspath, path, local, newEntry, id);
  UPDATE_DEBUG("update", "updateArchiveLocal --> %s\n", Path::toString(local));
  return {local, newEntry};
}

localPath replaceArchiveLocal(const Fspath::t& fspath, const Path::t& path,
                              const std::optional<location>& where, const archive& newEntry,
                              transactionId id, bool check) {
  UPDATE_DEBUG("update", "replaceArchiveLocal %s %s\n", Fspath::toString(fspath),
               Path::toString(path));
  localPath local = translatePathLocal(fspath, path);
  location at = where ? *where : location(fspath, local);
  archive entry = refreshArchive(at.first, at.second, newEntry, check);
  registerReplacement(fspath, path, local, std::move(entry), id);
  return local;
}

localPath updatePropsLocal(const Fspath::t& fspath, const Path::t& path,
                           const std::optional<Props::t>& newProps, const Common::updateItem& ui,
                           transactionId id) {
  UPDATE_DEBUG("update", "updatePropsLocal %s %s\n", Fspath::toString(fspath),
               Path::toString(path));
  std::string name = globalArchiveName(fspath);
  addPendingAction(name, id, [fspath, path, newProps, ui, name] {
    archive updated =
        updatePathInArchive(archiveInMemory(name), fspath, Path::empty, path,
                            [&](const archive& e, const Fspath::t&, const localPath&) {
                              return updatePropsInArchive(e, newProps, ui);
                            });
    setArchiveInMemory(name, std::move(updated));
  });
  return translatePathLocal(fspath, path);
}

namespace {

void markEqualLocalFlat(const Fspath::t& fspath, const flatEqual& values) {
  std::string name = globalArchiveName(fspath);
  archive a = archiveInMemory(name);
  for (const auto& [p, content] : values) {
    UPDATE_DEBUG("update", "markEqualLocal %s %s\n", Fspath::toString(fspath), Path::toString(p));
    localPath local;
    a = updatePathInArchive(a, fspath, Path::empty, p,
                            [&](const archive& e, const Fspath::t&, const localPath& l) {
                              local = l;
                              return updateArchiveRec(Common::Updates{content, Common::New{}}, e);
                            });
    stash(fspath, local);
  }
  setArchiveInMemory(name, std::move(a));
}

template <class V>
std::vector<std::pair<Path::t, V>> flattenTree(const Tree::t<Name::t, V>& tree) {
  return Tree::flatten(
      tree, Path::empty, [](const Path::t& p, const Name::t& n) { return Path::child(p, n); },
      std::vector<std::pair<Path::t, V>>{});
}

}  // namespace

void markEqualLocal(const Fspath::t& fspath, const localEqualTree& tree) {
  markEqualLocalFlat(fspath, flattenTree(tree));
}

void checkNoUpdatesLocal(const Fspath::t& fspath, const Path::t& path,
                         const Common::updateItem& ui) {
  UPDATE_DEBUG("update", "checkNoUpdatesLocal %s %s\n", Fspath::toString(fspath),
               Path::toString(path));
  auto [local, entry] =
      getPathInArchive(archiveInMemory(globalArchiveName(fspath)), Path::empty, path);
  archive expected = updateArchiveRec(ui, entry);
  auto [unused, now] = buildUpdate(expected, fspath, local, false);
  (void)unused;
  if (!std::holds_alternative<Common::NoUpdates>(now.base()))
    throw Util::Transient("Destination updated during synchronization");
}

Promise<localPath> translatePath(const Common::root& root, const Path::t& path) {
  return translatePathCmd(root, path);
}

Promise<std::pair<localPath, archive>> updateArchive(const Common::root& root, const Path::t& path,
                                                     const Common::updateItem& ui,
                                                     transactionId id) {
  // A local root runs the command here on the caller's item: packing it into the command's
  // argument would copy a subtree as large as the item's.
  if (Remote::hostOfRoot(root).empty()) {
    return Fibrel::apply(
        [&] { return Fibrel::return_(updateArchiveLocal(root.second, path, ui, id)); });
  }
  return updateArchiveCmd(root, std::make_tuple(path, ui, id));
}

Promise<localPath> replaceArchive(const Common::root& root, const Path::t& path,
                                  const std::optional<location>& where, const archive& newEntry,
                                  transactionId id, bool check) {
  return replaceArchiveCmd(root, std::make_tuple(path, where, newEntry, id, check));
}

Promise<localPath> updateProps(const Common::root& root, const Path::t& path,
                               const std::optional<Props::t>& newProps,
                               const Common::updateItem& ui, transactionId id) {
  if (Remote::hostOfRoot(root).empty()) {  // as in updateArchive
    return Fibrel::apply(
        [&] { return Fibrel::return_(updatePropsLocal(root.second, path, newProps, ui, id)); });
  }
  return updatePropsCmd(root, std::make_tuple(path, newProps, ui, id));
}

Promise<Unit> checkNoUpdates(const Common::root& root, const Path::t& path,
                             const Common::updateItem& ui) {
  if (Remote::hostOfRoot(root).empty()) {  // as in updateArchive
    return Fibrel::apply([&] {
      checkNoUpdatesLocal(root.second, path, ui);
      return Fibrel::return_(Unit{});
    });
  }
  return checkNoUpdatesCmd(root, std::make_pair(path, ui));
}

void markEqual(const equalTree& tree) {
  UPDATE_DEBUG("update", "Marking %d paths equal\n", static_cast<long>(Tree::sizeFrom(0, tree)));
  if (Tree::isEmpty(tree)) return;
  auto label = [](const Name::t& n) { return n; };
  localEqualTree first = Tree::map(
      label, [](const auto& v) { return v.first; }, tree);
  localEqualTree second = Tree::map(
      label, [](const auto& v) { return v.second; }, tree);
  std::vector<flatEqual> values = {flattenTree(first), flattenTree(second)};
  Fibrel_unix::run(Globals::allRootsIter2(
      [](const Common::root& r, const flatEqual& v) { return markEqualCmd(r, v); }, values));
}

}  // namespace Update
