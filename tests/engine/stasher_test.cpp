/*
 * Exercises how old and current file versions are named, stored, rotated and found again, against
 * real files in scratch replicas. Most tests set preferences, let initBackupsLocal turn them into
 * naming templates and ignore patterns, then call backup or stashCurrentVersion and look at the
 * disk. Version 0 is the newest; storing different contents pushes the older ones up by one.
 * Backups lie either beside the original or in a central directory that mirrors the replica's
 * paths, and the tests for each choose the place before storing anything.
 */
#include "engine/stasher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/copy_fixture.h"
#include "replica/globals.h"
#include "replica/pred.h"

namespace {

using CopyTest::P;

// Adds shortcuts for setting up backups to the copy tests' environment, whose scratch directory
// and replica r1 hold the files.
class StasherTest : public CopyTest::Env {
 protected:
  // Both templates are set before initBackupsLocal, since it checks them together; a bad pair
  // throws Util::Fatal from here.
  void useTemplates(const std::string& prefix, const std::string& suffix) {
    setPref("backupprefix", prefix);
    setPref("backupsuffix", suffix);
    Stasher::initBackupsLocal();
  }
  // Leaves the templates at their defaults, which the tests using it see as names like .bak.0.x
  // beside the original.
  void local() {
    setPref("backuplocation", "local");
    Stasher::initBackupsLocal();
  }
  // Gives an empty string when f throws nothing, so comparing with a non-empty text also proves
  // that it did throw. Exceptions other than Util::Fatal pass through.
  std::string fatalOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Util::Fatal& e) {
      return e.message();
    }
    return "";
  }
};

// The prefix is split at its last slash: for d/x and version 1, old/$VERSION_ gives the directory
// d/old and the name 1_x. In the central location version 0 keeps the plain path, and only later
// versions go through the template.
TEST_F(StasherTest, BackupNames) {
  struct Case {
    const char* location;
    const char* prefix;
    const char* suffix;
    const char* path;
    int version;
    const char* name;
  } cases[] = {
      {"local", ".bak.$VERSION.", "", "x", 2, ".bak.2.x"},
      {"local", ".bak.$VERSION.", "", "a/b/c.txt", 1, "a/b/.bak.1.c.txt"},
      {"local", ".bak.$VERSION.", "", "a/b/c.txt", 0, "a/b/.bak.0.c.txt"},
      {"central", ".bak.$VERSION.", "", "d/x", 0, "d/x"},
      {"central", ".bak.$VERSION.", "", "d/x", 1, "d/.bak.1.x"},
      {"local", "old/$VERSION_", "", "d/x", 1, "d/old/1_x"},
      {"local", "old/$VERSION_", "", "x", 12, "old/12_x"},
      {"local", "", ".$VERSION", "x", 3, "x.3"},
      {"local", "$VERSION", "", "x", 1, "1x"},
      {"local", "$VERSION-", "-$VERSION", "x", 4, "4-x-4"},
  };
  for (const auto& c : cases) {
    // Every case sets location, prefix and suffix afresh, because preferences last from one case
    // to the next.
    setPref("backuplocation", c.location);
    useTemplates(c.prefix, c.suffix);
    EXPECT_EQ(Path::toString(Stasher::backupName(P(c.path), c.version)), c.name)
        << c.location << " " << c.prefix << " " << c.suffix << " " << c.path << " " << c.version;
  }
}

