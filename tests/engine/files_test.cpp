/*
 * Runs the propagation code on two real directories and checks what it leaves behind. A typical
 * test writes backdated files, lets detection turn them into update items, perhaps changes the
 * disk after that, and then calls the function with those items. The outcome is read from three
 * places: the files, the archives in memory and any leftover temporary names. Detection has to
 * come before the late change, because the items are the record that the last check before a
 * rename or delete compares the target with. The quoting and decision-table tests work on plain
 * values and need no directories.
 */
#include "engine/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/update.h"
#include "files_fixture.h"
#include "replica/globals.h"
#include "replica/pred.h"

namespace {

using FilesTest::Env;
using FilesEnv = Env;
using Fileinfo::fileType;
using FilesTest::P;

// Turns the outcome of a call into text, so that one EXPECT_EQ covers both the exception's type
// and its message. The clause for E comes first because the std::exception clause would otherwise
// take a derived E as well.
template <class E>
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    // The prefix makes the comparison fail even when an exception of the wrong type carries
    // exactly the expected text, and the failed assertion then shows what was really thrown.
    return std::string("<other exception> ") + e.what();
  }
  return "<no failure>";
}

// --- Quoting and command texts ---

TEST(FilesQuotes, UnixAndWindowsForms) {
  Util::init();
  // Single quotes stop the shell from expanding anything, so just the quote itself needs work: it
  // closes the string, adds an escaped quote and opens the string again. Thus it's becomes 'it',
  // then \', then 's'.
  struct Case {
    const char* in;
    const char* out;
  } unix[] = {
      {"plain", "'plain'"},           {"a b", "'a b'"},       {"it's", "'it'\\''s'"},
      {"x;rm -rf y", "'x;rm -rf y'"}, {"''", "''\\'''\\'''"}, {"$HOME `id`", "'$HOME `id`'"},
  };
  for (auto c : unix) EXPECT_EQ(Files::quotes(c.in), c.out) << c.in;
  // The second argument selects Cygwin. The type is shared by the whole process, so it holds until
  // the Util::init at the end puts the host's own back.
  Util::setOsTypeForTesting(Util::OsType::Win32, false);
  EXPECT_EQ(Files::quotes("a b"), "\"a b\"");
  Util::setOsTypeForTesting(Util::OsType::Win32, true);  // Cygwin quotes like Unix
  EXPECT_EQ(Files::quotes("it's"), "'it'\\''s'");
  Util::init();
}

// The template is walked once from left to right and replaced text is stepped over. Listing order
// matters for keys that share a beginning: at NEWARCH the list tries NEWARCH before NEW and gives
// c, while NEW first would give bARCH.
TEST(FilesQuotes, SubstitutionNeverRescansReplacements) {
  // A value that holds another key stays as it is.
  EXPECT_EQ(Files::substituteKeys("x CURRENT1 y CURRENT2",
                                  {{"CURRENT1", "<CURRENT2>"}, {"CURRENT2", "<b>"}}),
            "x <CURRENT2> y <b>");
  // Earlier keys win at the same position (NEW1 before NEW).
  EXPECT_EQ(
      Files::substituteKeys("NEW1 NEW NEWARCH", {{"NEW1", "a"}, {"NEWARCH", "c"}, {"NEW", "b"}}),
      "a b c");
}

// The answer says whether the old target has to be moved aside before the new version can take its
// name. A Unix rename replaces a file or link in one step, but cannot put a file over a directory,
// a directory over a file, or a directory over one that has entries. In the Windows column each
// existing target is moved first; an absent one never needs it.
TEST(FilesMoveFirst, DecisionTable) {
  Util::init();
  using T = fileType;
  struct Case {
    T source, target;
    bool unix, windows;
  } cases[] = {
      {T::FILE, T::ABSENT, false, false},     {T::DIRECTORY, T::ABSENT, false, false},
      {T::FILE, T::FILE, false, true},        {T::SYMLINK, T::FILE, false, true},
      {T::FILE, T::SYMLINK, false, true},     {T::FILE, T::DIRECTORY, true, true},
      {T::DIRECTORY, T::FILE, true, true},    {T::DIRECTORY, T::DIRECTORY, true, true},
      {T::SYMLINK, T::DIRECTORY, true, true},
  };
  for (auto c : cases) {
    // The previous round ended with the Windows type set, so without this the unix column would be
    // checked against the Windows rules from the second row on.
    Util::init();
    EXPECT_EQ(Files::moveFirst(c.source, c.target), c.unix)
        << int(c.source) << " " << int(c.target);
    Util::setOsTypeForTesting(Util::OsType::Win32);
    EXPECT_EQ(Files::moveFirst(c.source, c.target), c.windows)
        << int(c.source) << " " << int(c.target);
  }
  Util::init();
}

// --- Commit log ---

