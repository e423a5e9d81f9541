// props.h — the synchronizable properties of a file and their comparison rules.
//
// Props::t is the record that update detection keeps per path in the archive, that
// reconciliation compares between replicas and that propagation writes to a file: permissions,
// owner, group, modification time, Finder type and creator, and length. Each part offers the same
// family of operations and the record applies them field by field:
//   similar   the change test: similar values show no property change;
//   override  a new value laid over an old one;
//   strip     forgets what the preferences do not synchronize;
//   diff      keeps only what changed, so that override(onDisk, diff(old, new)) sets only that;
//   hash      folded into the archive checksum that both hosts compare before a commit, so it is
//             a fixed function of the value on every host.
// Which permission bits, whether owners and groups and whether times are synchronized is set by the
// preferences perms, owner, group, numericids and times (registered by Props::init()). When a
// Windows host takes part, Props::init(true) switches owners and groups off and keeps only the
// owner-write bit of the permissions.
//
// Field and alternative order of every type here is part of the archive and wire formats.
#pragma once
#include <sys/stat.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "replica/fspath.h"
#include "replica/osx.h"
#include "replica/path.h"
#include "replica/twutil.h"

namespace Marshal {
class Writer;
class Reader;
}  // namespace Marshal

namespace Props {

// A text kept once per process and shared by every record that holds it: owner and group names
// and Finder texts repeat across a whole replica, and a record sits in every archive entry.
// Equal texts are the same object, so equality is a pointer comparison. Texts are never freed.
class SharedText {
 public:
  SharedText();
  SharedText(std::string_view s);
  SharedText(const std::string& s) : SharedText(std::string_view(s)) {}
  SharedText(const char* s) : SharedText(std::string_view(s)) {}
  const std::string& str() const { return *s_; }
  operator const std::string&() const { return *s_; }
  friend bool operator==(const SharedText& a, const SharedText& b) { return a.s_ == b.s_; }
  void marshal(Marshal::Writer& w) const;
  static SharedText unmarshal(Marshal::Reader& r);
  static constexpr bool marshalFlat = true;

 private:
  const std::string* s_;
};

// An optional text shared the same way, with the optional interface that its users need;
// serialised exactly as std::optional<std::string>.
class OptionalText {
 public:
  OptionalText() = default;
  OptionalText(std::nullopt_t) {}
  OptionalText(std::string_view s) : s_(&SharedText(s).str()) {}
  OptionalText(const std::string& s) : OptionalText(std::string_view(s)) {}
  OptionalText(const char* s) : OptionalText(std::string_view(s)) {}
  OptionalText(const std::optional<std::string>& o) : s_(o ? &SharedText(*o).str() : nullptr) {}
  bool has_value() const { return s_ != nullptr; }
  explicit operator bool() const { return s_ != nullptr; }
  const std::string& operator*() const { return *s_; }
  const std::string* operator->() const { return s_; }
  std::string value_or(std::string_view d) const { return s_ ? *s_ : std::string(d); }
  friend bool operator==(const OptionalText& a, const OptionalText& b) { return a.s_ == b.s_; }
  friend bool operator==(const OptionalText& a, std::nullopt_t) { return !a.s_; }
  friend bool operator==(const OptionalText& a, const std::string& b) { return a.s_ && *a.s_ == b; }
  void marshal(Marshal::Writer& w) const;
  static OptionalText unmarshal(Marshal::Reader& r);
  static constexpr bool marshalFlat = true;

