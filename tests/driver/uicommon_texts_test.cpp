// The texts through which both interfaces show items, exceptions and ignore patterns.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "driver/uicommon.h"
#include "engine/update.h"
#include "replica/common.h"
#include "replica/globals.h"
#include "replica/os.h"
#include "replica/path.h"
#include "replica/props.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"

namespace {

using Common::direction;
using Common::status;
using T = Fileinfo::fileType;

Path::t P(const char* s) { return Path::fromString(s); }

// The properties are the dummy ones, so the expected texts can be built from
// Props::toString(Props::dummy). Without a third argument the content carries no update, which is
// enough where only type and status are shown.
Common::replicaContent rc(T type, status st, Common::updateItem ui = Common::NoUpdates{}) {
  return Common::replicaContent{type, st, Props::dummy, std::move(ui)};
}

// The direction is passed twice, so both directions stored in the item start out equal.
Common::reconItem different(const char* path, Common::replicaContent a, Common::replicaContent b,
                            direction d) {
  return Common::reconItem{P(path), Common::Different{std::move(a), std::move(b), d, d}};
}

Common::root localRoot(const std::string& p) {
  return {Common::Local{}, Fspath::localString2fspath(p)};
}
Common::root remoteRoot(const std::string& host, const std::string& p) {
  return {Common::Remote{host}, Fspath::localString2fspath(p)};
}

// Update::foundArchives is a global that many of these tests switch to choose between two
// wordings. The fixture saves it before each test and puts it back afterwards, so no test depends
// on which one ran before.
class UicommonTexts : public DriverTest::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    savedFound_ = Update::foundArchives;
  }
  void TearDown() override {
    Update::foundArchives = savedFound_;
    Fixture::TearDown();
  }

 private:
  bool savedFound_ = false;
};

