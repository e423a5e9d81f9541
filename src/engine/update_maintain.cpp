// update_maintain.cpp — archive maintenance after propagation.
#include <atomic>
#include <deque>
#include <future>
#include <memory>

#include "engine/update.h"
#include "engine/update_internal.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/workpool.h"
#include "replica/globals.h"
#include "replica/remote.h"
#include "replica/xferhint.h"
#include "twbase/trace.h"
#include "twbase/twprintf.h"
#include "twbase/util.h"

namespace Update {

using namespace internal;

// ==== Archive maintenance after propagation ====================================================

namespace {

// An object with static lifetime, so that entryInArchive can return a reference to "no entry" that
// stays valid after the call.
const archive noArchive = NoArchive{};

// The binding of a name equal to n in m, or nullptr: one search where mem and findi make two.
const MyMap::Node<Name::t, archive>* bindingOf(const Name::t& n, const children& m) {
  // An ordinary descent of the search tree, ordered by NameMap::cmp. The pointer returned refers
  // into the map, so it is good only while the map keeps that node.
  const MyMap::Node<Name::t, archive>* node = m.node();
  while (node) {
    int c = NameMap::cmp(n, node->key);
    if (c == 0) return node;
    node = (c < 0 ? node->left : node->right).node();
  }
  return nullptr;
}

// getPathInArchive's walk, the entry left in place (it refers into `a`).
const archive& entryInArchive(const archive& a, const Path::t& walked, const Path::t& path,
                              localPath& local) {
  // `entry` walks down without copying. Once a name is missing it points at noArchive, which is no
  // ArchiveDir, so the names after it miss as well. With only `a` in the archive, the path a/b/c
  // gives a local path of the stored `a` followed by b and c as the caller wrote them, and the
  // entry noArchive.
  const archive* entry = &a;
  local = walked;
  for (const Name::t& n : Path::toNames(path)) {
    const auto* d = std::get_if<ArchiveDir>(&entry->base());
    const auto* b = d ? bindingOf(n, d->children) : nullptr;
    if (b) {
      // The key stored in the archive is used rather than n: cmp may call two names equal that are
      // spelled differently, and the local path must follow the archive's spelling.
      local = Path::child(local, b->key);
      entry = &b->value;
    } else {
      local = Path::child(local, n);
      entry = &noArchive;
    }
  }
  return *entry;
}

}  // namespace

std::pair<localPath, archive> getPathInArchive(const archive& a, const Path::t& walked,
                                               const Path::t& path) {
  localPath local;
  // `entry` refers into `a`, not into `local`, so moving `local` out in the same return leaves it
  // intact. The entry is copied into the pair, and the result no longer depends on `a`.
  const archive& entry = entryInArchive(a, walked, path, local);
  return {std::move(local), entry};
}

// Recurses down `path`, lets `action` compute the entry at its end, and rebuilds each directory on
// the way back up; `a` itself is not modified. Where the path runs past what the archive holds,
// the action is given NoArchive, and the directories needed to reach its result are made up with
// Props::dummy.
archive updatePathInArchive(const archive& a, const Fspath::t& fspath, const Path::t& walked,
                            const Path::t& path, const pathAction& action) {
  if (Trace::enabled("update+")) {
    Util::err().write(Twprintf::sprintf("updatePathInArchive %s %s [%s] [%s]\n",
                                        archiveConstructorName(a), Fspath::toString(fspath),
                                        Path::toString(walked), Path::toString(path)));
    Util::err().flush();
  }
  auto split = Path::deconstruct(path);
  // At the end of the path `walked` has grown into the complete local path, in the archive's
  // spelling where a binding existed; the action receives it in that form.
  if (!split) return action(a, fspath, walked);
  const auto& [n, rest] = *split;
  const auto* d = std::get_if<ArchiveDir>(&a.base());
  const Props::t& props = d ? d->props : Props::dummy;
  // The child in place: a binding replaced by add needs no removal first, and the entry no copy.
  const Name::t* key = &n;
  // `key` and `child` point either at the existing binding or at `n` and noArchive, so the
  // recursive call below treats a missing child like a present one.
  const archive* child = &noArchive;
  if (const auto* b = d ? bindingOf(n, d->children) : nullptr) {
    key = &b->key;
    child = &b->value;
  }
  archive newChild = updatePathInArchive(*child, fspath, Path::child(walked, *key), rest, action);
  // Adding under *key keeps the spelling already in the archive. If `a` was no directory, it is
  // replaced here by one that holds just this child.
  if (!std::holds_alternative<NoArchive>(newChild.base()))
    return ArchiveDir{props, NameMap::add(*key, newChild, d ? d->children : children())};
  // The child's result is NoArchive, so its binding goes. If a/b is deleted and b was the sole
  // child of `a`, then `a` stays as an empty directory when it has real properties, but with dummy
  // ones it becomes NoArchive too, and its parent then drops it by the same rule.
  children others = d ? NameMap::remove(n, d->children) : children();
  if (!others.isEmpty()) return ArchiveDir{props, std::move(others)};
  // A directory made up by a walk (it carries the dummy properties) goes when it is empty.
  if (props == Props::dummy) return NoArchive{};
  return ArchiveDir{props, children()};
}

// Applies an update item to an archive entry, recursively, and returns the new entry. It works on
// values alone and reads nothing from the disk.
archive updateArchiveRec(const Common::updateItem& ui, const archive& a) {
  const auto* u = std::get_if<Common::Updates>(&ui.base());
  // An item without updates, or an error item, leaves the entry as it was. An error deep in a
  // directory therefore keeps the old entry for that child while its siblings move on.
  if (!u) return a;
  return std::visit(
      [&](const auto& c) -> archive {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Common::Absent>) {
          return NoArchive{};
        } else if constexpr (std::is_same_v<C, Common::Symlink>) {
          return ArchiveSymlink{c.target};
        } else if constexpr (std::is_same_v<C, Common::File>) {
          // New contents bring their own fingerprint and stamps, so the old entry is not consulted
          // and may be of another kind or absent.
          if (const auto* cu = std::get_if<Common::ContentsUpdated>(&c.contents))
            return ArchiveFile{c.props, cu->fingerprint, cu->stamp, cu->ressStamp};
          // With the contents unchanged the item carries properties only; fingerprint and stamps
          // have to come from the old entry, which must therefore be a file.
          const auto* f = std::get_if<ArchiveFile>(&a.base());
          if (!f) internalError("updateArchiveRec: ContentsSame over an entry that is no file");
          return ArchiveFile{c.props, f->fingerprint, f->stamp, f->ressStamp};
        } else {
          // The old children are the starting point, since the item need not list them all: a
          // child it does not name keeps its entry. If the old entry was no directory, the map
          // starts empty.
          children m;
          if (const auto* d = std::get_if<ArchiveDir>(&a.base())) m = d->children;
          for (auto it = c.children.rbegin(); it != c.children.rend(); ++it) {
            const auto& [name, item] = *it;
            archive old = NameMap::mem(name, m) ? NameMap::find(name, m) : archive(NoArchive{});
            archive next = updateArchiveRec(item, old);
            // The old binding is removed whatever the outcome, so that a child whose update is a
            // deletion leaves nothing behind; only a real entry is added again.
            m = NameMap::remove(name, m);
            if (!std::holds_alternative<NoArchive>(next.base())) m = NameMap::add(name, next, m);
          }
          return ArchiveDir{c.props, std::move(m)};
        }
      },
      u->content);
}