 private:
  const std::string* s_ = nullptr;
};

// The kind of setting that file information passes down to the setters (none of them uses it).
enum class SetKind { Set, Update };

// --- Permissions ---
namespace Perm {

// bits: the 12 low mode bits; mask: the bits whose value is known (-1 all, 0 none).
struct t {
  long bits = 0;
  long mask = 0;
  friend bool operator==(const t&, const t&) = default;
  auto fields() { return std::tie(bits, mask); }
  auto fields() const { return std::tie(bits, mask); }
};

inline constexpr t dummy{0, 0};

// hash2(bits & mask, hash2(mask, h)).
long hash(const t& p, long h);
// Both sides know every bit of perms and agree on them.
bool similar(const t& a, const t& b);
// mask = n.mask & perms; bits from n inside that mask, from p outside it.
t override(const t& p, const t& n);
t strip(const t& p);
// (n.bits, (p.bits ^ n.bits) & p.mask & n.mask).
t diff(const t& p, const t& n);
// "rw-r--r--" style over the bits of perms ("read-only"/"read-write" when perms is 0o200);
// "unknown permissions" when the mask is 0.
std::string toString(const t& p);
// The same over the bits of p.mask.
std::string syncedPartsToString(const t& p);
// Sets the mode of root/path to p.bits (all of them) unless p.mask is 0. Util::Transient on
// failure ("setting permissions").
void set(const Fspath::t& root, const Path::t& path, SetKind kind, const t& p);
// (permission bits of the status, perms).
t get(const struct stat& st, const Osx::info& osx);
// perms := perms & 0o200 when some host runs Windows, & 0o7777 otherwise.
void init(bool someHostIsRunningWindows);
// Defaults for new files and directories, computed at start-up from the umask (mask -1).
t fileDefault();
t fileSafe();
t dirDefault();
long bits(const t& p);
// Util::Transient "Failed to set permissions of file ..." unless the known bits on disk are the
// wanted ones.
void check(const Fspath::t& root, const Path::t& path, const struct stat& st, const t& p);

}  // namespace Perm

// --- Owners and groups ---
namespace Id {

using IdIgnore = std::monostate;  // not synchronized, or nothing known
struct IdNamed {
  SharedText name;
  friend bool operator==(const IdNamed&, const IdNamed&) = default;
  auto fields() { return std::tie(name); }
  auto fields() const { return std::tie(name); }
};
struct IdNumeric {
  long number = 0;
  friend bool operator==(const IdNumeric&, const IdNumeric&) = default;
  auto fields() { return std::tie(number); }
  auto fields() const { return std::tie(number); }
};

using t = std::variant<IdIgnore, IdNamed, IdNumeric>;

inline const t dummy = IdIgnore{};

}  // namespace Id

// The owner part: preference owner, the user database, the file's owner.
namespace Uid {

using t = Id::t;
inline const t dummy = Id::IdIgnore{};

// hash2(x, h): x is -1 for IdIgnore, the number, or Name::textHash of the name.
long hash(const t& a, long h);
// True when the part is off; else false when either is IdIgnore, else equality.
bool similar(const t& a, const t& b);
t override(const t& a, const t& n);
t strip(const t& a);
t diff(const t& a, const t& n);
// "" for IdIgnore, else " user=" and the number or the name.
std::string toString(const t& a);
std::string syncedPartsToString(const t& a);
// The id to set: -1 for IdIgnore; a name is looked up (successes cached). Util::Transient
// "No user <name>" or "Trying to map the non-root user <name> to user 0".
long toNumber(const t& a);
// Changes the file's owner unless toNumber gives -1. Util::Transient ("setting file ownership").
void set(const Fspath::t& root, const Path::t& path, SetKind kind, const t& a);
// IdIgnore when the part is off; IdNumeric for id 0 or with numericids; else the name when the
// database has one (cached), the number when it has none.
t get(const struct stat& st, const Osx::info& osx);
// Switches the part off when some host runs Windows.
void init(bool someHostIsRunningWindows);

}  // namespace Uid

// The group part: preference group, the group database, the file's group; texts say "group".
namespace Gid {

using t = Id::t;
inline const t dummy = Id::IdIgnore{};

long hash(const t& a, long h);
bool similar(const t& a, const t& b);
t override(const t& a, const t& n);
t strip(const t& a);
t diff(const t& a, const t& n);
std::string toString(const t& a);
std::string syncedPartsToString(const t& a);
long toNumber(const t& a);
void set(const Fspath::t& root, const Path::t& path, SetKind kind, const t& a);
t get(const struct stat& st, const Osx::info& osx);
void init(bool someHostIsRunningWindows);

}  // namespace Gid

// --- Modification times ---
namespace Time {

struct Synced {
  double seconds = 0.0;
  friend bool operator==(const Synced&, const Synced&) = default;
  auto fields() { return std::tie(seconds); }
  auto fields() const { return std::tie(seconds); }
};
struct NotSynced {
  double seconds = 0.0;
  friend bool operator==(const NotSynced&, const NotSynced&) = default;
  auto fields() { return std::tie(seconds); }
  auto fields() const { return std::tie(seconds); }
};

using t = std::variant<Synced, NotSynced>;

inline const t dummy = NotSynced{0.0};

// hash2(x, h): 0 for NotSynced, the even seconds modulo 3600 (0..3599) for Synced.
long hash(const t& a, long h);
// True when times is off or both are NotSynced; for two Synced times, the even seconds differ by
// 0 or exactly one hour.
bool similar(const t& a, const t& b);
t override(const t& a, const t& n);
t strip(const t& a);
t diff(const t& a, const t& n);
std::string toString(const t& a);
std::string syncedPartsToString(const t& a);
// Sets access and modification time of root/path for a Synced time. Util::Transient
// ("setting modification time").
void set(const Fspath::t& root, const Path::t& path, SetKind kind, const t& a);
// Synced for a regular file while times is on; NotSynced otherwise.
t get(const struct stat& st, const Osx::info& osx);
void init();
// For two Synced times `similar`; otherwise exact equality of the seconds.
bool same(const t& a, const t& b);
double extract(const t& a);
// The preference times.
bool times();
// a when Synced, else NotSynced seconds.
t replace(const t& a, double seconds);
// Util::Transient "Failed to set modification time of file ..." unless the time on disk is
// within the tolerance (0, ±1, ±3599, ±3600, ±3601 whole seconds) or times is off.
void check(const Fspath::t& root, const Path::t& path, const struct stat& st, const t& a);

}  // namespace Time

// --- Finder type and creator ---
namespace TypeCreator {

// The Finder information text of Osx ("F"/"D" + raw bytes, trailing zeros dropped); none when
// nothing is known. Never empty when present.
using t = OptionalText;

inline const t dummy = std::nullopt;

// hash2(x, h): 0 when absent, Name::textHash of the text otherwise.
long hash(const t& v, long h);
// True when rsrc-aux is off; equality otherwise.
bool similar(const t& a, const t& b);
t override(const t& v, const t& n);
t strip(const t& v);
t diff(const t& v, const t& n);
// " TYPE CRTR" (escaped) for a file's information with a type or creator; "" otherwise.
std::string toString(const t& v);
std::string syncedPartsToString(const t& v);
// Osx::setFileInfos when present.
void set(const Fspath::t& root, const Path::t& path, SetKind kind, const t& v);
// The Finder information of osx for a regular file or directory while rsrc-aux is on.
t get(const struct stat& st, const Osx::info& osx);
void init();

}  // namespace TypeCreator

// --- The record ---

// A default-made record is Props::dummy.
struct t {
  Perm::t perm = Perm::dummy;
  Id::t uid = Id::IdIgnore{};
  Id::t gid = Id::IdIgnore{};
  Time::t time = Time::NotSynced{0.0};
  TypeCreator::t typeCreator;
  Twutil::Filesize::t length = Twutil::Filesize::dummy;
  friend bool operator==(const t&, const t&) = default;
  auto fields() { return std::tie(perm, uid, gid, time, typeCreator, length); }
  auto fields() const { return std::tie(perm, uid, gid, time, typeCreator, length); }
};

// Start-up: registers the debug category "props", the preferences perms, numericids, owner,
// group and times (in that order), reads the umask and computes the default permissions.
void init();

// (Perm::dummy, IdIgnore, IdIgnore, NotSynced 0.0, none, -1).
inline const t dummy{Perm::dummy,          Id::IdIgnore{}, Id::IdIgnore{},
                     Time::NotSynced{0.0}, std::nullopt,   Twutil::Filesize::dummy};
// Through TypeCreator, Time, Gid, Uid and Perm, in that order; the length is not hashed.
long hash(const t& p, long h);
// All parts similar; the length is not compared.
bool similar(const t& a, const t& b);
t override(const t& p, const t& n);
t strip(const t& p);
t diff(const t& p, const t& n);
// "modified on <time>  size <length>  <perms>< owner>< group>< type creator>".
std::string toString(const t& p);
std::string syncedPartsToString(const t& p);
// Owner, group, Finder information, time, permissions, in that order; the first failure stops.
void set(const Fspath::t& root, const Path::t& path, SetKind kind, const t& p);
t get(const struct stat& st, const Osx::info& osx);
// For a caller that sets the properties of a new regular file through its open descriptor on a
// worker thread: when `p` changes nothing but the permissions (no owner, group, synchronized time
// or Finder information), the mode that `set` would give (none when the permissions are not known
// either); nothing when only `set` can do the job.
struct ModeOnly {
  std::optional<mode_t> mode;
};
std::optional<ModeOnly> modeOnly(const t& p);
// The rest of `set` for such a file, on the scheduler's thread once the mode was given (or not):
// set's debug line, and `error` (of fchmod; null when it worked) raised as set raises it.
void modeSet(const Fspath::t& root, const Path::t& path, const t& p, std::exception_ptr error);
// Time::check, then Perm::check.
void check(const Fspath::t& root, const Path::t& path, const struct stat& st, const t& p);
// Perm, Uid and Gid inits. The driver calls it once the hosts' platforms are known.
void init(bool someHostIsRunningWindows);
bool sameTime(const t& a, const t& b);
Twutil::Filesize::t length(const t& p);
t setLength(const t& p, Twutil::Filesize::t length);
double time(const t& p);
t setTime(const t& p, double seconds);
long perms(const t& p);
t fileDefault();
t fileSafe();
t dirDefault();
// The preference times.
bool syncModtimes();

}  // namespace Props
