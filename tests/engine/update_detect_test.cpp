// Update detection on real trees: what each kind of change yields, the fast check, names that
// cannot be synchronized, the walk to a synchronized path, and the archive left in memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "engine/update.h"
#include "update_fixture.h"

namespace UpdateTest {
namespace {

using Update::archive;

// Each test builds a tree on disk, usually records it with baseline(), changes it, and then
// compares what detect1 returns with the number of stability checks made. That number stands for
// the files actually read, so it separates a file passed by the fast check from one whose digest
// was taken and found equal.
class UpdateDetect : public Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    // Both archives start as NoArchive, so whatever a test finds on disk counts as new until
    // baseline() is called.
    Update::setArchiveInMemory(name1(), Update::NoArchive{});
    Update::setArchiveInMemory(name2(), Update::NoArchive{});
    // The replacement check counts its calls and returns the file's present information. Its
    // second value says whether the file held still, so setting keepsChanging_ makes each file
    // look as if it changed while being read.
    Os::setStabilityCheckForTesting(
        [this](const Fspath::t& f, const Path::t& p, const Fileinfo::t&) {
          ++fingerprints_;
          return std::make_tuple(Fileinfo::get(false, f, p), !keepsChanging_, true);
        });
  }
  void TearDown() override {
    // The installed function captures this, so it has to be removed before the fixture is
    // destroyed.
    Os::setStabilityCheckForTesting(nullptr);
    Env::TearDown();
  }
  // Records replica 1 as it is now as its last synchronized state.
  void baseline() {
    // Starting again from NoArchive makes detection report the whole tree as new, and
    // updateArchiveRec then turns that item into a complete archive. A stale archive here would
    // yield only the differences. The counter is cleared last, so the reads made for the baseline
    // itself don't show up in a test's expectations.
    Update::setArchiveInMemory(name1(), Update::NoArchive{});
    Common::updateItem ui = detect1("");
    Update::setArchiveInMemory(name1(), Update::updateArchiveRec(ui, Update::NoArchive{}));
    fingerprints_ = 0;
  }
  const archive& archive1() const { return Update::archiveInMemory(name1()); }

  // The child item of a Dir update.
  static const Common::updateItem* child(const Common::updateItem& ui, const std::string& name) {
    const auto* u = std::get_if<Common::Updates>(&ui.base());
    if (!u) return nullptr;
    const auto* d = std::get_if<Common::Dir>(&u->content);
    if (!d) return nullptr;
    for (const auto& [n, item] : d->children)
      if (n.text() == name) return &item;
    return nullptr;
  }
  // Keeps the order in which the item holds its children, so comparing with a list checks the
  // order as well as the names. An item that is not a Dir update gives an empty list.
  static std::vector<std::string> childNames(const Common::updateItem& ui) {
    std::vector<std::string> out;
    if (const auto* u = std::get_if<Common::Updates>(&ui.base()))
      if (const auto* d = std::get_if<Common::Dir>(&u->content))
        for (const auto& c : d->children) out.push_back(c.first.text());
    return out;
  }
  // Accepts null so that it can wrap child() directly: a missing child then fails an expectation
  // on the pointer instead of being dereferenced here.
  static const Common::updateContent* content(const Common::updateItem* ui) {
    if (!ui) return nullptr;
    const auto* u = std::get_if<Common::Updates>(&ui->base());
    return u ? &u->content : nullptr;
  }

  // A small tree with old times, so that nothing counts as being written right now.
  void sampleTree() {
    mkdir("r1/d");
    write("r1/a", "alpha");
    write("r1/c", "gamma");
    write("r1/d/b", "beta");
    std::filesystem::create_symlink("a", tmp_ / "r1/l");
    for (const char* f : {"r1/a", "r1/c", "r1/d/b"}) setTime(f, 1000000000);
  }

  int fingerprints_ = 0;
  bool keepsChanging_ = false;
};

TEST_F(UpdateDetect, UnchangedReplicaReadsNoFile) {
  sampleTree();
  baseline();
  EXPECT_EQ(detect1(""), Common::updateItem(Common::NoUpdates{}));
  EXPECT_EQ(fingerprints_, 0);
  setPref("fastcheck", "false");
  EXPECT_EQ(detect1(""), Common::updateItem(Common::NoUpdates{}));
  // With the fast check off, a, c and d/b are each read once. The symlink and the directory add
  // nothing to the count.
  EXPECT_EQ(fingerprints_, 3);
}

