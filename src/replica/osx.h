// osx.h — resource forks and Finder information, kept in AppleDouble companion files.
//
// A Mac file carries a resource fork and 32 bytes of Finder information besides its data. This
// host has no native Mac file system, so both live in a companion file next to the file (its
// name with "._" in front); the native attribute calls fail at once with ENOSYS and every
// operation falls back to the companion. Companions are untrusted input: every declared offset
// and length is checked against the companion's real size before anything is read, and a bad
// companion gives Util::Transient "Malformed AppleDouble file '<path>' (<reason>)".
//
// getFileInfos touches nothing on disk while the preference rsrc-aux is false; the callers of
// the other operations only use them while it is true.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "platform/posix.h"
#include "replica/fingerprint.h"
#include "replica/fspath.h"
#include "replica/path.h"
#include "replica/twutil.h"

namespace Marshal {
class Writer;
class Reader;
}  // namespace Marshal

namespace Osx {

// What is at a path (Fileinfo::fileType is this type).
enum class FileType { ABSENT, FILE, DIRECTORY, SYMLINK };
// The range a decoded value must fall in.
constexpr std::pair<FileType, FileType> marshalEnumRange(FileType) {
  return {FileType::ABSENT, FileType::SYMLINK};
}

// No resource fork, or an empty one.
struct NoRess {
  friend bool operator==(const NoRess&, const NoRess&) = default;
  auto fields() { return std::tie(); }
  auto fields() const { return std::tie(); }
};

// A native fork of that length.
struct HfsRess {
  std::int64_t length = 0;
  friend bool operator==(const HfsRess&, const HfsRess&) = default;
  auto fields() { return std::tie(length); }
  auto fields() const { return std::tie(length); }
};

// A fork kept in an AppleDouble companion. inode is the companion's inode number land 2^30 - 1,
// mtime its modification time, ctime always 0.0, length the fork's length. Ref is empty in a
// stamp and (companion path, offset of the fork inside it) in the resource information.
template <class Ref>
struct AppleDoubleRess {
  long inode = 0;
  double mtime = 0.0;
  double ctime = 0.0;
  std::int64_t length = 0;
  Ref ref{};
  friend bool operator==(const AppleDoubleRess&, const AppleDoubleRess&) = default;
  auto fields() { return std::tie(inode, mtime, ctime, length, ref); }
  auto fields() const { return std::tie(inode, mtime, ctime, length, ref); }
};

using RessRef = std::pair<std::string, std::int64_t>;  // (companion path, fork offset)

// What update detection keeps about a fork (alternatives in this order).
using ressStamp = std::variant<NoRess, HfsRess, AppleDoubleRess<std::monostate>>;
// The resource information of a file: the same, with the companion reference.
using RessInfo = std::variant<NoRess, HfsRess, AppleDoubleRess<RessRef>>;

// Resource information and Finder information text ("F" + type, creator, flags, extended
// flags for a file, "D" + flags, extended flags for a directory, trailing zero bytes removed;
// "" for anything else).
struct info {
  RessInfo ressInfo;
  std::string finderInfo;
  friend bool operator==(const info&, const info&) = default;
  auto fields() { return std::tie(ressInfo, finderInfo); }
  auto fields() const { return std::tie(ressInfo, finderInfo); }
};

inline const ressStamp ressDummy = NoRess{};

// A resource-fork stamp as the values held per file keep it (archive entries, update items):
// nothing for the usual NoRess, the stamp beside the value otherwise. Reads and serialises as
// ressStamp.
class storedRessStamp {
 public:
  storedRessStamp() = default;
  storedRessStamp(const ressStamp& s);
  storedRessStamp(NoRess) {}
  storedRessStamp(const HfsRess& s) : storedRessStamp(ressStamp(s)) {}
  storedRessStamp(const AppleDoubleRess<std::monostate>& s) : storedRessStamp(ressStamp(s)) {}
  storedRessStamp(const storedRessStamp& o);
  storedRessStamp(storedRessStamp&&) noexcept = default;
  storedRessStamp& operator=(const storedRessStamp& o);
  storedRessStamp& operator=(storedRessStamp&&) noexcept = default;
  ~storedRessStamp() = default;
  const ressStamp& get() const;
  operator const ressStamp&() const { return get(); }
  friend bool operator==(const storedRessStamp& a, const storedRessStamp& b) {
    return a.get() == b.get();
  }
  void marshal(Marshal::Writer& w) const;
  static storedRessStamp unmarshal(Marshal::Reader& r);
  static constexpr bool marshalFlat = true;