TEST_F(FilesEnv, CommitLogIsWrittenExclusivelyCheckedAndCleared) {
  const std::string log = tmp_ / "home/DANGER.README";
  EXPECT_EQ(Files::commitLogName(), log);
  // No log on disk is the normal state at the start of a run, and both checks pass it silently.
  EXPECT_NO_THROW(Files::processCommitLog());
  EXPECT_NO_THROW(Files::processCommitLogs());

  // The three names are the new version, its destination and the place where the old version is
  // parked. They go into the text as given; the test creates none of these paths.
  Files::writeCommitLog(Fspath::localString2fspath("/w/.twyned.new"),
                        Fspath::localString2fspath("/w/new"), "/w/.twyned.parked");
  EXPECT_EQ(tmp_.read("home/DANGER.README"),
            "Warning: the last run of twyned terminated abnormally while moving\n"
            "   /w/.twyned.new\nto\n   /w/new\nvia\n   /w/.twyned.parked\n\n"
            "Please check the state of these files immediately\n"
            "(and delete this notice when you've done so).\n");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The notice is readable and writable by its owner alone; the mask drops the file type bits that
  // st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second log is never written over the first.
  EXPECT_EQ(failureOf<Util::Fatal>([] {
              Files::writeCommitLog(Fspath::localString2fspath("/a"),
                                    Fspath::localString2fspath("/b"), "/c");
            }).rfind("Error in writing commit log:\n", 0),
            0u);
  const std::string expected =
      "Warning: the previous run of twyned terminated in a dangerous state.\n"
      "            Please consult the file " +
      log + ", delete it, and try again.";
  EXPECT_EQ(failureOf<Util::Fatal>([] { Files::processCommitLog(); }), expected);
  EXPECT_EQ(failureOf<Util::Fatal>([] { Files::processCommitLogs(); }), expected);
  EXPECT_TRUE(tmp_.exists("home/DANGER.README"));  // the check never deletes it

  // Removing the notice is all it takes for the checks to pass again.
  Files::clearCommitLog();
  EXPECT_FALSE(tmp_.exists("home/DANGER.README"));
  EXPECT_NO_THROW(Files::processCommitLogs());
  // Clearing a log that is not there is fatal, so each clear needs a write before it. A backward
  // search from position 0 can match only at the start, so this compares the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(failureOf<Util::Fatal>([] {
              Files::clearCommitLog();
            }).rfind("Error in clearing commit log:\n", 0),
            0u);
}

}  // namespace