TEST_F(UpdateDetect, EachKindOfChange) {
  sampleTree();
  baseline();
  // Both the length (5 to 6 bytes) and the time differ from the archived entry, so the fast check
  // cannot pass this file.
  write("r1/a", "ALPHA!");
  setTime("r1/a", 1000000100);
  ::chmod((tmp_ / "r1/c").c_str(), 0600);
  std::filesystem::remove(tmp_ / "r1/d/b");
  std::filesystem::remove(tmp_ / "r1/l");
  std::filesystem::create_symlink("c", tmp_ / "r1/l");
  write("r1/n", "new");
  mkdir("r1/nd");
  write("r1/nd/x", "12345678");
  write("r1/nd/y", "12");

  Common::updateItem ui = detect1("");
  EXPECT_EQ(childNames(ui), std::vector<std::string>({"a", "c", "d", "l", "n", "nd"}));
  const auto* a = std::get_if<Common::File>(content(child(ui, "a")));
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::holds_alternative<Common::ContentsUpdated>(a->contents));
  const auto& prevA = std::get<Common::Updates>(child(ui, "a")->base()).prev;
  ASSERT_TRUE(std::holds_alternative<Common::Previous>(prevA));
  EXPECT_EQ(std::get<Common::Previous>(prevA).fileType, Fileinfo::fileType::FILE);

  const auto* c = std::get_if<Common::File>(content(child(ui, "c")));
  ASSERT_TRUE(c);
  // Only the permissions of c were touched, so the item is still a File, but one that carries no
  // new contents.
  EXPECT_TRUE(std::holds_alternative<Common::ContentsSame>(c->contents));

  const Common::updateItem* d = child(ui, "d");
  ASSERT_TRUE(d);
  const auto* dd = std::get_if<Common::Dir>(content(d));
  ASSERT_TRUE(dd);
  // b was the only child of d, so its deletion leaves the directory emptied. The directory's own
  // properties still count as unchanged, and the deletion appears as an Absent child.
  EXPECT_TRUE(dd->emptied);
  EXPECT_EQ(dd->perm, Common::permChange::PropsSame);
  EXPECT_TRUE(std::holds_alternative<Common::Absent>(*content(child(*d, "b"))));

  EXPECT_EQ(*content(child(ui, "l")), Common::updateContent(Common::Symlink{"c"}));

  const auto& prevN = std::get<Common::Updates>(child(ui, "n")->base()).prev;
  EXPECT_TRUE(std::holds_alternative<Common::New>(prevN));

  const auto* nd = std::get_if<Common::Dir>(content(child(ui, "nd")));
  ASSERT_TRUE(nd);
  EXPECT_EQ(nd->perm, Common::permChange::PropsUpdated);
  EXPECT_FALSE(nd->emptied);
  // The length of a new directory is the sum of its files: 8 bytes in x plus 2 in y.
  EXPECT_EQ(nd->props.length, 10);
  EXPECT_EQ(nd->children.size(), 2u);
  // Detection records nothing of these changes in the archive.
  EXPECT_EQ(Update::getPathInArchive(archive1(), Path::empty, P("n")).second,
            archive(Update::NoArchive{}));
}

TEST_F(UpdateDetect, SameContentsWithANewTimeRefreshTheArchive) {
  sampleTree();
  baseline();
  write("r1/a", "alpha");
  setTime("r1/a", 1000000200);
  EXPECT_EQ(detect1(""), Common::updateItem(Common::NoUpdates{}));
  // The new time defeats the fast check, so the file is read once. Its digest equals the archived
  // one, so no update is reported, yet the archive entry takes the new time.
  EXPECT_EQ(fingerprints_, 1);
  archive entry = Update::getPathInArchive(archive1(), Path::empty, P("a")).second;
  const auto& f = std::get<Update::ArchiveFile>(entry.base());
  EXPECT_EQ(Props::time(f.props), 1000000200.0);
  // The second scan shows what the refresh is for: with the time stored in the archive, the fast
  // check passes again and nothing is read. Without it, this file would be read on each later
  // scan.
  fingerprints_ = 0;
  EXPECT_EQ(detect1(""), Common::updateItem(Common::NoUpdates{}));
  EXPECT_EQ(fingerprints_, 0);
}

