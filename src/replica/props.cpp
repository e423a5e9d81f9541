/*
 * Reads, compares, combines and applies the file attributes that are synchronized: permissions,
 * owner, group, modification time, and Finder type and creator. Each attribute has its own
 * namespace with the same set of operations, and the record functions at the end call them part by
 * part. get builds a record from stat data, diff reduces a new record to what changed, override
 * lays such a change over an old record, and set and check bring it to disk and verify it. What
 * counts as synchronized depends on preferences held in one shared State, so init() must register
 * them first and init(bool) then narrows them for the hosts involved.
 */
#include "replica/props.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/failure.h"
#include "platform/marshal.h"
#include "platform/posix.h"
#include "replica/name.h"
#include "twbase/prefs.h"
#include "twbase/util.h"

namespace Props {

// ---- Shared texts ----

namespace {

// Holds one copy of each distinct text. References to elements of an unordered_set survive
// rehashing, so the pointers handed out stay valid as long as nothing is erased.
struct TextTable {
  std::mutex lock;
  std::unordered_set<std::string> texts;
};

TextTable& textTable() {
  static TextTable* t = new TextTable;  // outlives every record, static ones included
  return *t;
}

const std::string* internText(std::string_view s) {
  TextTable& t = textTable();
  std::lock_guard<std::mutex> g(t.lock);
  // emplace returns the existing element for a duplicate, so equal texts give the same pointer.
  return &*t.texts.emplace(s).first;
}

}  // namespace

SharedText::SharedText() {
  // Looked up once; later default constructions take neither the lock nor a hash.
  static const std::string* empty = internText("");
  s_ = empty;
}

SharedText::SharedText(std::string_view s) : s_(internText(s)) {}

void SharedText::marshal(Marshal::Writer& w) const { w.bytes(*s_); }

SharedText SharedText::unmarshal(Marshal::Reader& r) { return SharedText(r.bytesView()); }

void OptionalText::marshal(Marshal::Writer& w) const {
  // The flag comes first so that an absent text and an empty one stay distinct; unmarshal reads in
  // the same order.
  w.boolean(s_ != nullptr);
  if (s_) w.bytes(*s_);
}

OptionalText OptionalText::unmarshal(Marshal::Reader& r) {
  Marshal::Reader::Nest n(r);  // as an optional counts
  if (!r.boolean()) return {};
  return OptionalText(r.bytesView());
}

namespace {

std::string octal(long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lo", static_cast<unsigned long>(v));
  return buf;
}

void debugLine(const std::string& text) {
  Util::debug("props", [&] { Util::msg("%s", text); });
}

std::string absolute(const Fspath::t& root, const Path::t& path) {
  return Fspath::toString(Fspath::concat(root, path));
}

// Seconds with a fraction. A double can't hold every nanosecond of a present-day time, so
// comparisons elsewhere work on whole seconds.
double mtimeOf(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Truncation toward zero to 64 bits; values from outside may be NaN or out of range.
std::int64_t trunc64(double v) {
  if (std::isnan(v)) return 0;
  // The literal rounds to 2^63 as a double, the first value that no longer fits, so >= is needed.
  // The lower bound -2^63 is exact. Without these tests the cast would be undefined for such
  // values.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Subtracts as unsigned, where wrapping is defined; two clamped extremes would overflow a signed
// subtraction.
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

struct State {
  Prefs::Pref<int> perms;
  Prefs::Pref<bool> numericIds;
  Prefs::Pref<bool> owner;
  Prefs::Pref<bool> group;
  Prefs::Pref<bool> times;
  // Values in force until init() replaces them. The mask -1 marks all bits as known.
  Perm::t fileDefault{0600, -1}, fileSafe{0600, -1}, dirDefault{0700, -1};
};

State& state() {
  static State s;
  return s;
}

long permsValue() { return state().perms.read(); }

// The generic owner/group part.
struct IdPart {
  const char* kind;
  std::function<const Prefs::Pref<bool>&()> pref;
  std::function<std::optional<long>(const std::string&)> byName;
  std::function<std::optional<std::string>(long)> byNumber;
  std::function<void(const std::string&, long)> changeOwner;
  std::function<long(const struct stat&)> statField;
  std::unordered_map<std::string, long> nameToNumber;
  std::unordered_map<long, std::string> numberToName;

  bool on() const { return pref().read(); }

  // Tags the three forms by what is hashed: -1 when ignored, the number itself, or a hash of the
  // name.
  long hash(const Id::t& a, long h) const {
    long x = -1;
    if (auto* n = std::get_if<Id::IdNumeric>(&a)) x = n->number;
    if (auto* n = std::get_if<Id::IdNamed>(&a)) x = Name::textHash(n->name.str());
    return Twutil::hash2(x, h);
  }
  // With the preference off, any two ids are similar. With it on, an ignored id is similar to
  // nothing, not even to another ignored one.
  bool similar(const Id::t& a, const Id::t& b) const {
    if (!on()) return true;
    if (std::holds_alternative<Id::IdIgnore>(a) || std::holds_alternative<Id::IdIgnore>(b))
      return false;
    return a == b;
  }
  Id::t strip(const Id::t& a) const { return on() ? a : Id::t{Id::IdIgnore{}}; }
  // IdIgnore means "no change" in a difference: set turns it into -1 and leaves the file alone.
  Id::t diff(const Id::t& a, const Id::t& n) const {
    return similar(a, n) ? Id::t{Id::IdIgnore{}} : n;
  }
  std::string toString(const Id::t& a) const {
    if (auto* n = std::get_if<Id::IdNumeric>(&a))
      return std::string(" ") + kind + "=" + std::to_string(n->number);
    if (auto* n = std::get_if<Id::IdNamed>(&a))
      return std::string(" ") + kind + "=" + n->name.str();
    return "";
  }
  // Gives the id for this host, or -1 for nothing to set. Numbers pass unchanged; names go through
  // the system database once and are then remembered. Failed lookups aren't remembered, so a name
  // added later is found.
  long toNumber(const Id::t& a) {
    if (std::holds_alternative<Id::IdIgnore>(a)) return -1;
    if (auto* n = std::get_if<Id::IdNumeric>(&a)) return n->number;
    const std::string& name = std::get<Id::IdNamed>(a).name.str();
    if (auto it = nameToNumber.find(name); it != nameToNumber.end()) return it->second;
    // No database entry holds a NUL byte; such a name can only have come from outside.
    std::optional<long> found =
        Util::osType() == Util::OsType::Win32 || name.find('\0') != std::string::npos
            ? std::nullopt
            : byName(name);
    if (!found) throw Util::Transient(std::string("No ") + kind + " " + name);
    // get reports id 0 as a number, so a name never stands for root. If it resolves to 0 on this
    // host, applying it would give the file to root.
    if (*found == 0)
      throw Util::Transient(std::string("Trying to map the non-root ") + kind + " " + name +
                            " to " + kind + " 0");
    nameToNumber.emplace(name, *found);
    return *found;
  }
  void set(const Fspath::t& root, const Path::t& path, const Id::t& a) {
    Util::convertUnixErrorsToTransient("setting file ownership", [&] {
      long n = toNumber(a);
      if (n == -1) return;
      // Ids arrive from peers and archives: refuse what the system cannot hold (and the value
      // that chown reads as "leave unchanged").
      if (n < 0 || n >= 0xFFFFFFFFL)
        throw Util::Transient(std::string("Invalid ") + kind + " id " + std::to_string(n));
      changeOwner(absolute(root, path), n);
    });
  }
  Id::t get(const struct stat& st) {
    // An owner or group that isn't synchronized is recorded as ignored, without any lookup.
    if (!on()) return Id::IdIgnore{};
    long n = statField(st);
    // Id 0 stays numeric whatever the preference says, which toNumber relies on.
    if (n == 0 || state().numericIds.read()) return Id::IdNumeric{n};
    // A static in a member function is shared by all objects, so users and groups take the same
    // lock although each has its own cache.
    static std::mutex cacheLock;  // detection reads both replicas at once
    std::lock_guard<std::mutex> lock(cacheLock);
    if (auto it = numberToName.find(n); it != numberToName.end()) return Id::IdNamed{it->second};
    std::optional<std::string> name;
    if (Util::osType() != Util::OsType::Win32) {
      try {
        name = byNumber(n);
      } catch (const Platform::UnixError&) {
        // A failing lookup while reading only means the value stays numeric.
      }
    }
    // An id without a name stays numeric and isn't cached; the lookup runs again for the next file
    // that has it.
    if (!name) return Id::IdNumeric{n};
    numberToName.emplace(n, *name);
    return Id::IdNamed{*name};
  }
  void init(bool someHostIsRunningWindows) {
    // Turns the preference off for the whole run, after which get yields IdIgnore and similar
    // accepts everything.
    if (someHostIsRunningWindows) pref().set(false);
  }
};

IdPart& uidPart() {
  static IdPart p{"user",
                  [] { return std::cref(state().owner); },
                  [](const std::string& name) -> std::optional<long> {
                    auto pw = Posix::getpwnam(name);
                    if (!pw) return std::nullopt;
                    return static_cast<long>(pw->uid);
                  },
                  [](long n) -> std::optional<std::string> {
                    auto pw = Posix::getpwuid(static_cast<uid_t>(n));
                    if (!pw) return std::nullopt;
                    return pw->name;
                  },
                  [](const std::string& path, long n) {
                    // An id of -1 tells chown to leave that half alone, so user and group are
                    // changed in separate calls.
                    Posix::chown(path, static_cast<uid_t>(n), static_cast<gid_t>(-1));
                  },
                  [](const struct stat& st) { return static_cast<long>(st.st_uid); },
                  {},
                  {}};
  return p;
}

IdPart& gidPart() {
  static IdPart p{"group",
                  [] { return std::cref(state().group); },
                  [](const std::string& name) -> std::optional<long> {
                    auto gr = Posix::getgrnam(name);
                    if (!gr) return std::nullopt;
                    return static_cast<long>(gr->gid);
                  },
                  [](long n) -> std::optional<std::string> {
                    auto gr = Posix::getgrgid(static_cast<gid_t>(n));
                    if (!gr) return std::nullopt;
                    return gr->name;
                  },
                  [](const std::string& path, long n) {
                    Posix::chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(n));
                  },
                  [](const struct stat& st) { return static_cast<long>(st.st_gid); },
                  {},
                  {}};
  return p;
}

// Even seconds: truncated toward zero, lowest bit cleared.
std::int64_t even(double v) { return trunc64(v) & ~static_cast<std::int64_t>(1); }

double secondsOf(const Time::t& a) {
  return std::visit([](const auto& x) { return x.seconds; }, a);
}

bool isSynced(const Time::t& a) { return std::holds_alternative<Time::Synced>(a); }

// Quotes, backslashes, newlines and tabs get a backslash form; other unprintable bytes become
// three decimal digits, so byte 127 is written as \127.
std::string escapeByte(unsigned char c) {
  if (c == '"' || c == '\\') return std::string("\\") + static_cast<char>(c);
  if (c == '\n') return "\\n";
  if (c == '\t') return "\\t";
  if (c >= 32 && c <= 126) return std::string(1, static_cast<char>(c));
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
  return buf;
}

// No decimals, left-aligned and padded to nine columns: 42 is followed by seven blanks. Longer
// numbers aren't cut.
std::string sizeField(Twutil::Filesize::t length) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%-9.f", static_cast<double>(length));
  return buf;
}

}  // namespace

// --- Permissions ---

namespace Perm {

namespace {
std::string permText(long bits, long known) {
  std::string s;
  if ((known & 01000) && (bits & 01000)) s += 't';
  static const char letters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    long bit = 0400L >> i;
    s += !(known & bit) ? '?' : (bits & bit) ? letters[i] : '-';
  }
  return s;
}
}  // namespace

// Bits outside the mask are meaningless and are left out; the mask itself is hashed as well.
long hash(const t& p, long h) { return Twutil::hash2(p.bits & p.mask, Twutil::hash2(p.mask, h)); }

// Both sides must know every bit that the preference selects; an unknown bit makes them differ.
// With a preference of 0 everything is similar.
bool similar(const t& a, const t& b) {
  long m = permsValue();
  return (a.mask & m) == m && (b.mask & m) == m && (a.bits & m) == (b.bits & m);
}

// Takes from n the bits it marks and the preference allows, and keeps the rest of p. Bits 0644
// overridden by bits 0755 with mask 0111 give 0755, still with mask 0111.
t override(const t& p, const t& n) {
  long mask = n.mask & permsValue();
  return {(p.bits & ~mask) | (n.bits & mask), mask};
}

t strip(const t& p) { return {p.bits, p.mask & permsValue()}; }

// The mask keeps the bits known on both sides that changed: 0644 to 0755 with full masks gives
// 0111. bits stays the complete new mode, which set needs because chmod replaces the whole mode.
t diff(const t& p, const t& n) { return {n.bits, (p.bits ^ n.bits) & p.mask & n.mask}; }

std::string toString(const t& p) {
  if (p.mask == 0) return "unknown permissions";
  long k = permsValue();
  // Only the owner's write bit is synchronized, the mask that init leaves when a Windows host
  // takes part; nine letters would be mostly "?".
  if (k == 0200) return (p.bits & 0200) ? "read-write" : "read-only";
  return permText(p.bits, k);
}

std::string syncedPartsToString(const t& p) {
  if (p.mask == 0) return "unknown permissions";
  return permText(p.bits, p.mask);
}

// set with the change of mode done by `change` (given the absolute path).
template <class F>
void setBy(const Fspath::t& root, const Path::t& path, const t& p, F change) {
  // An empty mask means no change, so the file isn't touched and nothing is logged.
  if (p.mask == 0) return;
  Util::convertUnixErrorsToTransient("setting permissions", [&] {
    std::string abs = absolute(root, path);
    debugLine("Setting permissions for " + abs + " to " + toString({p.bits, permsValue()}) + " (" +
              octal(p.bits) + "/" + octal(p.mask) + ")\n");
    change(abs);
  });
}

void set(const Fspath::t& root, const Path::t& path, SetKind, const t& p) {
  // All mode bits of p are passed on, not just those in the mask.
  setBy(root, path, p,
        [&](const std::string& abs) { Posix::chmod(abs, static_cast<mode_t>(p.bits & 07777)); });
}

t get(const struct stat& st, const Osx::info&) {
  return {static_cast<long>(st.st_mode & 07777), permsValue()};
}

// Intersects the preference with what the hosts support. The default 01777 becomes 0200 with a
// Windows host; -1 becomes 07777 without one. The result replaces the preference, so later calls
// of permsValue see it.
void init(bool someHostIsRunningWindows) {
  long old = permsValue();
  long with = someHostIsRunningWindows ? 0200 : 07777;
  long now = old & with;
  debugLine("Setting permission mask to " + octal(now) + " (" + octal(old) + " and " + octal(with) +
            ")\n");
  state().perms.set(static_cast<int>(now));
}

t fileDefault() { return state().fileDefault; }
t fileSafe() { return state().fileSafe; }
t dirDefault() { return state().dirDefault; }

long bits(const t& p) { return p.bits; }

void check(const Fspath::t& root, const Path::t& path, const struct stat& st, const t& p) {
  long onDisk = static_cast<long>(st.st_mode & 07777);
  // Only the bits that were asked for count; the file may differ in the others.
  if ((p.bits & p.mask) == (onDisk & p.mask)) return;
  // The suggestion keeps to the mode bits, so that it is a value the option accepts.
  long fine = p.mask & ~(p.bits ^ onDisk) & 07777;
  // Suggests the bits that did take effect. If 0755 was wanted under mask 0777 and the disk shows
  // 0644, the differing bits are 0111 and the message proposes 0o666.
  throw Util::Transient("Failed to set permissions of file " + absolute(root, path) + " to " +
                        syncedPartsToString(p) + ": the permissions was set to " +
                        syncedPartsToString({onDisk, p.mask}) +
                        " instead. The filesystem probably does not support all permission bits. "
                        "You should probably set the \"perms\" option to 0o" +
                        octal(fine) + " (or to 0 if you don't need to synchronize permissions).");
}

}  // namespace Perm