namespace {

// --- Rename into place ---

class FilesRename : public Env {
 protected:
  // The working directory is the root of replica 2 itself, so a temporary sits right beside its
  // target and the same relative name serves for both the path in the replica and the path in the
  // working directory.
  Fspath::t wd() const { return root2_.second; }
  void renameLocal(const std::string& oldName, const std::string& newName) {
    Files::renameLocal(root2_.second, P(newName), wd(), P(oldName), P(newName));
  }
  // Notes, at every rename, whether a commit log exists at that moment.
  void watchRenames() {
    saved_ = Os::renameHook;
    Os::renameHook = [this](const auto& s, const auto& t) {
      // The entry is added before onRename_ runs, so inside onRename_ the size of the vector is
      // the number of the current rename, counted from 1.
      logPresent_.push_back(tmp_.exists("home/DANGER.README"));
      if (onRename_) onRename_(s, t);
      if (saved_) saved_(s, t);
    };
  }
  void TearDown() override {
    if (saved_) Os::renameHook = saved_;
    Env::TearDown();
  }
  // One entry for each rename, in order: true when the commit log was on disk just before it.
  std::vector<bool> logPresent_;
  // An extra step that a test can set to disturb the files in the middle of a replacement; empty
  // means none.
  Os::RenameHook onRename_;
  Os::RenameHook saved_;
};

TEST_F(FilesRename, NewFileAndFileOverFileOnUnixRenameDirectly) {
  watchRenames();
  tmp_.write("r2/.twyned.a.tmp", "new");
  renameLocal(".twyned.a.tmp", "a");
  EXPECT_EQ(tmp_.read("r2/a"), "new");
  tmp_.write("r2/.twyned.a.tmp", "newer");
  renameLocal(".twyned.a.tmp", "a");
  EXPECT_EQ(tmp_.read("r2/a"), "newer");
  // Two calls gave two entries, so each was a single rename. The target is never absent in
  // between, and there is no dangerous state to log.
  EXPECT_EQ(logPresent_, (std::vector<bool>{false, false}));
  EXPECT_FALSE(tmp_.exists("home/DANGER.README"));
  EXPECT_TRUE(temporaries("r2").empty());
}

TEST_F(FilesRename, FileOverFileOnWindowsGoesThroughTheCommitLog) {
  watchRenames();
  Util::setOsTypeForTesting(Util::OsType::Win32);
  // The old file has to exist: with an absent target even the Windows rule renames directly and
  // writes no log.
  tmp_.write("r2/a", "old");
  tmp_.write("r2/.twyned.a.tmp", "new");
  renameLocal(".twyned.a.tmp", "a");
  EXPECT_EQ(tmp_.read("r2/a"), "new");
  EXPECT_EQ(logPresent_, (std::vector<bool>{true, true}));  // both renames under the log
  EXPECT_FALSE(tmp_.exists("home/DANGER.README"));
  EXPECT_TRUE(temporaries("r2").empty());
}

TEST_F(FilesRename, ReplacingADirectoryOrByADirectoryMovesTheOldVersionAsideAndDeletesIt) {
  watchRenames();
  std::filesystem::create_directories(tmp_ / "r2/d/sub");
  tmp_.write("r2/d/sub/x", "x");
  tmp_.write("r2/.twyned.d.tmp", "a file now");
  renameLocal(".twyned.d.tmp", "d");
  EXPECT_EQ(tmp_.read("r2/d"), "a file now");

  // The temporary name is free again because the first replacement renamed it to d. This time the
  // directory is the new version and the file is the one to be parked.
  std::filesystem::create_directories(tmp_ / "r2/.twyned.d.tmp/inner");
  tmp_.write("r2/.twyned.d.tmp/inner/y", "y");
  renameLocal(".twyned.d.tmp", "d");
  EXPECT_EQ(tmp_.read("r2/d/inner/y"), "y");
  // Each replacement makes two renames, old version to its parking name and new version to the
  // target, which gives four entries for the two calls. The log has to cover both, since between
  // them nothing has the target's name.
  EXPECT_EQ(logPresent_, (std::vector<bool>{true, true, true, true}));
  EXPECT_FALSE(tmp_.exists("home/DANGER.README"));
  EXPECT_TRUE(temporaries("r2").empty());
}

TEST_F(FilesRename, MissingSourceAndLeftoverCommitLogTouchNothing) {
  tmp_.write("r2/a", "old");
  // The missing source is found before anything is moved, so it costs this one item (Transient)
  // and not the whole run.
  EXPECT_EQ(failureOf<Util::Transient>([&] { renameLocal(".twyned.a.tmp", "a"); }),
            "Error while renaming " + (tmp_ / "r2/.twyned.a.tmp") + " to " + (tmp_ / "r2/a") +
                " -- source file has disappeared!");

  tmp_.write("home/DANGER.README", "from an earlier run");
  // A directory over a file needs the two-step way and therefore the log. The log is written first
  // and must not exist yet, so the failure comes before the old file is moved. A plain file as the
  // source would be renamed directly and never meet the leftover log.
  std::filesystem::create_directories(tmp_ / "r2/.twyned.a.tmp");
  EXPECT_EQ(failureOf<Util::Fatal>([&] {
              renameLocal(".twyned.a.tmp", "a");
            }).rfind("Error in writing commit log:\n", 0),
            0u);
  EXPECT_EQ(tmp_.read("r2/a"), "old");
  EXPECT_EQ(tmp_.read("home/DANGER.README"), "from an earlier run");
}

TEST_F(FilesRename, SecondRenameFailingKeepsTheLogAndTheParkedOldVersion) {
  watchRenames();
  // A directory as the target forces two renames, which gives the test a moment between them.
  std::filesystem::create_directories(tmp_ / "r2/d");
  tmp_.write("r2/d/old", "old");
  tmp_.write("r2/.twyned.d.tmp", "new");
  // The new version vanishes while the old one is being moved aside.
  onRename_ = [this](const auto&, const auto&) {
    // A size of 1 means the first rename, the one that parks the old directory. The new version is
    // gone by the time the second rename looks for it.
    if (logPresent_.size() == 1) std::filesystem::remove(tmp_ / "r2/.twyned.d.tmp");
  };
  const std::string e = failureOf<Util::Fatal>([&] { renameLocal(".twyned.d.tmp", "d"); });
  // Os::rename's own text, now fatal: the run stops.
  EXPECT_EQ(e.rfind("Error in renaming " + (tmp_ / "r2/.twyned.d.tmp") + " to ", 0), 0u) << e;
  // At this point nothing is called d and the old contents exist just under the parking name. The
  // log is the record of that name, so it has to outlive the failure.
  EXPECT_TRUE(tmp_.exists("home/DANGER.README"));
  EXPECT_FALSE(tmp_.exists("r2/d"));
  bool parked = false;
  // The parking name is chosen inside the rename, so the test looks through the temporary names
  // and recognizes the old directory by the contents of its file.
  for (const auto& n : temporaries("r2")) {
    parked |= tmp_.read("r2/" + n + "/old") == "old";
  }
  EXPECT_TRUE(parked);
  // Later runs are refused until someone has looked at the files and deleted the notice.
  EXPECT_THROW(Files::processCommitLogs(), Util::Fatal);
}

TEST_F(FilesRename, TheLastCheckRefusesATargetChangedSinceDetection) {
  put("r2/a", "seen by detection");
  // ui2 is what detection saw on replica 2, and the rename compares the target with it at the last
  // moment. The text written next is longer, 19 bytes against 17, so the two no longer agree.
  auto [ui1, ui2] = detect("a");
  tmp_.write("r2/a", "changed afterwards!");
  tmp_.write("r2/.twyned.a.tmp", "new version");
  EXPECT_EQ(failureOf<Util::Transient>([&] {
              Fibrel_unix::run(Files::rename(root2_, P("a"), P("a"), root2_.second,
                                             P(".twyned.a.tmp"), P("a"), ui2));
            }),
            "Destination updated during synchronization");
  EXPECT_EQ(tmp_.read("r2/a"), "changed afterwards!");
  // A refused rename leaves the temporary where it is. Removing it is up to Files::copy, whose own
  // tests expect none to be left.
  EXPECT_EQ(tmp_.read("r2/.twyned.a.tmp"), "new version");

  // Unchanged since detection: renamed into place.
  put("r2/b", "seen");
  auto [vi1, vi2] = detect("b");
  tmp_.write("r2/.twyned.b.tmp", "new b");
  Fibrel_unix::run(
      Files::rename(root2_, P("b"), P("b"), root2_.second, P(".twyned.b.tmp"), P("b"), vi2));
  EXPECT_EQ(tmp_.read("r2/b"), "new b");
}

}  // namespace