TEST_F(UpdateDetect, ANewInodeDefeatsTheFastCheck) {
  sampleTree();
  baseline();
  // Same bytes, time and length, but another file: made while the old one still exists, so it
  // cannot have the old inode number.
  write("r1/a2", "alpha");
  std::filesystem::rename(tmp_ / "r1/a2", tmp_ / "r1/a");
  // The time is set after the rename so that it equals the archived one. Only the inode is then
  // left to tell the two files apart.
  setTime("r1/a", 1000000000);
  Common::updateItem ui = detect1("a");
  EXPECT_EQ(ui, Common::updateItem(Common::NoUpdates{}));
  EXPECT_EQ(fingerprints_, 1);
  // The archive must now hold the new file's stamp; with the old one the next scan would have to
  // read the file again.
  archive entry = Update::getPathInArchive(archive1(), Path::empty, P("a")).second;
  EXPECT_EQ(std::get<Update::ArchiveFile>(entry.base()).stamp,
            Fileinfo::makeStamp(Fileinfo::get(false, fs1(), P("a"))));
}

TEST_F(UpdateDetect, SomeEndingsAreAlwaysFingerprinted) {
  write("r1/sheet.xls", "x");
  write("r1/plan.mpp", "x");
  write("r1/SHEET.XLS", "x");
  for (const char* f : {"r1/sheet.xls", "r1/plan.mpp", "r1/SHEET.XLS"}) setTime(f, 1000000000);
  baseline();
  EXPECT_EQ(detect1(""), Common::updateItem(Common::NoUpdates{}));
  // Only sheet.xls and plan.mpp are read again. The endings are matched with regard to case, so
  // SHEET.XLS goes through the fast check like an ordinary file.
  EXPECT_EQ(fingerprints_, 2);
  EXPECT_TRUE(Update::fastCheckExcluded(P("d/x.xls")));
  EXPECT_FALSE(Update::fastCheckExcluded(P("d/x.XLS")));
}

TEST_F(UpdateDetect, FastCheckSwitch) {
  // The values default and auto follow the system, on for Unix and off for Windows, while true and
  // yes force the check on for both. An unknown word such as "sometimes" acts like false.
  struct Case {
    const char* value;
    bool unix, windows;
  } cases[] = {{"true", true, true},       {"yes", true, true},     {"default", true, false},
               {"auto", true, false},      {"false", false, false}, {"no", false, false},
               {"sometimes", false, false}};
  for (auto c : cases) {
    setPref("fastcheck", c.value);
    EXPECT_EQ(Update::useFastChecking(), c.unix) << c.value;
    Util::setOsTypeForTesting(Util::OsType::Win32);
    EXPECT_EQ(Update::useFastChecking(), c.windows) << c.value;
    // Drops the pretended Windows type, so that the next round's first expectation is again about
    // the real system.
    Util::init();
  }
}

TEST_F(UpdateDetect, EmptiedDirectoriesAndIgnoredEntries) {
  mkdir("r1/d");
  mkdir("r1/e");
  write("r1/d/b", "b");
  write("r1/e/b", "b");
  baseline();
  setPref("ignore", "Name *.ign");
  std::filesystem::remove(tmp_ / "r1/d/b");
  std::filesystem::remove(tmp_ / "r1/e/b");
  // An ignored file never becomes an item, but it still occupies the directory. After losing b, d
  // holds junk.ign and is not emptied, while e holds nothing and is.
  write("r1/d/junk.ign", "j");
  Common::updateItem ui = detect1("");
  EXPECT_FALSE(std::get<Common::Dir>(*content(child(ui, "d"))).emptied);
  EXPECT_TRUE(std::get<Common::Dir>(*content(child(ui, "e"))).emptied);
  EXPECT_FALSE(child(*child(ui, "d"), "junk.ign"));
  // Naming the ignored path directly does not get round the ignore preference.
  EXPECT_EQ(detect1("d/junk.ign"), Common::updateItem(Common::NoUpdates{}));
}

