/*
 * Checks how Finder information and resource forks are kept in "._" companion files on a host that
 * is not macOS. The helpers build companion bytes by hand, the fixture writes them beside a data
 * file in a temporary directory, and the tests compare what the Osx functions read, write or
 * reject. Offsets are spelled out as numbers, so they must be recomputed whenever a descriptor is
 * added. The rsrc-aux switch is state shared by the Osx functions, so the fixture sets it again
 * before each test.
 */
#include "replica/osx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "replica/tmpdir_fixture.h"
#include "twbase/prefs.h"
#include "twbase/thrown_fixture.h"
#include "twbase/util.h"

namespace {

using Osx::FileType;

// Big-endian, whatever the byte order of the host: each cast keeps the low eight bits of its
// shifted value, so 82 becomes 00 00 00 52.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// 24 bytes: four of magic number, four of version and 16 of filler. The explicit length 8 is
// needed because the literal contains NUL bytes, at which a plain conversion from a C string would
// stop.
const std::string kHeader =
    std::string("\x00\x05\x16\x07\x00\x02\x00\x00", 8) + std::string(16, '\0');

// A companion: the header, the descriptors (id, offset, length) and then the body bytes.
std::string companion(
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>& entries,
    const std::string& body) {
  // Offsets count from the start of the file. The body begins at 24 + 2 + 12 * entries, so at 38
  // with one descriptor, 50 with two and 62 with three. Nothing here checks the descriptors
  // against the body, which lets tests describe ranges that do not exist.
  std::string s = kHeader;
  s.push_back(static_cast<char>(entries.size() >> 8));
  s.push_back(static_cast<char>(entries.size() & 0xFF));
  for (auto [id, off, len] : entries) s += be32(id) + be32(off) + be32(len);
  return s + body;
}

// Pads to the 32 bytes of a Finder information block, leaving flags and all later fields zero.
std::string finder(const std::string& typeCreator) {
  std::string b = typeCreator;
  b.resize(32, '\0');
  return b;
}

class OsxTest : public ::testing::Test {
 protected:
  // init comes first because it sets rsrc-aux itself from the preference and its argument; the
  // explicit true then overrides that result.
  void SetUp() override {
    Osx::init();
    Osx::setRsrcAux(true);
    dir.write("f", "data");
  }
  Fspath::t root() const { return Fspath::localString2fspath(dir.path()); }
  Osx::info infos(const std::string& name, FileType type = FileType::FILE) {
    return Osx::getFileInfos(root(), Path::fromString(name), type);
  }
  // The message of the Util::Transient that the call throws.
  template <class F>
  static std::string transientOf(F&& f) {
    // The fallback text turns a missing exception into an ordinary string mismatch, and tests that
    // accept whatever message comes compare against it with EXPECT_NE.
    return TestFs::thrownMessage<Util::Transient>(f, "(no exception)");
  }