namespace {

// --- Copy, delete and properties ---

mode_t modeOf(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself and not at its target. A missing path gives 0, which fails a
  // comparison with any real mode instead of stopping the test.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Looks the path up from the top of the root's archive in memory, with no access to the replica's
// files. A path that was never recorded, or whose entry was removed, comes back as NoArchive.
Update::archive archived(const Common::root& r, const std::string& path) {
  return Update::getPathInArchive(Update::archiveInMemory(Update::globalArchiveName(r.second)),
                                  Path::empty, P(path))
      .second;
}

class FilesPropagate : public Env {
 protected:
  void copy12(const std::string& path, const Common::updateItem& ui1,
              const Common::updateItem& ui2) {
    // Drives the promise until it is finished. A failed copy comes out of here as an exception,
    // which is what failureOf catches.
    Fibrel_unix::run(Files::copy(Copy::Copy{}, root1_, P(path), ui1, root2_, P(path), ui2, 1));
  }
  // Makes the path synchronized: detected on both sides and copied from replica 1.
  void sync(const std::string& path) {
    auto [ui1, ui2] = detect(path);
    copy12(path, ui1, ui2);
  }
};

TEST_F(FilesPropagate, CopiesANewTreeAndRecordsItInBothArchives) {
  std::filesystem::create_directories(tmp_ / "r1/d/sub/deep");
  put("r1/d/f1", "one");
  put("r1/d/f2", std::string(5000, 'x'));
  put("r1/d/sub/f3", "three");
  put("r1/d/sub/deep/f4", "four");
  std::filesystem::create_symlink("f1", tmp_ / "r1/d/link");
  ::chmod((tmp_ / "r1/d").c_str(), 0750);
  ::chmod((tmp_ / "r1/d/sub").c_str(), 0705);
  ::chmod((tmp_ / "r1/d/sub/deep").c_str(), 0500);
  ::chmod((tmp_ / "r1/d/f1").c_str(), 0640);
  // The times are set last because creating an entry in a directory moves that directory's
  // modification time to the present.
  backdate("r1/d/sub/deep", 300), backdate("r1/d/sub", 200), backdate("r1/d");
  auto [ui1, ui2] = detect("d");
  ASSERT_TRUE(std::holds_alternative<Common::Updates>(ui1));
  copy12("d", ui1, ui2);

  EXPECT_EQ(tmp_.read("r2/d/f1"), "one");
  EXPECT_EQ(tmp_.read("r2/d/f2"), std::string(5000, 'x'));
  EXPECT_EQ(tmp_.read("r2/d/sub/f3"), "three");
  EXPECT_EQ(std::filesystem::read_symlink(tmp_ / "r2/d/link").string(), "f1");
  EXPECT_EQ(modeOf(tmp_ / "r2/d"), 0750u);
  EXPECT_EQ(modeOf(tmp_ / "r2/d/sub"), 0705u);
  // This mode gives the owner no write permission, yet the directory contains f4. For an ordinary
  // user the copy must therefore put the contents in first and set the final mode afterwards.
  EXPECT_EQ(modeOf(tmp_ / "r2/d/sub/deep"), 0500u);
  EXPECT_EQ(modeOf(tmp_ / "r2/d/f1"), 0640u);
  EXPECT_TRUE(temporaries("r2").empty());
  for (const auto* r : {&root1_, &root2_}) {
    Update::archive a = archived(*r, "d/f1");
    ASSERT_TRUE(std::holds_alternative<Update::ArchiveFile>(a)) << Common::root2string(*r);
    // The expected fingerprint is computed here from the source file, independently of the copy,
    // and both archives have to agree with it.
    EXPECT_EQ(std::get<Update::ArchiveFile>(a).fingerprint.data(),
              Fingerprint::file(Fspath::localString2fspath(tmp_ / "r1/d/f1"), Path::empty));
  }
  // Synchronized now: detection finds nothing on either side.
  auto [after1, after2] = detect("d");
  EXPECT_TRUE(std::holds_alternative<Common::NoUpdates>(after1));
  EXPECT_TRUE(std::holds_alternative<Common::NoUpdates>(after2));
}

TEST_F(FilesPropagate, ASourceChangedDuringTheCopyFailsTheItemAndLeavesNothingBehind) {
  std::filesystem::create_directories(tmp_ / "r1/d");
  put("r1/d/a", "aaa");
  put("r1/d/b", "bbb");
  backdate("r1/d");
  auto [ui1, ui2] = detect("d");
  // The age is unchanged, so the modification time is the one detection saw. The length gives the
  // change away: 12 bytes instead of 3.
  put("r1/d/b", "bbb and more");
  EXPECT_EQ(failureOf<Util::Transient>([&] { copy12("d", ui1, ui2); }),
            "The file " + (tmp_ / "r1/d/b") +
                "\nhas been modified during synchronization.  Transfer aborted.");
  // The directory is built under a temporary name and renamed at the end, so one bad file keeps
  // all of d from appearing, even if a was copied without trouble.
  EXPECT_FALSE(tmp_.exists("r2/d"));
  EXPECT_TRUE(temporaries("r2").empty());
  // With nothing recorded on either side, the next detection still sees d as new and can try
  // again.
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(archived(root2_, "d")));
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(archived(root1_, "d")));
}