TEST_F(UpdateDetect, NamesDifferingOnlyInCaseOnACaseInsensitivePair) {
  // Case-insensitive mode has to be on before detection: Foo and foo then count as one name,
  // though the disk holds two files.
  Case::init(true);
  write("r1/Foo", "1");
  write("r1/foo", "2");
  write("r1/bar", "3");
  Common::updateItem ui = detect1("");
  std::vector<std::string> names = childNames(ui);
  // The two spellings collapse into a single child, which carries the error. The order ignores
  // case too: bar precedes Foo, although in byte order an upper-case F would come first.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "bar");
  // Which spelling represents the pair depends on the order in which the file system lists them.
  // The test therefore reads the listing itself instead of assuming one.
  std::vector<Name::t> listing = Os::childrenOf(fs1(), Path::empty);
  std::string firstListed;
  for (const auto& n : listing)
    if (Name::eq(n, N("foo"))) {
      firstListed = n.text();
      break;
    }
  EXPECT_EQ(names[1], firstListed);
  const auto* err = std::get_if<Common::Error>(&child(ui, firstListed)->base());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "Two or more files on a case-sensitive system have names identical "
            "except for case.  They cannot be synchronized to a case-insensitive "
            "file system.  (" +
                firstListed + ")");
  // Only bar is read; the clashing files are refused before any digest is taken.
  EXPECT_EQ(fingerprints_, 1);
  std::string m;
  try {
    // An ambiguous name in the middle of a requested path has no item to attach an error to, so
    // the walk throws instead.
    detect1("foo/x");
  } catch (const Util::Transient& e) {
    m = e.message();
  }
  EXPECT_EQ(m.rfind("The path foo/x is ambiguous (i.e., the name of this path", 0), 0u) << m;
}

TEST_F(UpdateDetect, ChangedCaseTakesTheNewSpelling) {
  Case::init(true);
  write("r1/Foo", "1");
  setTime("r1/Foo", 1000000000);
  baseline();
  // A rename keeps the inode, time and length, so the spelling is all that differs from the
  // archive.
  std::filesystem::rename(tmp_ / "r1/Foo", tmp_ / "r1/foo");
  EXPECT_EQ(detect1(""), Common::updateItem(Common::NoUpdates{}));
  const auto& d = std::get<Update::ArchiveDir>(archive1().base());
  // A case change is not reported as an update, but the archive key is replaced. Looking up FOO
  // finds the entry whichever way it is spelled, and the text returned shows that foo is what is
  // stored.
  EXPECT_EQ(Update::NameMap::findi(N("FOO"), d.children).first.text(), "foo");
  // Components that exist take their spelling from the disk. The last one, x, matches nothing
  // there and is kept as given.
  EXPECT_EQ(Update::translatePathLocal(fs1(), P("FOO/x")), P("foo/x"));
}

TEST_F(UpdateDetect, NamesThatWindowsCannotHold) {
  Update::setSomeHostIsRunningWindowsForTesting(true);
  // The device names appear in lower, upper and mixed case because case must not matter to the
  // check. The others cover a name made only of dots, a colon and a control character.
  for (const char* bad : {"con", "AUX", "...", "a:b", "a\tb", "Lpt1"})
    write(std::string("r1/") + bad, "x");
  for (const char* ok : {"nul", "com1", "a*b"}) write(std::string("r1/") + ok, "x");
  Common::updateItem ui = detect1("");
  for (const char* bad : {"con", "AUX", "...", "a:b", "a\tb", "Lpt1"}) {
    const auto* err =
        child(ui, bad) ? std::get_if<Common::Error>(&child(ui, bad)->base()) : nullptr;
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err->message,
              std::string("The name of this Unix file is not allowed in Windows (") + bad + ")");
  }
  for (const char* ok : {"nul", "com1", "a*b"}) EXPECT_TRUE(content(child(ui, ok))) << ok;
  std::string m;
  try {
    // Here the bad name is an ancestor of the requested path, so detection throws, whereas a bad
    // name met while scanning a directory becomes an Error item and its siblings go on.
    detect1("con/x");
  } catch (const Util::Transient& e) {
    m = e.message();
  }
  EXPECT_EQ(m, "The path con/x is not allowed in Windows");
  // The switch is global, so it is turned off again before the test ends. With it off, badName
  // accepts con.
  Update::setSomeHostIsRunningWindowsForTesting(false);
  EXPECT_FALSE(Update::badName(N("con")));
}