// --- Owners and groups ---

#define TWYNED_ID_PART_DEFS(NS, PART)                                                 \
  namespace NS {                                                                      \
  long hash(const t& a, long h) { return PART().hash(a, h); }                         \
  bool similar(const t& a, const t& b) { return PART().similar(a, b); }               \
  t override(const t&, const t& n) { return n; }                                      \
  t strip(const t& a) { return PART().strip(a); }                                     \
  t diff(const t& a, const t& n) { return PART().diff(a, n); }                        \
  std::string toString(const t& a) { return PART().toString(a); }                     \
  std::string syncedPartsToString(const t& a) { return PART().toString(a); }          \
  long toNumber(const t& a) { return PART().toNumber(a); }                            \
  void set(const Fspath::t& root, const Path::t& path, SetKind, const t& a) {         \
    PART().set(root, path, a);                                                        \
  }                                                                                   \
  t get(const struct stat& st, const Osx::info&) { return PART().get(st); }           \
  void init(bool someHostIsRunningWindows) { PART().init(someHostIsRunningWindows); } \
  }

// Both namespaces forward to their own IdPart, so a change in the macro or in IdPart affects users
// and groups alike.
TWYNED_ID_PART_DEFS(Uid, uidPart)
TWYNED_ID_PART_DEFS(Gid, gidPart)
#undef TWYNED_ID_PART_DEFS