TEST_F(UicommonTexts, IgnorePatterns) {
  // For a/b*c/d.tar.gz the name is the last component and the extension runs from its last dot,
  // giving .gz and not .tar.gz. In .profile the last dot is the first character, so the whole name
  // is the extension. Makefile has no dot, so its extension pattern is the same as its name
  // pattern.
  struct Case {
    const char* path;
    const char* forPath;
    const char* forName;
    const char* forExtension;
  } cases[] = {
      {"a/b*c/d.tar.gz", "Path {a/b\\*c/d.tar.gz}", "Name {d.tar.gz}", "Name {,.}*{.gz}"},
      {"home/.profile", "Path {home/.profile}", "Name {.profile}", "Name {,.}*{.profile}"},
      {"Makefile", "Path {Makefile}", "Name {Makefile}", "Name {Makefile}"},
      {"x/[a]{b}?.c*", "Path {x/\\[a]\\{b}\\?.c\\*}", "Name {\\[a]\\{b}\\?.c\\*}",
       "Name {,.}*{.c\\*}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Uicommon::patternForPath(P(c.path)), c.forPath) << c.path;
    EXPECT_EQ(Uicommon::patternForName(P(c.path)), c.forName) << c.path;
    EXPECT_EQ(Uicommon::patternForExtension(P(c.path)), c.forExtension) << c.path;
  }
  // The empty path is the root. It has a path pattern, but no last component to take a name or
  // extension from, so asking for those is an internal error.
  EXPECT_EQ(Uicommon::patternForPath(Path::empty), "Path {}");
  EXPECT_THROW(Uicommon::patternForName(Path::empty), std::logic_error);
  EXPECT_THROW(Uicommon::patternForExtension(Path::empty), std::logic_error);
  // Nothing but the four wildcard openers is escaped.
  EXPECT_EQ(Uicommon::quotePattern("a\\b]}."), "{a\\b]}.}");
}

TEST_F(UicommonTexts, IndentedPaths) {
  // Leading components shared with the previous path become three blanks each: after a/b/c, the
  // path a/b/d/e shares two, so six blanks stand before d/e. Comparison stops at the first
  // difference, so the b that ends both a/b and a/c/b is still printed. A path that is wholly
  // shared leaves only blanks, and the empty path is shown as a slash.
  struct Case {
    const char* previous;
    const char* path;
    const char* text;
  } cases[] = {
      {"a/b/c", "a/b/d/e", "      d/e"}, {"", "a/b", "a/b"},  {"a/b/c", "", "/"},
      {"a/b/c", "a/b", "      "},        {"x", "a/b", "a/b"}, {"a", "a/b", "   b"},
      {"a/b", "a/c/b", "   c/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Uicommon::indentedPathText(P(c.previous), P(c.path)), c.text)
        << c.previous << " / " << c.path;
}

// Each arrow is five characters wide, which keeps the columns after it in line.
TEST_F(UicommonTexts, DirectionArrows) {
  EXPECT_EQ(Uicommon::directionArrow(direction::Conflict), "<-?->");
  EXPECT_EQ(Uicommon::directionArrow(direction::Merge), "<-M->");
  EXPECT_EQ(Uicommon::directionArrow(direction::Replica1ToReplica2), "---->");
  EXPECT_EQ(Uicommon::directionArrow(direction::Replica2ToReplica1), "<----");
}

TEST_F(UicommonTexts, ShortStatesDependOnWhetherArchivesWereFound) {
  // Every text is padded to eight characters. Only the Created rows differ between the two
  // columns: without archives from an earlier run everything looks created, so the word new would
  // tell the user nothing.
  struct Case {
    T type;
    status st;
    const char* found;
    const char* fresh;
  } cases[] = {
      {T::FILE, status::Unchanged, "        ", "        "},
      {T::ABSENT, status::Unchanged, "        ", "        "},
      {T::ABSENT, status::Deleted, "deleted ", "deleted "},
      {T::FILE, status::Created, "new file", "file    "},
      {T::FILE, status::Modified, "changed ", "changed "},
      {T::FILE, status::PropsChanged, "props   ", "props   "},
      {T::SYMLINK, status::Created, "new link", "link    "},
      {T::SYMLINK, status::Modified, "chgd lnk", "chgd lnk"},
      {T::DIRECTORY, status::Created, "new dir ", "dir     "},
      {T::DIRECTORY, status::Modified, "chgd dir", "chgd dir"},
      {T::DIRECTORY, status::PropsChanged, "props   ", "props   "},
  };
  for (const auto& c : cases) {
    // Set inside the loop because the second half of each pass turns it off again.
    Update::foundArchives = true;
    EXPECT_EQ(Uicommon::replicaStateShort(rc(c.type, c.st)), c.found);
    Update::foundArchives = false;
    EXPECT_EQ(Uicommon::replicaStateShort(rc(c.type, c.st)), c.fresh);
  }
  // Combinations that cannot occur are internal errors.
  for (auto [type, st] : {std::pair{T::FILE, status::Deleted},
                          {T::SYMLINK, status::PropsChanged},
                          {T::ABSENT, status::Created},
                          {T::ABSENT, status::Modified}}) {
    // The short and the long text have to reject the same combinations, so both are tried on each
    // pair.
    EXPECT_THROW(Uicommon::replicaStateShort(rc(type, st)), std::logic_error);
    EXPECT_THROW(Uicommon::replicaStateText(rc(type, st), " "), std::logic_error);
  }
}

TEST_F(UicommonTexts, LongStates) {
  // The expected property text is taken from the code under its own formatting, so this test
  // checks the state column and not how properties are printed.
  const std::string props = Props::toString(Props::dummy);
  Update::foundArchives = true;
  // The state is padded to 17 characters, the length of both unchanged symlink and dir props
  // changed, and then come the separator and the properties. An absent or deleted path has no
  // properties to show, so its text ends without padding or separator.
  struct Case {
    T type;
    status st;
    std::string text;
  } cases[] = {
      {T::ABSENT, status::Deleted, "deleted"},
      {T::ABSENT, status::Unchanged, "absent"},
      {T::FILE, status::Created, "new file         |" + props},
      {T::FILE, status::Modified, "changed file     |" + props},
      {T::FILE, status::PropsChanged, "changed props    |" + props},
      {T::SYMLINK, status::Created, "new symlink      |" + props},
      {T::SYMLINK, status::Modified, "changed symlink  |" + props},
      {T::DIRECTORY, status::Created, "new dir          |" + props},
      {T::DIRECTORY, status::Modified, "changed dir      |" + props},
      {T::DIRECTORY, status::PropsChanged, "dir props changed|" + props},
      {T::FILE, status::Unchanged, "unchanged file   |" + props},
      {T::SYMLINK, status::Unchanged, "unchanged symlink|" + props},
      {T::DIRECTORY, status::Unchanged, "unchanged dir    |" + props},
  };
  for (const auto& c : cases) EXPECT_EQ(Uicommon::replicaStateText(rc(c.type, c.st), "|"), c.text);
  // As in the short form, losing the archives drops the word new. The padding grows to match, so
  // the separator stays in the same place.
  Update::foundArchives = false;
  EXPECT_EQ(Uicommon::replicaStateText(rc(T::FILE, status::Created), "|"),
            "file             |" + props);
  EXPECT_EQ(Uicommon::replicaStateText(rc(T::DIRECTORY, status::Created), "|"),
            "dir              |" + props);
}

TEST_F(UicommonTexts, PreviousPropertiesOnlyWithShowprev) {
  Common::Previous was;
  was.fileType = T::FILE;
  // A length of 42 sets the old properties apart from the dummy ones, so the was text below cannot
  // pass by showing the current properties.
  was.props = Props::setLength(Props::dummy, 42);
  const Common::updateItem fresh = Common::Updates{Common::File{}, Common::New{}};
  const Common::updateItem old = Common::Updates{Common::File{}, was};
  const Common::updateItem none = Common::NoUpdates{};
  const Common::updateItem error = Common::Error{"boom"};
  const std::string props = Props::toString(Props::dummy);

  // The preference is off at first, so even an item that does carry previous properties adds
  // nothing.
  for (const auto& ui : {fresh, old, none, error})
    EXPECT_EQ(Uicommon::previousPropsText(Props::dummy, ui), "");
  EXPECT_EQ(Uicommon::replicaStateText(rc(T::FILE, status::Modified, old), " "),
            "changed file      " + props);

  // From here on the text depends on the update: a new item is marked as new, one with earlier
  // contents shows the old properties, and no update or an error still gives nothing.
  Uicommon::showprevPref.set(true);
  Update::foundArchives = false;
  EXPECT_EQ(Uicommon::previousPropsText(Props::dummy, fresh), " (new)");
  EXPECT_EQ(Uicommon::previousPropsText(Props::dummy, old),
            " (was: " + Props::toString(was.props) + ")");
  EXPECT_EQ(Uicommon::previousPropsText(Props::dummy, none), "");
  EXPECT_EQ(Uicommon::previousPropsText(Props::dummy, error), "");
  // The mark comes from the update item and not from foundArchives, so it appears although the
  // state itself says just file.
  EXPECT_EQ(Uicommon::replicaStateText(rc(T::FILE, status::Created, fresh), " "),
            "file              " + props + " (new)");
  // An unchanged path shows no previous properties even with showprev.
  EXPECT_EQ(Uicommon::replicaStateText(rc(T::FILE, status::Unchanged, fresh), " "),
            "unchanged file    " + props);
}

TEST_F(UicommonTexts, ItemLinesPutThePathInColumn27) {
  Update::foundArchives = true;
  // The second replica is absent and unchanged, so its short state is eight blanks and only the
  // first replica's state is visible.
  auto item = different("a/b/c", rc(T::FILE, status::Modified), rc(T::ABSENT, status::Unchanged),
                        direction::Replica1ToReplica2);
  // These blanks include the empty state of the second replica. The line counts 8 for the first
  // state, 1 blank, 5 for the arrow and these 11, making 25. One more blank after the empty
  // progress text puts the path at index 26.
  const std::string blanks(11, ' ');
  EXPECT_EQ(Uicommon::itemLineText(Path::empty, item, ""), "changed  ---->" + blanks + " a/b/c");
  // A progress text goes in front of that last blank. The seven blanks after it are the separator
  // and six of indentation, because a/b is shared with the previous path and only c is printed.
  EXPECT_EQ(Uicommon::itemLineText(P("a/b/x"), item, "  7%"),
            "changed  ---->" + blanks + "  7%" + std::string(7, ' ') + "c");
  // The arrow starts at index 9, after the eight-character state and a blank. Changing the item's
  // direction must change it without rebuilding the item.
  std::get<Common::Different>(item.replicas).direction = direction::Conflict;
  EXPECT_EQ(Uicommon::itemLineText(Path::empty, item, "").substr(9, 5), "<-?->");

  // A problem has no states or direction. The word error takes the arrow's place after nine
  // blanks, and twelve more make 9 + 5 + 12 = 26, the same start for the path.
  Common::reconItem problem{P("a/b/c"), Common::Problem{"bad"}};
  EXPECT_EQ(Uicommon::itemLineText(Path::empty, problem, ""),
            "         error" + std::string(12, ' ') + "a/b/c");
  // find() counts from 0, so 26 is column 27.
  EXPECT_EQ(Uicommon::itemLineText(Path::empty, item, "").find("a/b/c"), 26u);
  EXPECT_EQ(Uicommon::itemLineText(Path::empty, problem, "").find("a/b/c"), 26u);
}

// With one local and one remote root the columns read local and the host name. Two local roots
// would both read local, so the last components of their paths are used instead. Two remote roots
// are an internal error.
TEST_F(UicommonTexts, RootColumns) {
  using Uicommon::rootColumnNames;
  EXPECT_EQ(rootColumnNames(12, {localRoot("/home/u/one"), remoteRoot("server", "/x")}),
            std::make_pair(std::string("local       "), std::string("server      ")));
  // The host name has 13 characters and the column 12, so it is cut to nine and three dots are
  // added, which fills the width exactly.
  EXPECT_EQ(rootColumnNames(12, {remoteRoot("averylonghost", "/x"), localRoot("/y")}),
            std::make_pair(std::string("averylong..."), std::string("local       ")));
  EXPECT_EQ(rootColumnNames(12, {localRoot("/data/sync/left"), localRoot("/data/sync/right")}),
            std::make_pair(std::string("left        "), std::string("right       ")));
  EXPECT_THROW(rootColumnNames(12, {remoteRoot("a", "/x"), remoteRoot("b", "/y")}),
               std::logic_error);

  // The header takes its names from the installed roots, so they are set directly here, without a
  // connection.
  Globals::setInstalledRootsForTesting({localRoot("/data/left"), localRoot("/data/right")});
  EXPECT_EQ(Uicommon::rootsHeaderText(), "left           right              ");
}

TEST_F(UicommonTexts, ItemDetails) {
  Update::foundArchives = true;
  Globals::setInstalledRootsForTesting({localRoot("/data/left"), localRoot("/data/right")});
  const std::string props = Props::toString(Props::dummy);
  // The second replica is deleted, so its line ends after the state, while the first one shows its
  // properties after the two-blank separator.
  auto item = different("f", rc(T::FILE, status::Modified), rc(T::ABSENT, status::Deleted),
                        direction::Conflict);
  EXPECT_EQ(Uicommon::itemDetailsText(item, "  "),
            "left         : changed file       " + props + "\nright        : deleted");
  // A problem belongs to no single replica, so no root names appear. This text ends with a
  // newline, unlike the one for two replicas.
  EXPECT_EQ(Uicommon::itemDetailsText(Common::reconItem{P("f"), Common::Problem{"no way"}}, "  "),
            "Error: no way\n");
}

TEST_F(UicommonTexts, ExceptionTexts) {
  // The generic parameter keeps the exact type of each exception. A parameter of a base class type
  // would cut the object down, and the text chosen for it would be wrong.
  auto text = [](auto e) { return Uicommon::exceptionText(std::make_exception_ptr(e)); };
  EXPECT_EQ(text(Uicommon::Terminated{}), "Terminated!");
  EXPECT_EQ(text(Util::Fatal("disk gone")), "Fatal error: disk gone");
  EXPECT_EQ(text(Util::Transient("busy")), "Error: busy");
  // A refused value is the user's mistake, not a fault of the program.
  EXPECT_EQ(text(Prefs::IllegalValue("x: not a pattern")), "Fatal error: x: not a pattern");
  EXPECT_EQ(text(Platform::NotFound{}), "Uncaught exception Not_found");
  // An int is no standard exception and has no message, so only the start of the text is checked.
  // rfind with position 0 can match only at the very beginning.
  EXPECT_EQ(Uicommon::exceptionText(std::make_exception_ptr(42)).rfind("Uncaught exception ", 0),
            0u);
}

// The root path gets its own wording, since an empty name in a list would tell the user nothing.
// Other paths are listed one to a line in quotes.
TEST_F(UicommonTexts, EmptiedPathsWarning) {
  EXPECT_EQ(Uicommon::emptiedPathsWarning({Path::empty}),
            "The root of one of the replicas has been completely emptied.\n"
            "Twyned may delete everything in the other replica.");
  EXPECT_EQ(Uicommon::emptiedPathsWarning({P("a/b"), P("c")}),
            "The following paths have been completely emptied in one replica:\n"
            "  'a/b'\n  'c'\n"
            "Twyned may delete everything below these paths in the other replica.");
}

TEST_F(UicommonTexts, DifferencesNeedAFileOnBothSides) {
  std::vector<std::string> errors;
  auto error = [&](const std::string& m) { errors.push_back(m); };
  // Showing anything is a failure here: both items must be turned away with a message before a
  // difference is made.
  auto show = [](const std::string&, const std::string&) { FAIL() << "nothing to show"; };
  // One side is a directory, so there are no two files to compare. The second item has no replicas
  // at all, and its message gives that reason instead.
  Uicommon::showFileDifferences(different("d", rc(T::DIRECTORY, status::Modified),
                                          rc(T::FILE, status::Unchanged), direction::Conflict),
                                show, error, Twutil::File::dummy);
  Uicommon::showFileDifferences(Common::reconItem{P("d"), Common::Problem{"x"}}, show, error,
                                Twutil::File::dummy);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Can't diff: path doesn't refer to a file in both replicas",
                        "Can't diff files: there was a problem during update detection"}));
}