TEST_F(FilesPropagate, ATargetCreatedDuringTheRunIsNeverOverwritten) {
  put("r1/a", "from replica 1");
  auto [ui1, ui2] = detect("a");
  // ui2 says that the path is absent. A Unix rename would silently replace this file, so the check
  // just before it is what protects the user's data.
  tmp_.write("r2/a", "the user's own file");
  EXPECT_EQ(failureOf<Util::Transient>([&] { copy12("a", ui1, ui2); }),
            "Destination updated during synchronization");
  EXPECT_EQ(tmp_.read("r2/a"), "the user's own file");
  EXPECT_TRUE(temporaries("r2").empty());
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(archived(root2_, "a")));
}

TEST_F(FilesPropagate, DeletesOnlyAnUnchangedTarget) {
  put("r1/a", "a");
  put("r1/b", "b");
  // Both files must be in the archives first. Without a recorded common version, removing one from
  // replica 1 would not count as a deletion to propagate.
  sync("a");
  sync("b");
  std::filesystem::remove(tmp_ / "r1/a");
  std::filesystem::remove(tmp_ / "r1/b");
  auto [a1, a2] = detect("a");
  auto [b1, b2] = detect("b");
  put("r2/b", "changed on replica 2 meanwhile");

  // The last argument is the item of the target, replica 2, since that is the side to be checked
  // before anything is removed.
  Fibrel_unix::run(Files::delete_(root1_, P("a"), root2_, P("a"), a2));
  EXPECT_FALSE(tmp_.exists("r2/a"));
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(archived(root1_, "a")));
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(archived(root2_, "a")));

  EXPECT_EQ(failureOf<Util::Transient>(
                [&] { Fibrel_unix::run(Files::delete_(root1_, P("b"), root2_, P("b"), b2)); }),
            "Destination updated during synchronization");
  EXPECT_EQ(tmp_.read("r2/b"), "changed on replica 2 meanwhile");
  // A refused deletion leaves the old common version in both archives, so the next detection can
  // still see the removal on one side and the edit on the other.
  EXPECT_TRUE(std::holds_alternative<Update::ArchiveFile>(archived(root1_, "b")));
  EXPECT_TRUE(std::holds_alternative<Update::ArchiveFile>(archived(root2_, "b")));
}

TEST_F(FilesPropagate, DeletingWithBackupsMovesTheFileIntoTheBackups) {
  put("r1/a", "keep me");
  sync("a");
  setPref("backup", "Name *");
  setPref("backuplocation", "local");
  // SetUp made this call before the two backup preferences were set, so it is repeated now that
  // they are.
  Stasher::initBackupsLocal();
  std::filesystem::remove(tmp_ / "r1/a");
  auto [a1, a2] = detect("a");
  Fibrel_unix::run(Files::delete_(root1_, P("a"), root2_, P("a"), a2));
  EXPECT_FALSE(tmp_.exists("r2/a"));
  bool backedUp = false;
  // The test does not fix the backup's name or place, so it searches the whole replica by
  // contents. tmp_.read takes a relative path, hence the scratch directory and one slash are cut
  // off the front.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_ / "r2")) {
    if (e.is_regular_file())
      backedUp |= tmp_.read(e.path().string().substr(tmp_.path().size() + 1)) == "keep me";
  }
  EXPECT_TRUE(backedUp);
}

TEST_F(FilesPropagate, SetPropChangesOnlyWhatDiffersAndNotTheContents) {
  put("r1/a", "contents");
  ::chmod((tmp_ / "r1/a").c_str(), 0644);
  sync("a");
  ASSERT_EQ(modeOf(tmp_ / "r2/a"), 0644u);
  // These are the target's properties before the change, to be passed as the old state next to the
  // wanted one from replica 1.
  const Props::t oldProps =
      Fileinfo::get(false, Fspath::localString2fspath(tmp_ / "r2"), P("a")).props;
  ::chmod((tmp_ / "r1/a").c_str(), 0600);
  auto [ui1, ui2] = detect("a");
  const auto& f = std::get<Common::File>(std::get<Common::Updates>(ui1).content);
  // A chmod alone must not count as new contents; otherwise the item would call for a copy and not
  // for setProp.
  ASSERT_TRUE(std::holds_alternative<Common::ContentsSame>(f.contents));
  // The target's other bits must survive: give it a bit the source never had.
  ::chmod((tmp_ / "r2/a").c_str(), 0644);
  Fibrel_unix::run(Files::setProp(root1_, P("a"), root2_, P("a"), f.props, oldProps, ui1, ui2));
  EXPECT_EQ(modeOf(tmp_ / "r2/a"), 0600u);
  EXPECT_EQ(tmp_.read("r2/a"), "contents");
  // The archive has to follow the new mode as well, or the next detection would report the same
  // change again.
  EXPECT_EQ(Props::perms(std::get<Update::ArchiveFile>(archived(root2_, "a")).props) & 0777, 0600);
}

}  // namespace