// --- Modification times ---

namespace Time {

bool times() { return state().times.read(); }

// Must agree with similar, which accepts a difference of one hour: only the position within the
// hour is hashed. 3600 and 7201 both give 0. Negative remainders, from times before 1970, are
// moved into 0..3599.
long hash(const t& a, long h) {
  if (!isSynced(a)) return Twutil::hash2(0, h);
  std::int64_t r = even(secondsOf(a)) % 3600;
  if (r < 0) r += 3600;
  return Twutil::hash2(static_cast<long>(r), h);
}

// The lowest bit of the seconds is dropped on both sides, so 10 and 11 are equal while 11 and 12
// are not. An exact hour either way is accepted too. A synchronized time never equals an
// unsynchronized one while the preference is on.
bool similar(const t& a, const t& b) {
  if (!times()) return true;
  bool sa = isSynced(a), sb = isSynced(b);
  if (!sa && !sb) return true;
  if (sa != sb) return false;
  std::int64_t d = wrapSub(even(secondsOf(a)), even(secondsOf(b)));
  return d == 0 || d == 3600 || d == -3600;
}

// If n carries no synchronized time, the seconds of a are kept but lose their synchronized mark.
t override(const t& a, const t& n) {
  if (isSynced(n)) return n;
  if (isSynced(a)) return NotSynced{secondsOf(a)};
  return a;
}

t strip(const t& a) {
  if (isSynced(a) && !times()) return NotSynced{secondsOf(a)};
  return a;
}

// A NotSynced result stands for "no change", since set ignores it; the new seconds are still
// carried along.
t diff(const t& a, const t& n) {
  if (similar(a, n)) return NotSynced{secondsOf(n)};
  return n;
}

std::string toString(const t& a) { return Util::time2string(secondsOf(a)); }

std::string syncedPartsToString(const t& a) {
  return isSynced(a) ? Util::time2string(secondsOf(a)) : std::string();
}

void set(const Fspath::t& root, const Path::t& path, SetKind, const t& a) {
  if (!isSynced(a)) return;
  double v = secondsOf(a);
  Util::convertUnixErrorsToTransient("setting modification time", [&] {
    std::string abs = absolute(root, path);
    if (Util::osType() == Util::OsType::Win32 && !Posix::accessible(abs, W_OK)) {
      // A read-only file takes no new time there: open it up for the moment.
      mode_t old = Posix::stat(abs).st_mode & 07777;
      Posix::chmod(abs, 0600);
      try {
        Posix::utimes(abs, v, v);
      } catch (...) {
        // The old mode is put back on failure as well, and the exception goes on to be converted
        // by the enclosing call.
        Posix::chmod(abs, old);
        throw;
      }
      Posix::chmod(abs, old);
    } else {
      // Access time and modification time both receive the value.
      Posix::utimes(abs, v, v);
    }
  });
}

t get(const struct stat& st, const Osx::info&) {
  double m = mtimeOf(st);
  // Directories and other kinds keep their time for information only, so set never applies it.
  if (S_ISREG(st.st_mode) && times()) return Synced{m};
  return NotSynced{m};
}

void init() {}

// Two synchronized times use the tolerance of similar; otherwise the seconds, fraction included,
// must be equal.
bool same(const t& a, const t& b) {
  if (isSynced(a) && isSynced(b)) return similar(a, b);
  return secondsOf(a) == secondsOf(b);
}

double extract(const t& a) { return secondsOf(a); }

// Only an unsynchronized time is replaced; a synchronized one is part of what is propagated and
// stays.
t replace(const t& a, double seconds) {
  if (isSynced(a)) return a;
  return NotSynced{seconds};
}

void check(const Fspath::t& root, const Path::t& path, const struct stat& st, const t& a) {
  if (!isSynced(a)) return;
  t actual = Synced{mtimeOf(st)};
  if (!times()) return;
  // Allows one second of rounding around equality and around a one-hour shift. Wanting 1000.9 and
  // finding 1002.1 compares 1000 with 1002, a difference of -2, and is reported.
  std::int64_t d = wrapSub(trunc64(secondsOf(a)), trunc64(secondsOf(actual)));
  switch (d) {
    case 0:
    case 1:
    case -1:
    case 3599:
    case -3599:
    case 3600:
    case -3600:
    case 3601:
    case -3601:
      return;
    default:
      break;
  }
  throw Util::Transient("Failed to set modification time of file " + absolute(root, path) + " to " +
                        syncedPartsToString(a) + ": the time was set to " +
                        syncedPartsToString(actual) + " instead");
}

}  // namespace Time