TEST_F(UpdateDetect, WalkToASynchronizedPath) {
  write("r1/f", "x");
  std::string m;
  try {
    detect1("f/x");
  } catch (const Util::Transient& e) {
    m = e.message();
  }
  EXPECT_EQ(m, "path f/x is not valid because f is not a directory in one of the replicas");
  // Calls findOnPath directly because the root itself has to be a regular file here, while detect1
  // works on the fixture's directory.
  Fspath::t fileRoot = Fspath::localString2fspath(tmp_ / "r1/f");
  try {
    Update::findOnPath(Update::NoArchive{}, fileRoot, P("x"), Path::empty, P("x"));
    // Clears the message of the previous case, so that a call that fails to throw cannot pass on
    // old text.
    m = "";
  } catch (const Util::Transient& e) {
    m = e.message();
  }
  EXPECT_EQ(m, "path x is not valid because the root of one of the replicas is not a directory");

  // Ancestors that the archive lacked become directory entries with the dummy properties.
  mkdir("r1/p/q");
  write("r1/p/q/z", "z");
  Common::updateItem ui = detect1("p/q/z");
  EXPECT_TRUE(std::holds_alternative<Common::File>(*content(&ui)));
  const auto& top = std::get<Update::ArchiveDir>(archive1().base());
  EXPECT_EQ(top.props, Props::dummy);
  EXPECT_TRUE(Update::NameMap::mem(N("p"), top.children));
}

TEST_F(UpdateDetect, ImmutableDirectoriesSkipArchivedChildren) {
  mkdir("r1/d");
  write("r1/d/a", "aaa");
  write("r1/d/b", "bbb");
  setTime("r1/d/a", 1000000000);
  baseline();
  setPref("immutable", "Path d");
  // The length goes from 3 to 4 bytes, so this change would normally be noticed. Because d is
  // immutable, children present both in the archive and on disk are not examined, and a is missing
  // from the result. The deleted b and the new c are still found, as they exist on one side only.
  write("r1/d/a", "AAAA");
  std::filesystem::remove(tmp_ / "r1/d/b");
  write("r1/d/c", "c");
  Common::updateItem ui = detect1("");
  EXPECT_EQ(childNames(*child(ui, "d")), std::vector<std::string>({"b", "c"}));
  // immutablenot overrides immutable for the same path, so the change to a, hidden until now, is
  // reported as well.
  setPref("immutablenot", "Path d");
  EXPECT_EQ(childNames(*child(detect1(""), "d")), std::vector<std::string>({"a", "b", "c"}));
}

TEST_F(UpdateDetect, MissingMountpointStopsTheRun) {
  setPref("mountpoint", "mnt");
  std::string m;
  try {
    detect1("");
  } catch (const Util::Fatal& e) {
    m = e.message();
  }
  EXPECT_EQ(m, "Path " + fs1().text() +
                   " / mnt is designated as a mountpoint, but points to nothing on host "
                   "testhost\n");
  // An empty directory is enough: the check asks only that something exists at the path.
  mkdir("r1/mnt");
  EXPECT_NO_THROW(detect1(""));
}

TEST_F(UpdateDetect, FileThatKeepsChangingIsAnErrorOfItsOwn) {
  write("r1/a", "a");
  mkdir("r1/d");
  keepsChanging_ = true;
  Common::updateItem ui = detect1("");
  const auto* err = std::get_if<Common::Error>(&child(ui, "a")->base());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message.rfind("Failed to fingerprint file", 0), 0u) << err->message;
  // The failure stays with the one file. Its sibling d is still reported as a normal new
  // directory.
  EXPECT_TRUE(std::holds_alternative<Common::Dir>(*content(child(ui, "d"))));
}

