// common.h — the values that update detection, reconciliation, propagation and the interfaces
// pass between them: roots, directions, update items and reconciliation items.
//
// Update items are built on the host of each replica and travel to the client as the results of
// a remote command, and they go into archives, so every type reachable from them is a plain value
// of the serialiser (Marshal). The order of alternatives and fields below is their serialised
// order: change it and old archives and peers of this version no longer read. Names inside them
// are checked when they are decoded (Name::t checks itself).
//
// An update item of a directory holds the items of its changed children, so the type is
// recursive; the tree it makes is as deep as the replica, and nothing here recurses once per
// child.
#pragma once
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/marshal.h"
#include "replica/fileinfo.h"
#include "replica/fspath.h"
#include "replica/name.h"
#include "replica/os.h"
#include "replica/osx.h"
#include "replica/path.h"
#include "replica/props.h"
#include "replica/twutil.h"

namespace Common {

// --- Roots ---

struct Local {
  friend bool operator==(const Local&, const Local&) = default;
  TWYNED_MARSHAL_FIELDS()
};
struct Remote {
  std::string hostName;
  friend bool operator==(const Remote&, const Remote&) = default;
  TWYNED_MARSHAL_FIELDS(hostName)
};
using host = std::variant<Local, Remote>;

// One replica: its host and its canonical root directory on that host.
using root = std::pair<host, Fspath::t>;

// "local", or the host name.
std::string root2hostname(const root& r);
// The fspath's text for a local root; "//" host "/" fspath text for a remote one.
std::string root2string(const root& r);
// -1, 0 or 1: local roots first; then by host name, then by fspath text (unsigned bytes, no case
// folding). The same order on every host.
int compareRoots(const root& a, const root& b);

// --- Directions ---

enum class direction { Conflict, Merge, Replica1ToReplica2, Replica2ToReplica1 };
constexpr std::pair<direction, direction> marshalEnumRange(direction) {
  return {direction::Conflict, direction::Replica2ToReplica1};
}

// --- Update items ---

enum class permChange { PropsSame, PropsUpdated };
constexpr std::pair<permChange, permChange> marshalEnumRange(permChange) {
  return {permChange::PropsSame, permChange::PropsUpdated};
}

// The data did not change; only properties may have.
struct ContentsSame {
  friend bool operator==(const ContentsSame&, const ContentsSame&) = default;
  TWYNED_MARSHAL_FIELDS()
};
// The new contents' digests and the stamps taken when they were digested.
struct ContentsUpdated {
  Os::storedFingerprint fingerprint;
  Fileinfo::stamp stamp;
  Osx::storedRessStamp ressStamp;
  friend bool operator==(const ContentsUpdated&, const ContentsUpdated&) = default;
  TWYNED_MARSHAL_FIELDS(fingerprint, stamp, ressStamp)
};
using contentsChange = std::variant<ContentsSame, ContentsUpdated>;

// What the archive recorded at the last synchronization.
struct Previous {
  Fileinfo::fileType fileType = Fileinfo::fileType::ABSENT;
  Props::t props = Props::dummy;
  Os::storedFingerprint fingerprint;  // the dummy for a directory
  Osx::storedRessStamp ressStamp;
  friend bool operator==(const Previous&, const Previous&) = default;
  TWYNED_MARSHAL_FIELDS(fileType, props, fingerprint, ressStamp)
};
// Nothing was recorded: the path is new.
struct New {
  friend bool operator==(const New&, const New&) = default;
  TWYNED_MARSHAL_FIELDS()
};
using prevState = std::variant<Previous, New>;

struct updateItem;

// What the path holds now.
struct Absent {
  friend bool operator==(const Absent&, const Absent&) = default;
  TWYNED_MARSHAL_FIELDS()
};
struct File {
  Props::t props = Props::dummy;
  contentsChange contents;
  friend bool operator==(const File&, const File&) = default;
  TWYNED_MARSHAL_FIELDS(props, contents)
};
struct Dir {
  // For a new directory the length is the sum of its children's uiLength.
  Props::t props = Props::dummy;
  // The items of the children that changed, each under its name.
  std::vector<std::pair<Name::t, updateItem>> children;
  permChange perm = permChange::PropsSame;
  // Detection found the directory emptied of its contents.
  bool emptied = false;
  friend bool operator==(const Dir&, const Dir&) = default;
  TWYNED_MARSHAL_FIELDS(props, children, perm, emptied)
};
struct Symlink {
  std::string target;
  friend bool operator==(const Symlink&, const Symlink&) = default;
  TWYNED_MARSHAL_FIELDS(target)
};
using updateContent = std::variant<Absent, File, Dir, Symlink>;

// The path did not change since the last synchronization.
struct NoUpdates {
  friend bool operator==(const NoUpdates&, const NoUpdates&) = default;
  TWYNED_MARSHAL_FIELDS()
};
struct Updates {
  updateContent content;
  prevState prev;
  friend bool operator==(const Updates&, const Updates&) = default;
  TWYNED_MARSHAL_FIELDS(content, prev)
};
// Detection failed for this path with a transient error.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
  TWYNED_MARSHAL_FIELDS(message)
};