// --- Finder type and creator ---

namespace TypeCreator {

long hash(const t& v, long h) { return Twutil::hash2(v ? Name::textHash(*v) : 0, h); }

// Without resource fork support, the values aren't compared at all, and diff then yields none.
bool similar(const t& a, const t& b) { return !Osx::rsrcAux() || a == b; }

t override(const t&, const t& n) { return n; }

t strip(const t& v) { return v; }

t diff(const t& v, const t& n) { return similar(v, n) ? t{} : n; }

std::string toString(const t& v) {
  if (!v || v->empty() || (*v)[0] != 'F') return "";
  // Eight NULs of padding make positions 1 to 8 readable even when the value is the single letter
  // "F".
  std::string s = *v + std::string(8, '\0');
  bool allZero = true;
  for (int i = 1; i <= 8; ++i) allZero = allZero && s[i] == '\0';
  if (allZero) return "";
  // Type and creator are printed as two groups of four, so "FTEXTttxt" gives " TEXT ttxt".
  std::string out = " ";
  for (int i = 1; i <= 4; ++i) out += escapeByte(static_cast<unsigned char>(s[i]));
  out += " ";
  for (int i = 5; i <= 8; ++i) out += escapeByte(static_cast<unsigned char>(s[i]));
  return out;
}

std::string syncedPartsToString(const t& v) { return toString(v); }

void set(const Fspath::t& root, const Path::t& path, SetKind, const t& v) {
  if (!v) return;
  Osx::setFileInfos(root, path, *v);
}

t get(const struct stat& st, const Osx::info& osx) {
  // Empty Finder information is recorded as none, which set later skips.
  if (Osx::rsrcAux() && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && !osx.finderInfo.empty())
    return osx.finderInfo;
  return std::nullopt;
}

void init() {}

}  // namespace TypeCreator