// A directory of many entries is scanned in one ordered pass whose stack does not grow with
// the number of entries.
TEST_F(UpdateDetect, LargeDirectory) {
  mkdir("r1/big");
  const int n = 20000;
  // The files stay empty, since only their number matters here.
  for (int i = 0; i < n; ++i) {
    std::string f = tmp_ / ("r1/big/f" + std::to_string(i));
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  baseline();
  const auto& top = std::get<Update::ArchiveDir>(archive1().base());
  const auto& big =
      std::get<Update::ArchiveDir>(Update::NameMap::find(N("big"), top.children).base());
  size_t count = 0;
  Update::NameMap::iter([&](const Name::t&, const archive&) { ++count; }, big.children);
  EXPECT_EQ(count, static_cast<size_t>(n));
  EXPECT_EQ(detect1(""), Common::updateItem(Common::NoUpdates{}));
  EXPECT_EQ(fingerprints_, 0);
}

// Status calls and digests are taken ahead of the walk: in a directory longer than those
// look-aheads, with subdirectories in between, every file still gets its own information and the
// digest of its own contents, and only the files that need one are read.
TEST_F(UpdateDetect, DigestsTakenAheadBelongToTheirOwnFiles) {
  mkdir("r1/m");
  const int n = 400;
  // Adding 1000 gives each name four digits, so name order equals number order, f1000 to f1399. A
  // subdirectory such as f1040s sorts directly after f1040 and so falls between two files.
  auto file = [](int i) { return "r1/m/f" + std::to_string(1000 + i); };
  for (int i = 0; i < n; ++i) {
    write(file(i), "contents " + std::to_string(i));
    setTime(file(i), 1000000000);
    if (i % 40 == 0) {
      mkdir(file(i) + "s");
      write(file(i) + "s/x", "inner " + std::to_string(i));
      setTime(file(i) + "s/x", 1000000000);
    }
  }
  // Returns a readable text instead of failing when there is no digest, so that a mismatch shows
  // which kind of item was found.
  auto digestOf = [](const Common::updateItem* ui) {
    const auto* f = std::get_if<Common::File>(content(ui));
    if (!f) return std::string("not a file");
    const auto* c = std::get_if<Common::ContentsUpdated>(&f->contents);
    return c ? c->fingerprint.data() : std::string("no digest");
  };
  Common::updateItem ui = detect1("m");
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(1000 + i);
    EXPECT_EQ(digestOf(child(ui, name)), Fingerprint::file(fs1(), P("m/" + name))) << name;
    if (i % 40 == 0) {
      EXPECT_EQ(digestOf(child(*child(ui, name + "s"), "x")),
                Fingerprint::file(fs1(), P("m/" + name + "s/x")));
    }
  }
  // The 400 files of m plus one inner file for each multiple of 40 below 400: (400 + 39) / 40 =
  // 10, so 410 reads.
  EXPECT_EQ(fingerprints_, n + (n + 39) / 40);
  baseline();
  for (int i = 0; i < n; i += 3) {
    write(file(i), "changed " + std::to_string(i));
    setTime(file(i), 1000000100);
  }
  ui = detect1("m");
  // Multiples of 3 from 0 to 399 number (400 + 2) / 3 = 134. A higher count would mean that files
  // passed by the fast check were read ahead for nothing.
  EXPECT_EQ(fingerprints_, (n + 2) / 3);
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(1000 + i);
    if (i % 3 == 0)
      EXPECT_EQ(digestOf(child(ui, name)), Fingerprint::file(fs1(), P("m/" + name))) << name;
    else
      EXPECT_EQ(child(ui, name), nullptr) << name;
  }
}

TEST_F(UpdateDetect, BothRootsPairedPathByPath) {
  write("r1/a", "1");
  write("r2/b", "2");
  Update::setArchiveInMemory(name1(), Update::NoArchive{});
  // The outer index of the result follows the requested paths and the inner one the roots, so
  // items[1][0] is path b on replica 1. A path absent from both a replica and its archive gives
  // NoUpdates.
  auto items = Update::findUpdatesOnPaths({P("a"), P("b")});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(content(&items[0][0]));
  EXPECT_EQ(items[0][1], Common::updateItem(Common::NoUpdates{}));
  EXPECT_EQ(items[1][0], Common::updateItem(Common::NoUpdates{}));
  EXPECT_TRUE(content(&items[1][1]));
}