// What changed at a path of one replica: NoUpdates | Updates | Error. A variant with a name of
// its own, so that a directory's content can hold its children's items; serialised exactly as the
// variant.
struct updateItem : std::variant<NoUpdates, Updates, Error> {
  using Base = std::variant<NoUpdates, Updates, Error>;
  using Base::Base;
  updateItem() = default;
  updateItem(const Base& b) : Base(b) {}
  updateItem(Base&& b) : Base(std::move(b)) {}
  const Base& base() const { return *this; }
  Base& base() { return *this; }
  friend bool operator==(const updateItem& a, const updateItem& b) { return a.base() == b.base(); }
  void marshal(Marshal::Writer& w) const { w.put(base()); }
  static updateItem unmarshal(Marshal::Reader& r) { return updateItem(r.get<Base>()); }
};

// The length in the properties of a new File or Dir; zero for everything else.
Twutil::Filesize::t uiLength(const updateItem& ui);

// --- Reconciliation items ---

enum class status { Deleted, Modified, PropsChanged, Created, Unchanged };
constexpr std::pair<status, status> marshalEnumRange(status) {
  return {status::Deleted, status::Unchanged};
}

struct replicaContent {
  Fileinfo::fileType fileType = Fileinfo::fileType::ABSENT;
  Common::status status = Common::status::Unchanged;
  Props::t props = Props::dummy;
  Common::updateItem updateItem;  // the item it was made from
  friend bool operator==(const replicaContent&, const replicaContent&) = default;
  TWYNED_MARSHAL_FIELDS(fileType, status, props, updateItem)
};

// The path cannot be reconciled.
struct Problem {
  std::string message;
  friend bool operator==(const Problem&, const Problem&) = default;
  TWYNED_MARSHAL_FIELDS(message)
};
struct Different {
  replicaContent replica1;
  replicaContent replica2;
  // Changed in place by the interfaces and by the preferences that force or prefer a side.
  Common::direction direction = Common::direction::Conflict;
  // What reconciliation recommended.
  Common::direction defaultDirection = Common::direction::Conflict;
  friend bool operator==(const Different&, const Different&) = default;
  TWYNED_MARSHAL_FIELDS(replica1, replica2, direction, defaultDirection)
};
using replicas = std::variant<Problem, Different>;

struct reconItem {
  Path::t path;  // relative to both roots
  Common::replicas replicas;
  friend bool operator==(const reconItem&, const reconItem&) = default;
  TWYNED_MARSHAL_FIELDS(path, replicas)
};

enum class propagationKind { Delete, SetProps, Copy };
constexpr std::pair<propagationKind, propagationKind> marshalEnumRange(propagationKind) {
  return {propagationKind::Delete, propagationKind::Copy};
}

// Delete when the source was deleted; SetProps when both sides are PropsChanged or Unchanged;
// Copy otherwise.
propagationKind action(const replicaContent& source, const replicaContent& target);
// Zero for SetProps, else the length in the source's properties.
Twutil::Filesize::t propagationLength(const replicaContent& source, const replicaContent& target);
// What propagating the item moves: zero for a Problem, Conflict and Merge.
Twutil::Filesize::t riLength(const reconItem& ri);

// The two versions of a file to compare or merge: replica 1's (properties, full fingerprint,
// resource stamp), then replica 2's. Util::Transient "Can't diff" when the items do not give two
// versions of a regular file.
std::tuple<Props::t, Os::fullFingerprint, Osx::ressStamp, Props::t, Os::fullFingerprint,
           Osx::ressStamp>
fileInfos(const updateItem& ui1, const updateItem& ui2);

// A Problem, or a Different whose direction is Conflict.
bool problematic(const reconItem& ri);
// The direction propagates an absent side onto the other.
bool isDeletion(const reconItem& ri);

}  // namespace Common