// --- The record ---

void init() {
  // Fills the cells that the other functions read, so this must run before any of them.
  State& s = state();
  s.perms = Prefs::createInt(
      "perms", 01777, "part of the permissions which is synchronized",
      "The integer value of this preference is a mask indicating which permission bits should be "
      "synchronized.  It is set by default to $0o1777$: all bits but the set-uid and set-gid bits "
      "are synchronised (synchronizing theses latter bits can be a security hazard).  If you want "
      "to synchronize all bits, you can set the value of this preference to $-1$.");
  if (Util::osType() == Util::OsType::Unix) {
    // umask can only be read by setting it, so the old value is put back at once. Between the two
    // calls the process masks nothing; no other thread should be creating files then.
    mode_t mask = Posix::umask(0);
    Posix::umask(mask);
    debugLine("Umask: " + octal(static_cast<long>(mask)));
    long m = static_cast<long>(mask);
    // With a umask of 022 the results are 0644, 0600 and 0755.
    s.fileDefault = {0666 & ~m, -1};
    s.fileSafe = {0600 & ~m, -1};
    s.dirDefault = {0777 & ~m, -1};
  } else {
    s.fileDefault = {0600, -1};
    s.fileSafe = {0600, -1};
    s.dirDefault = {0700, -1};
  }
  s.numericIds = Prefs::createBool(
      "numericids", false, "don't map uid/gid values by user/group names",
      "When this flag is set to \\verb|true|, groups and users are synchronized numerically, "
      "rather than by name. \n\nThe special uid 0 and the special group 0 are never mapped via "
      "user/group names even if this preference is not set.");
  Prefs::alias(s.numericIds, "numericIds");
  s.owner = Prefs::createBool(
      "owner", false, "synchronize owner",
      "When this flag is set to \\verb|true|, the owner attributes of the files are synchronized. "
      "Whether the owner names or the owner identifiers are synchronized depends on the "
      "preference \\texttt{numericids}.");
  s.group = Prefs::createBool(
      "group", false, "synchronize group",
      "When this flag is set to \\verb|true|, the group attributes of the files are synchronized. "
      "Whether the group names or the group identifiers are synchronized depends on the "
      "preference \\texttt{numericids}.");
  s.times = Prefs::createBool("times", false, "synchronize modification times",
                              "When this flag is set to \\verb|true|, file modification times "
                              "(but not directory modtimes) are propagated.");
}