namespace {

// --- External diff and merge, listing ---

TEST_F(FilesEnv, LsListsMatchingNamesInByteOrderWithoutDotFiles) {
  for (const char* n : {"b.prf", "a.prf", "B.prf", ".hidden.prf", "notes.txt", "c.prf.bak"}) {
    tmp_.write(std::string("home/") + n, "");
  }
  // The pattern has to cover the whole name, which rules out c.prf.bak, and a leading dot hides a
  // name even if the rest matches. In byte order capitals come before small letters, so B.prf is
  // first.
  EXPECT_EQ(Files::ls(tmp_ / "home", "*.prf"),
            (std::vector<std::string>{"B.prf", "a.prf", "b.prf"}));
}

// Names that would break a command if they were spliced in raw.
const char* const awkward = "it's a b;echo INJECTED CURRENT2 $(id)";

// printf repeats its format for each argument, so every name has to come out whole in one pair of
// brackets; a name split at its blanks would give more pairs. The CURRENT2 inside the name would
// show up as a second path if replaced text were scanned again.
TEST_F(FilesEnv, DiffRunsTheCommandWithBothNamesIntactAsSingleArguments) {
  put(std::string("r1/") + awkward, "one\n");
  put(std::string("r2/") + awkward, "two\n");
  auto [ui1, ui2] = detect(awkward);
  struct Case {
    const char* tmpl;
    std::string output;
  } cases[] = {
      {"printf '<%s>\\n' CURRENT1 CURRENT2",
       "<" + (tmp_ / "r1/") + awkward + ">\n<" + (tmp_ / "r2/") + awkward + ">"},
      // Without CURRENT1 both names are appended, replica 1's first.
      {"printf '[%s]\\n'",
       "[" + (tmp_ / "r1/") + awkward + "]\n[" + (tmp_ / "r2/") + awkward + "]"},
      {"diff -u CURRENT2 CURRENT1 | tail -n 2", "-two\n+one"},
  };
  for (const auto& c : cases) {
    setPref("diff", c.tmpl);
    std::vector<std::pair<std::string, std::string>> shown;
    Files::diff(
        root1_, P(awkward), ui1, root2_, P(awkward), ui2,
        [&](const std::string& cmd, const std::string& out) { shown.emplace_back(cmd, out); }, 1);
    ASSERT_EQ(shown.size(), 1u) << c.tmpl;
    // The expected texts end without a newline although the commands print one: the line end at
    // the very end of the output is dropped before it is shown.
    EXPECT_EQ(shown[0].second, c.output) << shown[0].first;
    EXPECT_EQ(shown[0].first.find("INJECTED CURRENT2 $(id)';"), std::string::npos);
  }
  // Both files are still on disk; the refusal comes from the items, which here report no updates.
  EXPECT_EQ(failureOf<Util::Transient>([&] {
              Files::diff(
                  root1_, P(awkward), Common::NoUpdates{}, root2_, P(awkward), Common::NoUpdates{},
                  [](const std::string&, const std::string&) {}, 1);
            }),
            "Can't diff");
}

TEST_F(FilesEnv, MergeCommandTemplates) {
  Pred::setPatterns(Globals::shouldMergePred,
                    {"Name *.txt -> m CURRENT1 CURRENT2 CURRENTARCHOPT NEWARCH NEW2 NEW1 NEW PATH",
                     "Name *.arch -> m CURRENTARCH", "Name *.none"});
  // After the path come the two inputs, the archive copy, the two outputs and the new archive
  // copy. NEW stands for the same file as NEW1, so 'n1' appears twice.
  EXPECT_EQ(Files::formatMergeCmd(P("d/a.txt"), "'c1'", "'c2'", std::string("'ar'"), "'n1'", "'n2'",
                                  "'na'"),
            "m 'c1' 'c2' 'ar' 'na' 'n2' 'n1' 'n1' 'd/a.txt'");
  // CURRENTARCHOPT turns into nothing when there is no archive copy, which leaves the two blanks
  // between 'c2' and 'na'. CURRENTARCH in the same situation is an error, as tested below.
  EXPECT_EQ(Files::formatMergeCmd(P("a.txt"), "'c1'", "'c2'", std::nullopt, "'n1'", "'n2'", "'na'"),
            "m 'c1' 'c2'  'na' 'n2' 'n1' 'n1' 'a.txt'");
  // A name that holds a key is never substituted again.
  EXPECT_EQ(
      Files::formatMergeCmd(P("x.txt"), "'PATH NEW'", "'c2'", std::nullopt, "'n1'", "'n2'", "'na'"),
      "m 'PATH NEW' 'c2'  'na' 'n2' 'n1' 'n1' 'x.txt'");
  EXPECT_EQ(Files::formatMergeCmd(P("f.arch"), "", "", std::string("'k'"), "", "", ""), "m 'k'");
  EXPECT_EQ(failureOf<Util::Transient>(
                [] { Files::formatMergeCmd(P("f.arch"), "", "", std::nullopt, "", "", ""); }),
            "No archive found, but the 'merge' command template expects one.  (Consider enabling "
            "'backupcurrent' for this file or using CURRENTARCHOPT instead of CURRENTARCH.)");
  // f.c matches no pattern at all, while f.none below matches one that has no command after it;
  // the two cases give different messages.
  EXPECT_EQ(failureOf<Util::Transient>(
                [] { Files::formatMergeCmd(P("f.c"), "", "", std::nullopt, "", "", ""); }),
            "'merge' preference not set for f.c");
  EXPECT_EQ(failureOf<Util::Transient>(
                [] { Files::formatMergeCmd(P("f.none"), "", "", std::nullopt, "", "", ""); }),
            "'merge' preference does not provide a command template for f.none");
}

class FilesMerge : public Env {
 protected:
  // Both replicas created the file independently: no common version.
  std::pair<Common::updateItem, Common::updateItem> conflict(const std::string& name,
                                                             const std::string& one,
                                                             const std::string& two) {
    // The archives start out empty, so each side reports a newly created file and the items
    // conflict.
    put("r1/" + name, one);
    put("r2/" + name, two);
    return detect(name);
  }
  // accept is the answer given when the results are shown; false stands for a user who declines
  // them.
  void merge(const std::string& name, const Common::updateItem& ui1, const Common::updateItem& ui2,
             bool accept = true) {
    Files::merge(root1_, root2_, P(name), 1, ui1, ui2,
                 [&](const std::string& title, const std::string& text) {
                   titles_.push_back(title);
                   texts_.push_back(text);
                   return accept;
                 });
  }
  std::vector<std::string> titles_, texts_;
};

TEST_F(FilesMerge, ACommandWritingNewInstallsItInBothReplicasAndBothArchives) {
  Pred::setPatterns(Globals::shouldMergePred,
                    {"Name *.txt -> cat CURRENT1 CURRENT2 > NEW; echo merged PATH; echo warn >&2"});
  const std::string name = "it's a; note.txt";
  auto [ui1, ui2] = conflict(name, "one\n", "two\n");
  merge(name, ui1, ui2);
  // The command wrote just NEW, so that one result goes to both replicas.
  EXPECT_EQ(tmp_.read("r1/" + name), "one\ntwo\n");
  EXPECT_EQ(tmp_.read("r2/" + name), "one\ntwo\n");
  ASSERT_EQ(titles_.size(), 1u);
  EXPECT_EQ(titles_[0], "Results of merging " + name);
  // The command, its output and, after it, its error output.
  EXPECT_NE(texts_[0].find("\n\nmerged " + name + "\n\nError Output:warn\n\n"), std::string::npos)
      << texts_[0];
  EXPECT_TRUE(temporaries("r1").empty());
  EXPECT_TRUE(temporaries("r2").empty());
  const auto a1 = std::get<Update::ArchiveFile>(archived(root1_, name));
  const auto a2 = std::get<Update::ArchiveFile>(archived(root2_, name));
  // Equal fingerprints mean that the merged text is the new common version, which is why the
  // detection below finds nothing to do.
  EXPECT_EQ(a1.fingerprint, a2.fingerprint);
  auto [after1, after2] = detect(name);
  EXPECT_TRUE(std::holds_alternative<Common::NoUpdates>(after1));
  EXPECT_TRUE(std::holds_alternative<Common::NoUpdates>(after2));
}

TEST_F(FilesMerge, TheLongestLegalNameMerges) {
  Pred::setPatterns(Globals::shouldMergePred, {"Name *.txt -> cat CURRENT1 CURRENT2 > NEW"});
  // 251 letters and the 4 of .txt make 255 bytes, the usual limit for one name on Unix file
  // systems. A temporary made by simply adding a prefix to the full name could not be created.
  const std::string name = std::string(251, 'l') + ".txt";
  auto [ui1, ui2] = conflict(name, "one\n", "two\n");
  merge(name, ui1, ui2);
  EXPECT_EQ(tmp_.read("r1/" + name), "one\ntwo\n");
  EXPECT_EQ(tmp_.read("r2/" + name), "one\ntwo\n");
  EXPECT_TRUE(temporaries("r1").empty());
}

TEST_F(FilesMerge, TwoDifferentOutputsAndAFailureStatusInstallEachButRecordNoCommonVersion) {
  Pred::setPatterns(Globals::shouldMergePred,
                    {"Name *.txt -> echo 1 > NEW1; echo 2 > NEW2; exit 1"});
  auto [ui1, ui2] = conflict("n.txt", "one\n", "two\n");
  merge("n.txt", ui1, ui2);
  // Both outputs exist, so each replica gets its own despite the exit status of 1, which is merely
  // reported in the text shown.
  EXPECT_EQ(tmp_.read("r1/n.txt"), "1\n");
  EXPECT_EQ(tmp_.read("r2/n.txt"), "2\n");
  EXPECT_NE(texts_.at(0).find("Exited with status 1"), std::string::npos);
  // The replicas now differ, 1 against 2, so there is no common version to record and the file
  // stays in conflict.
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(archived(root1_, "n.txt")));
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(archived(root2_, "n.txt")));
}