  Prefs::ScopedRegistry registry;
  TestFs::TmpDir dir;
};

// With "default" the argument of init decides; the other values override it. "True" with a capital
// counts as false, even when the argument is true.
TEST_F(OsxTest, InitSetsRsrcAuxFromRsrc) {
  struct Case {
    const char* rsrc;
    bool arg, want;
  } cases[] = {{"default", false, false}, {"default", true, true}, {"no", false, false},
               {"no", true, false},       {"true", false, true},   {"yes", false, true},
               {"True", true, false},     {"false", true, false}};
  for (auto c : cases) {
    // Must precede init, which takes the preference as it stands at the time of the call.
    Prefs::loadStrings({std::string("rsrc = ") + c.rsrc});
    Osx::init(c.arg);
    EXPECT_EQ(Osx::rsrcAux(), c.want) << c.rsrc << " " << c.arg;
  }
  EXPECT_FALSE(Osx::isMacOSX());
}

TEST_F(OsxTest, WithoutRsrcAuxNothingTouchesTheDisk) {
  Osx::setRsrcAux(false);
  // A root that does not exist: any disk access would fail.
  Fspath::t nowhere = Fspath::localString2fspath("/nonexistent-twyned-root");
  Path::t p = Path::fromString("x");
  EXPECT_EQ(Osx::getFileInfos(nowhere, p, FileType::FILE), (Osx::info{Osx::NoRess{}, "F"}));
  EXPECT_EQ(Osx::getFileInfos(nowhere, p, FileType::DIRECTORY), (Osx::info{Osx::NoRess{}, "D"}));
  EXPECT_EQ(Osx::getFileInfos(nowhere, p, FileType::SYMLINK), (Osx::info{Osx::NoRess{}, ""}));
  // Also with rsrc-aux for other kinds than files and directories.
  Osx::setRsrcAux(true);
  EXPECT_EQ(Osx::getFileInfos(nowhere, p, FileType::SYMLINK), (Osx::info{Osx::NoRess{}, ""}));
  EXPECT_EQ(Osx::getFileInfos(nowhere, p, FileType::ABSENT), (Osx::info{Osx::NoRess{}, ""}));
}

TEST_F(OsxTest, CompanionNames) {
  // A root of "/" must not lead to a doubled slash, and the "._" prefix goes on the last name, not
  // on the directory before it.
  EXPECT_EQ(Osx::appleDoubleFile(Fspath::localString2fspath("/"), Path::fromString("name")),
            "/._name");
  EXPECT_EQ(Osx::appleDoubleFile(Fspath::localString2fspath("/r"), Path::fromString("d/n")),
            "/r/d/._n");
  EXPECT_EQ(Path::toString(Osx::ressPath(Path::fromString("a/b"))), "a/b/..namedfork/rsrc");
}

TEST_F(OsxTest, NoCompanionGivesTheDefaults) {
  EXPECT_EQ(infos("f"), (Osx::info{Osx::NoRess{}, "F"}));
  ::mkdir((dir / "d").c_str(), 0700);
  EXPECT_EQ(infos("d", FileType::DIRECTORY), (Osx::info{Osx::NoRess{}, "D"}));
}

TEST_F(OsxTest, ReadsForkAndFinderInformation) {
  std::string fork = "resource bytes";
  // Two descriptors put the body at 26 + 24 = 50. The Finder block fills 50 to 81, so the fork
  // starts at 82.
  dir.write("._f", companion({{9, 50, 32}, {2, 82, static_cast<std::uint32_t>(fork.size())}},
                             finder("TEXTttxt") + fork));
  Osx::info i = infos("f");
  EXPECT_EQ(i.finderInfo, "FTEXTttxt");
  const auto* r = std::get_if<Osx::AppleDoubleRess<Osx::RessRef>>(&i.ressInfo);
  ASSERT_NE(r, nullptr);
  struct stat st;
  ASSERT_EQ(::stat((dir / "._f").c_str(), &st), 0);
  // The inode is cut to its low 30 bits, so the raw st_ino would not match on file systems with
  // large inode numbers.
  EXPECT_EQ(r->inode, static_cast<long>(st.st_ino & 0x3FFFFFFF));
  EXPECT_DOUBLE_EQ(r->mtime, st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9);
  // The change time is not taken from the companion but stays zero.
  EXPECT_EQ(r->ctime, 0.0);
  EXPECT_EQ(r->length, static_cast<std::int64_t>(fork.size()));
  EXPECT_EQ(r->ref, (Osx::RessRef{dir / "._f", 82}));
  EXPECT_EQ(Osx::ressLength(i.ressInfo), static_cast<std::int64_t>(fork.size()));
  EXPECT_EQ(Osx::ressFingerprint(root(), Path::fromString("f"), i.ressInfo),
            Fingerprint::subfile(dir / "._f", 82, static_cast<std::int64_t>(fork.size())));
  // The stamp drops the reference.
  Osx::ressStamp s = Osx::stamp(i);
  const auto* sr = std::get_if<Osx::AppleDoubleRess<std::monostate>>(&s);
  ASSERT_NE(sr, nullptr);
  EXPECT_EQ(sr->inode, r->inode);
  EXPECT_EQ(sr->length, r->length);
}

TEST_F(OsxTest, DescriptorRules) {
  // The second RSRC descriptor counts; an id whose first bytes are not zero is ignored; no
  // FINFO gives the default text; an empty fork is NoRess.
  dir.write("._f", companion({{2, 26 + 36, 1}, {2, 26 + 36, 4}, {0x01000002, 26 + 36, 3}}, "abcd"));
  Osx::info i = infos("f");
  EXPECT_EQ(i.finderInfo, "F");
  // Three descriptors put the body at 62. The candidate lengths are 1, 4 and 3, so the result 4
  // shows which descriptor was used.
  EXPECT_EQ(Osx::ressLength(i.ressInfo), 4);
  dir.write("._f", companion({{0x01000002, 50, 3}, {9, 50, 32}}, finder("")));
  EXPECT_EQ(infos("f"), (Osx::info{Osx::NoRess{}, "F"}));
}

TEST_F(OsxTest, MalformedCompanionsAreTransient) {
  // A valid file of 70 bytes, from which the next three variants each change a single byte: the
  // end of the magic number, the version, and one byte within the filler at 8 to 23.
  std::string good = companion({{9, 38, 32}}, finder("TEXTttxt"));
  std::string badMagic = good;
  badMagic[3] = 0x08;
  std::string badVersion = good;
  badVersion[5] = 0x03;
  std::string badFiller = good;
  badFiller[20] = 1;
  std::string thirty = kHeader + std::string("\x00\x01", 2) + "abcd";  // 30 bytes, 1 entry
  // Claims 65535 descriptors, which would take 786420 bytes, while 40 follow the count.
  std::string manyEntries = kHeader + std::string("\xff\xff", 2) + std::string(40, '\0');
  // The huge values guard against 32-bit wraparound: 0xFFFFFFF0 + 32 would wrap to 16 and 38 +
  // 0xFFFFFFFF to 37, both of which look as if they lay inside the file. A Finder length of 31 is
  // refused although 32 bytes are present.
  struct Case {
    std::string bytes, why;
  } cases[] = {
      {badMagic, "bad magic number"},
      {badVersion, "bad version"},
      {badFiller, "bad filler"},
      {thirty, "truncated"},
      {kHeader.substr(0, 10), "truncated"},
      {manyEntries, "truncated"},
      {companion({{9, 38, 31}}, finder("")), "bad finder info"},
      {companion({{9, 38, 32}}, "short"), "truncated"},
      {companion({{9, 0xFFFFFFF0, 32}}, finder("")), "truncated"},
      {companion({{2, 38, 0xFFFFFFFF}}, "fork"), "truncated"},
      {companion({{2, 0xFFFFFFFF, 2}}, "fork"), "truncated"},
  };
  for (const auto& c : cases) {
    dir.write("._f", c.bytes);
    EXPECT_EQ(transientOf([&] { infos("f"); }),
              "Malformed AppleDouble file '" + (dir / "._f") + "' (" + c.why + ")");
  }
}

// A blocking open of a pipe for reading waits until a writer appears. A lookup that opened the
// companion this way would hang here instead of failing.
TEST_F(OsxTest, APipeUnderACompanionNameIsNotACompanion) {
  ASSERT_EQ(::mkfifo((dir / "._f").c_str(), 0600), 0);
  EXPECT_EQ(infos("f"), (Osx::info{Osx::NoRess{}, "F"}));
}

TEST_F(OsxTest, SetFileInfosCreatesOrUpdatesTheCompanion) {
  Path::t f = Path::fromString("f");
  // "F" is what a file without companion reports anyway, so there is nothing to store and no file
  // is created.
  Osx::setFileInfos(root(), f, "F");
  EXPECT_FALSE(dir.exists("._f"));
  Osx::setFileInfos(root(), f, "FTEXTttxt");
  std::string c = dir.read("._f");
  // 26 bytes of header and count, 12 for the single descriptor and 32 for the Finder block.
  ASSERT_EQ(c.size(), 70u);
  EXPECT_EQ(c, companion({{9, 38, 32}}, finder("TEXTttxt")));
  struct stat st;
  ASSERT_EQ(::stat((dir / "._f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(infos("f").finderInfo, "FTEXTttxt");

  // An existing entry is rewritten in place; the bytes outside the fields stay.
  std::string block = finder("ABCDEFGH");
  // Byte 12 lies between the flags at 8 and 9 and the extended flags at 24 and 25.
  block[12] = 'k';  // not interpreted, carried along
  dir.write("._f", companion({{9, 50, 32}, {2, 82, 2}}, block + "rs"));
  Osx::setFileInfos(root(), f, "FTEXT");
  // The shorter text clears the old creator: ABCDEFGH becomes TEXT followed by four zero bytes,
  // not TEXTEFGH.
  std::string want = finder("TEXT");
  want[12] = 'k';
  EXPECT_EQ(dir.read("._f"), companion({{9, 50, 32}, {2, 82, 2}}, want + "rs"));
  EXPECT_EQ(infos("f").finderInfo, "FTEXT");
}

TEST_F(OsxTest, SetFileInfosErrors) {
  Path::t f = Path::fromString("f");
  // This companion has a fork but no Finder entry. Setting the information reports an error rather
  // than adding a descriptor, which would shift the fork.
  dir.write("._f", companion({{2, 38, 2}}, "rs"));
  EXPECT_EQ(transientOf([&] { Osx::setFileInfos(root(), f, "FTEXTttxt"); }),
            "Unable to set the file type and creator: \nThe AppleDouble file '" + (dir / "._f") +
                "' has no fileinfo entry.");
  // Finder information from a peer or an archive is checked, never asserted.
  for (std::string bad : {std::string(""), std::string("X"),
                          std::string("F") + std::string(13, 'a'), std::string("D12345")}) {
    // The texts are empty, of an unknown kind, or one byte too long: after F come at most 8 + 2 +
    // 2 = 12 bytes, after D at most 2 + 2 = 4.
    EXPECT_NE(transientOf([&] { Osx::setFileInfos(root(), f, bad); }), "(no exception)") << bad;
  }
}

TEST_F(OsxTest, ExtractAndInsertInfo) {
  std::string zero(32, '\0');
  // Trailing zero bytes are trimmed from the text, so an all-zero block leaves just the kind
  // letter.
  EXPECT_EQ(Osx::extractInfo(FileType::FILE, zero), "F");
  EXPECT_EQ(Osx::extractInfo(FileType::DIRECTORY, zero), "D");
  std::string b = zero;
  b[8] = 0x01;  // the flag bit that is never carried
  EXPECT_EQ(Osx::extractInfo(FileType::FILE, b), "F");
  // 0x41 loses its lowest bit and comes out as 0x40. For a file the zero type and creator stay in
  // the text, since later bytes are set; a directory omits those eight bytes.
  b[8] = 0x41;
  b[9] = 0x02;
  b[24] = 0x12;
  b[25] = 0x34;
  EXPECT_EQ(Osx::extractInfo(FileType::FILE, b),
            std::string("F\0\0\0\0\0\0\0\0\x40\x02\x12\x34", 13));
  EXPECT_EQ(Osx::extractInfo(FileType::DIRECTORY, b), "D\x40\x02\x12\x34");
  b[24] = static_cast<char>(0x92);  // extended flags are dropped when their high bit is set
  EXPECT_EQ(Osx::extractInfo(FileType::DIRECTORY, b), "D\x40\x02");

  // Filling the block with a visible byte shows exactly which positions insertInfo overwrites.
  std::string kept(32, 'k');
  std::string out = Osx::insertInfo(kept, "FTEXTttxt");
  EXPECT_EQ(out.substr(0, 8), "TEXTttxt");
  EXPECT_EQ(out.substr(8, 2), std::string(2, '\0'));  // a short text zeroes the rest of its fields
  EXPECT_EQ(out.substr(10, 14), std::string(14, 'k'));
  EXPECT_EQ(out.substr(24, 2), std::string(2, '\0'));
  EXPECT_EQ(out.substr(26), std::string(6, 'k'));
  out = Osx::insertInfo(kept, "D\x01\x02\x03\x04");
  // Directories have no type and creator, so the first eight bytes keep what was there.
  EXPECT_EQ(out.substr(0, 8), std::string(8, 'k'));
  EXPECT_EQ(out.substr(8, 2), "\x01\x02");
  EXPECT_EQ(out.substr(24, 2), "\x03\x04");
  // Round trip through the text.
  EXPECT_EQ(Osx::extractInfo(FileType::FILE, Osx::insertInfo(zero, "FTEXTttxt")), "FTEXTttxt");
}

TEST_F(OsxTest, RessUnchanged) {
  using ADR = Osx::AppleDoubleRess<Osx::RessRef>;
  // The fields are inode, mtime, ctime, length and reference. The comparisons below show that a
  // different inode means changed, while a different length alone does not.
  ADR a{5, 100.0, 0.0, 10, {"x", 82}};
  ADR longer = a;
  longer.length = 20;
  ADR other = a;
  other.inode = 6;
  EXPECT_TRUE(Osx::ressUnchanged(Osx::NoRess{}, Osx::NoRess{}, std::nullopt, false));
  // For this kind equal values are not enough: the last argument must be true as well.
  EXPECT_TRUE(Osx::ressUnchanged(Osx::HfsRess{3}, Osx::HfsRess{3}, std::nullopt, true));
  EXPECT_FALSE(Osx::ressUnchanged(Osx::HfsRess{3}, Osx::HfsRess{3}, std::nullopt, false));
  EXPECT_FALSE(Osx::ressUnchanged(Osx::HfsRess{3}, Osx::HfsRess{4}, std::nullopt, true));
  EXPECT_FALSE(Osx::ressUnchanged(Osx::NoRess{}, a, std::nullopt, true));
  EXPECT_FALSE(Osx::ressUnchanged(a, other, std::nullopt, true));
  EXPECT_TRUE(Osx::ressUnchanged(a, longer, std::nullopt, true));
  EXPECT_TRUE(Osx::ressUnchanged(a, longer, 101.0, true));
  // Changed in the current second (whole seconds): waits one second, then says changed.
  for (double now : {100.0, 100.7}) {
    // Both times fall in second 100 once the fraction is dropped, so a later write could leave the
    // same whole-second time. With 101.0 above, that second had already passed.
    ADR b = a, c = a;
    b.mtime = c.mtime = 100.25;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Osx::ressUnchanged(b, c, now, true)) << now;
    // 900 ms instead of a full second leaves room for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  }
}

TEST_F(OsxTest, StampTexts) {
  EXPECT_EQ(Osx::ressStampToString(Osx::ressDummy), "NoRess");
  EXPECT_EQ(Osx::ressStampToString(Osx::HfsRess{42}), "Hfs(42)");
  // Times are printed with six decimals, and the reference does not appear in the text.
  EXPECT_EQ(Osx::ressStampToString(Osx::AppleDoubleRess<std::monostate>{7, 1.5, 0.0, 9, {}}),
            "Hfs(7,1.500000,0.000000,9)");
}

TEST_F(OsxTest, ForkChannels) {
  Path::t f = Path::fromString("f");
  EXPECT_EQ(transientOf([&] { Osx::openRessIn(root(), f); }), "No resource fork found");
  std::string fork = "the fork";
  {
    // The length is passed before any data because the descriptor holding it precedes the fork in
    // the file.
    Posix::Fd out = Osx::openRessOut(root(), f, static_cast<std::int64_t>(fork.size()));
    Posix::writeAll(out.get(), fork);
    out.close();
  }
  // Opening for output also reserves a zeroed Finder block at 50, so a later setFileInfos finds an
  // entry to fill.
  EXPECT_EQ(dir.read("._f"),
            companion({{9, 50, 32}, {2, 82, static_cast<std::uint32_t>(fork.size())}},
                      std::string(32, '\0') + fork));
  {
    // The descriptor is already positioned at offset 82, so reading from it yields the fork
    // without the header.
    Posix::Fd in = Osx::openRessIn(root(), f);
    char buf[64];
    size_t n = Posix::read(in.get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), fork);
  }
  Osx::info i = infos("f");
  EXPECT_EQ(Osx::ressLength(i.ressInfo), static_cast<std::int64_t>(fork.size()));
  // The companion exists now: creating it again fails.
  EXPECT_NE(transientOf([&] { Osx::openRessOut(root(), f, 3); }).find("writing resource fork"),
            std::string::npos);
  // A companion without a fork.
  dir.write("._f", companion({{9, 38, 32}}, finder("")));
  EXPECT_EQ(transientOf([&] { Osx::openRessIn(root(), f); }), "No resource fork found");
}

TEST_F(OsxTest, NativeOperationsFailAtOnce) {
  // Written out instead of EXPECT_THROW because the error code and the call name are checked too.
  try {
    Osx::openpty();
    FAIL();
  } catch (const Platform::UnixError& e) {
    EXPECT_EQ(e.code(), ENOSYS);
    EXPECT_EQ(e.call(), "openpty");
  }
  EXPECT_THROW(Osx::setControllingTerminal(0), Platform::UnixError);
}

}  // namespace