// The length takes no part, just as similar ignores it: this covers attributes, not contents.
long hash(const t& p, long h) {
  h = TypeCreator::hash(p.typeCreator, h);
  h = Time::hash(p.time, h);
  h = Gid::hash(p.gid, h);
  h = Uid::hash(p.uid, h);
  return Perm::hash(p.perm, h);
}

bool similar(const t& a, const t& b) {
  return Perm::similar(a.perm, b.perm) && Uid::similar(a.uid, b.uid) &&
         Gid::similar(a.gid, b.gid) && Time::similar(a.time, b.time) &&
         TypeCreator::similar(a.typeCreator, b.typeCreator);
}

// Permissions and time are merged by their own rules; ids, Finder data and length are taken from n
// as they stand.
t override(const t& p, const t& n) {
  return {Perm::override(p.perm, n.perm), n.uid,         n.gid,
          Time::override(p.time, n.time), n.typeCreator, n.length};
}

t strip(const t& p) {
  return {Perm::strip(p.perm), Uid::strip(p.uid), Gid::strip(p.gid),
          Time::strip(p.time), p.typeCreator,     p.length};
}

// The length isn't reduced to a change: it is the new one even when nothing else differs.
t diff(const t& p, const t& n) {
  return {Perm::diff(p.perm, n.perm),
          Uid::diff(p.uid, n.uid),
          Gid::diff(p.gid, n.gid),
          Time::diff(p.time, n.time),
          TypeCreator::diff(p.typeCreator, n.typeCreator),
          n.length};
}