TEST_F(FilesMerge, FailuresLeaveBothReplicasUntouched) {
  // The commands work on temporary copies of the inputs, so even the rm row must leave the
  // replicas as they were. The third row succeeds as a command and is then declined, so refusal
  // has to come before anything is installed.
  struct Case {
    const char* command;
    bool accept;
    bool keep;
    const char* error;
  } cases[] = {
      {"true", true, false, "Merge program didn't change either temp file"},
      {"true", true, true, "Merge program didn't change either temp file"},
      {"cat CURRENT1 > NEW", false, false, "Merge command canceled by the user"},
      {"rm CURRENT1 CURRENT2", true, false,
       "Error: the merge program deleted both of its inputs and generated no output!"},
      {"echo x > CURRENT1; echo y > CURRENT2; exit 3", true, false,
       "Error: the merge function changed both of its inputs but did not make them equal"},
  };
  // Each row gets a file name of its own, so no row meets the archive entry or files of an earlier
  // one.
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "f" + std::to_string(i++) + ".txt";
    Pred::setPatterns(Globals::shouldMergePred, {std::string("Name *.txt -> ") + c.command});
    setPref("keeptempfilesaftermerge", c.keep ? "true" : "false");
    auto [ui1, ui2] = conflict(name, "one\n", "two\n");
    EXPECT_EQ(failureOf<Util::Transient>([&] { merge(name, ui1, ui2, c.accept); }), c.error)
        << c.command;
    EXPECT_EQ(tmp_.read("r1/" + name), "one\n") << c.command;
    EXPECT_EQ(tmp_.read("r2/" + name), "two\n") << c.command;
    // Temporaries may stay after a failure exactly when the preference asks for it.
    EXPECT_EQ(temporaries("r1").empty(), !c.keep) << c.command;
    // The second row keeps its temporaries; they are removed here so that the third row, which
    // expects none, does not count them.
    for (const auto& t : temporaries("r1")) std::filesystem::remove(tmp_ / ("r1/" + t));
  }
}