// Copies an entry without the ignored paths below it and with file and directory properties passed
// through Props::strip. A directory whose children are all ignored remains, empty. Links and
// NoArchive come back unchanged.
archive stripArchive(const Path::t& path, const archive& a) {
  // An ignored path ends the recursion, so nothing beneath it is looked at. NoArchive is also the
  // signal by which the caller one level up leaves the child out of its map.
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
  // The information is taken before the digest. If the file is written to in between, the stamp
  // recorded is the one from before the write, not one that would vouch for contents never read.
  if (!info) info = Fileinfo::get(false, fspath, path);
  Os::fullFingerprint fp = Os::fingerprint(fspath, path, *info, digest);
  // The entry's fingerprint is the expected value and is never replaced by the one computed here.
  // A difference is a Transient failure for this path, thrown before any entry is returned.
  if (fp != f->fingerprint)
    throw Util::Transient(Twprintf::sprintf(
        "The file %s was incorrectly transferred (fingerprint mismatch)", Path::toString(path)));
  // The fingerprint stays, while the stamps are those of the file now on disk, because a stamp
  // taken elsewhere would not describe this copy.
  return ArchiveFile{Props::override(info->props, f->props), f->fingerprint,
                     Fileinfo::makeStamp(*info), Osx::stamp(info->osxInfo)};
}