std::string toString(const t& p) {
  return "modified on " + Time::toString(p.time) + "  size " + sizeField(p.length) + " " +
         Perm::toString(p.perm) + Uid::toString(p.uid) + Gid::toString(p.gid) +
         TypeCreator::toString(p.typeCreator);
}

// Shows permissions by the record's own mask rather than the preference, and drops the date when
// the time isn't synchronized.
std::string syncedPartsToString(const t& p) {
  std::string s = Time::syncedPartsToString(p.time);
  return (s.empty() ? std::string() : std::string("modified at ")) + s + "  size " +
         sizeField(p.length) + " " + Perm::syncedPartsToString(p.perm) + Uid::toString(p.uid) +
         Gid::toString(p.gid) + TypeCreator::toString(p.typeCreator);
}

// The order matters. On Unix a change of owner may clear the set-uid and set-gid bits, so
// permissions come last; doing them earlier could also make the file read-only before the other
// steps.
void set(const Fspath::t& root, const Path::t& path, SetKind kind, const t& p) {
  Uid::set(root, path, kind, p.uid);
  Gid::set(root, path, kind, p.gid);
  TypeCreator::set(root, path, kind, p.typeCreator);
  Time::set(root, path, kind, p.time);
  Perm::set(root, path, kind, p.perm);
}