TEST_F(UicommonTexts, IgnoringThePathAddsThePatternEverywhere) {
  // The pattern is saved in the current profile, so the program directory and a profile name have
  // to be in place before the call.
  Os::createProgramDir();
  Prefs::setProfileName("default");
  Uicommon::ignorePermanently("Name {*.o}");
  // The pattern works at once, without reloading the profile. A Name pattern is matched against
  // the last component, so it also reaches a file below src.
  EXPECT_TRUE(Globals::shouldIgnore(P("src/main.o")));
  EXPECT_FALSE(Globals::shouldIgnore(P("src/main.c")));
  EXPECT_NE(tmp.read("progdir/default.prf").find("ignore = Name {*.o}\n"), std::string::npos);
  EXPECT_NE(Trace::majorStatus(), "");
}

TEST_F(UicommonTexts, IgnoringTheRootPathChangesNothing) {
  Os::createProgramDir();
  Prefs::setProfileName("default");
  try {
    Uicommon::ignorePermanently(Uicommon::patternForPath(Path::empty));
    FAIL() << "accepted the root path";
  } catch (const Util::Transient& e) {
    EXPECT_STREQ(e.what(), "Can't ignore the root path!");
  }
  // Nothing was added in memory and no profile was written, so the refusal has to come before both
  // steps.
  EXPECT_TRUE(Pred::patterns(Globals::ignorePred).empty());
  EXPECT_FALSE(tmp.exists("progdir/default.prf"));
}