// The checked files of one directory, ahead of the walk that checks them: each file's information,
// then its digest on the digest pool.
class CheckAhead {
 public:
  // Both parameters are kept as references and must outlive the object. Only direct children that
  // are files are listed; subdirectories get an object of their own when refreshArchive descends
  // into them.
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
  // Runs when the walk of the directory ends, including by an exception from a mismatch. The flag
  // tells digests requested for files not yet reached that their results are no longer wanted.
  ~CheckAhead() { *cancelled_ = true; }

  archive refresh(const Name::t& n, const ArchiveFile* f) {
    // Refills when 32 or fewer entries are left, bringing the queue back to 64. With 100 files,
    // the first call prepares files 1 to 64, the 33rd call 65 to 96, and the 65th the last four.
    if (next_ < names_.size() && ahead_.size() <= lookAhead / 2) fillAhead();
    Path::t childPath = Path::child(path_, n);
    // The exact text is compared, so a prepared result is used solely for the very name it was
    // made for. Any other name is checked on its own and the queue is left untouched.
    if (ahead_.empty() || ahead_.front().name.text() != n.text())
      return refreshFile(fspath_, childPath, f, std::nullopt, {});  // not visited in order
    // The entry leaves the queue before the check, which may throw, so the front always stands for
    // a file not yet checked.
    Entry e = std::move(ahead_.front());
    ahead_.pop_front();
    std::function<Fingerprint::t()> digest;
    // The future has no state when the file's information could not be had; refreshFile then gets
    // an empty function and takes the digest itself. Otherwise get() waits for the result and
    // rethrows what the digest failed with.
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

  // Half the look-ahead at a time, through one descriptor of the directory, closed before the
  // walk goes deeper.
  void fillAhead() {
    // Opened once per refill and shared by the files prepared in it, up to 64 the first time and
    // usually 32 after that.
    const Fileinfo::DirLstats entries(Fspath::concat(fspath_, path_));
    while (next_ < names_.size() && ahead_.size() < lookAhead) prepare(names_[next_++], entries);
  }

  void prepare(const Name::t& n, const Fileinfo::DirLstats& entries) {
    Entry e{n, std::nullopt, {}};
    Path::t childPath = Path::child(path_, n);
    // One status for both: the information, and the digest that this process may have
    // remembered for the file as it wrote it.
    const Fileinfo::Lstat taken = entries.of(n);
    try {
      e.info = Fileinfo::get(false, fspath_, childPath, taken);
    } catch (...) {
      e.info.reset();  // the check asks again and reports what it finds
    }
    // The digest needs the length and status from the information, so without it none is started.
    if (e.info)
      e.digest = digestAhead(fspath_, childPath, cancelled_, e.info->props.length, &taken.st);
    // The entry is queued even when its information failed: the queue has to hold the names in the
    // order of names_, without gaps, for refresh to find each at the front.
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

// Returns the archive with its files' stamps and properties renewed from the disk. Without `check`
// no file is read and the result equals `a`; with it, the first file that does not match its
// fingerprint makes the whole call throw.
archive refreshArchive(const Fspath::t& fspath, const Path::t& path, const archive& a, bool check) {
  if (const auto* d = std::get_if<ArchiveDir>(&a.base())) {
    std::optional<CheckAhead> ahead;
    // Built in place, since CheckAhead cannot be copied. It refers to this call's fspath, path and
    // directory level, and lives until the map below is complete.
    if (check) ahead.emplace(fspath, path, d->children);
    children m = NameMap::mapi(
        [&](const Name::t& n, const archive& child) {
          // Without `check` there is no CheckAhead, so files take the recursive call, which hands
          // them back unchanged.
          if (const auto* f = std::get_if<ArchiveFile>(&child.base()); f && ahead)
            return ahead->refresh(n, f);
          return refreshArchive(fspath, Path::child(path, n), child, check);
        },
        d->children);
    return ArchiveDir{d->props, std::move(m)};
  }
  const auto* f = std::get_if<ArchiveFile>(&a.base());
  // Links and NoArchive are returned as they are, even when a check was asked for.
  if (!f || !check) return a;
  return refreshFile(fspath, path, f, std::nullopt, {});
}

// Applies a property change in two steps: first what `ui` says about the entry itself, then
// newProps over the result. Unlike updateArchiveRec it does not descend, so updates that `ui`
// lists for the children of a directory are not applied here.
archive updatePropsInArchive(const archive& a, const std::optional<Props::t>& newProps,
                             const Common::updateItem& ui) {
  archive entry = a;
  if (const auto* u = std::get_if<Common::Updates>(&ui.base())) {
    if (const auto* f = std::get_if<Common::File>(&u->content)) {
      if (const auto* cu = std::get_if<Common::ContentsUpdated>(&f->contents)) {
        entry = ArchiveFile{f->props, cu->fingerprint, cu->stamp, cu->ressStamp};
      } else {
        // As in updateArchiveRec, unchanged contents take their fingerprint and stamps from the
        // old entry, which must be a file.
        const auto* af = std::get_if<ArchiveFile>(&a.base());
        if (!af) internalError("updatePropsInArchive: ContentsSame over an entry that is no file");
        entry = ArchiveFile{f->props, af->fingerprint, af->stamp, af->ressStamp};
      }
    } else if (const auto* d = std::get_if<Common::Dir>(&u->content)) {
      // The children stay exactly as archived; only the directory's own properties come from the
      // item. If there was no directory, it starts without children.
      children m;
      if (const auto* ad = std::get_if<ArchiveDir>(&a.base())) m = ad->children;
      entry = ArchiveDir{d->props, std::move(m)};
    } else {
      internalError("updatePropsInArchive: a property change of a deletion or a link");
    }
  } else if (std::holds_alternative<Common::Error>(ui.base())) {
    internalError("updatePropsInArchive: a property change of an error");
  }
  // Without new properties, those of `ui` or of the old entry stand, and an entry of any kind is
  // accepted. The kind is checked only when there is something to override.
  if (!newProps) return entry;
  if (auto* d = std::get_if<ArchiveDir>(&entry.base())) {
    // `entry` is this function's own copy, so changing it in place does not touch `a`.
    d->props = Props::override(d->props, *newProps);
    return entry;
  }
  if (auto* f = std::get_if<ArchiveFile>(&entry.base())) {
    f->props = Props::override(f->props, *newProps);
    return entry;
  }
  internalError("updatePropsInArchive: new properties for an entry that is no file or directory");
}

// Spells `path` as the root's archive in memory does at this moment; names the archive does not
// know are kept as given. The entry found is not needed.
localPath translatePathLocal(const Fspath::t& fspath, const Path::t& path) {
  localPath local;
  entryInArchive(archiveInMemory(globalArchiveName(fspath)), Path::empty, path, local);
  return local;
}

namespace {

// The hook is optional; when none is set, stashing does nothing.
void stash(const Fspath::t& fspath, const localPath& local) {
  if (stashCurrentVersionHook) stashCurrentVersionHook(fspath, local);
}

// The pending action that puts `entry` at `path` in the root's archive, after stashing the current
// version of the local path.
void registerReplacement(const Fspath::t& fspath, const Path::t& path, const localPath& local,
                         archive entry, transactionId id) {
  std::string name = globalArchiveName(fspath);
  // Everything is captured by value, because the action runs after this call has returned and the
  // caller's references may be gone by then.
  addPendingAction(name, id, [fspath, path, local, entry = std::move(entry), name] {
    stash(fspath, local);
    // The archive is fetched when the action runs, not when it is registered, so replacements made
    // in the meantime at other paths are kept. The entry and the local path, by contrast, were
    // fixed at registration.
    archive updated = updatePathInArchive(
        archiveInMemory(name), fspath, Path::empty, path,
        [&](const archive&, const Fspath::t&, const localPath&) { return entry; });
    setArchiveInMemory(name, std::move(updated));
  });
}

}  // namespace

// Computes the new entry at once and returns it, but the archive in memory changes only when the
// pending action of `id` runs. Until then a lookup still finds the old entry.
std::pair<localPath, archive> updateArchiveLocal(const Fspath::t& fspath, const Path::t& path,
                                                 const Common::updateItem& ui, transactionId id) {
  UPDATE_DEBUG("update", "updateArchiveLocal %s %s\n", Fspath::toString(fspath),
               Path::toString(path));
  localPath local;
  const archive& entry =
      entryInArchive(archiveInMemory(globalArchiveName(fspath)), Path::empty, path, local);
  // The old entry is stripped first and the item applied on top, so ignored children drop out of
  // the old state, while what the item brings is taken as it is.
  archive newEntry = updateArchiveRec(ui, stripArchive(path, entry));
  // The entry is passed as a copy, since it is also returned to the caller.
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
  // `where` is the place in which the new contents are to be checked, which may differ from their
  // final path; without it the files are looked up at the local path in the root.
  location at = where ? *where : location(fspath, local);
  // This comes before the registration on purpose: if a file does not match, the exception leaves
  // no pending action, and the archive keeps its old entry.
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
  // Here the new entry is worked out inside the action, from the entry found at that time, whereas
  // updateArchiveLocal settles it in advance. No version is stashed.
  addPendingAction(name, id, [fspath, path, newProps, ui, name] {
    archive updated =
        updatePathInArchive(archiveInMemory(name), fspath, Path::empty, path,
                            [&](const archive& e, const Fspath::t&, const localPath&) {
                              return updatePropsInArchive(e, newProps, ui);
                            });
    setArchiveInMemory(name, std::move(updated));
  });
  // Read from the archive as it stands now, normally before the action above has run.
  return translatePathLocal(fspath, path);
}

namespace internal {

// Records each path as having the given content, directly and without a transaction. The changes
// build up in the local copy `a`, each path seeing the results of those before it, and are stored
// once at the end; an exception on the way leaves the archive in memory as it was.
void markEqualLocalFlat(const Fspath::t& fspath, const flatEqual& values) {
  std::string name = globalArchiveName(fspath);
  archive a = archiveInMemory(name);
  for (const auto& [p, content] : values) {
    UPDATE_DEBUG("update", "markEqualLocal %s %s\n", Fspath::toString(fspath), Path::toString(p));
    localPath local;
    a = updatePathInArchive(a, fspath, Path::empty, p,
                            [&](const archive& e, const Fspath::t&, const localPath& l) {
                              // The walk already knows the path in the archive's spelling, so the
                              // action passes it out for the stash instead of searching for it
                              // again.
                              local = l;
                              // Wrapping the content as an update reuses updateArchiveRec. The
                              // second field only completes the item; that function does not read
                              // it.
                              return updateArchiveRec(Common::Updates{content, Common::New{}}, e);
                            });
    stash(fspath, local);
  }
  setArchiveInMemory(name, std::move(a));
}

}  // namespace internal

namespace {

// Turns the tree into a list of full paths with their values, each path built from the empty one
// by adding the names along the way.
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

namespace {

// The local path and the entry that the check expects to find there.
std::pair<localPath, archive> expectedEntry(const Fspath::t& fspath, const Path::t& path,
                                            const Common::updateItem& ui) {
  UPDATE_DEBUG("update", "checkNoUpdatesLocal %s %s\n", Fspath::toString(fspath),
               Path::toString(path));
  localPath local;
  const archive& entry =
      entryInArchive(archiveInMemory(globalArchiveName(fspath)), Path::empty, path, local);
  // The item describes changes already detected, so applying it to the archive gives the state the
  // disk should have now. Only a change made after that detection shows up as a difference.
  archive expected = updateArchiveRec(ui, entry);
  return {std::move(local), std::move(expected)};
}

void checkExpected(const Fspath::t& fspath, const localPath& local, const archive& expected) {
  auto [unused, now] = buildUpdate(expected, fspath, local, false);
  (void)unused;
  // Whatever is not NoUpdates fails the check, an error item included: a path that cannot be
  // examined is not taken to be unchanged.
  if (!std::holds_alternative<Common::NoUpdates>(now.base()))
    throw Util::Transient("Destination updated during synchronization");
}

// What the check of a file entry finds, when it runs on a worker.
enum class Found { Same, Changed, Other };
struct FileCheck {
  // Other is the default, so a path that has become a directory or a link leaves checkFileEntry
  // without a verdict and gets the complete check.
  Found found = Found::Other;
  Xferhint::Changes hints;  // for the tables, which belong to the scheduler's thread
};

// buildUpdate's check of an expected file entry, for a path that is still absent or a file; for
// anything else (Other) the caller makes the whole check itself. Reads and digests the file.
FileCheck checkFileEntry(const Fspath::t& fspath, const localPath& local, const archive& expected) {
  FileCheck r;
  // While this object exists, changes to the hint tables are collected in r.hints instead of being
  // made from the worker's thread.
  Xferhint::Deferral deferral(&r.hints, [] { return false; });
  // The caller must have made sure that the expected entry is a file; std::get throws otherwise.
  const auto& f = std::get<ArchiveFile>(expected.base());
  try {
    const Fileinfo::t info = Fileinfo::get(true, fspath, local);
    // A file was expected, so its absence is already a change, and there is nothing to digest.
    if (info.fileType == Fileinfo::fileType::ABSENT) {
      r.found = Found::Changed;
    } else if (info.fileType == Fileinfo::fileType::FILE) {
      auto [unused, now] = checkContentsChange(fspath, local, info, expected, f.props,
                                               f.fingerprint, f.stamp, f.ressStamp, false);
      (void)unused;
      r.found =
          std::holds_alternative<Common::NoUpdates>(now.base()) ? Found::Same : Found::Changed;
    }
  } catch (const Util::Transient&) {
    r.found = Found::Changed;  // buildUpdate reports it as an error item
  }
  return r;
}

// The parameters are taken by value because a coroutine goes on after its caller has returned, and
// references could dangle across the co_await.
Promise<Unit> checkFileOnPool(Fspath::t fspath, localPath local, archive expected) {
  Promise<FileCheck> checked = Workpool::promise(Workpool::digests(), [fspath, local, expected] {
    return checkFileEntry(fspath, local, expected);
  });
  FileCheck r = co_await std::move(checked);
  // The hints are applied after the await, back on the scheduler's side, and before the verdict is
  // looked at, so that they are kept even when the check fails.
  Xferhint::apply(r.hints);
  // The complete check runs here rather than on the pool, and throws by itself if it finds a
  // change.
  if (r.found == Found::Other) checkExpected(fspath, local, expected);
  if (r.found == Found::Changed)
    throw Util::Transient("Destination updated during synchronization");
  co_return Unit{};
}

}  // namespace

void checkNoUpdatesLocal(const Fspath::t& fspath, const Path::t& path,
                         const Common::updateItem& ui) {
  auto [local, expected] = expectedEntry(fspath, path, ui);
  checkExpected(fspath, local, expected);
}

namespace internal {

Promise<Unit> checkNoUpdatesOnRoot(const Fspath::t& fspath, const Path::t& path,
                                   const Common::updateItem& ui) {
  return Fibrel::apply([&]() -> Promise<Unit> {
    // The expected entry is derived before anything goes to the pool, so the worker gets values
    // and never reads the archive in memory.
    auto [local, expected] = expectedEntry(fspath, path, ui);
    // A file read to its end goes on the pool, where the checks of many items overlap.
    if (std::holds_alternative<ArchiveFile>(expected.base()) && !Trace::orderedOutput())
      return checkFileOnPool(fspath, std::move(local), std::move(expected));
    // Directories, links and expected absences are checked here, before a promise is returned; so
    // are files when the trace output has to stay in order.
    checkExpected(fspath, local, expected);
    return Fibrel::return_(Unit{});
  });
}

}  // namespace internal

Promise<localPath> translatePath(const Common::root& root, const Path::t& path) {
  return translatePathCmd(root, path);
}

Promise<std::pair<localPath, archive>> updateArchive(const Common::root& root, const Path::t& path,
                                                     const Common::updateItem& ui,
                                                     transactionId id) {
  // A local root runs the command here on the caller's item: packing it into the command's
  // argument would copy a subtree as large as the item's.
  if (Remote::hostOfRoot(root).empty()) {
    // The lambda holds references to the caller's arguments, so it has to run before this function
    // returns.
    return Fibrel::apply(
        [&] { return Fibrel::return_(updateArchiveLocal(root.second, path, ui, id)); });
  }
  // make_tuple copies the item; for a remote root this cannot be avoided, as the argument has to
  // travel.
  return updateArchiveCmd(root, std::make_tuple(path, ui, id));
}

Promise<localPath> replaceArchive(const Common::root& root, const Path::t& path,
                                  const std::optional<location>& where, const archive& newEntry,
                                  transactionId id, bool check) {
  // Unlike updateArchive there is no shortcut for a local root: the new entry is packed into the
  // command's argument in either case.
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
    return checkNoUpdatesOnRoot(root.second, path, ui);
  }
  return checkNoUpdatesCmd(root, std::make_pair(path, ui));
}

namespace {

Promise<Unit> markEqualOnAllRoots(const equalTree& tree) {
  UPDATE_DEBUG("update", "Marking %d paths equal\n", static_cast<long>(Tree::sizeFrom(0, tree)));
  // With nothing to mark, no root is sent a command.
  if (Tree::isEmpty(tree)) return Fibrel::return_(Unit{});
  auto label = [](const Name::t& n) { return n; };
  // Each value of the tree is a pair with one content per replica. The two maps split it into two
  // trees of the same shape, since the same path may have different content, such as other
  // properties, on either side.
  localEqualTree first = Tree::map(
      label, [](const auto& v) { return v.first; }, tree);
  localEqualTree second = Tree::map(
      label, [](const auto& v) { return v.second; }, tree);
  // The order matters: the first halves must go to the first root and the second halves to the
  // second. Flattened lists are what the command takes as its argument.
  std::vector<flatEqual> values = {flattenTree(first), flattenTree(second)};
  return Globals::allRootsIter2(
      [](const Common::root& r, const flatEqual& v) { return markEqualCmd(r, v); }, values);
}

}  // namespace

void markEqual(const equalTree& tree) { Fibrel_unix::run(markEqualOnAllRoots(tree)); }

// Builds the same promise as markEqual, but hands it to markingBeside instead of running it here.
void markEqualBeside(const equalTree& tree) { markingBeside(markEqualOnAllRoots(tree)); }

}  // namespace Update
