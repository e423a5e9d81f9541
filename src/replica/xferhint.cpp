#include "replica/xferhint.h"

#include <cassert>
#include <functional>

#include "replica/name.h"
#include "replica/twutil.h"
#include "twbase/util.h"

namespace Xferhint {

Prefs::Pref<bool> xferbycopying;

namespace {

struct Tables {
  PathTable pathToFingerprint{101};
  FingerprintTable fingerprintToPath{101};
};

Tables& tables() {
  static Tables t;
  return t;
}

bool on() { return xferbycopying.read(); }

thread_local Deferral* deferred = nullptr;

void debugLine(const std::string& text) {
  Util::debug("xferhint", [&] { Util::msg("%s", text); });
}

void insertNow(file f, Os::fullFingerprint fp) {
  debugLine("insertEntry: fspath=" + Fspath::toString(f.first) + ", path=" +
            Path::toString(f.second) + ", fp=" + Os::fullFingerprintToString(fp) + "\n");
  tables().pathToFingerprint.insert_or_assign(f, fp);
  tables().fingerprintToPath.insert_or_assign(std::move(fp), std::move(f));
}

}  // namespace

std::size_t FileHash::operator()(const file& f) const {
  return static_cast<std::size_t>(Twutil::hash2(Name::textHash(Path::toString(f.second)),
                                                Name::textHash(Fspath::toString(f.first))));
}

std::size_t FingerprintHash::operator()(const Os::fullFingerprint& fp) const {
  std::hash<std::string> h;
  return h(fp.first) * 31 + h(fp.second);
}

void init() {
  xferbycopying = Prefs::createBool(
      "xferbycopying", true, "optimize transfers using local copies, if possible",
      "When this preference is set, Twyned will try to avoid transferring file contents across "
      "the network by recognizing when a file with the required contents already exists in the "
      "target replica.  This usually allows file moves to be propagated very quickly.  The "
      // "\t" is a tab here, as in the documented text.
      "default value is\texttt{true}.  ");
  tables() = Tables{};
  Os::deleteHook = [](const Fspath::t& root, const Path::t& path) { deleteEntry(root, path); };
  Os::renameHook = [](const file& orig, const file& renamed) { renameEntry(orig, renamed); };
}

std::optional<file> lookup(const Os::fullFingerprint& fp) {
  assert(on() && "Xferhint::lookup while xferbycopying is off");
  debugLine("lookup: fp = " + Os::fullFingerprintToString(fp) + "\n");
  const auto& t = tables().fingerprintToPath;
  auto it = t.find(fp);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

void insertEntry(const file& f, const Os::fullFingerprint& fp) {
  if (!on()) return;
  if (deferred && deferred->defers()) {
    deferred->keep(Change{Change::Kind::Insert, f, std::nullopt, fp});
    return;
  }
  insertNow(f, fp);
}

void deleteEntry(const Fspath::t& root, const Path::t& path) {
  if (!on()) return;
  if (deferred && deferred->defers()) {
    deferred->keep(Change{Change::Kind::Delete, file{root, path}, std::nullopt, {}});
    return;
  }
  debugLine("deleteEntry: fspath=" + Fspath::toString(root) + ", path=" + Path::toString(path) +
            "\n");
  Tables& t = tables();
  file f{root, path};
  auto it = t.pathToFingerprint.find(f);
  if (it == t.pathToFingerprint.end()) return;
  Os::fullFingerprint fp = it->second;
  t.pathToFingerprint.erase(it);
  auto back = t.fingerprintToPath.find(fp);
  if (back != t.fingerprintToPath.end() && back->second == f) t.fingerprintToPath.erase(back);
}

void renameEntry(const file& orig, const file& renamed) {
  if (!on()) return;
  if (deferred && deferred->defers()) {
    deferred->keep(Change{Change::Kind::Rename, orig, renamed, {}});
    return;
  }
  debugLine("renameEntry: fsOrig=" + Fspath::toString(orig.first) + ", pOrig=" +
            Path::toString(orig.second) + ", fsNew=" + Fspath::toString(renamed.first) +
            ", pNew=" + Path::toString(renamed.second) + "\n");
  Tables& t = tables();
  auto it = t.pathToFingerprint.find(orig);
  if (it == t.pathToFingerprint.end()) return;
  Os::fullFingerprint fp = it->second;
  t.pathToFingerprint.erase(it);
  t.pathToFingerprint.insert_or_assign(renamed, fp);
  t.fingerprintToPath.insert_or_assign(fp, renamed);
}

bool Deferral::defers() {
  if (!deferring_) return false;
  if (!mayApply_()) return true;
  deferring_ = false;
  apply(*changes_);
  return false;
}

Deferral::Deferral(Changes* changes, std::function<bool()> mayApply)
    : changes_(changes), mayApply_(std::move(mayApply)), previous_(std::exchange(deferred, this)) {}

Deferral::~Deferral() { deferred = previous_; }

void apply(Changes& changes) {
  for (; !changes.empty(); changes.pop_front()) {
    Change& c = changes.front();
    switch (c.kind) {
      case Change::Kind::Insert:
        if (on() && !(deferred && deferred->deferring()))
          insertNow(std::move(c.f), std::move(c.fp));
        else
          insertEntry(c.f, c.fp);
        break;
      case Change::Kind::Delete:
        deleteEntry(c.f.first, c.f.second);
        break;
      case Change::Kind::Rename:
        renameEntry(c.f, *c.renamed);
        break;
    }
  }
}

const PathTable& pathToFingerprint() { return tables().pathToFingerprint; }
const FingerprintTable& fingerprintToPath() { return tables().fingerprintToPath; }

}  // namespace Xferhint
