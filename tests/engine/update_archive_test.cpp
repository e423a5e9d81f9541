// Archives as data and files: names, the file format and its checks, checksums, the dump; and
// their load, lock, commit and recovery across the two roots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/update.h"
#include "replica/lock.h"
#include "update_fixture.h"

namespace UpdateTest {
namespace {

using Update::archive;
using Update::ArchiveDir;
using Update::ArchiveFile;
using Update::ArchiveSymlink;
using Update::NameMap;
using Update::NoArchive;

// Everything but the permissions and the length of 3 is the dummy value, so two results differ
// only if their permissions do.
Props::t someProps(long perm = 0644) {
  Props::t p = Props::dummy;
  p.perm = {perm, -1};
  p.length = 3;
  return p;
}

// The stamp is fixed at inode 5 and there is no resource fork, so entries made here with the same
// arguments compare equal.
archive fileEntry(const std::string& digest = "0123456789abcdef", long perm = 0644) {
  return ArchiveFile{someProps(perm), {digest, ""}, Fileinfo::InodeStamp{5}, Osx::NoRess{}};
}

// Inserts through NameMap::add, which keeps the map ordered and balanced whatever the order of the
// arguments. Tests that need a malformed directory build its nodes with NameMap::create instead.
archive dirEntry(std::vector<std::pair<std::string, archive>> kids) {
  Update::children m;
  for (auto& [n, e] : kids) m = NameMap::add(N(n), e, m);
  return ArchiveDir{someProps(0755), m};
}

// A file that cannot be opened reads as an empty string, so callers that care about existence
// check it separately.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream closes on return, so the bytes are on disk before the code under test opens the file.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Catches Util::Fatal only; another exception type escapes and fails the test. The fallback text
// matches none of the expected messages, so a call that does not fail shows up in the comparison.
std::string fatalText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Util::Fatal& e) {
    return e.message();
  }
  return "<no Util::Fatal>";
}

using UpdateArchive = Env;

// ---- Names ----

TEST_F(UpdateArchive, RootsNameListsBothRootsOnTheLocalHostSorted) {
  std::string expected = "//testhost/" + tmp_.path() + "/r1, //testhost/" + tmp_.path() + "/r2";
  EXPECT_EQ(Update::getRootsName(), expected);
  // Installs the roots in reverse order and stores the name again. The sorted list must come out
  // the same, because archives record it and would be refused if the order of the roots changed
  // it.
  Globals::setInstalledRootsForTesting({root2_, root1_});
  Update::storeRootsName();
  EXPECT_EQ(Update::getRootsName(), expected);
  EXPECT_EQ(name1(), "//testhost/" + tmp_.path() + "/r1");
  EXPECT_NE(name1(), name2());
}

TEST_F(UpdateArchive, HashcodesAndFileNames) {
  std::string h = Update::archiveHashcode(fs1());
  ASSERT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(h, Update::archiveHashcode(fs2()));
  struct Case {
    Update::archiveKind kind;
    const char* prefix;
  } cases[] = {{Update::archiveKind::MainArchive, "ar"},
               {Update::archiveKind::NewArchive, "tm"},
               {Update::archiveKind::ScratchArchive, "sc"},
               {Update::archiveKind::LockFile, "lk"}};
  // The four files of one root share directory and hash and differ in the two-letter prefix alone,
  // while the root name returned with them is the same for each kind.
  for (auto c : cases) {
    auto [file, name] = Update::archiveFileName(fs1(), c.kind);
    EXPECT_EQ(file.text(), tmp_.path() + "/home/prog/" + c.prefix + h);
    EXPECT_EQ(name, name1());
  }
  // Under Win32 the file name uses the first 6 of the 32 digits, so the short hash is a prefix of
  // the long one.
  Util::setOsTypeForTesting(Util::OsType::Win32);
  EXPECT_EQ(Update::archiveHashcode(fs1()), h.substr(0, 6));
  Util::init();
}

TEST_F(UpdateArchive, RootAliasReplacesTheCanonicalName) {
  std::string h = Update::archiveHashcode(fs1());
  setPref("rootalias", "//testhost/" + tmp_.path() + "/r1 -> //elsewhere/data");
  EXPECT_EQ(name1(), "//elsewhere/data");
  EXPECT_EQ(name2(), "//testhost/" + tmp_.path() + "/r2");
  // The hash follows the aliased name, so setting an alias also moves the root to another archive
  // file.
  EXPECT_NE(Update::archiveHashcode(fs1()), h);
  // The separator needs a space on both sides and may occur once: the first two values lack a
  // space, the third would give three parts.
  for (const char* bad : {"a ->b", "a-> b", "a -> b -> c"}) {
    setPref("rootalias", bad);
    EXPECT_EQ(fatalText([&] { Update::globalArchiveName(fs2()); }),
              std::string("rootalias ") + bad + " should be two strings separated by ' -> '");
  }
}

// ---- Archive files ----

