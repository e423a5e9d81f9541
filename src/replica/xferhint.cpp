#include "replica/xferhint.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "twbase/util.h"

namespace Xferhint {

Prefs::Pref<bool> xferbycopying;

namespace {

// A hint is recorded for every file of a replica on every scan, so the tables are built for a
// small cost per file: the records sit in chunks that never move, and two open-addressing
// indexes of record numbers find them by file and by fingerprint. The records a scan makes wait,
// in their order, until the tables are next asked or changed otherwise: most runs ask nothing.
//
// A record is a file and a fingerprint. The path index holds the record that gives each file's
// fingerprint, the fingerprint index the record that gives each fingerprint's file; usually one
// record serves both. A record stays in one index only: when its file is recorded again with
// another fingerprint (or renamed) while the old fingerprint still names it, or when a later
// file took over its fingerprint. No two live records hold the same file and fingerprint.
struct Record {
  Path::t path;
  Os::storedFingerprint fp;
  std::uint32_t pathHash = 0;   // of the root and the path; the next free record while free
  std::uint32_t root : 30 = 0;  // index into the roots seen (a host serves one or two)
  std::uint32_t in : 2 = 0;     // the indexes holding it: kByPath, kByFp
};
constexpr std::uint32_t kByPath = 1, kByFp = 2;

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint32_t kMaxRoots = 1u << 30;
constexpr unsigned kChunkBits = 10;
constexpr std::uint32_t kChunkMask = (1u << kChunkBits) - 1;

std::uint32_t fold(std::size_t h) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(h) ^
                                    (static_cast<std::uint64_t>(h) >> 32));
}
std::uint32_t pathHash(std::uint32_t root, const Path::t& path) {
  return fold(std::hash<std::string_view>{}(path.text()) ^ (root * 0x9E3779B97F4A7C15u));
}
std::uint32_t fpHash(const Os::storedFingerprint& fp) { return fold(fp.hash()); }

// Record numbers by hash: linear probing, a slot holds the number + 1 (0 is empty), and a
// removal shifts the rest of its run back so that no tombstones pile up. At most half full.
class Index {
 public:
  Index() : slots_(kInitialSlots, 0), shift_(32 - kInitialBits) {}

