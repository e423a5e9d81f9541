#include "replica/xferhint.h"

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "replica/name.h"
#include "replica/twutil.h"
#include "twbase/util.h"

namespace Xferhint {

Prefs::Pref<bool> xferbycopying;

namespace {

// A file by the number of its root (roots are few) and its path.
struct Key {
  std::uint32_t root;
  Path::t path;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    return static_cast<std::size_t>(
        Twutil::hash2(Name::textHash(k.path.text()), static_cast<long>(k.root)));
  }
};

// A full fingerprint: the usual one (16 data bytes, no resource fork) or the dummy in place,
// any other whole beside.
struct Fp {
  std::array<char, 16> data{};
  bool dummy = false;
  std::shared_ptr<const Os::fullFingerprint> other;

  static Fp of(const Os::fullFingerprint& fp) {
    Fp r;
    if (fp.first.size() == r.data.size() && fp.second.empty()) {
      std::memcpy(r.data.data(), fp.first.data(), r.data.size());
    } else if (fp.first.empty() && fp.second.empty()) {
      r.dummy = true;
    } else {
      r.other = std::make_shared<const Os::fullFingerprint>(fp);
    }
    return r;
  }
  Os::fullFingerprint full() const {
    if (other) return *other;
    if (dummy) return Os::fullFingerprintDummy;
    return {std::string(data.data(), data.size()), ""};
  }
  bool operator==(const Fp& o) const {
    if (other || o.other) return other && o.other && *other == *o.other;
    return dummy == o.dummy && data == o.data;
  }
};

struct FpHash {
  std::size_t operator()(const Fp& fp) const {
    if (fp.other) {
      std::hash<std::string> h;
      return h(fp.other->first) * 31 + h(fp.other->second);
    }
    std::size_t a = 0;
    std::memcpy(&a, fp.data.data(), sizeof a);
    return a ^ static_cast<std::size_t>(fp.dummy);
  }
};

struct Tables {
  std::vector<Fspath::t> roots;
  std::unordered_map<Key, Fp, KeyHash> pathToFingerprint{101};
  // For each fingerprint only the file recorded last.
  std::unordered_map<Fp, Key, FpHash> fingerprintToPath{101};

  // The root's number, given one the first time when `add`; nothing for an unknown root.
  std::optional<std::uint32_t> rootNumber(const Fspath::t& root, bool add) {
    for (std::size_t i = 0; i < roots.size(); ++i) {
      if (roots[i] == root) return static_cast<std::uint32_t>(i);
    }
    if (!add) return std::nullopt;
    roots.push_back(root);
    return static_cast<std::uint32_t>(roots.size() - 1);
  }
  std::optional<Key> keyOf(const file& f, bool add) {
    std::optional<std::uint32_t> r = rootNumber(f.first, add);
    if (!r) return std::nullopt;
    return Key{*r, f.second};
  }
  file fileOf(const Key& k) const { return {roots[k.root], k.path}; }
};

Tables& tables() {
  static Tables t;
  return t;
}

bool on() { return xferbycopying.read(); }

void debugLine(const std::string& text) {
  Util::debug("xferhint", [&] { Util::msg("%s", text); });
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
  const Tables& t = tables();
  auto it = t.fingerprintToPath.find(Fp::of(fp));
  if (it == t.fingerprintToPath.end()) return std::nullopt;
  return t.fileOf(it->second);
}

void insertEntry(const file& f, const Os::fullFingerprint& fp) {
  if (!on()) return;
  debugLine("insertEntry: fspath=" + Fspath::toString(f.first) + ", path=" +
            Path::toString(f.second) + ", fp=" + Os::fullFingerprintToString(fp) + "\n");
  Tables& t = tables();
  Key k = *t.keyOf(f, true);
  Fp p = Fp::of(fp);
  t.pathToFingerprint.insert_or_assign(k, p);
  t.fingerprintToPath.insert_or_assign(std::move(p), std::move(k));
}

void deleteEntry(const Fspath::t& root, const Path::t& path) {
  if (!on()) return;
  debugLine("deleteEntry: fspath=" + Fspath::toString(root) + ", path=" + Path::toString(path) +
            "\n");
  Tables& t = tables();
  std::optional<Key> k = t.keyOf({root, path}, false);
  if (!k) return;
  auto it = t.pathToFingerprint.find(*k);
  if (it == t.pathToFingerprint.end()) return;
  Fp fp = it->second;
  t.pathToFingerprint.erase(it);
  auto back = t.fingerprintToPath.find(fp);
  if (back != t.fingerprintToPath.end() && back->second == *k) t.fingerprintToPath.erase(back);
}

void renameEntry(const file& orig, const file& renamed) {
  if (!on()) return;
  debugLine("renameEntry: fsOrig=" + Fspath::toString(orig.first) + ", pOrig=" +
            Path::toString(orig.second) + ", fsNew=" + Fspath::toString(renamed.first) +
            ", pNew=" + Path::toString(renamed.second) + "\n");
  Tables& t = tables();
  std::optional<Key> k = t.keyOf(orig, false);
  if (!k) return;
  auto it = t.pathToFingerprint.find(*k);
  if (it == t.pathToFingerprint.end()) return;
  Fp fp = it->second;
  t.pathToFingerprint.erase(it);
  Key to = *t.keyOf(renamed, true);
  t.pathToFingerprint.insert_or_assign(to, fp);
  t.fingerprintToPath.insert_or_assign(std::move(fp), std::move(to));
}

std::optional<Os::fullFingerprint> recorded(const file& f) {
  Tables& t = tables();
  std::optional<Key> k = t.keyOf(f, false);
  if (!k) return std::nullopt;
  auto it = t.pathToFingerprint.find(*k);
  if (it == t.pathToFingerprint.end()) return std::nullopt;
  return it->second.full();
}

std::size_t recordedFiles() { return tables().pathToFingerprint.size(); }
std::size_t recordedFingerprints() { return tables().fingerprintToPath.size(); }

}  // namespace Xferhint