// Both replicas of one host are scanned at once, each on a thread of its own: the items and
// archives are those of scans one after the other, so are the transfer hints (a fingerprint found
// in both replicas names replica 2's file, recorded last), and status details reach the display
// from the cooperative threads' own thread.
TEST_F(UpdateDetect, BothRootsScannedAtOnce) {
  for (const char* r : {"r1", "r2"}) {
    mkdir(std::string(r) + "/d");
    for (int i = 0; i < 30; ++i) {
      std::string f = std::string(r) + "/d/f" + std::to_string(i);
      write(f, "same " + std::to_string(i));
      setTime(f, 1000000000);
    }
  }
  write("r2/only2", "two");

  std::vector<std::string> details;
  bool offThread = false;
  const auto mainThread = std::this_thread::get_id();
  // The forwarder only records what happens; the expectations come after it is removed. It
  // captures locals of this test, so it must not stay installed.
  Trace::messageForwarder = [&](const Trace::Message& m) {
    if (std::this_thread::get_id() != mainThread) offThread = true;
    if (m.kind == Trace::MsgKind::StatusMinor) details.push_back(m.text);
  };
  auto items = Update::findUpdatesOnPaths({Path::empty});
  Trace::messageForwarder = nullptr;
  EXPECT_FALSE(offThread);
  EXPECT_FALSE(details.empty());

  const Os::fullFingerprint fp{Fingerprint::file(fs1(), P("d/f7")), ""};
  auto hint = Xferhint::lookup(fp);
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->first, fs2());
  // The lookup by fingerprint keeps one file, but the map from path to fingerprint still has
  // replica 1's entry, which shows that both scans recorded their hints.
  EXPECT_EQ(Xferhint::pathToFingerprint().count({fs1(), P("d/f7")}), 1u);

  // These are copies taken before findLocal runs, because the scans one after the other work on
  // the same archives in memory. Comparing afterwards shows that they leave those archives as the
  // concurrent scan made them.
  archive a1 = Update::archiveInMemory(name1()), a2 = Update::archiveInMemory(name2());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0][0], Update::findLocal(fs1(), {Path::empty}).at(0));
  EXPECT_EQ(items[0][1], Update::findLocal(fs2(), {Path::empty}).at(0));
  EXPECT_EQ(a1, Update::archiveInMemory(name1()));
  EXPECT_EQ(a2, Update::archiveInMemory(name2()));
}

// Each scan deletes the leftover temporaries of its own pair's suffix in its replica, and the
// suffix left for what follows is the last root's, as after scans one after the other.
TEST_F(UpdateDetect, ConcurrentScansKeepTheirOwnTemporarySuffix) {
  const std::string left1 = ".twyned.x" + Update::tempSuffix(fs1());
  const std::string left2 = ".twyned.x" + Update::tempSuffix(fs2());
  write("r1/" + left1, "leftover");
  // In replica 1 this name carries the suffix of replica 2, so the scan of replica 1 must leave it
  // alone. Were the suffix shared between the running scans, this file could be deleted or left1
  // could survive.
  write("r1/" + left2, "another pair's");
  write("r2/" + left2, "leftover");
  Update::findUpdatesOnPaths({Path::empty});
  EXPECT_FALSE(exists(tmp_ / ("r1/" + left1)));
  EXPECT_TRUE(exists(tmp_ / ("r1/" + left2)));
  EXPECT_FALSE(exists(tmp_ / ("r2/" + left2)));
  EXPECT_EQ(Os::tempFileSuffix, Update::tempSuffix(fs2()));
}

// A failure on one root is raised once both scans are over, the first root's failure first.
TEST_F(UpdateDetect, AFailingRootWaitsForTheOther) {
  setPref("mountpoint", "m");
  mkdir("r1/m");
  write("r1/m/x", "x");
  mkdir("r2");
  // Turns the outcome into text, so that a run without a failure gives a plain mismatch below.
  auto failure = [&] {
    try {
      Update::findUpdatesOnPaths({Path::empty});
    } catch (const Util::Fatal& e) {
      return e.message();
    }
    return std::string("no failure");
  };
  // Only r2 lacks the mountpoint at this stage, so the message must name the second root.
  EXPECT_NE(failure().find(fs2().text() + " / m "), std::string::npos);
  // Root 1's scan ran to its end: its hints are in.
  EXPECT_EQ(Xferhint::pathToFingerprint().count({fs1(), P("m/x")}), 1u);
  // Now both roots lack m. The message names the first root, so the order of the roots decides and
  // not which scan fails sooner.
  std::filesystem::remove_all(tmp_ / "r1/m");
  EXPECT_NE(failure().find(fs1().text() + " / m "), std::string::npos);
}

}  // namespace
}  // namespace UpdateTest