 private:
  std::unique_ptr<ressStamp> s_;
};

// Start-up: computes isMacOSX and registers the preferences rsrc and rsrc-aux.
void init();

// Sets rsrc-aux from rsrc: true for "yes" or "true", the argument for "default", false
// otherwise. The driver calls it once the hosts' platforms are known.
void init(bool someHostIsRunningMacOSX);

// Whether this host runs Mac OS X (never, here, except as tests pretend).
bool isMacOSX();
void pretendMacOSXForTesting(bool on);

// The switch that all code reads (the preference rsrc-aux; false before init() registered it),
// and a way to set it.
bool rsrcAux();
void setRsrcAux(bool on);

// Resource and Finder information of the file. Without rsrc-aux, or for a type other than FILE
// and DIRECTORY, the defaults (NoRess, "F" / "D" / "") without touching the disk. Errors are
// Util::Transient ("getting file informations", or the malformed-companion texts).
info getFileInfos(const Fspath::t& root, const Path::t& path, FileType type);

// Writes the fields of a Finder information text into the file's companion (creating a 70-byte
// companion when there is none and the text says more than "F" or "D"). A text that is not a
// well-formed Finder information text (it came from a peer or an archive) is Util::Transient.
void setFileInfos(const Fspath::t& root, const Path::t& path, const std::string& finderInfo);

// Whether a fork is unchanged. For two companions: same inode, mtime and ctime; when `now` is
// given and falls in the same whole second as the new mtime, sleeps one second and answers false
// (the companion may still be being written).
bool ressUnchanged(const RessInfo& oldInfo, const RessInfo& newInfo, std::optional<double> now,
                   bool dataUnchanged);

// Digest of the fork: Fingerprint::dummy for NoRess.
Fingerprint::t ressFingerprint(const Fspath::t& root, const Path::t& path, const RessInfo& ress);

// Zero for NoRess, the length otherwise.
Twutil::Filesize::t ressLength(const RessInfo& ress);

// "NoRess", "Hfs(<length>)", "Hfs(<inode>,<mtime>,<ctime>,<length>)".
std::string ressStampToString(const ressStamp& stamp);

// The resource information without the companion reference.
ressStamp stamp(const info& i);

// The companion of root/path: "._" inserted after the last "/".
std::string appleDoubleFile(const Fspath::t& root, const Path::t& path);

// The native fork path: path/..namedfork/rsrc.
Path::t ressPath(const Path::t& path);

// A descriptor positioned at the fork's first byte; the caller reads the fork's length and
// closes it. Util::Transient "No resource fork found" when there is none.
Posix::Fd openRessIn(const Fspath::t& root, const Path::t& path);

// A new companion (create-exclusive, 0o600) holding the header for a fork of `length` bytes, the
// descriptor positioned at the fork's first byte; the caller writes exactly length bytes.
Posix::Fd openRessOut(const Fspath::t& root, const Path::t& path, Twutil::Filesize::t length);

// The Finder information text of a 32-byte block (bytes 0-3 type, 4-7 creator, 8-9 flags,
// 24-25 extended flags), and a block with a text's fields written into it.
std::string extractInfo(FileType type, const std::string& block32);
std::string insertInfo(const std::string& block32, const std::string& text);

// Native operations owned here for the remote shell; none exists on this host: each throws
// Platform::UnixError(ENOSYS, <name>, "").
void setControllingTerminal(int fd);
std::pair<Posix::Fd, Posix::Fd> openpty();

}  // namespace Osx
