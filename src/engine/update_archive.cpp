// update_archive.cpp — archive files, archives in memory, loading, locks, transactions and commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <sstream>

#include "engine/update.h"
#include "engine/update_internal.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/fibrel_util.h"
#include "platform/posix.h"
#include "replica/globals.h"
#include "replica/lock.h"
#include "replica/remote.h"
#include "replica/twutil.h"
#include "twbase/trace.h"
#include "twbase/twprintf.h"
#include "twbase/util.h"

namespace Update {

using namespace internal;

namespace {

constexpr int archiveMaxNesting = 1 << 16;

}  // namespace

// ==== Archive files ============================================================================

namespace {

std::string headerLine1() { return Twprintf::sprintf("Twyned archive format %d", archiveFormat); }
std::string headerLine2(const std::string& globalName) {
  return Twprintf::sprintf("Archive for root %s synchronizing roots %s", globalName,
                           getRootsName());
}

bool fileExists(const Fspath::t& f) { return Posix::lstatIfExists(f.text()).has_value(); }

// The file's bytes in a buffer of their size: it sits beside the archive being decoded from it.
std::string readWholeFile(const std::string& path) {
  Posix::Fd fd = Posix::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st = Posix::fstat(fd.get());
  std::string data;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      size_t n = Posix::read(fd.get(), data.data() + got, data.size() - got);
      if (n == 0) break;
      got += n;
    }
    data.resize(got);
  }
  // Whatever the file grew by meanwhile.
  data += Posix::readToEnd(fd.get());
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
// A terminated process deletes the temporary file, as it deletes those of its copies.
void writeFileAtomically(const std::string& target, const std::function<void(int)>& write) {
  std::string tmp = target + ".tmp";
  const Fspath::t tmpPath = Fspath::localString2fspath(tmp);
  Os::tempStarted(tmpPath, Path::empty);
  try {
    Posix::Fd fd;
    {
      Os::TempCreation creating;
      fd = Posix::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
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
    Os::tempEnded(tmpPath, Path::empty);
    throw;
  }
  Os::tempEnded(tmpPath, Path::empty);
}

}  // namespace

namespace {

// What reading an archive file found: its value, or none, with the warning to show why when the
// file is there but of another format or root.
struct ArchiveRead {
  std::optional<std::tuple<archive, checksum, std::string>> value;
  std::string warning;
};

// Prints debug lines only: it may run on a thread of its own.
ArchiveRead readArchiveFile(const Fspath::t& file, const std::string& globalName) {
  return Util::convertUnixErrorsToFatal("loading archive", [&]() -> ArchiveRead {
    UPDATE_DEBUG("update", "Loading archive from %s\n", file.text());
    if (!fileExists(file)) {
      UPDATE_DEBUG("update", "Archive %s not found\n", file.text());
      return {};
    }
    std::string data = readWholeFile(file.text());
    size_t pos = 0;
    std::string line1 = readLine(data, pos);
    if (line1 != headerLine1())
      return {std::nullopt,
              Twprintf::sprintf("Archive format mismatch: found\n '%s'\nbut expected\n "
                                "'%s'.\nI will delete the old archive and start "
                                "from scratch.\n",
                                line1, headerLine1())};
    std::string line2 = readLine(data, pos);
    if (line2 != headerLine2(globalName))
      return {std::nullopt,
              Twprintf::sprintf("Archive mismatch: found\n '%s'\nbut expected\n '%s'.\nI will "
                                "delete the old archive and start from scratch.\n",
                                line2, headerLine2(globalName))};
    readLine(data, pos);
    if (pos >= data.size()) throw Platform::EndOfFile();
    try {
      // Every directory level nests several values; the reader's stack budget still bounds
      // the recursion.
      Marshal::Reader r(std::string_view(data).substr(pos), archiveMaxNesting);
      auto value = r.get<std::tuple<archive, checksum, std::string>>();
      r.finish();
      return {std::move(value), {}};
    } catch (const Util::Fatal& e) {
      throw Util::Fatal(
          Twprintf::sprintf("Archive file seems damaged (%s: %s): throw away archives on both "
                            "machines and try again",
                            file.text(), e.message()));
    }
  });
}

// f() on a thread of its own, beside the other roots' work, where nothing it prints would come
// out of order.
template <class F>
auto offThread(F f) -> Promise<std::invoke_result_t<F&>> {
  if (!mayWorkOffThread()) return Fibrel::apply([&] { return Fibrel::return_(f()); });
  return Fibrel_unix::onThread(std::move(f));
}

}  // namespace

std::optional<std::tuple<archive, checksum, std::string>> loadArchiveFile(
    const Fspath::t& file, const std::string& globalName) {
  ArchiveRead read = readArchiveFile(file, globalName);
  if (!read.warning.empty()) Util::warn(read.warning);
  return std::move(read.value);
}

namespace {

// storeArchiveFile without its debug line: it may run on a thread of its own.
void writeArchiveFile(const Fspath::t& file, const std::string& globalName, const archive& a,
                      checksum sum, const std::string& magic) {
  Util::convertUnixErrorsToFatal("saving archive", [&] {
    std::string header = headerLine1() + "\n" + headerLine2(globalName) + "\n" +
                         Twprintf::sprintf("Written at %s\n", Util::time2string(Util::time()));
    writeFileAtomically(file.text(), [&](int fd) {
      Posix::writeAll(fd, header);
      // The triple (entry, checksum, magic), written out block by block as it is encoded.
      Marshal::Writer w;
      std::function<void(Marshal::Writer&)> spill = [fd](Marshal::Writer& full) {
        Posix::writeAll(fd, full.take());
      };
      {
        struct Spilling {
          explicit Spilling(std::function<void(Marshal::Writer&)>* f) { archiveSpill = f; }
          ~Spilling() { archiveSpill = nullptr; }
        } spilling(&spill);
        w.put(a);
      }
      w.put(sum);
      w.put(magic);
      Posix::writeAll(fd, w.take());
    });
  });
}

}  // namespace

void storeArchiveFile(const Fspath::t& file, const std::string& globalName, const archive& a,
                      checksum sum, const std::string& magic) {
  UPDATE_DEBUG("update", "Saving archive in %s\n", file.text());
  writeArchiveFile(file, globalName, a, sum, magic);
}

void removeArchiveLocal(const Fspath::t& root, archiveKind kind) {
  Util::convertUnixErrorsToFatal("removing archive", [&] {
    Fspath::t file = archiveFileName(root, kind).first;
    UPDATE_DEBUG("update", "Removing archive %s\n", file.text());
    if (fileExists(file)) Posix::unlink(file.text());
  });
}

void commitArchiveLocal(const Fspath::t& root) {
  const std::string name = archiveFileName(root, archiveKind::MainArchive).second;
  failedCommits.insert(name);
  Util::convertUnixErrorsToFatal("committing", [&] {
    Fspath::t sc = archiveFileName(root, archiveKind::ScratchArchive).first;
    Fspath::t tm = archiveFileName(root, archiveKind::NewArchive).first;
    Posix::rename(sc.text(), tm.text());
  });
  failedCommits.erase(name);
}

Promise<Unit> postCommitArchiveLocal(Fspath::t root) {
  Fspath::t tm = archiveFileName(root, archiveKind::NewArchive).first;
  auto [ar, name] = archiveFileName(root, archiveKind::MainArchive);
  // The request may come right behind this host's "commitArchive": a new archive that the commit
  // did not write is not promoted.
  if (failedCommits.count(name))
    throw Util::Fatal("The new archive of " + root.text() + " was not committed");
  // The copy's fsync waits for the disk, which may be busy with the files that propagation is
  // writing beside a commit: it runs on a thread of its own, a server's too, while the scheduler
  // goes on serving the other requests. It prints nothing there: its debug line comes first.
  UPDATE_DEBUG("update", "Copying archive %s to %s\n", tm.text(), ar.text());
  auto copy = [tm, ar] {
    return Util::convertUnixErrorsToFatal("copying archive", [&] {
      Posix::Fd in = Posix::open(tm.text(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      writeFileAtomically(ar.text(),
                          [&](int out) { Twutil::readWrite(in.get(), out, [](long) {}); });
      in.close();
      return Unit{};
    });
  };
  Promise<Unit> copying = Fibrel_unix::onThread(copy);
  co_await std::move(copying);
  archiveInfos[name] = Util::convertUnixErrorsToFatal(
      "copying archive", [&] { return Fileinfo::get(false, ar, Path::empty); });
  // The file is the scratch archive that this process wrote, when it did (not in a recovery).
  auto prepared = preparedAnswers.find(name);
  if (prepared != preparedAnswers.end()) {
    archiveAnswers[name] = std::move(prepared->second);
    preparedAnswers.erase(prepared);
  } else {
    archiveAnswers.erase(name);
  }
  co_return Unit{};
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

// ==== Loading, locks, transactions and commit ==================================================

bool archivesLocked() { return locked; }

Promise<loadAnswer> loadArchiveLocal(Fspath::t root, bool optimistic) {
  auto fileAndName = archiveFileName(root, archiveKind::MainArchive);
  const Fspath::t mainFile = fileAndName.first;
  const std::string name = fileAndName.second;
  auto info = [&] {
    return Util::convertUnixErrorsToFatal(
        "loading archive", [&] { return Fileinfo::get(false, mainFile, Path::empty); });
  };
  // Reading and decoding go on a thread of their own: the roots of one host load at once.
  auto readMain = [mainFile, name] { return readArchiveFile(mainFile, name); };
  if (optimistic) {
    if (fileExists(archiveFileName(root, archiveKind::NewArchive).first)) co_return std::nullopt;
    if (Lock::test(archiveFileName(root, archiveKind::LockFile).first.text()))
      co_return std::nullopt;
    Fileinfo::t i1 = info();
    // Unchanged since this process read or wrote it: what reading it would answer, when known, so
    // that a server kept between runs agrees with a client that has just read its own.
    if (archiveFileUnchanged(root, i1)) {
      auto known = archiveAnswers.find(name);
      if (known != archiveAnswers.end()) co_return known->second;
      co_return std::make_pair(checksum{0}, std::string());
    }
    Promise<ArchiveRead> reading = offThread(readMain);
    ArchiveRead read = co_await std::move(reading);
    if (!read.warning.empty()) Util::warn(read.warning);
    if (!read.value) co_return std::nullopt;
    Fileinfo::t i2 = info();
    if (!sameArchiveFileInfo(i1, i2)) co_return std::nullopt;
    auto& [a, sum, magic] = *read.value;
    setArchiveInMemory(name, std::move(a));
    archiveInfos[name] = i1;
    archiveAnswers[name] = {sum, magic};
    co_return std::make_pair(sum, magic);
  }
  // Every outcome but a fatal error replaces the archive in memory: it goes before the file is
  // decoded, so that two copies are never held at once. Without it, the file information recorded
  // with it must go too, or an optimistic load would keep the missing archive.
  archives.erase(name);
  archiveInfos.erase(name);
  archiveAnswers.erase(name);
  Promise<ArchiveRead> reading = offThread(readMain);
  ArchiveRead read = co_await std::move(reading);
  if (!read.warning.empty()) Util::warn(read.warning);
  if (!read.value) {
    setArchiveInMemory(name, NoArchive{});
    archiveInfos.erase(name);
    co_return std::make_pair(checksum{0}, std::string());
  }
  auto& [a, sum, magic] = *read.value;
  setArchiveInMemory(name, std::move(a));
  archiveInfos[name] = info();
  archiveAnswers[name] = {sum, magic};
  co_return std::make_pair(sum, magic);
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

template <class R>
struct Settled {
  std::optional<R> value;
  std::exception_ptr error;
};

template <class R>
Promise<Settled<R>> settle(Promise<R> p) {
  Settled<R> s;
  try {
    s.value.emplace(co_await std::move(p));
  } catch (...) {
    s.error = std::current_exception();
  }
  co_return s;
}

// The command on every root, the results in the order of the installed roots. Every root's
// command has ended before a failure is raised (the first in the canonical order of the roots):
// work on a thread of its own is never left running behind a failure.
template <class A, class R>
Promise<std::vector<R>> onAllRoots(const Remote::RootCmd<A, R>& cmd, A arg) {
  auto one = [cmd, arg](const Common::root& r) {
    Promise<R> p = cmd(r, arg);
    return settle(p);
  };
  // No temporary in the awaited call: g++ 12 destroys such temporaries twice.
  Promise<std::vector<Settled<R>>> running = Globals::allRootsMap(one);
  std::vector<Settled<R>> all = co_await std::move(running);
  std::vector<Common::root> installed = Globals::rootsList();
  for (const auto& r : Globals::rootsInCanonicalOrder())
    for (size_t i = 0; i < installed.size() && i < all.size(); ++i)
      if (installed[i] == r && all[i].error) std::rethrow_exception(all[i].error);
  std::vector<R> out;
  out.reserve(all.size());
  for (auto& s : all) out.push_back(std::move(*s.value));
  co_return out;
}

template <class A>
Promise<Unit> iterAllRoots(const Remote::RootCmd<A, Unit>& cmd, A arg) {
  return Globals::allRootsIter([cmd, arg](const Common::root& r) { return cmd(r, arg); });
}

using existAnswers = std::vector<std::pair<bool, bool>>;
using loadAnswers = std::vector<loadAnswer>;

Promise<Unit> recoverFrom(existAnswers exist);

bool anyNewArchive(const existAnswers& exist) {
  return std::any_of(exist.begin(), exist.end(), [](const auto& e) { return e.second; });
}

// Whether the loaded archives agree (a non-optimistic load raises when they do not).
Promise<bool> judgeLoad(loadAnswers answers, bool optimistic) {
  bool same = sameOnAllRoots(answers);
  if (!optimistic && !same) throw Util::Fatal(onDiskMessage());
  if (dumparchivesPref.read()) co_await iterAllRoots(dumpArchiveCmd, Unit{});
  co_return same;
}

// `step`; when it fails, its failure once `beside`, sent with it, has settled too (nothing is left
// running behind a failure; what `beside` raises then is dropped).
template <class R>
Promise<Unit> settlingOnFailure(Promise<Unit> step, Promise<R> beside) {
  std::exception_ptr failure;
  try {
    co_await std::move(step);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return Unit{};
  Promise<Settled<R>> left = settle(std::move(beside));
  co_await std::move(left);
  std::rethrow_exception(failure);
}

// The recovery from the answers of `asked`, then the load that follows it. `loading` went out
// behind the question: where no host has a new archive the recovery changes nothing on disk and
// that load is the one it would have sent. Otherwise it is let settle before the recovery moves
// any archive file (the hosts read their archives off their schedulers), and the load is asked
// again.
Promise<Unit> recoverThenLoad(Promise<existAnswers> asked, Promise<loadAnswers> loading) {
  existAnswers exist = co_await std::move(asked);
  // (No temporary inside a co_await expression: g++ 12 destroys such temporaries twice.)
  if (anyNewArchive(exist)) {
    Promise<Settled<loadAnswers>> stale = settle(std::move(loading));
    co_await std::move(stale);
    Promise<Unit> recovered = recoverFrom(std::move(exist));
    co_await std::move(recovered);
    co_await loadAllArchives(false);
    co_return Unit{};
  }
  Promise<Unit> recovered = settlingOnFailure(recoverFrom(std::move(exist)), loading);
  co_await std::move(recovered);
  loadAnswers answers = co_await std::move(loading);
  Promise<bool> judged = judgeLoad(std::move(answers), false);
  co_await std::move(judged);
  co_return Unit{};
}

}  // namespace

Promise<bool> loadAllArchives(bool optimistic) {
  loadAnswers answers = co_await onAllRoots(loadArchiveCmd, optimistic);
  Promise<bool> judged = judgeLoad(std::move(answers), optimistic);
  co_return co_await std::move(judged);
}

namespace {

// An optimistic load started beside the last steps of start-up, and when.
struct EarlyLoad {
  Promise<bool> answer;
  double started;
};
std::optional<EarlyLoad> earlyLoad;
// The age up to which its answer serves the load sequence instead of a new question.
constexpr double kEarlyLoadFresh = 2.0;

Promise<bool> optimisticLoad() {
  std::optional<EarlyLoad> early = std::exchange(earlyLoad, std::nullopt);
  if (early && Fibrel_unix::clockNow() - early->started < kEarlyLoadFresh)
    co_return co_await std::move(early->answer);
  if (early) {
    try {
      co_await std::move(early->answer);
    } catch (...) {
      // Asked again below.
    }
  }
  co_return co_await loadAllArchives(true);
}

}  // namespace

Promise<bool> loadArchivesEarly() {
  earlyLoad = EarlyLoad{loadAllArchives(true), Fibrel_unix::clockNow()};
  return earlyLoad->answer;
}

void settleEarlyLoad() {
  std::optional<EarlyLoad> early = std::exchange(earlyLoad, std::nullopt);
  if (!early) return;
  try {
    Fibrel_unix::run(std::move(early->answer));
  } catch (...) {
    // Its outcome is nobody's.
  }
}

Promise<Unit> loadArchivesSequence(std::optional<Promise<Unit>>* release) {
  Promise<bool> optimistic = optimisticLoad();
  if (co_await std::move(optimistic)) co_return Unit{};
  // The recovery's first question and the load after it go out right behind the locks: every host
  // answers them after taking its lock, and they only read, so where a lock is refused they leave
  // nothing behind.
  Promise<Unit> locking = lockArchives();
  Promise<existAnswers> asked = onAllRoots(archivesExistCmd, Unit{});
  Promise<loadAnswers> loading = onAllRoots(loadArchiveCmd, false);
  // No temporary in the awaited call: g++ 12 destroys such temporaries twice.
  Promise<Unit> lockedAndAsked =
      settlingOnFailure(Fibrel_util::bothSettled(std::move(locking), asked), loading);
  co_await std::move(lockedAndAsked);
  Promise<Unit> loaded =
      Remote::Thread::unwindProtect([asked, loading] { return recoverThenLoad(asked, loading); },
                                    [] { return unlockArchives(); });
  co_await std::move(loaded);
  *release = unlockArchives();
  co_return Unit{};
}

Promise<Unit> loadArchivesSequence() {
  std::optional<Promise<Unit>> release;
  Promise<Unit> loading = loadArchivesSequence(&release);
  co_await std::move(loading);
  if (release) {
    Promise<Unit> released = std::move(*release);
    co_await std::move(released);
  }
  co_return Unit{};
}

std::optional<std::string> lockArchiveLocal(const Fspath::t& root) {
  failedCommits.erase(archiveFileName(root, archiveKind::MainArchive).second);
  std::string lockFile = archiveFileName(root, archiveKind::LockFile).first.text();
  if (Os::takeLock(lockFile, [&] { return Lock::acquire(lockFile); })) return std::nullopt;
  return Twprintf::sprintf("The file %s on host %s should be deleted", lockFile,
                           Os::localHostName());
}

void unlockArchiveLocal(const Fspath::t& root) {
  std::string lockFile = archiveFileName(root, archiveKind::LockFile).first.text();
  Os::giveLock(lockFile, [&] { Lock::release(lockFile); });
}

namespace {

// lockArchives without its hold on termination.
Promise<Unit> lockAllRoots() {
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

// Whether this run holds a terminating signal back for its locks.
bool holdingTermination = false;

void letTerminationGo() {
  if (!holdingTermination) return;
  holdingTermination = false;
  Os::releaseTermination();
}

}  // namespace

// The run's locks on every root, remote ones included, are released before a terminating signal
// takes effect; a release that fails holds nothing back any more either.
Promise<Unit> lockArchives() {
  if (locked) internalError("lockArchives while the archives are locked");
  Os::holdTermination();
  holdingTermination = true;
  try {
    co_await lockAllRoots();
  } catch (...) {
    letTerminationGo();
    throw;
  }
  co_return Unit{};
}

Promise<Unit> unlockArchives() {
  if (!locked) co_return Unit{};
  try {
    co_await iterAllRoots(unlockArchiveCmd, Unit{});
  } catch (...) {
    letTerminationGo();
    throw;
  }
  locked = false;
  letTerminationGo();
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
  existAnswers exist = co_await onAllRoots(archivesExistCmd, Unit{});
  Promise<Unit> recovered = recoverFrom(std::move(exist));
  co_await std::move(recovered);
  co_return Unit{};
}

namespace {

Promise<Unit> recoverFrom(existAnswers exist) {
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

}  // namespace

void addPendingAction(const std::string& globalName, transactionId id,
                      std::function<void()> action) {
  pending[{globalName, id}].push_back(std::move(action));
}

void softCommitLocal(const std::string& globalName, transactionId id) {
  UPDATE_DEBUG("update", "Committing %d\n", id);
  auto it = pending.find({globalName, id});
  if (it == pending.end() || it->second.empty()) throw Platform::NotFound();
  // Moved out, not copied (it holds the new entry); a failed one is popped by the roll-back.
  std::function<void()> action = std::move(it->second.back());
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

// A commit started beside propagation, kept until someone has waited for its end.
std::optional<Promise<Unit>> commitBeside;
// Records of identical changes sent without waiting, until a commit waits for them.
std::optional<Promise<Unit>> marksUnderWay;
// Transactions' commits on other hosts, sent without waiting, until a commit waits for them.
std::optional<Promise<Unit>> softCommitsUnderWay;

void addUnderWay(std::optional<Promise<Unit>>& underWay, Promise<Unit> sent) {
  underWay = underWay ? Fibrel_util::join({*underWay, std::move(sent)}) : std::move(sent);
}

// Settles once what was under way is answered, with the first failure; nothing is under way then.
Promise<Unit> answered(std::optional<Promise<Unit>>& underWay) {
  std::optional<Promise<Unit>> under = std::exchange(underWay, std::nullopt);
  if (under) {
    Promise<Unit> all = std::move(*under);
    co_await std::move(all);
  }
  co_return Unit{};
}

Promise<Unit> commitSequence();

Promise<Unit> markedThenCommitted() {
  Promise<Unit> marked = answered(marksUnderWay);
  co_await std::move(marked);
  Promise<Unit> committed = commitSequence();
  co_await std::move(committed);
  co_return Unit{};
}

Promise<Unit> commitBesideEnded() {
  if (!commitBeside) co_return Unit{};
  Promise<Unit> running = *commitBeside;
  co_await std::move(running);
  co_return Unit{};
}

// The roots in canonical order: those of this host, and those of other hosts.
std::pair<std::vector<Common::root>, std::vector<Common::root>> localAndRemoteRoots() {
  std::pair<std::vector<Common::root>, std::vector<Common::root>> split;
  for (const Common::root& r : Globals::rootsInCanonicalOrder())
    (std::holds_alternative<Common::Local>(r.first) ? split.first : split.second).push_back(r);
  return split;
}

// `cmd` on each of `roots`, one after the other.
template <class A>
Promise<Unit> inTurn(const Remote::RootCmd<A, Unit>& cmd, std::vector<Common::root> roots, A arg) {
  for (const Common::root& r : roots) {
    Promise<Unit> done = cmd(r, arg);
    co_await std::move(done);
  }
  co_return Unit{};
}

Promise<Unit> transactionSteps(std::function<Promise<Unit>(transactionId)> body, transactionId id) {
  co_await body(id);
  // The commit beside reads the archives in memory until it ends; this one changes them.
  co_await commitBesideEnded();
  // Another host applies the commit before anything asked of it later, the archives' commit
  // included, which waits for its answer: the item need not wait a round trip for it.
  auto [local, remote] = localAndRemoteRoots();
  std::vector<Promise<Unit>> sent;
  for (const Common::root& r : remote) sent.push_back(softCommitCmd(r, id));
  Promise<Unit> here = inTurn(softCommitCmd, std::move(local), id);
  co_await std::move(here);
  if (!sent.empty()) addUnderWay(softCommitsUnderWay, Fibrel_util::join(sent));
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

Promise<std::optional<checksum>> prepareCommitLocal(Fspath::t root, std::string magic) {
  // The request comes right behind the one for the lock: where that lock was refused to this run
  // (and locks are not ignored), another run's commit may be under way, and nothing is written.
  const std::string lockFile = archiveFileName(root, archiveKind::LockFile).first.text();
  if (!Os::holdsLock(lockFile) && !ignorelocksPref.read())
    throw Util::Fatal("The archive of " + root.text() + " is not locked by this run");
  auto fileAndName = archiveFileName(root, archiveKind::ScratchArchive);
  UPDATE_DEBUG("update", "Saving archive in %s\n", fileAndName.first.text());
  // On a thread of its own, as the copy in postCommitArchiveLocal, and the roots of one host
  // write their archives at once. What is written is the archive as it is now: the copy shares
  // its nodes, which the requests served meanwhile never change.
  auto store = [a = archiveInMemory(fileAndName.second), fileAndName,
                magic]() -> std::optional<checksum> {
    checksum sum = archiveChecksum(Path::empty, a, 0);
    writeArchiveFile(fileAndName.first, fileAndName.second, a, sum, magic);
    return sum;
  };
  Promise<std::optional<checksum>> stored = Fibrel_unix::onThread(store);
  std::optional<checksum> sum = co_await std::move(stored);
  if (sum) preparedAnswers[fileAndName.second] = {*sum, magic};
  co_return sum;
}

namespace {

using prepareAnswers = std::vector<std::optional<checksum>>;

// Every root holds its new archive before any root promotes it. With a single other host, the
// local roots commit first and that host is asked to promote right behind its own commit, which it
// runs first and which must have succeeded there (postCommitArchiveLocal): a round trip less.
// With more hosts, one host's promotion could not wait for another's commit that way.
Promise<Unit> commitThenPromote() {
  auto [local, remote] = localAndRemoteRoots();
  if (remote.size() != 1) {
    co_await iterAllRoots(commitArchiveCmd, Unit{});
    co_await iterAllRoots(postCommitArchiveCmd, Unit{});
    co_return Unit{};
  }
  Promise<Unit> committedHere = inTurn(commitArchiveCmd, local, Unit{});
  co_await std::move(committedHere);
  Promise<Unit> committing = commitArchiveCmd(remote[0], Unit{});
  Promise<Unit> promoted = postCommitArchiveCmd(remote[0], Unit{});
  Promise<Unit> committed = settlingOnFailure(std::move(committing), promoted);
  co_await std::move(committed);
  Promise<Unit> promotedHere =
      settlingOnFailure(inTurn(postCommitArchiveCmd, std::move(local), Unit{}), promoted);
  co_await std::move(promotedHere);
  co_await std::move(promoted);
  co_return Unit{};
}

Promise<Unit> commitSteps(Promise<prepareAnswers> preparing) {
  prepareAnswers sums = co_await std::move(preparing);
  if (sameOnAllRoots(sums)) {
    co_await commitThenPromote();
    // The release follows the removal whatever happens (the clean-up releases after a failure):
    // both go out at once, and every host removes before it releases.
    Promise<Unit> removing = iterAllRoots(removeArchiveCmd, archiveKind::NewArchive);
    Promise<Unit> removedAndReleased =
        Fibrel_util::bothSettled(std::move(removing), unlockArchives());
    co_await std::move(removedAndReleased);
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
  // The scratch archives are asked for right behind the locks; every host takes its lock first,
  // and one whose lock was refused writes nothing (prepareCommitLocal).
  Promise<Unit> locking = lockArchives();
  std::string magic = Twprintf::sprintf("%.f.%d", Util::time(), static_cast<long>(::getpid()));
  // Every host applied the transactions' commits before it prepares; a failed one stops the
  // commit as a failed preparation does.
  Promise<Unit> softCommitted = answered(softCommitsUnderWay);
  Promise<prepareAnswers> preparing =
      Fibrel_util::bothSettled(onAllRoots(prepareCommitCmd, magic), std::move(softCommitted));
  // The locks' failure is the one reported.
  Promise<Unit> locked = settlingOnFailure(std::move(locking), preparing);
  co_await std::move(locked);
  Promise<Unit> steps = Remote::Thread::unwindProtect(
      [preparing] { return commitSteps(preparing); }, [] { return unlockArchives(); });
  co_await std::move(steps);
  co_await unlockArchives();
  co_return Unit{};
}

}  // namespace

void finishCommitBeside() {
  if (!commitBeside) return;
  Promise<Unit> running = std::move(*commitBeside);
  commitBeside.reset();
  Fibrel_unix::run(std::move(running));
}

void commitUpdatesBeside() {
  finishCommitBeside();
  commitBeside = markedThenCommitted();
}

void commitUpdates() {
  finishCommitBeside();
  Fibrel_unix::run(markedThenCommitted());
}

namespace internal {

void markingBeside(Promise<Unit> marking) { addUnderWay(marksUnderWay, std::move(marking)); }

}  // namespace internal

}  // namespace Update
