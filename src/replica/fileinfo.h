// fileinfo.h — what one status call says about a path, stamps, and whether a file held still.
//
// Fileinfo is the one place where the replica layer asks the file system what is at a path: one
// lstat (and a stat for a symbolic link that the `follow` preference says to follow) becomes a
// Fileinfo::t. It also writes a property record to a file and checks that it took, computes the
// stamp that fast update detection compares, and tells whether a file changed while the engine
// was digesting it.
#pragma once
#include <sys/stat.h>

#include <string>
#include <tuple>
#include <variant>

#include "platform/posix.h"
#include "replica/fspath.h"
#include "replica/name.h"
#include "replica/osx.h"
#include "replica/path.h"
#include "replica/props.h"

namespace Fileinfo {

// What is at a path: ABSENT, FILE, DIRECTORY, SYMLINK (in this order).
using fileType = Osx::FileType;

// "file", "nonexistent", "symlink", "dir".
std::string type2string(fileType type);

struct t {
  Fileinfo::fileType fileType = Fileinfo::fileType::ABSENT;
  long inode = 0;      // the low 30 bits of the inode number
  double ctime = 0.0;  // change time, seconds
  Props::t props = Props::dummy;
  Osx::info osxInfo{Osx::NoRess{}, ""};
  friend bool operator==(const t&, const t&) = default;
  auto fields() { return std::tie(fileType, inode, ctime, props, osxInfo); }
  auto fields() const { return std::tie(fileType, inode, ctime, props, osxInfo); }
};

// What fast update detection stores and compares (alternatives in this order).
struct InodeStamp {
  long inode = 0;
  friend bool operator==(const InodeStamp&, const InodeStamp&) = default;
  auto fields() { return std::tie(inode); }
  auto fields() const { return std::tie(inode); }
};
struct CtimeStamp {
  double seconds = 0.0;
  friend bool operator==(const CtimeStamp&, const CtimeStamp&) = default;
  auto fields() { return std::tie(seconds); }
  auto fields() const { return std::tie(seconds); }
};
using stamp = std::variant<InodeStamp, CtimeStamp>;

// How Fileinfo::set finds the properties to write.
struct Set {  // start from these properties
  Props::t props;
};
struct Copy {  // start from what the file at this other path below the same root has now
  Path::t other;
};
struct Update {  // apply only the differences between these old properties and the new ones
  Props::t old;
};
using setKind = std::variant<Set, Copy, Update>;

// Start-up: registers the debug category "fileinfo+", then the preference pretendwin.
void init();

// Whether pretendwin is set (Windows-style stamps on this host).
bool pretendwin();

// The status of root/path without following a final link, except when followLinks holds and
// Path::followLink(path): then the link's target (Util::Transient "Path <abs> is marked 'follow'
// but its target is missing" when it has none). System errors are raised unchanged.
struct stat statFn(bool followLinks, const Fspath::t& root, const Path::t& path);

// The information of root/path: ABSENT when nothing is there (also when a parent is not a
// directory); Util::Transient for devices, pipes and sockets ("path <abs> has unknown file type")
// and for other system errors ("querying file information"). One status call, two for a followed
// link.
t get(bool followLinks, const Fspath::t& root, const Path::t& path);

// An lstat taken ahead of `get`, on any thread: the status, or the error it failed with.
struct Lstat {
  int error = 0;
  struct stat st {};
};
Lstat lstatAhead(const std::string& absolutePath);
// The same for the entry `name` of the open directory `dirfd`: the kernel looks up one name
// instead of walking the whole path again.
Lstat lstatAt(int dirfd, const std::string& name);
// The lstats of a directory's entries through one descriptor of the directory, opened here;
// where it cannot be opened, each entry is asked by its path. Keep it only while the entries are
// taken, so that a deep walk holds no descriptor per level.
class DirLstats {
 public:
  explicit DirLstats(Fspath::t dir);
  Lstat of(const Name::t& name) const;

 private:
  const Fspath::t dir_;
  Posix::Fd fd_;
};
// `get` with the lstat of root/path already taken.
t get(bool followLinks, const Fspath::t& root, const Path::t& path, const Lstat& taken);

// Writes properties to the file and checks that the time and the permissions took.
void set(const Fspath::t& root, const Path::t& path, const setKind& kind, const Props::t& newProps);

// Checks the time and the permissions of the file against a fresh status.
void check(const Fspath::t& root, const Path::t& path, const Props::t& props);
// The same check against an lstat taken ahead; returns the status checked.
struct stat check(const Fspath::t& root, const Path::t& path, const Props::t& props,
                  const Lstat& taken);

// InodeStamp of the inode on Unix; CtimeStamp 0.0 on Windows and with pretendwin.
stamp makeStamp(const t& info);

// Osx::stamp of the information's Mac part.
Osx::ressStamp ressStamp(const t& info);

// (new information, data unchanged, resource fork unchanged). Data is unchanged when the time,
// the length, the exact modification time and the stamp are the same and the file was not
// modified within the last second (a time up to a second ahead counts too); in that last case the
// call first sleeps until the file's time is a second old, at most a second (the file may still
// be being written), which blocks the calling thread.
std::tuple<t, bool, bool> unchanged(const Fspath::t& root, const Path::t& path, const t& old);

}  // namespace Fileinfo