  std::size_t size() const { return used_; }
  // The slot holding the record with hash `h` that `matches` accepts, or the empty slot where
  // such a record would go.
  template <class Matches>
  std::size_t find(std::uint32_t h, Matches matches) const {
    for (std::size_t i = home(h);; i = next(i)) {
      std::uint32_t s = slots_[i];
      if (s == 0 || matches(s - 1)) return i;
    }
  }
  bool empty(std::size_t slot) const { return slots_[slot] == 0; }
  std::uint32_t at(std::size_t slot) const { return slots_[slot] - 1; }
  // Another record for the key of the filled slot.
  void replace(std::size_t slot, std::uint32_t r) { slots_[slot] = r + 1; }
  // Fills the empty slot that find returned; slots found before are stale afterwards.
  template <class HashOf>
  void add(std::size_t slot, std::uint32_t r, const HashOf& hashOf) {
    slots_[slot] = r + 1;
    if (++used_ > slots_.size() / 2) grow(hashOf);
  }
  template <class HashOf>
  void remove(std::size_t slot, const HashOf& hashOf) {
    std::size_t hole = slot;
    for (std::size_t i = next(slot); slots_[i] != 0; i = next(i)) {
      // The record at i may fill the hole unless its home lies after the hole.
      std::size_t mask = slots_.size() - 1;
      if (((i - home(hashOf(slots_[i] - 1))) & mask) >= ((i - hole) & mask)) {
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    slots_[hole] = 0;
    --used_;
  }

 private:
  static constexpr unsigned kInitialBits = 7;
  static constexpr std::size_t kInitialSlots = std::size_t{1} << kInitialBits;

  std::size_t home(std::uint32_t h) const { return (h * 0x9E3779B9u) >> shift_; }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
  template <class HashOf>
  void grow(const HashOf& hashOf) {
    std::vector<std::uint32_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    --shift_;
    for (std::uint32_t s : old) {
      if (s == 0) continue;
      std::size_t i = home(hashOf(s - 1));
      while (slots_[i] != 0) i = next(i);
      slots_[i] = s;
    }
  }

  std::vector<std::uint32_t> slots_;
  unsigned shift_;
  std::size_t used_ = 0;
};

struct Key {
  std::uint32_t root;
  const Path::t& path;
  std::uint32_t hash;
};

class Tables {
  // The helpers come first: the members below use their deduced return types.
  Record& rec(std::uint32_t r) { return chunks_[r >> kChunkBits][r & kChunkMask]; }
  const Record& rec(std::uint32_t r) const { return chunks_[r >> kChunkBits][r & kChunkMask]; }
  bool holds(const Record& x, const Key& k) const {
    return x.pathHash == k.hash && x.root == k.root && x.path == k.path;
  }
  std::size_t findPath(const Key& k) const {
    return byPath_.find(k.hash, [&](std::uint32_t r) { return holds(rec(r), k); });
  }
  std::size_t findFp(const Os::storedFingerprint& fp, std::uint32_t h) const {
    return byFp_.find(h, [&](std::uint32_t r) { return rec(r).fp == fp; });
  }
  auto pathHashOf() const {
    return [this](std::uint32_t r) { return rec(r).pathHash; };
  }
  auto fpHashOf() const {
    return [this](std::uint32_t r) { return fpHash(rec(r).fp); };
  }

 public:
  // The index of a root; one not seen yet is added when `add` holds, else none.
  std::optional<std::uint32_t> rootOf(const Fspath::t& root, bool add) {
    for (std::uint32_t i = 0; i < roots_.size(); ++i)
      if (roots_[i] == root) return i;
    if (!add) return std::nullopt;
    if (roots_.size() == kMaxRoots)
      throw Util::Fatal("Too many replica roots for the transfer hints");
    roots_.push_back(root);
    return static_cast<std::uint32_t>(roots_.size() - 1);
  }
  // The key of a file, as rootOf.
  std::optional<Key> key(const Fspath::t& root, const Path::t& path, bool add) {
    auto i = rootOf(root, add);
    if (!i) return std::nullopt;
    return Key{*i, path, pathHash(*i, path)};
  }
  std::optional<Key> key(const file& f, bool add) { return key(f.first, f.second, add); }

  std::size_t paths() {
    settle();
    return byPath_.size();
  }
  std::size_t fingerprints() {
    settle();
    return byFp_.size();
  }

  // The record giving the file's fingerprint, or kNone.
  std::uint32_t ofFile(const Key& k) {
    settle();
    std::size_t s = findPath(k);
    return byPath_.empty(s) ? kNone : byPath_.at(s);
  }
  // The record giving the fingerprint's file, or kNone.
  std::uint32_t ofFingerprint(const Os::storedFingerprint& fp) {
    settle();
    std::size_t s = findFp(fp, fpHash(fp));
    return byFp_.empty(s) ? kNone : byFp_.at(s);
  }
  const Os::storedFingerprint& fingerprint(std::uint32_t r) const { return rec(r).fp; }
  file fileOf(std::uint32_t r) const { return {roots_[rec(r).root], rec(r).path}; }

  // As record, but the indexes take it in only when next asked: a scan records every file and
  // a run with nothing to transfer never asks.
  void recordLater(std::uint32_t root, const Path::t& path, Os::storedFingerprint fp) {
    pending_.push_back(fresh(root, path, std::move(fp)));
    if (pending_.size() >= pendingLimit_) settle();
  }

  // The file gets the fingerprint, and the fingerprint the file.
  void record(const Key& k, const Os::storedFingerprint& fp) {
    settle();
    put(k, fp, kNone);
  }

  // Takes the file out of the path index, and its fingerprint's entry too when that names this
  // same file.
  void forget(const Key& k) {
    settle();
    const std::size_t ps = findPath(k);
    if (byPath_.empty(ps)) return;
    const std::uint32_t r = byPath_.at(ps);
    byPath_.remove(ps, pathHashOf());
    // The file has one record with this fingerprint: the fingerprint names the file exactly
    // when that record is in the fingerprint index.
    if (rec(r).in & kByFp) {
      std::size_t fs = byFp_.find(fpHash(rec(r).fp), [r](std::uint32_t x) { return x == r; });
      byFp_.remove(fs, fpHashOf());
    }
    release(r);
  }

  // Takes the file out of the path index only; returns the fingerprint it had, if any.
  std::optional<Os::storedFingerprint> unlink(const Key& k) {
    settle();
    const std::size_t ps = findPath(k);
    if (byPath_.empty(ps)) return std::nullopt;
    const std::uint32_t r = byPath_.at(ps);
    std::optional<Os::storedFingerprint> fp(rec(r).fp);
    byPath_.remove(ps, pathHashOf());
    leave(r, kByPath);
    return fp;
  }

 private:
  // A scan's worth of records may wait; beyond that (a repeated scan that nobody asks about),
  // as many as the indexes hold.
  static constexpr std::size_t kPendingMin = std::size_t{1} << 18;

  // The records waiting for recordLater go into the indexes in their order.
  void settle() {
    if (pending_.empty()) return;
    for (std::uint32_t r : pending_) {
      Record& x = rec(r);
      x.pathHash = pathHash(x.root, x.path);
      put(Key{x.root, x.path, x.pathHash}, x.fp, r);
    }
    std::vector<std::uint32_t>().swap(pending_);
    pendingLimit_ = std::max(kPendingMin, byPath_.size());
  }

  // record's work. `made`, unless kNone, is a record of this file and fingerprint in no index
  // (which k and fp may name): used when a new record is needed, freed otherwise.
  void put(const Key& k, const Os::storedFingerprint& fp, std::uint32_t made) {
    const std::size_t ps = findPath(k), fs = findFp(fp, fpHash(fp));
    const std::uint32_t pr = byPath_.empty(ps) ? kNone : byPath_.at(ps);
    const std::uint32_t fr = byFp_.empty(fs) ? kNone : byFp_.at(fs);
    std::uint32_t r;
    if (pr != kNone && rec(pr).fp == fp) {
      r = pr;
    } else if (fr != kNone && holds(rec(fr), k)) {
      r = fr;
    } else if (made != kNone) {
      r = made;
    } else {
      r = fresh(k.root, k.path, fp);
      rec(r).pathHash = k.hash;
    }
    if (pr != r) {
      rec(r).in |= kByPath;
      if (pr == kNone) {
        byPath_.add(ps, r, pathHashOf());
      } else {
        byPath_.replace(ps, r);
        leave(pr, kByPath);
      }
    }
    if (fr != r) {
      rec(r).in |= kByFp;
      if (fr == kNone) {
        byFp_.add(fs, r, fpHashOf());
      } else {
        byFp_.replace(fs, r);
        leave(fr, kByFp);
      }
    }
    if (made != kNone && made != r) release(made);
  }

  // A record in no index yet (its pathHash to be set).
  std::uint32_t fresh(std::uint32_t root, const Path::t& path, Os::storedFingerprint fp) {
    std::uint32_t r;
    if (free_ != kNone) {
      r = free_;
      free_ = rec(r).pathHash;
    } else {
      if ((count_ & kChunkMask) == 0) chunks_.push_back(std::make_unique<Record[]>(kChunkMask + 1));
      r = count_++;
    }
    Record& x = rec(r);
    x.path = path;
    x.fp = std::move(fp);
    x.root = root;
    return r;
  }
  // The record leaves one index; it is freed when it is in neither.
  void leave(std::uint32_t r, std::uint32_t index) {
    if ((rec(r).in &= ~index) == 0) release(r);
  }
  void release(std::uint32_t r) {
    Record& x = rec(r);
    x.in = 0;
    { Path::t gone = std::move(x.path); }
    x.fp = Os::storedFingerprint();
    x.pathHash = free_;
    free_ = r;
  }

  std::vector<Fspath::t> roots_;
  std::vector<std::unique_ptr<Record[]>> chunks_;
  std::uint32_t count_ = 0;  // records handed out, live or free
  std::uint32_t free_ = kNone;
  Index byPath_, byFp_;
  std::vector<std::uint32_t> pending_;  // records for the indexes to take in, in their order
  std::size_t pendingLimit_ = kPendingMin;
};

Tables& tables() {
  // Never destroyed: tearing down a record of every file would only slow the program's exit.
  static Tables& t = *new Tables;
  return t;
}

class PathView : public PathTable {
 public:
  std::size_t size() const override { return tables().paths(); }
  std::size_t count(const file& f) const override {
    auto k = tables().key(f, false);
    return k && tables().ofFile(*k) != kNone ? 1 : 0;
  }
  Os::fullFingerprint at(const file& f) const override {
    auto k = tables().key(f, false);
    std::uint32_t r = k ? tables().ofFile(*k) : kNone;
    if (r == kNone) throw Platform::NotFound();
    return tables().fingerprint(r).full();
  }
};

class FingerprintView : public FingerprintTable {
 public:
  std::size_t size() const override { return tables().fingerprints(); }
  std::size_t count(const Os::fullFingerprint& fp) const override {
    return tables().ofFingerprint(fp) != kNone ? 1 : 0;
  }
  file at(const Os::fullFingerprint& fp) const override {
    std::uint32_t r = tables().ofFingerprint(fp);
    if (r == kNone) throw Platform::NotFound();
    return tables().fileOf(r);
  }
};

bool on() { return xferbycopying.read(); }

thread_local Deferral* deferred = nullptr;

// The text is only built when the category is being debugged.
template <class Text>
void debugLine(const Text& text) {
  Util::debug("xferhint", [&] { Util::msg("%s", text()); });
}

void insertNow(const file& f, const Os::fullFingerprint& fp) {
  debugLine([&] {
    return "insertEntry: fspath=" + Fspath::toString(f.first) +
           ", path=" + Path::toString(f.second) + ", fp=" + Os::fullFingerprintToString(fp) + "\n";
  });
  Tables& t = tables();
  t.recordLater(*t.rootOf(f.first, true), f.second, Os::storedFingerprint(fp));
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
  debugLine([&] { return "lookup: fp = " + Os::fullFingerprintToString(fp) + "\n"; });
  Tables& t = tables();
  std::uint32_t r = t.ofFingerprint(fp);
  if (r == kNone) return std::nullopt;
  return t.fileOf(r);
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
  debugLine([&] {
    return "deleteEntry: fspath=" + Fspath::toString(root) + ", path=" + Path::toString(path) +
           "\n";
  });
  Tables& t = tables();
  auto k = t.key(root, path, false);
  if (k) t.forget(*k);
}

void renameEntry(const file& orig, const file& renamed) {
  if (!on()) return;
  if (deferred && deferred->defers()) {
    deferred->keep(Change{Change::Kind::Rename, orig, renamed, {}});
    return;
  }
  debugLine([&] {
    return "renameEntry: fsOrig=" + Fspath::toString(orig.first) +
           ", pOrig=" + Path::toString(orig.second) + ", fsNew=" + Fspath::toString(renamed.first) +
           ", pNew=" + Path::toString(renamed.second) + "\n";
  });
  Tables& t = tables();
  auto from = t.key(orig, false);
  if (!from) return;
  std::optional<Os::storedFingerprint> fp = t.unlink(*from);
  if (!fp) return;
  t.record(*t.key(renamed, true), *fp);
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