TEST_F(UpdateArchive, ArchiveFileRoundTrip) {
  // The names are given out of order and one directory is nested, so the round trip covers the
  // ordering of the map as well as files, directories and symlinks.
  archive a = dirEntry({{"b", fileEntry()},
                        {"a", dirEntry({{"x", ArchiveSymlink{"../t"}}})},
                        {"c", fileEntry("fedcba9876543210")}});
  std::string path = archivePath(fs1(), Update::archiveKind::MainArchive);
  // The checksum 1234 is not that of the archive. Loading returns it as stored and does not
  // compare it with the contents.
  Update::storeArchiveFile(Fspath::localString2fspath(path), name1(), a, 1234, "77.42");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(path + ".tmp"));
  std::string bytes = readFile(path);
  std::string line2 =
      "Archive for root " + name1() + " synchronizing roots " + Update::getRootsName() + "\n";
  // Three text lines precede the encoded value. The third holds the time of writing, so the
  // comparison stops after "Written at ".
  EXPECT_EQ(bytes.rfind("Twyned archive format 22\n" + line2 + "Written at ", 0), 0u);
  auto loaded = Update::loadArchiveFile(Fspath::localString2fspath(path), name1());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(std::get<0>(*loaded), a);
  EXPECT_EQ(std::get<1>(*loaded), 1234);
  EXPECT_EQ(std::get<2>(*loaded), "77.42");
  // A path with no file gives an empty result, not an exception; a first run depends on this.
  EXPECT_FALSE(Update::loadArchiveFile(Fspath::localString2fspath(path + "x"), name1()));
}