// Tells whether applying p would need at most a change of mode. No value means that owner, group,
// time or Finder data must be set as well; mode is filled in only when the mask isn't empty.
std::optional<ModeOnly> modeOnly(const t& p) {
  if (!std::holds_alternative<Id::IdIgnore>(p.uid) || !std::holds_alternative<Id::IdIgnore>(p.gid))
    return std::nullopt;
  if (isSynced(p.time) || p.typeCreator) return std::nullopt;
  ModeOnly m;
  if (p.perm.mask != 0) m.mode = static_cast<mode_t>(p.perm.bits & 07777);
  return m;
}

// Performs no chmod itself: it runs the outcome given by the caller through setBy, so logging and
// error conversion are the same as for Perm::set.
void modeSet(const Fspath::t& root, const Path::t& path, const t& p, std::exception_ptr error) {
  Perm::setBy(root, path, p.perm, [&](const std::string&) {
    if (error) std::rethrow_exception(error);
  });
}

t get(const struct stat& st, const Osx::info& osx) {
  // Entries that aren't regular files get length zero, whatever stat reports for them.
  return {Perm::get(st, osx),
          Uid::get(st, osx),
          Gid::get(st, osx),
          Time::get(st, osx),
          TypeCreator::get(st, osx),
          S_ISREG(st.st_mode) ? Twutil::Filesize::fromStats(st) : Twutil::Filesize::zero};
}

// Verifies time and permissions only, against stat data that the caller must have read after set.
void check(const Fspath::t& root, const Path::t& path, const struct stat& st, const t& p) {
  Time::check(root, path, st, p.time);
  Perm::check(root, path, st, p.perm);
}

// Needs the preferences registered by init(), because it reads and overwrites them.
void init(bool someHostIsRunningWindows) {
  Perm::init(someHostIsRunningWindows);
  Uid::init(someHostIsRunningWindows);
  Gid::init(someHostIsRunningWindows);
}

bool sameTime(const t& a, const t& b) { return Time::same(a.time, b.time); }
Twutil::Filesize::t length(const t& p) { return p.length; }
t setLength(const t& p, Twutil::Filesize::t length) {
  t r = p;
  r.length = length;
  return r;
}
double time(const t& p) { return Time::extract(p.time); }
// Works on a copy, and has no effect on a record whose time is synchronized.
t setTime(const t& p, double seconds) {
  t r = p;
  r.time = Time::replace(p.time, seconds);
  return r;
}
long perms(const t& p) { return p.perm.bits; }
t fileDefault() {
  // The ignored ids keep ownership untouched when this record is applied.
  return {Perm::fileDefault(), Id::IdIgnore{}, Id::IdIgnore{}, Time::dummy, {}, -1};
}
t fileSafe() { return {Perm::fileSafe(), Id::IdIgnore{}, Id::IdIgnore{}, Time::dummy, {}, -1}; }
t dirDefault() { return {Perm::dirDefault(), Id::IdIgnore{}, Id::IdIgnore{}, Time::dummy, {}, -1}; }
bool syncModtimes() { return Time::times(); }

}  // namespace Props
