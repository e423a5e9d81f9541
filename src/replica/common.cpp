/*
 * Classifies and measures the items that reconciliation produces, and names and orders roots.
 * Nearly everything here is a pure function that takes a variant apart with get_if and gives
 * alternatives that do not apply a neutral result such as zero, false or nullopt. The exception is
 * fileInfos, which throws when its two items yield no pair of file versions. For transfer sizes,
 * riLength picks source and target from the direction, and propagationLength then asks action
 * whether data moves.
 */
#include "replica/common.h"

#include <optional>

#include "platform/failure.h"

namespace Common {

namespace {

using Version = std::tuple<Props::t, Os::fullFingerprint, Osx::ressStamp>;

// The pointer refers into ui, so it must not outlive the item. Null for NoUpdates, Error and
// content that is not a file.
const File* fileOf(const updateItem& ui) {
  const auto* u = std::get_if<Updates>(&ui.base());
  return u ? std::get_if<File>(&u->content) : nullptr;
}

// NoUpdates, or a file whose data stayed the same.
bool leavesDataAlone(const updateItem& ui) {
  if (std::holds_alternative<NoUpdates>(ui.base())) return true;
  const File* f = fileOf(ui);
  return f && std::holds_alternative<ContentsSame>(f->contents);
}

// The new version of a file whose contents changed.
std::optional<Version> newVersion(const updateItem& ui) {
  const File* f = fileOf(ui);
  if (!f) return std::nullopt;
  const auto* c = std::get_if<ContentsUpdated>(&f->contents);
  if (!c) return std::nullopt;
  return Version{f->props, c->fingerprint, c->ressStamp};
}

// The archived version of an updated item when it was a regular file.
std::optional<Version> oldVersion(const updateItem& ui) {
  const auto* u = std::get_if<Updates>(&ui.base());
  if (!u) return std::nullopt;
  const auto* p = std::get_if<Previous>(&u->prev);
  // A directory's Previous carries a dummy fingerprint, so without the type test it would pass for
  // a file version.
  if (!p || p->fileType != Fileinfo::fileType::FILE) return std::nullopt;
  return Version{p->props, p->fingerprint, p->ressStamp};
}

int compareTexts(const std::string& a, const std::string& b) {
  // The result is reduced to its sign because compare may return any int. "B" (66) sorts before
  // "a" (97).
  int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::string root2hostname(const root& r) {
  if (const auto* h = std::get_if<Remote>(&r.first)) return h->hostName;
  return "local";
}

// With host "h" and fspath text "/srv/d" the result is "//h//srv/d".
std::string root2string(const root& r) {
  if (const auto* h = std::get_if<Remote>(&r.first))
    return "//" + h->hostName + "/" + Fspath::toString(r.second);
  return Fspath::toString(r.second);
}

int compareRoots(const root& a, const root& b) {
  const auto* ha = std::get_if<Remote>(&a.first);
  const auto* hb = std::get_if<Remote>(&b.first);
  if (!ha && hb) return -1;
  if (ha && !hb) return 1;
  if (ha) {
    int c = compareTexts(ha->hostName, hb->hostName);
    if (c != 0) return c;
  }
  // Reached only when both roots are local or both host names are equal.
  return compareTexts(Fspath::toString(a.second), Fspath::toString(b.second));
}

// A directory's length is read from its own properties, without walking the children.
Twutil::Filesize::t uiLength(const updateItem& ui) {
  const auto* u = std::get_if<Updates>(&ui.base());
  if (!u) return Twutil::Filesize::zero;
  if (const auto* f = std::get_if<File>(&u->content)) return Props::length(f->props);
  if (const auto* d = std::get_if<Dir>(&u->content)) return Props::length(d->props);
  return Twutil::Filesize::zero;
}

propagationKind action(const replicaContent& source, const replicaContent& target) {
  auto propsOnly = [](status s) { return s == status::PropsChanged || s == status::Unchanged; };
  if (source.status == status::Deleted) return propagationKind::Delete;
  // Both sides must qualify: a PropsChanged source against a Deleted or Modified target gives
  // Copy, since the target lacks the source's data.
  if (propsOnly(source.status) && propsOnly(target.status)) return propagationKind::SetProps;
  return propagationKind::Copy;
}

Twutil::Filesize::t propagationLength(const replicaContent& source, const replicaContent& target) {
  if (action(source, target) == propagationKind::SetProps) return Twutil::Filesize::zero;
  return Props::length(source.props);
}

Twutil::Filesize::t riLength(const reconItem& ri) {
  const auto* d = std::get_if<Different>(&ri.replicas);
  if (!d) return Twutil::Filesize::zero;
  switch (d->direction) {
    case direction::Replica1ToReplica2:
      // The source goes first; the opposite direction swaps the arguments.
      return propagationLength(d->replica1, d->replica2);
    case direction::Replica2ToReplica1:
      return propagationLength(d->replica2, d->replica1);
    case direction::Conflict:
    case direction::Merge:
      break;
  }
  return Twutil::Filesize::zero;
}

std::tuple<Props::t, Os::fullFingerprint, Osx::ressStamp, Props::t, Os::fullFingerprint,
           Osx::ressStamp>
fileInfos(const updateItem& ui1, const updateItem& ui2) {
  auto pair = [](const Version& a, const Version& b) { return std::tuple_cat(a, b); };
  if (leavesDataAlone(ui1)) {
    auto n2 = newVersion(ui2);
    auto o2 = oldVersion(ui2);
    // Replica 1 still has the archived data, which only ui2's Previous records. If ui2 is New or
    // also left its data alone, control falls to the throw.
    if (n2 && o2) return pair(*o2, *n2);
  } else if (auto n1 = newVersion(ui1)) {
    auto o1 = oldVersion(ui1);
    // The mirror case: ui1's own archived version stands for replica 2.
    if (o1 && leavesDataAlone(ui2)) return pair(*n1, *o1);
    if (auto n2 = newVersion(ui2)) return pair(*n1, *n2);
  }
  throw Util::Transient("Can't diff");
}

bool problematic(const reconItem& ri) {
  const auto* d = std::get_if<Different>(&ri.replicas);
  return !d || d->direction == direction::Conflict;
}

// Judges by the source side's file type, not its status; Conflict and Merge give false even when a
// side is absent.
bool isDeletion(const reconItem& ri) {
  const auto* d = std::get_if<Different>(&ri.replicas);
  if (!d) return false;
  if (d->direction == direction::Replica1ToReplica2)
    return d->replica1.fileType == Fileinfo::fileType::ABSENT;
  if (d->direction == direction::Replica2ToReplica1)
    return d->replica2.fileType == Fileinfo::fileType::ABSENT;
  return false;
}

}  // namespace Common