TEST_F(UpdateArchive, LargeArchivesAreWrittenWhole) {
  // Over a megabyte of encoded entries: the file is written while the archive is encoded.
  Update::children m;
  // The digests cycle through 26 letters, so neighbouring entries differ and a lost or repeated
  // block would change the bytes.
  for (int i = 0; i < 30000; ++i) {
    std::string n = "file-" + std::to_string(i);
    m = NameMap::add(N(n), fileEntry(std::string(16, static_cast<char>('a' + i % 26))), m);
  }
  archive a = ArchiveDir{someProps(0755), m};
  Fspath::t f = Fspath::localString2fspath(archivePath(fs1(), Update::archiveKind::MainArchive));
  Update::storeArchiveFile(f, name1(), a, 99, "magic");
  std::string bytes = readFile(f.text());
  // The value is one tuple of archive, checksum and magic, encoded here in one piece as the
  // reference for the file's tail.
  std::string value =
      Marshal::encode(std::make_tuple(a, Update::checksum{99}, std::string("magic")));
  // Guards the premise of the test: if the encoding shrank below 1048576 bytes, the large case
  // would no longer be exercised.
  ASSERT_GT(value.size(), size_t{1} << 20);
  ASSERT_GE(bytes.size(), value.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, over a megabyte each,
  // on failure.
  EXPECT_TRUE(bytes.compare(bytes.size() - value.size(), value.size(), value) == 0);
  auto loaded = Update::loadArchiveFile(f, name1());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(std::get<0>(*loaded), a);
}

// Entries keep digests, stamps and texts in compact forms; on disk and on the wire they must stay
// the plain values they stand for, field by field.
TEST_F(UpdateArchive, FileEntriesSerialiseAsThePlainValues) {
  using PlainId = std::variant<std::monostate, std::string, long>;
  using PlainRess = std::variant<std::monostate, long, std::tuple<long, double, double, long>>;
  // Each row pairs values in the entry's own types with the plain values whose encoding they must
  // match.
  struct Case {
    Os::fullFingerprint fp;
    Osx::ressStamp ress;
    PlainRess plainRess;
    Props::Id::t uid;
    PlainId plainUid;
    std::optional<std::string> finder;
  };
  const std::string digest = "0123456789abcdef";
  // The rows cover the edges of the compact forms: digests of 16 bytes, of none and of other
  // lengths, a number, a name and an empty name as owner, and a finder text that is absent as
  // opposed to empty.
  const std::vector<Case> cases = {
      {{digest, ""}, Osx::NoRess{}, std::monostate{}, Props::Id::IdIgnore{}, std::monostate{}, {}},
      {{"", ""}, Osx::HfsRess{7}, 7L, Props::Id::IdNumeric{12}, 12L, "FTEXTttxt"},
      {{digest, digest},
       Osx::AppleDoubleRess<std::monostate>{3, 1.5, 0.0, 9, {}},
       std::tuple<long, double, double, long>{3, 1.5, 0.0, 9},
       Props::Id::IdNamed{"alice"},
       std::string("alice"),
       ""},
      {{"short", "x"},
       Osx::NoRess{},
       std::monostate{},
       Props::Id::IdNamed{""},
       std::string(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    Props::t props = someProps();
    props.uid = c.uid;
    props.typeCreator = c.finder;
    props.time = Props::Time::Synced{12.5};
    archive a = ArchiveFile{props, c.fp, Fileinfo::CtimeStamp{2.5}, c.ress};
    // The leading 1 is the index of the file alternative in the archive variant. In-place indexes
    // are needed because the time variant holds double twice, so the type alone could not say
    // which alternative is meant.
    auto plain = std::make_tuple(
        size_t{1},
        std::make_tuple(std::make_tuple(0644L, -1L), c.plainUid, PlainId(std::monostate{}),
                        std::variant<double, double>(std::in_place_index<0>, 12.5), c.finder, 3L),
        c.fp, std::variant<long, double>(std::in_place_index<1>, 2.5), c.plainRess);
    std::string bytes = Marshal::encode(a);
    // Equal bytes mean that a reader that knows only the plain types can decode the entry.
    EXPECT_EQ(bytes, Marshal::encode(plain)) << Os::fullFingerprintToString(c.fp);
    archive back = Marshal::decode<archive>(bytes);
    EXPECT_EQ(back, a);
    // The comparison of whole archives above could hide a fault shared by both sides, so the
    // fields are also converted back and checked against the row.
    const auto& f = std::get<ArchiveFile>(back.base());
    EXPECT_EQ(f.fingerprint.full(), c.fp);
    EXPECT_EQ(static_cast<const Osx::ressStamp&>(f.ressStamp), c.ress);
    EXPECT_EQ(f.props, props);
  }
}

TEST_F(UpdateArchive, DeepArchivesRoundTrip) {
  archive a = fileEntry();
  // Each turn wraps the archive in one more directory, 1000 levels in all, so encoding, decoding,
  // comparison and checksum must each cope with that depth.
  for (int i = 0; i < 1000; ++i) a = dirEntry({{"d", a}, {"e", ArchiveSymlink{"x"}}});
  Fspath::t f = Fspath::localString2fspath(archivePath(fs1(), Update::archiveKind::MainArchive));
  Update::storeArchiveFile(f, name1(), a, 1, "m");
  auto loaded = Update::loadArchiveFile(f, name1());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(std::get<0>(*loaded), a);
  EXPECT_EQ(Update::archiveChecksum(Path::empty, std::get<0>(*loaded), 0),
            Update::archiveChecksum(Path::empty, a, 0));
}

TEST_F(UpdateArchive, DamagedArchiveFilesAreRefused) {
  std::string path = archivePath(fs1(), Update::archiveKind::MainArchive);
  Fspath::t f = Fspath::localString2fspath(path);
  archive a = dirEntry({{"aXb", fileEntry()}});
  Update::storeArchiveFile(f, name1(), a, 7, "m");
  std::string good = readFile(path);
  size_t valueStart = 0;
  // Steps past the three header lines; each find starts after the previous newline, so the result
  // is the offset of the first value byte.
  for (int i = 0; i < 3; ++i) valueStart = good.find('\n', valueStart) + 1;
  std::string header = good.substr(0, valueStart);
  std::string value = good.substr(valueStart);
  std::string slashName = value;
  // Both names have 3 characters, so the encoding keeps its lengths and the slash is the only
  // thing left to object to.
  slashName.replace(slashName.find("aXb"), 3, "a/b");

  // A directory map that is a chain, not a balanced tree.
  Update::children chain;
  // Each node takes the chain so far as its left child and nothing on the right. The names stay in
  // order, a to d, but the left side grows to depth 3 against 0, and create does not rebalance.
  for (const char* n : {"a", "b", "c", "d"})
    chain = NameMap::create(chain, N(n), fileEntry(), Update::children());
  std::string unbalanced = Marshal::encode(
      std::make_tuple(archive(ArchiveDir{someProps(), chain}), 7L, std::string("m")));

  const std::string eof = "End_of_file exception raised in loading archive (this indicates a bug!)";
  struct Case {
    const char* what;
    std::string bytes;
    std::string fatalPrefix;  // empty: no failure, no archive
  } cases[] = {
      {"empty file", "", eof},
      {"header only", header, eof},
      {"cut value", header + value.substr(0, value.size() - 3), "Archive file seems damaged ("},
      {"trailing bytes", header + value + "x", "Archive file seems damaged ("},
      {"garbage value", header + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
       "Archive file seems damaged ("},
      {"name holding a slash", header + slashName, "Archive file seems damaged ("},
      {"unbalanced map", header + unbalanced, "Archive file seems damaged ("},
      {"other format", "Twyned archive format 21\nrest\n", ""},
      {"other pair of roots",
       "Twyned archive format 22\nArchive for root x synchronizing roots y\n", ""},
  };
  for (const auto& c : cases) {
    // Each row overwrites the same file, so no damage carries over from one row to the next.
    writeFile(path, c.bytes);
    warnings_.clear();
    // A file of another format or another pair of roots is not an error: the load warns once and
    // reports no archive, so the run can start from scratch.
    if (c.fatalPrefix.empty()) {
      EXPECT_FALSE(Update::loadArchiveFile(f, name1())) << c.what;
      ASSERT_EQ(warnings_.size(), 1u) << c.what;
    } else {
      std::string m = fatalText([&] { Update::loadArchiveFile(f, name1()); });
      EXPECT_EQ(m.rfind(c.fatalPrefix, 0), 0u) << c.what << ": " << m;
      // The end-of-file message has a wording of its own; the damage messages must also name the
      // file and say what to do about it.
      if (c.fatalPrefix != eof) {
        EXPECT_NE(m.find(path), std::string::npos) << c.what << ": " << m;
        EXPECT_NE(m.find("): throw away archives on both machines and try again"),
                  std::string::npos)
            << m;
      }
    }
  }
  // The loop only counted the warning for this case; here its full text is checked, including the
  // line that was found and the one expected.
  writeFile(path, "Twyned archive format 21\nrest\n");
  warnings_.clear();
  Update::loadArchiveFile(f, name1());
  EXPECT_EQ(warnings_.at(0),
            "Archive format mismatch: found\n 'Twyned archive format 21'\nbut expected\n "
            "'Twyned archive format 22'.\nI will delete the old archive and start from "
            "scratch.\n");
  writeFile(path, "Twyned archive format 22\nArchive for root x synchronizing roots y\n");
  warnings_.clear();
  Update::loadArchiveFile(f, name1());
  EXPECT_EQ(warnings_.at(0).rfind("Archive mismatch: found\n 'Archive for root x synchronizing "
                                  "roots y'\nbut expected\n 'Archive for root " +
                                      name1(),
                                  0),
            0u);
}

// ---- Checksums ----

TEST_F(UpdateArchive, ChecksumCoversContentsButNotStamps) {
  // An absent archive gives 135 whatever the third argument is, 0 or 999.
  EXPECT_EQ(Update::archiveChecksum(Path::empty, NoArchive{}, 0), 135);
  EXPECT_EQ(Update::archiveChecksum(Path::empty, NoArchive{}, 999), 135);
  archive a = dirEntry({{"a", fileEntry()}, {"b", ArchiveSymlink{"t"}}});
  // Differs from the first archive in the inode stamp alone, 99 instead of 5. Stamps are local to
  // one replica, so they must not make two equal archives disagree.
  archive sameButStamp = dirEntry(
      {{"a",
        ArchiveFile{
            someProps(), {"0123456789abcdef", ""}, Fileinfo::InodeStamp{99}, Osx::NoRess{}}},
       {"b", ArchiveSymlink{"t"}}});
  long sum = Update::archiveChecksum(Path::empty, a, 0);
  // The sum stays within 30 bits: 0x3FFFFFFF is 2^30 - 1.
  EXPECT_GE(sum, 0);
  EXPECT_LE(sum, 0x3FFFFFFF);
  EXPECT_EQ(Update::archiveChecksum(Path::empty, sameButStamp, 0), sum);
  // Each variant changes one thing: the case of the last digest letter, the link target, a name,
  // the permissions, or the number of entries.
  for (const archive& other :
       {dirEntry({{"a", fileEntry("0123456789abcdeF")}, {"b", ArchiveSymlink{"t"}}}),
        dirEntry({{"a", fileEntry()}, {"b", ArchiveSymlink{"u"}}}),
        dirEntry({{"a", fileEntry()}, {"c", ArchiveSymlink{"t"}}}),
        dirEntry({{"a", fileEntry("0123456789abcdef", 0600)}, {"b", ArchiveSymlink{"t"}}}),
        dirEntry({{"a", fileEntry()}})})
    EXPECT_NE(Update::archiveChecksum(Path::empty, other, 0), sum);
}

TEST_F(UpdateArchive, ChecksumRejectsCorruptedDirectories) {
  Update::children leaf =
      NameMap::create(Update::children(), N("a"), fileEntry(), Update::children());
  // The left child has the same name as its parent, so a walk in order meets a and then a again: a
  // duplicate.
  Update::children twice = NameMap::create(leaf, N("a"), fileEntry(), Update::children());
  // Here a is the right child of b, so the walk meets b before a: wrong order, which has a message
  // of its own.
  Update::children disorder = NameMap::create(Update::children(), N("b"), fileEntry(), leaf);
  archive inner1 = ArchiveDir{someProps(), twice};
  archive inner2 = ArchiveDir{someProps(), disorder};
  EXPECT_EQ(fatalText([&] {
              Update::archiveChecksum(Path::empty, dirEntry({{"d", inner1}}), 0);
            }),
            "Corrupted archive: the file a occurs twice in path d");
  EXPECT_EQ(fatalText([&] {
              Update::archiveChecksum(Path::empty, dirEntry({{"d", inner2}}), 0);
            }),
            "Corrupted archive: the files are not correctely ordered in directory d");
}

// ---- The dump ----

TEST_F(UpdateArchive, PrintArchiveIndentsEachLevel) {
  archive a = dirEntry({{"d", dirEntry({{"f", fileEntry()}})}});
  std::ostringstream os;
  Update::printArchive(os, a);
  std::string dp = Props::syncedPartsToString(someProps(0755));
  std::string fp = Props::syncedPartsToString(someProps()) + "   " +
                   Os::fullFingerprintToString({"0123456789abcdef", ""});
  // At depth n the name is indented by n spaces and its contents by n + 1: d by 1 and its
  // directory by 2, then f by 2 and its file by 3.
  EXPECT_EQ(os.str(), "Directory, " + dp + "\n d -> \n  Directory, " + dp + "\n  f -> \n   File, " +
                          fp + "\n");
  std::ostringstream none;
  Update::printArchive(none, NoArchive{});
  EXPECT_EQ(none.str(), "No archive\n");
}

TEST_F(UpdateArchive, DumpWritesTheArchiveInMemory) {
  // Nothing is stored on disk first, so the dump can only come from the archive in memory.
  Update::setArchiveInMemory(name1(), dirEntry({{"f", ArchiveSymlink{"x"}}}));
  Update::dumpArchiveLocal(fs1());
  std::string dump = tmp_.read("home/twyned.dump");
  EXPECT_EQ(dump.rfind("Contents of archive for " + name1() + "\nWritten at ", 0), 0u);
  EXPECT_NE(dump.find("\n\nDirectory, "), std::string::npos);
  EXPECT_NE(dump.find(" f -> \n  Symbolic link: x\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((tmp_ / "home/twyned.dump").c_str(), &st), 0);
  // The dump lists the names and properties of the user's files, so it is readable by its owner
  // alone, like the archives.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- Load, locks, commit and recovery ----

class UpdateCommit : public Env {
 protected:
  // Runs the load sequence as detection does.
  void load() { Fibrel_unix::run(Update::loadArchivesSequence()); }
  // Passing true asks for the load without locks; the result says whether the two archives agree,
  // so that no locked load is needed.
  bool loadOptimistic() { return Fibrel_unix::run(Update::loadAllArchives(true)); }
  // Both roots loaded and holding `a`, then committed.
  void commitBoth(const archive& a) {
    // The load comes first because it brings both roots into a known state; the memory is then
    // overwritten and committed.
    load();
    Update::setArchiveInMemory(name1(), a);
    Update::setArchiveInMemory(name2(), a);
    Update::commitUpdates();
    // Drops the first-run warning, so tests can count the warnings of their own steps from zero.
    warnings_.clear();
  }
  std::string ar(const Fspath::t& r) const {
    return archivePath(r, Update::archiveKind::MainArchive);
  }
  std::string tm(const Fspath::t& r) const {
    return archivePath(r, Update::archiveKind::NewArchive);
  }
  std::string sc(const Fspath::t& r) const {
    return archivePath(r, Update::archiveKind::ScratchArchive);
  }
  std::string lk(const Fspath::t& r) const { return archivePath(r, Update::archiveKind::LockFile); }
  // Scratch archives are left out on purpose: a commit that fails its comparison keeps them, and
  // tests check them separately.
  bool noCompanions() const {
    return !exists(tm(fs1())) && !exists(tm(fs2())) && !exists(lk(fs1())) && !exists(lk(fs2()));
  }
  // Makes the main archive look changed to this process, as it would to a new one.
  void touch(const std::string& path) {
    // Sets access and modification time to a fixed moment long past, so the file no longer matches
    // what was noted when it was written.
    struct timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }
  archive sample() const { return dirEntry({{"f", fileEntry()}}); }
};

TEST_F(UpdateCommit, FirstRunStartsFromNothingAndCommitWritesBothArchives) {
  // One path over two roots gives one result with two entries.
  auto items = Update::findUpdatesOnPaths({Path::empty});
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0].size(), 2u);
  EXPECT_FALSE(Update::foundArchives);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].rfind("No archive files were found for these roots.  This can happen", 0),
            0u);
  // The load took locks, as nothing could be read without them, and must have released them by
  // now.
  EXPECT_TRUE(noCompanions());
  EXPECT_FALSE(Update::archivesLocked());

  // Both roots get the same archive because a commit refuses to go on when the checksums differ.
  Update::setArchiveInMemory(name1(), sample());
  Update::setArchiveInMemory(name2(), sample());
  Update::commitUpdates();
  EXPECT_TRUE(exists(ar(fs1())));
  EXPECT_TRUE(exists(ar(fs2())));
  EXPECT_TRUE(noCompanions());
  EXPECT_FALSE(Update::archivesLocked());
  struct stat st;
  ASSERT_EQ(::stat(ar(fs1()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto a1 = Update::loadArchiveFile(Fspath::localString2fspath(ar(fs1())), name1());
  auto a2 = Update::loadArchiveFile(Fspath::localString2fspath(ar(fs2())), name2());
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(std::get<0>(*a1), sample());
  // Checksum and magic must both match across the roots, since the next load uses them to tell
  // that the two files belong to one commit.
  EXPECT_EQ(std::get<1>(*a1), std::get<1>(*a2));
  EXPECT_EQ(std::get<2>(*a1), std::get<2>(*a2));
  EXPECT_EQ(std::get<1>(*a1), Update::archiveChecksum(Path::empty, sample(), 0));
}

TEST_F(UpdateCommit, OptimisticLoadReadsAgreeingArchivesWithoutLocks) {
  commitBoth(sample());
  // Same process: nothing changed on disk, nothing is read.
  Update::setArchiveInMemory(name1(), NoArchive{});
  // The memory was emptied just before. That it is still empty afterwards shows that the load
  // reported agreement without reading a file.
  EXPECT_TRUE(loadOptimistic());
  EXPECT_EQ(Update::archiveInMemory(name1()), archive(NoArchive{}));
  // A process that did not write them reads both.
  touch(ar(fs1()));
  touch(ar(fs2()));
  // The hook fails the test as soon as a lock step runs. It is shared by the process, so it is
  // cleared again once the load is done.
  Lock::setStepHookForTesting(
      [](const std::string&, const std::string&) { ADD_FAILURE() << "a lock was taken"; });
  EXPECT_TRUE(loadOptimistic());
  Lock::setStepHookForTesting(nullptr);
  EXPECT_EQ(Update::archiveInMemory(name1()), sample());
  EXPECT_EQ(Update::archiveInMemory(name2()), sample());
  EXPECT_TRUE(noCompanions());
}

// A server kept between runs has not read its archive again when a new client has read its own:
// the two still agree, without the locked load.
TEST_F(UpdateCommit, AnArchiveNotReadAgainAgreesWithOneJustRead) {
  commitBoth(sample());
  // Only the second root looks changed, so one side answers from what it remembers and the other
  // from a fresh read.
  touch(ar(fs2()));  // as a new process finds it
  Lock::setStepHookForTesting(
      [](const std::string&, const std::string&) { ADD_FAILURE() << "a lock was taken"; });
  EXPECT_TRUE(loadOptimistic());
  // And again once both have been read.
  EXPECT_TRUE(loadOptimistic());
  Lock::setStepHookForTesting(nullptr);
  EXPECT_EQ(Update::archiveInMemory(name2()), sample());
}

// The load started beside start-up serves the load sequence that follows at once: what changed
// on disk in between is not read again.
TEST_F(UpdateCommit, AnEarlyLoadServesTheNextLoadSequence) {
  commitBoth(sample());
  touch(ar(fs1()));
  touch(ar(fs2()));
  // Reads both archives and keeps the answer for the sequence that follows.
  EXPECT_TRUE(Fibrel_unix::run(Update::loadArchivesEarly()));
  // The temporary stream closes at the end of the statement, so the damage is on disk before
  // load() runs. Reading the file again would fail there.
  std::ofstream(ar(fs1()), std::ios::trunc) << "damaged";
  Lock::setStepHookForTesting(
      [](const std::string&, const std::string&) { ADD_FAILURE() << "a lock was taken"; });
  load();
  Lock::setStepHookForTesting(nullptr);
  EXPECT_EQ(Update::archiveInMemory(name1()), sample());
  EXPECT_EQ(Update::archiveInMemory(name2()), sample());
  // Only once: the next sequence asks the hosts, and finds the damage.
  EXPECT_THROW(load(), Util::Fatal);
}

TEST_F(UpdateCommit, ArchivesOfDifferentCommitsStopTheLockedLoad) {
  // Goes through the load once while no archive exists, so the files stored next are new to this
  // process.
  Fibrel_unix::run(Update::loadAllArchives(false));
  // Archive and checksum 5 are the same on both sides; only the magics "1.1" and "2.2" differ, and
  // that is enough to count as different commits.
  Update::storeArchiveFile(Fspath::localString2fspath(ar(fs1())), name1(), sample(), 5, "1.1");
  Update::storeArchiveFile(Fspath::localString2fspath(ar(fs2())), name2(), sample(), 5, "2.2");
  std::string m = fatalText([&] { load(); });
  EXPECT_EQ(m.rfind("Internal error: On-disk archives are not identical.\n\nThis can happen when "
                    "both machines have the same hostname.\n",
                    0),
            0u)
      << m;
  EXPECT_NE(m.find("       " + tmp_.path() + "/home/prog\n"), std::string::npos) << m;
  EXPECT_NE(m.find("       arXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n"), std::string::npos);
  // The failure happens while the locks are held, so they must be released on the way out or the
  // next run would be refused.
  EXPECT_TRUE(noCompanions());
  EXPECT_FALSE(Update::archivesLocked());
}

TEST_F(UpdateCommit, ForeignLockStopsTheRunUnlessIgnored) {
  commitBoth(sample());
  // An empty file is enough: the lock is its existence, not its contents.
  writeFile(lk(fs2()), "");
  std::string m = fatalText([&] { load(); });
  EXPECT_EQ(m,
            "Warning: the archives are locked.  \nIf no other instance of twyned is running, the "
            "locks should be removed.\nThe file " +
                lk(fs2()) +
                " on host testhost should be deleted\nPlease delete lock files as appropriate "
                "and try again.");
  // The lock on the first root was this run's own and is given back, while the foreign one on the
  // second root stays where it was.
  EXPECT_FALSE(exists(lk(fs1())));
  EXPECT_TRUE(exists(lk(fs2())));
  EXPECT_FALSE(Update::archivesLocked());
  // With ignorelocks the load goes ahead, and the foreign lock file is gone afterwards too.
  setPref("ignorelocks", "true");
  load();
  EXPECT_FALSE(exists(lk(fs1())));
  EXPECT_FALSE(exists(lk(fs2())));
}

// The scratch archives are asked for behind the locks: where this run's lock is refused, another
// run's commit may be under way, and its scratch archive is left alone.
TEST_F(UpdateCommit, ACommitWritesNothingWhereItsLockWasRefused) {
  commitBoth(sample());
  writeFile(sc(fs2()), "another run's scratch archive");
  writeFile(lk(fs2()), "");
  std::string m = fatalText([&] { Update::commitUpdates(); });
  EXPECT_EQ(m.rfind("Warning: the archives are locked.", 0), 0u) << m;
  // Unchanged text shows that the refused lock stopped the second root before its scratch archive
  // was written.
  EXPECT_EQ(readFile(sc(fs2())), "another run's scratch archive");
  EXPECT_FALSE(exists(lk(fs1())));
  EXPECT_TRUE(exists(lk(fs2())));
  EXPECT_FALSE(Update::archivesLocked());
  setPref("ignorelocks", "true");
  Update::commitUpdates();
  EXPECT_TRUE(noCompanions());
  // The commit has moved its scratch archive on, replacing the text left by the other run.
  EXPECT_FALSE(exists(sc(fs2())));
}

// A host is asked to promote its new archive right behind its commit: where that commit failed,
// a new archive that it did not write (another run's) is not promoted, until a lock is taken again.
TEST_F(UpdateCommit, ANewArchiveTheCommitDidNotWriteIsNotPromoted) {
  commitBoth(sample());
  const std::string before = readFile(ar(fs2()));
  writeFile(tm(fs2()), "another run's new archive");  // and no scratch archive to commit
  // There is no scratch archive to rename, so the commit fails, and this root is remembered as not
  // committed.
  EXPECT_THROW(Update::commitArchiveLocal(fs2()), Util::Fatal);
  EXPECT_EQ(fatalText([&] { Fibrel_unix::run(Update::postCommitArchiveLocal(fs2())); }),
            "The new archive of " + fs2().text() + " was not committed");
  EXPECT_EQ(readFile(ar(fs2())), before);

  // An empty result means that the lock was obtained. Taking it lifts the refusal, so the
  // promotion below accepts the new archive that is there, whatever its contents.
  ASSERT_FALSE(Update::lockArchiveLocal(fs2()));
  Fibrel_unix::run(Update::postCommitArchiveLocal(fs2()));
  EXPECT_EQ(readFile(ar(fs2())), "another run's new archive");
  // The lock was taken directly and not by a load or commit, so it has to be released by hand.
  Update::unlockArchiveLocal(fs2());
}

TEST_F(UpdateCommit, RecoveryUsesNewArchivesPresentOnEveryHost) {
  commitBoth(sample());
  // Interrupted after "commitArchive": new archives everywhere, a main archive half gone.
  std::filesystem::copy_file(ar(fs1()), tm(fs1()));
  // With a new archive on both roots, each host had finished writing before the interruption, so
  // recovery can complete the commit even where the main archive is gone.
  std::filesystem::copy_file(ar(fs2()), tm(fs2()));
  std::filesystem::remove(ar(fs2()));
  // The memory is emptied so that the final comparison can succeed only if the archive came from
  // the recovered file.
  Update::setArchiveInMemory(name1(), NoArchive{});
  Update::setArchiveInMemory(name2(), NoArchive{});
  load();
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0],
            "Warning: twyned may have terminated abnormally last time.\nA new "
            "archive exists on all hosts: I'll use them.\n");
  EXPECT_TRUE(Update::foundArchives);
  EXPECT_TRUE(exists(ar(fs2())));
  EXPECT_TRUE(noCompanions());
  EXPECT_EQ(Update::archiveInMemory(name2()), sample());
}

TEST_F(UpdateCommit, RecoveryDropsNewArchivesOfSomeHostsOnly) {
  commitBoth(sample());
  // One new archive does not prove that the other host got as far, so using it could leave the
  // roots with different archives. Recovery deletes it and keeps the main ones.
  std::filesystem::copy_file(ar(fs1()), tm(fs1()));
  load();
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0],
            "Warning: twyned may have terminated abnormally last time.\nA new "
            "archive exists on some hosts only; it will be ignored.\n");
  EXPECT_TRUE(noCompanions());
  EXPECT_EQ(Update::archiveInMemory(name1()), sample());
}

TEST_F(UpdateCommit, MainArchiveOnOneHostOnlyIsInconsistent) {
  commitBoth(sample());
  std::filesystem::remove(ar(fs2()));
  // The load cannot tell which side is right, so it names both files and leaves the decision to
  // the user.
  std::string m = fatalText([&] { load(); });
  EXPECT_EQ(m,
            "Warning: inconsistent state.  \nThe archive file is missing on some hosts.\nFor "
            "safety, the remaining copies should be deleted.\n  Archive " +
                Fspath::basename(ar(fs1())) + " on host testhost should be DELETED\n  Archive " +
                Fspath::basename(ar(fs2())) +
                " on host testhost is MISSING\nPlease delete archive files as appropriate and "
                "try again.");
  // The surviving archive is only reported, not deleted, and the locks are still released.
  EXPECT_TRUE(exists(ar(fs1())));
  EXPECT_TRUE(noCompanions());
}

TEST_F(UpdateCommit, DifferingChecksumsKeepTheOldArchives) {
  commitBoth(sample());
  std::string before = readFile(ar(fs1()));
  // Changes the first root alone, so the two checksums differ when the commit compares them.
  Update::setArchiveInMemory(name1(), dirEntry({{"g", fileEntry()}}));
  std::string m = fatalText([&] { Update::commitUpdates(); });
  EXPECT_EQ(m,
            "Internal error: New archives are not identical.\nRetaining original archives.  "
            "Please run Twyned again to bring them up to date.\n");
  EXPECT_EQ(readFile(ar(fs1())), before);
  // The scratch archives and the dump stay behind as evidence of the difference, while the main
  // archives were never replaced.
  EXPECT_TRUE(exists(sc(fs1())));
  EXPECT_TRUE(exists(sc(fs2())));
  EXPECT_TRUE(exists(tmp_ / "home/twyned.dump"));
  EXPECT_TRUE(noCompanions());
  EXPECT_FALSE(Update::archivesLocked());
}

TEST_F(UpdateCommit, CorruptedArchiveInMemoryStopsTheCommitBeforeWriting) {
  commitBoth(sample());
  Update::children leaf =
      NameMap::create(Update::children(), N("a"), fileEntry(), Update::children());
  // The duplicate is in the top directory, whose path is empty, so the expected message ends right
  // after "path ".
  Update::setArchiveInMemory(
      name1(), archive(ArchiveDir{someProps(), NameMap::create(leaf, N("a"), fileEntry(), {})}));
  EXPECT_EQ(fatalText([&] { Update::commitUpdates(); }),
            "Corrupted archive: the file a occurs twice in path ");
  // The checksum is computed before the file is written, so a corrupted archive leaves no scratch
  // file.
  EXPECT_FALSE(exists(sc(fs1())));
  EXPECT_TRUE(noCompanions());
}

TEST_F(UpdateCommit, ScratchArchivesLeftByAnInterruptedPrepareAreHarmless) {
  commitBoth(sample());
  // The scratch archive holds no entries, unlike the main one, so reading it by mistake would show
  // in the last comparison.
  Update::storeArchiveFile(Fspath::localString2fspath(sc(fs1())), name1(), NoArchive{}, 135, "x");
  touch(ar(fs1()));
  touch(ar(fs2()));
  EXPECT_TRUE(loadOptimistic());
  EXPECT_EQ(Update::archiveInMemory(name1()), sample());
}

// Every debug line of the unit is well formed (a bad format only shows once debugging is on).
TEST_F(UpdateCommit, DebugLinesOfAWholeRun) {
  for (const char* c : {"update", "update+", "ignore", "rootalias"}) Trace::enable(c, true);
  std::string out;
  // The sink holds a reference to the local string, so the old one must be put back before the
  // test returns.
  auto old = Util::err().setSink([&](std::string_view s) { out.append(s); });
  setPref("ignore", "Name *.ign");
  // The alias matches neither root. It makes the alias code run with debugging on without renaming
  // an archive.
  setPref("rootalias", "//nowhere/x -> //elsewhere/y");
  write("r1/f", "data");
  write("r1/x.ign", "data");
  write("r2/f", "data");
  Update::findUpdatesOnPaths({Path::empty});
  Update::stashCurrentVersionHook = nullptr;
  Common::updateItem ui = Update::findLocal(fs1(), {P("f")}).at(0);
  // Transaction 1 collects this update and the replacement after it, transaction 2 the change of
  // properties; nothing is applied until the soft commits below.
  Update::updateArchiveLocal(fs1(), P("f"), ui, 1);
  Update::replaceArchiveLocal(fs1(), P("f"), std::nullopt, Update::updateArchiveRec(ui, {}), 1,
                              true);
  Update::updatePropsLocal(fs1(), P("f"), std::nullopt, Common::NoUpdates{}, 2);
  Update::softCommitLocal(name1(), 1);
  Update::softCommitLocal(name1(), 2);
  Update::checkNoUpdatesLocal(fs1(), P("f"), Common::NoUpdates{});
  // Only the first root was updated, so its archive is copied to the second; otherwise the commit
  // would stop at differing checksums.
  Update::setArchiveInMemory(name2(), Update::archiveInMemory(name1()));
  Update::markEqual(Tree::finish(
      Tree::emptyBuilder<Name::t, std::pair<Common::updateContent, Common::updateContent>>));
  Update::commitUpdates();
  // The archive now knows the old contents, so this search has to compare the file with its
  // archived stamp and log that step.
  write("r1/f", "DATA!");
  Update::findLocal(fs1(), {Path::empty});
  // Buffered text must reach the captured string before the old sink is put back.
  Util::err().flush();
  Util::err().setSink(old);
  for (const char* line :
       {"findLocal ", "buildUpdate: ", "checkContentsChange: archStamp is inode (",
        "Saving archive in ", "updateArchiveLocal --> f", "Committing 1", "Marking 0 paths equal",
        "buildUpdateChildren: ignoring path x.ign", "Copying archive ", "Setting archive for ",
        "updatePathInArchive ", "  archive digest = ", "  Updated file"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
}

// ---- Transactions ----

TEST_F(UpdateCommit, OnlyTheLastRegistrationOfAKeyRuns) {
  std::vector<int> ran;
  Update::addPendingAction("n", 1, [&] { ran.push_back(1); });
  // The same key again hides the first registration instead of replacing it; each commit or
  // rollback takes away only the newest.
  Update::addPendingAction("n", 1, [&] { ran.push_back(2); });
  Update::addPendingAction("n", 2, [&] { ran.push_back(3); });
  Update::softCommitLocal("n", 1);
  EXPECT_EQ(ran, std::vector<int>({2}));
  // Drops the action without running it, which is why 3 never appears in the list.
  Update::rollBackLocal("n", 2);
  Update::rollBackLocal("n", 2);  // nothing left: nothing happens
  // With nothing registered a commit throws, whereas the rollback just before passed quietly.
  EXPECT_THROW(Update::softCommitLocal("n", 2), Platform::NotFound);
  Update::softCommitLocal("n", 1);  // the hidden one is still there
  EXPECT_EQ(ran, std::vector<int>({2, 1}));
}

// The roots are taken by value because the coroutine may be suspended after its caller's arguments
// are gone; references could dangle.
Fibrel::Promise<Fibrel::Unit> recordFile(Common::root r1, Common::root r2, Update::transactionId id,
                                         bool fail) {
  Common::updateItem ui =
      Common::Updates{Common::File{someProps(), Common::ContentsUpdated{{"0123456789abcdef", ""},
                                                                        Fileinfo::InodeStamp{1},
                                                                        Osx::NoRess{}}},
                      Common::New{}};
  co_await Update::updateArchive(r1, P("d/f"), ui, id);
  co_await Update::updateArchive(r2, P("d/f"), ui, id);
  // Fails after both roots have registered their change, so the rollback has something to undo on
  // each side.
  if (fail) throw Util::Transient("copy failed");
  co_return Fibrel::Unit{};
}

TEST_F(UpdateCommit, TransactionsApplyOnSuccessAndRollBackOnTransientFailure) {
  Update::stashCurrentVersionHook = nullptr;
  load();
  // The inner lambda calls a free coroutine and is not one itself. A coroutine lambda finds its
  // captures through the closure object, which may be destroyed while it is suspended.
  auto body = [this](bool fail) {
    return [this, fail](Update::transactionId id) { return recordFile(root1_, root2_, id, fail); };
  };
  EXPECT_THROW(Fibrel_unix::run(Update::transaction(body(true))), Util::Transient);
  // Registered changes reach the archive only at the commit, so the failed transaction leaves it
  // empty.
  EXPECT_EQ(Update::archiveInMemory(name1()), archive(NoArchive{}));
  Fibrel_unix::run(Update::transaction(body(false)));
  // Walks down from the top; the directory d was not recorded separately, so recording d/f must
  // have created it.
  auto [local, entry] =
      Update::getPathInArchive(Update::archiveInMemory(name1()), Path::empty, P("d/f"));
  EXPECT_EQ(local, P("d/f"));
  EXPECT_TRUE(std::holds_alternative<ArchiveFile>(entry.base()));
  EXPECT_EQ(Update::archiveInMemory(name1()), Update::archiveInMemory(name2()));
  Update::commitUpdates();
  EXPECT_TRUE(noCompanions());
}

Fibrel::Promise<Fibrel::Unit> registerFailingAction(std::string n1, std::string n2,
                                                    Update::transactionId id) {
  // The body itself succeeds and the exception comes out of the first root's action while the
  // transaction commits, a later point than in the test above.
  Update::addPendingAction(n1, id, [] { throw Util::Transient("stash failed"); });
  Update::addPendingAction(n2, id, [] {});
  co_return Fibrel::Unit{};
}

TEST_F(UpdateCommit, ATransientFailureAtCommitRollsBack) {
  std::string n1 = name1(), n2 = name2();
  auto body = [n1, n2](Update::transactionId id) { return registerFailingAction(n1, n2, id); };
  // A try block is used instead of EXPECT_THROW because the message is checked too: the action's
  // own failure must arrive unchanged.
  try {
    Fibrel_unix::run(Update::transaction(body));
    ADD_FAILURE() << "no failure";
  } catch (const Util::Transient& e) {
    EXPECT_EQ(e.message(), "stash failed");
  }
  // Both registrations are gone: root 1's by the rollback, root 2's by its commit.
  EXPECT_THROW(Update::softCommitLocal(n1, 1), Platform::NotFound);
  // NotFound is what a soft commit throws for a key with no action left.
  EXPECT_THROW(Update::softCommitLocal(n2, 1), Platform::NotFound);
}

}  // namespace
}  // namespace UpdateTest
