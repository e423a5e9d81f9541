#include "replica/xferhint.h"

#include <cassert>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "platform/failure.h"
#include "replica/name.h"
#include "replica/twutil.h"
#include "twbase/util.h"

namespace Xferhint {

Prefs::Pref<bool> xferbycopying;

namespace {

// What the tables hold per file: the root as an index into the roots seen (a host serves one or
// two), the digest inline (Os::storedFingerprint). A hint is recorded for every file of a replica.
struct Key {
  std::uint32_t root = 0;
  Path::t path;
  friend bool operator==(const Key&, const Key&) = default;
};
// The hashes cannot fail, which also lets the tables recompute them instead of keeping one per
// entry.
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    return static_cast<std::size_t>(Twutil::hash2(Name::textHash(k.path.text()), k.root));
  }
};
struct FingerprintHash {
  std::size_t operator()(const Os::storedFingerprint& fp) const noexcept { return fp.hash(); }
};

struct Tables {
  std::vector<Fspath::t> roots;
  std::unordered_map<Key, Os::storedFingerprint, KeyHash> pathToFingerprint{101};
  std::unordered_map<Os::storedFingerprint, Key, FingerprintHash> fingerprintToPath{101};

  // The key of a file; a root not seen yet is added when `add` holds, else none.
  std::optional<Key> key(const file& f, bool add) {
    for (std::uint32_t i = 0; i < roots.size(); ++i)
      if (roots[i] == f.first) return Key{i, f.second};
    if (!add) return std::nullopt;
    roots.push_back(f.first);
    return Key{static_cast<std::uint32_t>(roots.size() - 1), f.second};
  }
  file fileOf(const Key& k) const { return {roots[k.root], k.path}; }
};

Tables& tables() {
  static Tables t;
  return t;
}

class PathView : public PathTable {
 public:
  std::size_t size() const override { return tables().pathToFingerprint.size(); }
  std::size_t count(const file& f) const override {
    auto k = tables().key(f, false);
    return k ? tables().pathToFingerprint.count(*k) : 0;
  }
  Os::fullFingerprint at(const file& f) const override {
    auto k = tables().key(f, false);
    if (!k) throw Platform::NotFound();
    auto it = tables().pathToFingerprint.find(*k);
    if (it == tables().pathToFingerprint.end()) throw Platform::NotFound();
    return it->second.full();
  }
};

class FingerprintView : public FingerprintTable {
 public:
  std::size_t size() const override { return tables().fingerprintToPath.size(); }
  std::size_t count(const Os::fullFingerprint& fp) const override {
    return tables().fingerprintToPath.count(fp);
  }
  file at(const Os::fullFingerprint& fp) const override {
    auto it = tables().fingerprintToPath.find(fp);
    if (it == tables().fingerprintToPath.end()) throw Platform::NotFound();
    return tables().fileOf(it->second);
  }
};

bool on() { return xferbycopying.read(); }

thread_local Deferral* deferred = nullptr;

void debugLine(const std::string& text) {
  Util::debug("xferhint", [&] { Util::msg("%s", text); });
}

void insertNow(const file& f, const Os::fullFingerprint& fp) {
  debugLine("insertEntry: fspath=" + Fspath::toString(f.first) + ", path=" +
            Path::toString(f.second) + ", fp=" + Os::fullFingerprintToString(fp) + "\n");
  Tables& t = tables();
  Key k = *t.key(f, true);
  Os::storedFingerprint stored(fp);
  t.pathToFingerprint.insert_or_assign(k, stored);
  t.fingerprintToPath.insert_or_assign(std::move(stored), std::move(k));
}

}  // namespace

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
  Tables& t = tables();
  auto it = t.fingerprintToPath.find(fp);
  if (it == t.fingerprintToPath.end()) return std::nullopt;
  return t.fileOf(it->second);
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
  auto k = t.key({root, path}, false);
  if (!k) return;
  auto it = t.pathToFingerprint.find(*k);
  if (it == t.pathToFingerprint.end()) return;
  Os::storedFingerprint fp = std::move(it->second);
  t.pathToFingerprint.erase(it);
  auto back = t.fingerprintToPath.find(fp);
  if (back != t.fingerprintToPath.end() && back->second == *k) t.fingerprintToPath.erase(back);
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
  auto from = t.key(orig, false);
  if (!from) return;
  auto it = t.pathToFingerprint.find(*from);
  if (it == t.pathToFingerprint.end()) return;
  Os::storedFingerprint fp = std::move(it->second);
  t.pathToFingerprint.erase(it);
  Key to = *t.key(renamed, true);
  t.pathToFingerprint.insert_or_assign(to, fp);
  t.fingerprintToPath.insert_or_assign(std::move(fp), std::move(to));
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

const PathTable& pathToFingerprint() {
  static const PathView view;
  return view;
}
const FingerprintTable& fingerprintToPath() {
  static const FingerprintView view;
  return view;
}

}  // namespace Xferhint