// The tag becomes [0-9]+ and literal characters such as the dot and star are escaped. When the
// prefix has a directory part, the pattern names that directory instead of the files in it, so
// d/old is ignored while d/1_x is kept.
TEST_F(StasherTest, IgnorePatternsKeepBackupsOutOfSynchronization) {
  struct Case {
    const char* prefix;
    const char* suffix;
    const char* pattern;
    std::vector<const char*> ignored;
    std::vector<const char*> kept;
  } cases[] = {
      {".bak.$VERSION.",
       "",
       "Regex (.*/)?\\.bak\\.[0-9]+\\..*",
       {".bak.1.x", "d/e/.bak.12.x.txt", "y.twyned.bak"},
       {"x", ".bak.x", "bak.1.x", ".bak.1x"}},
      {"old/$VERSION_", "", "Regex (.*/)?old", {"old", "d/old"}, {"x", "older", "d/1_x"}},
      {"", ".$VERSION", "Regex (.*/)?.*\\.[0-9]+", {"x.3", "d/x.10"}, {"x", "x.3a"}},
      {"$VERSION*", "", "Regex (.*/)?[0-9]+\\*.*", {"1*x"}, {"1x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Stasher::ignorePattern(c.prefix, c.suffix), c.pattern) << c.prefix;
    // Emptied for each case, so that a pattern added for an earlier template can't hide a missing
    // one. The name y.twyned.bak doesn't fit the first case's template, which shows that the init
    // adds more than the template's own pattern.
    Pred::setPatterns(Globals::ignorePred, {});
    useTemplates(c.prefix, c.suffix);
    for (const char* p : c.ignored)
      EXPECT_TRUE(Globals::shouldIgnore(P(p))) << c.prefix << " " << p;
    for (const char* p : c.kept) EXPECT_FALSE(Globals::shouldIgnore(P(p))) << c.prefix << " " << p;
  }
}

TEST_F(StasherTest, BadTemplatesStopTheRun) {
  const std::string noTag = "Either backupprefix or backupsuffix must contain '$VERSION'";
  // The count is made within one template at a time: two tags in the prefix or two in the suffix
  // are refused.
  const std::string twice =
      "The tag $VERSION should only appear once in the backupprefix and backupsuffix "
      "preferences.";
  // Covers absolute paths, dot and dot-dot components and empty ones, as in a//, wherever they
  // stand in the prefix.
  const std::string leaves = "The backupprefix preference may only name subdirectories";
  struct Case {
    const char* prefix;
    const char* suffix;
    std::string message;  // a prefix of the message
  } cases[] = {
      {".bak.", "", noTag},
      {"$VERSION/bak.", "", noTag},  // a tag in the directory part does not count
      {"$VERSION.$VERSION", "", twice},
      {"x", "$VERSION$VERSION", twice},
      {"../$VERSION.", "", leaves},
      {"a/../$VERSION.", "", leaves},
      {"/tmp/$VERSION.", "", leaves},
      {"a//$VERSION.", "", leaves},
      {"./$VERSION.", "", leaves},
      {"$VERSION.", "/x", "The backupsuffix preference may not contain '/'"},
  };
  for (const auto& c : cases) {
    // Set directly instead of through useTemplates, so that the exception is thrown inside
    // fatalOf.
    setPref("backupprefix", c.prefix);
    setPref("backupsuffix", c.suffix);
    std::string m = fatalOf([] { Stasher::initBackupsLocal(); });
    // Only the start of the message is compared, and the full text is printed on a mismatch. If
    // nothing was thrown, m is empty and the comparison fails.
    EXPECT_EQ(m.substr(0, c.message.size()), c.message) << c.prefix << " " << c.suffix << ": " << m;
  }
  // A tag in the prefix and another in the suffix are accepted.
  useTemplates("$VERSION.", ".$VERSION");
  EXPECT_EQ(Path::toString(Stasher::backupName(P("x"), 1)), "1.x.1");
}

TEST_F(StasherTest, OldBackupsPreferenceIsTranslated) {
  // The old switch stands for backing up everything beside the originals: it becomes the pattern
  // Name * and the location local.
  setPref("backups", "true");
  Stasher::initBackupsLocal();
  EXPECT_EQ(Pred::patterns(Stasher::backupPred), std::vector<std::string>{"Name *"});
  EXPECT_EQ(Stasher::backuplocation.read(), "local");
  EXPECT_TRUE(Stasher::shouldBackup(P("a/b")));
  // Running it again (each local root does) keeps the translation.
  EXPECT_NO_THROW(Stasher::initBackupsLocal());
  EXPECT_EQ(Pred::patterns(Stasher::backupPred), std::vector<std::string>{"Name *"});

  setPref("backups", "true");

  // These patterns differ from the translated Name *, so together with the old switch they
  // contradict it and the init stops.
  Pred::setPatterns(Stasher::backupPred, {"Name x"});
  Pred::setPatterns(Stasher::backupnotPred, {"Name y"});
  EXPECT_EQ(fatalOf([] { Stasher::initBackupsLocal(); }),
            "Both old 'backups' preference and new 'backup' preference are set!");
}

TEST_F(StasherTest, PredicatesAndAliases) {
  // mirror is another name for backup: d/a.txt is selected by it, d/secret.txt is taken out again
  // by backupnot, and d/a.c matches only backupcurrent, which is a separate choice.
  setPref("mirror", "Name *.txt");
  setPref("backupnot", "Path d/secret.txt");
  setPref("backupcurrent", "Name *.c");
  setPref("backupcurrentnot", "Name skip.c");
  EXPECT_TRUE(Stasher::shouldBackup(P("d/a.txt")));
  EXPECT_FALSE(Stasher::shouldBackup(P("d/secret.txt")));
  EXPECT_FALSE(Stasher::shouldBackup(P("d/a.c")));
  EXPECT_TRUE(Stasher::shouldBackupCurrent(P("a.c")));
  EXPECT_FALSE(Stasher::shouldBackupCurrent(P("skip.c")));
  // Both older names write to maxbackups, so the later setting wins: 5, then 6.
  setPref("backupversions", "5");
  EXPECT_EQ(Stasher::maxbackups.read(), 5);
  setPref("mirrorversions", "6");
  EXPECT_EQ(Stasher::maxbackups.read(), 6);
}

TEST_F(StasherTest, BackupDirectoryPrecedence) {
  // All three sources are set at first and then removed one by one, so each check shows which one
  // comes next: TWYNEDBACKUPDIR, TWYNEDMIRRORDIR, the backupdir preference, and at last the
  // program directory.
  for (const char* d : {"b1", "b2", "b3"}) std::filesystem::create_directories(tmp_ / d);
  ::setenv("TWYNEDBACKUPDIR", (tmp_ / "b1").c_str(), 1);
  ::setenv("TWYNEDMIRRORDIR", (tmp_ / "b2").c_str(), 1);
  setPref("backupdir", tmp_ / "b3");
  EXPECT_EQ(Stasher::backupDirectory(), fs("b1"));
  ::unsetenv("TWYNEDBACKUPDIR");
  EXPECT_EQ(Stasher::backupDirectory(), fs("b2"));
  ::unsetenv("TWYNEDMIRRORDIR");
  EXPECT_EQ(Stasher::backupDirectory(), fs("b3"));
  setPref("backupdir", "");
  EXPECT_EQ(Stasher::backupDirectory(), Os::fileInProgramDir("backup"));
  EXPECT_FALSE(tmp_.exists("home/prog/backup"));  // not created here
}

TEST_F(StasherTest, StashDirectoryFollowsTheLocation) {
  Stasher::initBackupsLocal();
  EXPECT_EQ(Stasher::stashDirectory(r1()), Stasher::backupDirectory());
  // No init follows, because stashDirectory reads the location at every call. Local means the
  // replica's own root.
  setPref("backuplocation", "local");
  EXPECT_EQ(Stasher::stashDirectory(r1()), r1());
  setPref("backuplocation", "nearby");
  const std::string text = "backuplocation preference should be setto central or local.";
  EXPECT_EQ(fatalOf([this] { Stasher::stashDirectory(r1()); }), text);
  // Also when a backup is made: fatal, not a failure of the item.
  setPref("backup", "Name *");
  // The path has to be selected by the backup preference, as ByCopying does nothing for an
  // unselected one.
  tmp_.write("r1/x", "data");
  EXPECT_EQ(fatalOf([this] { Stasher::backup(r1(), P("x"), Stasher::disposition::ByCopying); }),
            text);
}

// Four backups of a file with contents v1 .. v4 keep versions 0 .. maxbackups, newest first.
TEST_F(StasherTest, RotationKeepsMaxbackupsPlusOneVersions) {
  struct Case {
    int maxbackups;
    std::vector<const char*> versions;  // contents of version 0, 1, ...
  } cases[] = {
      {0, {"v4"}},
      {1, {"v4", "v3"}},
      {2, {"v4", "v3", "v2"}},
      {5, {"v4", "v3", "v2", "v1"}},
  };
  local();
  setPref("backup", "Name *");
  for (const auto& c : cases) {
    // Versions left by the previous case would be pushed up with the new ones. After the case with
    // 2, the case with 5 would find an old v4 as version 4, where nothing should be.
    std::filesystem::remove_all(tmp_ / "r1");
    std::filesystem::create_directories(tmp_ / "r1/d");
    // Takes effect without a new init, since the limit is read when a backup is made.
    setPref("maxbackups", std::to_string(c.maxbackups));
    for (const char* v : {"v1", "v2", "v3", "v4"}) {
      tmp_.write("r1/d/x", v);
      Stasher::backup(r1(), P("d/x"), Stasher::disposition::ByCopying);
    }
    // The same contents again store nothing.
    Stasher::backup(r1(), P("d/x"), Stasher::disposition::ByCopying);
    for (std::size_t i = 0; i < c.versions.size(); i++) {
      EXPECT_EQ(tmp_.read("r1/d/.bak." + std::to_string(i) + ".x"), c.versions[i])
          << c.maxbackups << " " << i;
    }
    // The first number past the expected list must be free. With a limit of 1 this is version 2;
    // with 5 it is version 4, which would exist if the repeated v4 had been stored again.
    EXPECT_FALSE(tmp_.exists("r1/d/.bak." + std::to_string(c.versions.size()) + ".x"))
        << c.maxbackups;
    EXPECT_EQ(tmp_.read("r1/d/x"), "v4");
  }
}

TEST_F(StasherTest, AndRemoveAlwaysDeletesThePath) {
  local();
  // Splits the files below into selected (.keep) and unselected ones, since AndRemove has to
  // delete both kinds.
  setPref("backup", "Name *.keep");
  // Not selected: deleted, nothing kept.
  tmp_.write("r1/a.txt", "a");
  Stasher::backup(r1(), P("a.txt"), Stasher::disposition::AndRemove);
  EXPECT_FALSE(tmp_.exists("r1/a.txt"));
  EXPECT_FALSE(tmp_.exists("r1/.bak.0.a.txt"));
  // ByCopying of an unselected path does nothing at all.
  tmp_.write("r1/b.txt", "b");
  Stasher::backup(r1(), P("b.txt"), Stasher::disposition::ByCopying);
  EXPECT_EQ(tmp_.read("r1/b.txt"), "b");
  EXPECT_FALSE(tmp_.exists("r1/.bak.0.b.txt"));
  // Selected: moved to version 0.
  tmp_.write("r1/c.keep", "c1");
  Stasher::backup(r1(), P("c.keep"), Stasher::disposition::AndRemove);
  EXPECT_FALSE(tmp_.exists("r1/c.keep"));
  EXPECT_EQ(tmp_.read("r1/.bak.0.c.keep"), "c1");
  // Equal to version 0: not stored again, still deleted.
  tmp_.write("r1/c.keep", "c1");
  Stasher::backup(r1(), P("c.keep"), Stasher::disposition::AndRemove);
  EXPECT_FALSE(tmp_.exists("r1/c.keep"));
  // Version 1 would appear if the equal contents had been rotated in.
  EXPECT_FALSE(tmp_.exists("r1/.bak.1.c.keep"));
  // Nothing there: nothing happens.
  Stasher::backup(r1(), P("gone.keep"), Stasher::disposition::AndRemove);
}

TEST_F(StasherTest, DirectoryMovesIntoTheBackupsAsOneVersion) {
  local();
  setPref("backup", "Name *");
  std::filesystem::create_directories(tmp_ / "r1/d/e");
  tmp_.write("r1/d/f", "f");
  tmp_.write("r1/d/e/g", "g");
  // The link's text is compared after the move, so the link must arrive as a link and not as a
  // copy of f.
  ASSERT_EQ(::symlink("f", (tmp_ / "r1/d/l").c_str()), 0);
  Stasher::backup(r1(), P("d"), Stasher::disposition::AndRemove);
  EXPECT_FALSE(tmp_.exists("r1/d"));
  // Only the top name gets the version tag; everything below .bak.0.d keeps its own name.
  EXPECT_EQ(tmp_.read("r1/.bak.0.d/f"), "f");
  EXPECT_EQ(tmp_.read("r1/.bak.0.d/e/g"), "g");
  EXPECT_EQ(std::filesystem::read_symlink(tmp_ / "r1/.bak.0.d/l").string(), "f");
}

// ByCopying keeps a copy of the whole tree and leaves the tree where it is.
TEST_F(StasherTest, CopiedTreeWhenKeptByCopying) {
  local();
  setPref("backup", "Name *");
  std::filesystem::create_directories(tmp_ / "r1/d/e");
  tmp_.write("r1/d/e/g", "g");
  // The target doesn't exist, so a copy that followed the link would fail; the link itself has to
  // be recreated.
  ASSERT_EQ(::symlink("nowhere", (tmp_ / "r1/d/l").c_str()), 0);
  Stasher::backup(r1(), P("d"), Stasher::disposition::ByCopying);
  EXPECT_EQ(tmp_.read("r1/d/e/g"), "g");
  EXPECT_EQ(tmp_.read("r1/.bak.0.d/e/g"), "g");
  EXPECT_EQ(std::filesystem::read_symlink(tmp_ / "r1/.bak.0.d/l").string(), "nowhere");
}

TEST_F(StasherTest, CentralLocationMirrorsTheReplica) {
  std::filesystem::create_directories(tmp_ / "central");
  ::chmod((tmp_ / "central").c_str(), 0750);
  ::setenv("TWYNEDBACKUPDIR", (tmp_ / "central").c_str(), 1);
  // The location isn't set here, and the default is central.
  Stasher::initBackupsLocal();
  setPref("backup", "Name *");
  std::filesystem::create_directories(tmp_ / "r1/d/e");
  tmp_.write("r1/d/e/x", "old");
  Stasher::backup(r1(), P("d/e/x"), Stasher::disposition::ByCopying);
  EXPECT_EQ(tmp_.read("central/d/e/x"), "old");
  // The directories made on the way to x take the mode 0750 of the central directory.
  EXPECT_EQ(modeOf(tmp_ / "central/d"), 0750u);
  EXPECT_EQ(modeOf(tmp_ / "central/d/e"), 0750u);
  tmp_.write("r1/d/e/x", "new");
  // The earlier contents move from the plain path to .bak.1.x, and the new ones take the plain
  // path as version 0.
  Stasher::backup(r1(), P("d/e/x"), Stasher::disposition::AndRemove);
  EXPECT_EQ(tmp_.read("central/d/e/x"), "new");
  EXPECT_EQ(tmp_.read("central/d/e/.bak.1.x"), "old");
  EXPECT_FALSE(tmp_.exists("r1/d/e/x"));

  // A missing central directory is created.
  ::setenv("TWYNEDBACKUPDIR", (tmp_ / "fresh").c_str(), 1);
  tmp_.write("r1/y", "y");
  Stasher::backup(r1(), P("y"), Stasher::disposition::ByCopying);
  EXPECT_EQ(tmp_.read("fresh/y"), "y");
}

TEST_F(StasherTest, GetRecentVersionFindsTheNewestMatch) {
  local();
  tmp_.write("r1/.bak.0.x", "other");
  tmp_.write("r1/.bak.1.x", "same");
  tmp_.write("r1/.bak.2.x", "same");
  tmp_.write("r1/.bak.3.x", "late");  // beyond maxbackups
  std::filesystem::create_directories(tmp_ / "r1/.bak.0.y");
  // Takes the fingerprint from a stored file itself, so the searches below can ask for known
  // contents without a written-out digest. The file information must be fetched first, as
  // fingerprint needs it.
  auto fpOf = [this](const std::string& rel) {
    Fileinfo::t info = Fileinfo::get(false, r1(), P(rel));
    return Os::fingerprint(r1(), P(rel), info);
  };
  // Versions 1 and 2 hold the same contents. The search meets version 1 first and returns it,
  // although the fingerprint came from version 2.
  auto found = Stasher::getRecentVersion(r1(), P("x"), fpOf(".bak.2.x"));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs("r1/.bak.1.x"));
  EXPECT_FALSE(Stasher::getRecentVersion(r1(), P("x"), fpOf(".bak.3.x")));
  // Now only version 0 is looked at, so the contents of 1 and 2 are no longer found while those of
  // 0 still are.
  setPref("maxbackups", "0");
  EXPECT_FALSE(Stasher::getRecentVersion(r1(), P("x"), fpOf(".bak.2.x")));
  EXPECT_TRUE(Stasher::getRecentVersion(r1(), P("x"), fpOf(".bak.0.x")));
  // A directory as version 0 is no match and no error.
  EXPECT_FALSE(Stasher::getRecentVersion(r1(), P("y"), fpOf(".bak.0.x")));
}

TEST_F(StasherTest, StashCurrentVersionOfADirectory) {
  ::setenv("TWYNEDBACKUPDIR", (tmp_ / "central").c_str(), 1);
  Stasher::initBackupsLocal();
  // A child is stashed only if it passes both filters: b falls to backupcurrentnot, skipme to
  // ignore. Directories are walked down, so sub/e arrives as well.
  setPref("backupcurrent", "Name *");
  setPref("backupcurrentnot", "Name b");
  setPref("ignore", "Name skip*");
  std::filesystem::create_directories(tmp_ / "r1/d/skipme");
  std::filesystem::create_directories(tmp_ / "r1/d/sub");
  tmp_.write("r1/d/a", "a");
  tmp_.write("r1/d/b", "b");
  tmp_.write("r1/d/skipme/c", "c");
  tmp_.write("r1/d/sub/e", "e");
  Stasher::stashCurrentVersion(r1(), P("d"), std::nullopt);
  EXPECT_EQ(tmp_.read("central/d/a"), "a");
  EXPECT_EQ(tmp_.read("central/d/sub/e"), "e");
  EXPECT_FALSE(tmp_.exists("central/d/b"));       // backupcurrentnot
  EXPECT_FALSE(tmp_.exists("central/d/skipme"));  // ignored, with its subtree
  // Stashing what is already version 0 stores nothing.
  Stasher::stashCurrentVersion(r1(), P("d"), std::nullopt);
  EXPECT_FALSE(tmp_.exists("central/d/.bak.1.a"));
  // A path not selected is left alone.
  setPref("backupcurrentnot", "Name d");
  // Changed contents make a wrong stash visible: central would then hold a2. Excluding d stops the
  // whole call, although a itself is not excluded.
  tmp_.write("r1/d/a", "a2");
  Stasher::stashCurrentVersion(r1(), P("d"), std::nullopt);
  EXPECT_EQ(tmp_.read("central/d/a"), "a");
}

TEST_F(StasherTest, LinksAreStashedAsLinks) {
  ::setenv("TWYNEDBACKUPDIR", (tmp_ / "central").c_str(), 1);
  Stasher::initBackupsLocal();
  // Both preferences are needed, because stashCurrentVersion goes by backupcurrent and backup goes
  // by backup. They share the same stored versions.
  setPref("backupcurrent", "Name *");
  setPref("backup", "Name *");
  ASSERT_EQ(::symlink("../target", (tmp_ / "r1/l").c_str()), 0);
  Stasher::stashCurrentVersion(r1(), P("l"), std::nullopt);
  EXPECT_EQ(std::filesystem::read_symlink(tmp_ / "central/l").string(), "../target");
  // The same text counts as equal: no second version.
  Stasher::stashCurrentVersion(r1(), P("l"), std::nullopt);
  Stasher::backup(r1(), P("l"), Stasher::disposition::ByCopying);
  EXPECT_FALSE(tmp_.exists("central/.bak.1.l"));
  // Another text rotates.
  ::unlink((tmp_ / "r1/l").c_str());
  ASSERT_EQ(::symlink("elsewhere", (tmp_ / "r1/l").c_str()), 0);
  Stasher::backup(r1(), P("l"), Stasher::disposition::ByCopying);
  EXPECT_EQ(std::filesystem::read_symlink(tmp_ / "central/l").string(), "elsewhere");
  // The stash made by stashCurrentVersion is pushed to version 1 by backup, so the two calls
  // rotate one common history.
  EXPECT_EQ(std::filesystem::read_symlink(tmp_ / "central/.bak.1.l").string(), "../target");
}

TEST_F(StasherTest, InitBackupsPreparesEveryRoot) {
  // Two local roots are installed, so the preparation has to bear being run for each of them with
  // the same preferences.
  Globals::setInstalledRootsForTesting(
      {Common::root{Common::Local{}, r1()}, Common::root{Common::Local{}, r2()}});
  // Drops any naming set up earlier, so the name checked below can come only from initBackups.
  Stasher::resetNamingForTesting();
  setPref("backupprefix", "old/$VERSION_");
  Stasher::initBackups();
  EXPECT_EQ(Path::toString(Stasher::backupName(P("d/x"), 2)), "d/old/2_x");
  EXPECT_TRUE(Globals::shouldIgnore(P("d/old")));
  EXPECT_TRUE(Globals::shouldIgnore(P("x.twyned.bak")));
  // This prefix has no version tag, and the failure found for a root must reach the caller of
  // initBackups.
  setPref("backupprefix", "none");
  EXPECT_THROW(Stasher::initBackups(), Util::Fatal);
}

}  // namespace