TEST_F(FilesMerge, NeedsOneReplicaOnThisHost) {
  Pred::setPatterns(Globals::shouldMergePred, {"Name *.txt -> cat CURRENT1 > NEW"});
  auto [ui1, ui2] = conflict("g.txt", "one\n", "two\n");
  // The paths are the real local ones and just the host part says remote. No connection is
  // registered for these hosts, so the refusal has to come before any attempt to reach them.
  const Common::root far1{Common::Remote{"far1"}, root1_.second};
  const Common::root far2{Common::Remote{"far2"}, root2_.second};
  EXPECT_EQ(failureOf<Util::Transient>([&] {
              Files::merge(far1, far2, P("g.txt"), 1, ui1, ui2,
                           [](const std::string&, const std::string&) { return true; });
            }),
            "Cannot merge g.txt: neither replica is on this host");
  EXPECT_EQ(tmp_.read("r1/g.txt"), "one\n");
}

}  // namespace

namespace {

TEST_F(FilesEnv, SourceCheckRereadsOnlyWhenTheStampOrTimeMoved) {
  put("r1/f", "abcd", 100);
  const Fspath::t r1 = root1_.second;
  const Fileinfo::t info = Fileinfo::get(false, r1, P("f"));
  const Os::fullFingerprint fp = Os::fingerprint(r1, P("f"), info);
  const Fileinfo::stamp stamp = Fileinfo::makeStamp(info);
  // The properties, fingerprint and stamp stay those of the first abcd, so each check compares the
  // file with that version and not with the one written just before.
  auto check = [&] {
    Files::checkContentsChange(r1, P("f"), info.props, fp, stamp, Osx::ressDummy);
  };
  const std::string changed = "The file " + (tmp_ / "r1/f") +
                              "\nhas been modified during synchronization.  Transfer aborted.";
  EXPECT_NO_THROW(check());
  put("r1/f", "wxyz", 100);  // same length, same time: trusted without reading
  EXPECT_NO_THROW(check());
  put("r1/f", "wxyz", 50);  // the time moved: read again, and the contents differ
  EXPECT_EQ(failureOf<Util::Transient>(check), changed);
  put("r1/f", "abcd", 50);  // read again, same contents
  EXPECT_NO_THROW(check());
  // The time is back at the recorded value but the length is now 5 instead of 4, so a matching
  // time alone is not enough to accept the file.
  put("r1/f", "abcde", 100);
  EXPECT_EQ(failureOf<Util::Transient>(check), changed);
}

}  // namespace