TEST_F(UicommonTexts, UsageTextsAndExitCodes) {
  // The other two usage texts are built on this one, so their expectations reuse usageBase() and
  // its wording is spelled out only once.
  EXPECT_EQ(Uicommon::usageBase(),
            "Usage: twyned [options]\n    or twyned root1 root2 [options]\n"
            "    or twyned profilename [options]\n");
  EXPECT_EQ(Uicommon::usageText(), Uicommon::usageBase() + "\nOptions: ");
  EXPECT_EQ(Uicommon::shortUsageText(),
            Uicommon::usageBase() +
                "\nFor a list of options, type \"twyned -help\".\n"
                "For a tutorial on basic usage, type \"twyned -doc tutorial\".\n"
                "For other documentation, type \"twyned -doc topics\".\n");
  // All four combinations are covered. The second flag outweighs the first: with both set the code
  // is 2, not 1 or 3.
  EXPECT_EQ(Uicommon::exitCodeFor(false, false), 0);
  EXPECT_EQ(Uicommon::exitCodeFor(true, false), 1);
  EXPECT_EQ(Uicommon::exitCodeFor(false, true), 2);
  EXPECT_EQ(Uicommon::exitCodeFor(true, true), 2);
  EXPECT_EQ(Uicommon::connectingMessage(), "Contacting server...");
}

}  // namespace
