/*
 * Reads and writes AppleDouble companions and turns their contents into the values that update
 * detection compares. Reading goes through openDouble, which checks the header and collects the
 * resource and FINFO entries; getFileInfos, setFileInfos and openRessIn work from its result.
 * Writing a fork starts with openRessOut, whose zeroed FINFO block setFileInfos can fill in later.
 * The preferences are shared state: init() registers them and has to run before init(bool), which
 * reads one and sets the other.
 */
#include "replica/osx.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/marshal.h"
#include "twbase/prefs.h"
#include "twbase/util.h"

namespace Osx {

// NoRess is held as a null pointer, so the common case costs no allocation. Equality goes through
// get(), so null and an explicit NoRess compare equal.
storedRessStamp::storedRessStamp(const ressStamp& s) {
  if (!std::holds_alternative<NoRess>(s)) s_ = std::make_unique<ressStamp>(s);
}

// The pointer is uniquely owned, so a copy needs its own stamp.
storedRessStamp::storedRessStamp(const storedRessStamp& o) {
  if (o.s_) s_ = std::make_unique<ressStamp>(*o.s_);
}

storedRessStamp& storedRessStamp::operator=(const storedRessStamp& o) {
  // The copy is built first and then moved in, so a failed allocation leaves the old stamp intact.
  if (this != &o) *this = storedRessStamp(o);
  return *this;
}

// A moved-from object has a null pointer and therefore reads as NoRess. The reference into *s_
// lasts only until this object is assigned or destroyed.
const ressStamp& storedRessStamp::get() const { return s_ ? *s_ : ressDummy; }

void storedRessStamp::marshal(Marshal::Writer& w) const { w.put(get()); }

// Going through the constructor turns a decoded NoRess back into the null form.
storedRessStamp storedRessStamp::unmarshal(Marshal::Reader& r) {
  return storedRessStamp(r.get<ressStamp>());
}

namespace {

Prefs::Pref<std::string> rsrcPref;
Prefs::Pref<bool> rsrcAuxPref;
bool macOSX = false;

// --- AppleDouble layout ---
constexpr unsigned char kMagic[4] = {0x00, 0x05, 0x16, 0x07};
constexpr unsigned char kVersion[4] = {0x00, 0x02, 0x00, 0x00};
// 4 bytes of magic, 4 of version, 16 of filler and 2 of entry count.
constexpr size_t kHeaderSize = 26;
// Three big-endian 32-bit fields: id, offset, length.
constexpr size_t kDescriptorSize = 12;
constexpr std::uint32_t kRsrcId = 2;
constexpr std::uint32_t kFinfoId = 9;
constexpr std::int64_t kFinfoLength = 32;

// Offsets and lengths are 32-bit unsigned on disk; 64-bit signed fields hold each value unchanged
// and let them be compared with st_size.
struct Entry {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// An open companion. The descriptor closes itself (ignoring errors) on every failure path.
struct Double {
  std::string path;
  Posix::Fd fd;
  // Taken from the open descriptor, not the path, so it describes the very file being read. Its
  // size is the bound for the range checks.
  struct stat st {};
  std::optional<Entry> rsrc;
  std::optional<Entry> finfo;
};

[[noreturn]] void malformed(const std::string& path, const char* why) {
  throw Util::Transient("Malformed AppleDouble file '" + path + "' (" + why + ")");
}

// Each byte is widened to an unsigned 32-bit value before shifting, so a high first byte cannot
// shift into a sign bit. Bytes 00 00 00 52 (hex) give 82.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void putBe32(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

// Reads exactly n bytes at offset, or fails with "truncated" (the companion's real size was
// already checked, but it may shrink under us).
std::string readRange(const Double& d, std::int64_t offset, std::int64_t n) {
  // Testing the offset first keeps the subtraction from going negative, and comparing n with the
  // remainder avoids the overflow that offset + n could cause.
  if (offset < 0 || n < 0 || offset > d.st.st_size || n > d.st.st_size - offset)
    malformed(d.path, "truncated");
  std::string buf(static_cast<size_t>(n), '\0');
  size_t got = 0;
  Posix::lseek(d.fd.get(), static_cast<off_t>(offset), SEEK_SET);
  // A read may return fewer bytes than asked for, so it is repeated until the buffer is full; zero
  // means the file ended early.
  while (got < buf.size()) {
    size_t r = Posix::read(d.fd.get(), buf.data() + got, buf.size() - got);
    if (r == 0) malformed(d.path, "truncated");
    got += r;
  }
  return buf;
}

// Checks that an entry lies inside the companion.
void checkInside(const Double& d, const Entry& e) {
  // No test for negative values is needed, because entries come from be32 or are the zero default.
  // An empty entry ending exactly at the file's end is accepted.
  if (e.offset > d.st.st_size || e.length > d.st.st_size - e.offset) malformed(d.path, "truncated");
}

// The companion of (root, path) opened for reading with its header read, or none when it cannot
// be opened.
std::optional<Double> openDouble(const Fspath::t& root, const Path::t& path) {
  Double d;
  d.path = appleDoubleFile(root, path);
  try {
    // Non-blocking, so that a pipe planted under a companion's name cannot hang us.
    d.fd = Posix::open(d.path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } catch (const Platform::UnixError&) {
    // An absent companion is the ordinary case, and any other open failure is treated the same
    // way. Errors after this point are thrown instead.
    return std::nullopt;
  }
  d.st = Util::convertUnixErrorsToTransient("opening AppleDouble file",
                                            [&] { return Posix::fstat(d.fd.get()); });
  if (!S_ISREG(d.st.st_mode)) return std::nullopt;
  Util::convertUnixErrorsToTransient("opening AppleDouble file", [&] {
    std::string header = readRange(d, 0, kHeaderSize);
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    if (std::memcmp(h, kMagic, 4) != 0) malformed(d.path, "bad magic number");
    if (std::memcmp(h + 4, kVersion, 4) != 0) malformed(d.path, "bad version");
    for (size_t i = 8; i < 24; ++i)
      if (h[i] != 0) malformed(d.path, "bad filler");
    // The entry count is big-endian in bytes 24 and 25: 00 02 means two descriptors, so 24 bytes
    // are read next, from offset 26.
    std::int64_t n = (std::int64_t{h[24]} << 8) | h[25];
    // Bounded by the real size: readRange refuses more descriptors than the file holds.
    std::string descs = readRange(d, kHeaderSize, n * static_cast<std::int64_t>(kDescriptorSize));
    // Entries with other ids are skipped, and if an id occurs twice the later descriptor wins.
    // Offsets are not checked here; each user does that before reading the entry.
    for (std::int64_t i = 0; i < n; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(descs.data()) + i * kDescriptorSize;
      std::uint32_t id = be32(p);
      Entry e{be32(p + 4), be32(p + 8)};
      if (id == kRsrcId)
        d.rsrc = e;
      else if (id == kFinfoId)
        d.finfo = e;
    }
  });
  return d;
}

// The 32 Finder bytes of a companion's FINFO entry.
std::string readFinfo(const Double& d) {
  // The caller must have tested d.finfo first, since it is dereferenced unconditionally.
  if (d.finfo->length != kFinfoLength) malformed(d.path, "bad finder info");
  return readRange(d, d.finfo->offset, kFinfoLength);
}

// Produces the 26 bytes that openDouble expects. The caller must append exactly `entries`
// descriptors, because the offsets it writes into them count on that size.
std::string header(std::uint16_t entries) {
  std::string h(reinterpret_cast<const char*>(kMagic), 4);
  h.append(reinterpret_cast<const char*>(kVersion), 4);
  h.append(16, '\0');
  h.push_back(static_cast<char>(entries >> 8));
  h.push_back(static_cast<char>(entries & 0xFF));
  return h;
}

void descriptor(std::string& s, std::uint32_t id, std::uint32_t offset, std::uint32_t length) {
  putBe32(s, id);
  putBe32(s, offset);
  putBe32(s, length);
}

// O_EXCL makes this fail if anything already has the name, so a companion that openDouble could
// not open is never overwritten.
Posix::Fd createCompanion(const std::string& path) {
  return Posix::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

info defaultInfos(FileType type) {
  switch (type) {
    case FileType::FILE:
      return info{NoRess{}, "F"};
    case FileType::DIRECTORY:
      return info{NoRess{}, "D"};
    default:
      return info{NoRess{}, ""};
  }
}

// Used when a companion has no FINFO entry. Only FILE and DIRECTORY get here, as getFileInfos
// returns earlier for other types.
std::string defaultText(FileType type) { return type == FileType::FILE ? "F" : "D"; }

// A double cannot hold present-day times to the nanosecond, but equal timestamps still convert to
// equal doubles, which is what the exact comparison in ressUnchanged relies on.
double mtimeOf(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// A Finder information text from a peer or an archive: "F" with at most 12 bytes, or "D" with at
// most 4.
bool wellFormed(const std::string& text) {
  // The limits are the longest texts extractInfo can build: 1 + 8 + 2 + 2 = 13 and 1 + 2 + 2 = 5.
  // Shorter ones are valid because trailing zero bytes are trimmed.
  if (text.empty()) return false;
  if (text[0] == 'F') return text.size() <= 13;
  if (text[0] == 'D') return text.size() <= 5;
  return false;
}

}  // namespace

void init() {
  macOSX = false;
  rsrcPref = Prefs::createString(
      "rsrc", "default",
      "synchronize resource forks and HFS meta-data (`true', `false', or `default')",
      "When this preference is {\\tt true}, Twyned synchronizes resource forks and HFS "
      "meta-data. On file systems without native resource forks these are kept in AppleDouble "
      "files, whose names begin with {\\tt ._}. When it is {\\tt false}, they are not "
      "synchronized. The usual setting, {\\tt default}, synchronizes them when either host runs "
      "OSX.");
  rsrcAuxPref =
      Prefs::createBool("rsrc-aux", false, "*synchronize resource forks and HFS meta-data", "");
}

void init(bool someHostIsRunningMacOSX) {
  const std::string& v = rsrcPref.read();
  bool on = false;
  // Any value not tested here, "false" included, leaves the switch off.
  if (v == "yes" || v == "true")
    on = true;
  else if (v == "default")
    on = someHostIsRunningMacOSX;
  rsrcAuxPref.set(on);
}

bool isMacOSX() { return macOSX; }

void pretendMacOSXForTesting(bool on) { macOSX = on; }

// The registration test comes first so that the preference is not read before init().
bool rsrcAux() { return rsrcAuxPref.registered() && rsrcAuxPref.read(); }

void setRsrcAux(bool on) { rsrcAuxPref.set(on); }

// Reduces the block to the fields that are synchronized. The lowest bit of byte 8 is cleared, and
// the extended flags are dropped when their top bit is set, so neither shows up as a difference. A
// file with type TEXT, creator ttxt and no flags gives "FTEXTttxt": the four zero flag bytes are
// trimmed.
std::string extractInfo(FileType type, const std::string& block32) {
  std::string b = block32;
  b.resize(32, '\0');
  std::string flags = b.substr(8, 2);
  flags[0] = static_cast<char>(static_cast<unsigned char>(flags[0]) & 0xFE);
  std::string ext = b.substr(24, 2);
  if (static_cast<unsigned char>(ext[0]) & 0x80) ext.assign(2, '\0');
  std::string s;
  if (type == FileType::FILE)
    s = "F" + b.substr(0, 8) + flags + ext;
  else if (type == FileType::DIRECTORY)
    s = "D" + flags + ext;
  else
    return "";
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Restores the zero bytes extractInfo trimmed by padding the text, so the fixed positions exist
// even for "F" alone. Bytes of the block outside the written fields are kept.
std::string insertInfo(const std::string& block32, const std::string& text) {
  std::string b = block32;
  b.resize(32, '\0');
  std::string t = text + std::string(13, '\0');
  if (t[0] == 'F') {
    b.replace(0, 8, t, 1, 8);
    b.replace(8, 2, t, 9, 2);
    b.replace(24, 2, t, 11, 2);
  } else {
    b.replace(8, 2, t, 1, 2);
    b.replace(24, 2, t, 3, 2);
  }
  return b;
}

// "/r/a/b" becomes "/r/a/._b".
std::string appleDoubleFile(const Fspath::t& root, const Path::t& path) {
  std::string abs = Fspath::toString(Fspath::concat(root, path));
  size_t slash = abs.rfind('/');
  abs.insert(slash == std::string::npos ? 0 : slash + 1, "._");
  return abs;
}

Path::t ressPath(const Path::t& path) {
  return Path::concat(path, Path::fromString("..namedfork/rsrc"));
}

info getFileInfos(const Fspath::t& root, const Path::t& path, FileType type) {
  if (!rsrcAux() || (type != FileType::FILE && type != FileType::DIRECTORY))
    return defaultInfos(type);
  return Util::convertUnixErrorsToTransient("getting file informations", [&]() -> info {
    // No native attributes on this host: the companion holds everything.
    auto [dir, name] = Fspath::findWorkingDir(root, path);
    std::optional<Double> d = openDouble(dir, name);
    if (!d) return defaultInfos(type);
    // A companion without a resource entry gets an empty one at offset 0, which passes the check
    // and ends as NoRess below.
    Entry fork = d->rsrc.value_or(Entry{});
    checkInside(*d, fork);
    std::string text = d->finfo ? extractInfo(type, readFinfo(*d)) : defaultText(type);
    // Closed explicitly so that a close error is reported; the destructor would ignore it.
    d->fd.close();
    if (fork.length == 0) return info{NoRess{}, text};
    AppleDoubleRess<RessRef> r;
    // The mask keeps the low 30 bits, which fit a 32-bit long: inode 0x40000005 is recorded as 5.
    r.inode =
        Util::osType() == Util::OsType::Win32 ? 0 : static_cast<long>(d->st.st_ino & 0x3FFFFFFF);
    r.mtime = mtimeOf(d->st);
    r.ctime = 0.0;
    r.length = fork.length;
    r.ref = RessRef{d->path, fork.offset};
    return info{r, text};
  });
}

void setFileInfos(const Fspath::t& root, const Path::t& path, const std::string& finderInfo) {
  // Checked before the disk is touched, so a bad text cannot leave a half-made companion.
  if (!wellFormed(finderInfo))
    throw Util::Transient("Malformed Finder information for " +
                          Fspath::toString(Fspath::concat(root, path)));
  Util::convertUnixErrorsToTransient("setting file informations", [&] {
    // No native attributes on this host: the companion holds everything.
    auto [dir, name] = Fspath::findWorkingDir(root, path);
    std::optional<Double> d = openDouble(dir, name);
    if (!d) {
      // getFileInfos already reports these texts when there is no companion, so creating one would
      // add nothing.
      if (finderInfo == "F" || finderInfo == "D") return;
      std::string bytes = header(1);
      // One descriptor puts the data at 26 + 12 = 38, and 38 + 32 gives the 70-byte file.
      descriptor(bytes, kFinfoId, 38, 32);
      bytes += insertInfo(std::string(32, '\0'), finderInfo);
      Posix::Fd out = createCompanion(appleDoubleFile(dir, name));
      Posix::writeAll(out.get(), bytes);
      out.close();
      return;
    }
    if (!d->finfo)
      throw Util::Transient("Unable to set the file type and creator: \nThe AppleDouble file '" +
                            d->path + "' has no fileinfo entry.");
    // The old block is read first because insertInfo replaces only some of its bytes.
    std::string block = readFinfo(*d);
    std::int64_t offset = d->finfo->offset;
    std::string companion = d->path;
    d->fd.close();
    // openDouble's descriptor is read-only, hence the second open. Without O_TRUNC the fork and
    // other entries stay in place; without O_CREAT a vanished companion is an error.
    Posix::Fd out = Posix::open(companion, O_WRONLY | O_CLOEXEC);
    Posix::lseek(out.get(), static_cast<off_t>(offset), SEEK_SET);
    Posix::writeAll(out.get(), insertInfo(block, finderInfo));
    out.close();
  });
}

// Native forks carry only a length here, so they also need dataUnchanged. A change of kind counts
// as a change. For the time test, now 100.9 and mtime 100.2 share second 100 and give false, while
// now 101.0 does not.
bool ressUnchanged(const RessInfo& oldInfo, const RessInfo& newInfo, std::optional<double> now,
                   bool dataUnchanged) {
  if (std::holds_alternative<NoRess>(oldInfo) && std::holds_alternative<NoRess>(newInfo))
    return true;
  if (const auto* a = std::get_if<HfsRess>(&oldInfo)) {
    if (const auto* b = std::get_if<HfsRess>(&newInfo)) return dataUnchanged && *a == *b;
    return false;
  }
  const auto* a = std::get_if<AppleDoubleRess<RessRef>>(&oldInfo);
  const auto* b = std::get_if<AppleDoubleRess<RessRef>>(&newInfo);
  if (!a || !b) return false;
  if (a->inode != b->inode || a->mtime != b->mtime || a->ctime != b->ctime) return false;
  // Whole seconds: the companion may still be being written during this second.
  if (now && std::floor(*now) == std::floor(b->mtime)) {
    ::sleep(1);
    return false;
  }
  return true;
}

// A companion's fork is digested as a byte range of the companion, using the offset and length in
// ress; root and path matter only for a native fork.
Fingerprint::t ressFingerprint(const Fspath::t& root, const Path::t& path, const RessInfo& ress) {
  if (std::holds_alternative<NoRess>(ress)) return Fingerprint::dummy;
  if (const auto* d = std::get_if<AppleDoubleRess<RessRef>>(&ress))
    return Fingerprint::subfile(d->ref.first, d->ref.second, d->length);
  return Fingerprint::file(root, ressPath(path));
}

Twutil::Filesize::t ressLength(const RessInfo& ress) {
  if (const auto* h = std::get_if<HfsRess>(&ress)) return h->length;
  if (const auto* d = std::get_if<AppleDoubleRess<RessRef>>(&ress)) return d->length;
  return Twutil::Filesize::zero;
}

std::string ressStampToString(const ressStamp& s) {
  if (std::holds_alternative<NoRess>(s)) return "NoRess";
  if (const auto* h = std::get_if<HfsRess>(&s)) return "Hfs(" + std::to_string(h->length) + ")";
  const auto& d = std::get<AppleDoubleRess<std::monostate>>(s);
  char buf[256];
  // Very large doubles can print more than 300 digits; snprintf then cuts the text to fit buf.
  std::snprintf(buf, sizeof buf, "Hfs(%ld,%f,%f,%lld)", d.inode, d.mtime, d.ctime,
                static_cast<long long>(d.length));
  return buf;
}

// Dropping the reference keeps the companion's path and fork offset out of stamp comparisons.
ressStamp stamp(const info& i) {
  if (const auto* h = std::get_if<HfsRess>(&i.ressInfo)) return *h;
  if (const auto* d = std::get_if<AppleDoubleRess<RessRef>>(&i.ressInfo))
    return AppleDoubleRess<std::monostate>{d->inode, d->mtime, d->ctime, d->length, {}};
  return NoRess{};
}

Posix::Fd openRessIn(const Fspath::t& root, const Path::t& path) {
  return Util::convertUnixErrorsToTransient("reading resource fork", [&]() -> Posix::Fd {
    // No native fork path on this host: the fork lives only in the companion.
    std::optional<Double> d = openDouble(root, path);
    if (!d || !d->rsrc) throw Util::Transient("No resource fork found");
    checkInside(*d, *d->rsrc);
    // openDouble left the position after the descriptors, so it has to be moved to the fork.
    Posix::lseek(d->fd.get(), static_cast<off_t>(d->rsrc->offset), SEEK_SET);
    // Moving the descriptor out hands it to the caller; otherwise it would be closed when d is
    // destroyed.
    return std::move(d->fd);
  });
}

Posix::Fd openRessOut(const Fspath::t& root, const Path::t& path, Twutil::Filesize::t length) {
  return Util::convertUnixErrorsToTransient("writing resource fork", [&]() -> Posix::Fd {
    std::string companion = appleDoubleFile(root, path);
    // The format holds 32-bit lengths; a longer fork would get a wrong header.
    if (length < 0 || length > 0xFFFFFFFFLL - 82)
      throw Util::Transient("Resource fork of " + companion +
                            " is too long for an AppleDouble file");
    // Two descriptors end at 26 + 24 = 50, where the 32 FINFO bytes start, and the fork follows at
    // 82. The length limit above keeps even the fork's end within 32 bits. The zeroed block gives
    // setFileInfos an entry to write into.
    std::string bytes = header(2);
    descriptor(bytes, kFinfoId, 50, 32);
    descriptor(bytes, kRsrcId, 82, static_cast<std::uint32_t>(length));
    bytes.append(32, '\0');
    Posix::Fd out = createCompanion(companion);
    Posix::writeAll(out.get(), bytes);
    return out;
  });
}

void setControllingTerminal(int) { Posix::fail("setControllingTerminal", "", ENOSYS); }

std::pair<Posix::Fd, Posix::Fd> openpty() { Posix::fail("openpty", "", ENOSYS); }

}  // namespace Osx
