// The rules behind what the graphical interface shows, checked without a display.
#include "gtk/uigtk2.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "driver/driver_fixture.h"
#include "engine/update.h"
#include "replica/os.h"
#include "twbase/trace.h"

namespace {

using Common::direction;
using Common::status;
using T = Fileinfo::fileType;

Path::t P(const char* s) { return Path::fromString(s); }

Common::replicaContent rc(T type, status st) {
  return Common::replicaContent{type, st, Props::dummy, Common::NoUpdates{}};
}
// The direction is given twice, as the current and as the default one, so a fresh item does not
// count as changed. An absent second side is marked deleted, otherwise unchanged.
Common::reconItem different(const char* path, direction d, T t1 = T::FILE, T t2 = T::FILE) {
  return Common::reconItem{
      P(path),
      Common::Different{rc(t1, status::Modified),
                        rc(t2, t2 == T::ABSENT ? status::Deleted : status::Unchanged), d, d}};
}
Common::reconItem problem(const char* path) {
  return Common::reconItem{P(path), Common::Problem{"bad"}};
}
Uigtk2::ItemState state(Common::reconItem ri) { return Uigtk2::ItemState{std::move(ri), 0, {}}; }
// Builds an item with an outcome. Having one at all is what marks it as processed, whether it
// succeeded or failed; a failed one carries the text "it broke".
Uigtk2::ItemState done(Common::reconItem ri, bool ok, std::optional<std::string> details = {}) {
  Uigtk2::ItemState s = state(std::move(ri));
  s.whatHappened = std::make_pair(Uigtk2::Outcome{ok, ok ? "" : "it broke"}, details);
  return s;
}
// Takes ints so that values above 0x7F can be listed in braces without a narrowing error where
// char is signed.
std::string bytes(std::initializer_list<int> bs) {
  std::string s;
  for (int b : bs) s.push_back(static_cast<char>(b));
  return s;
}

// Captures displayed messages in shown and calls Uigtk2::init before and after each test, since
// these tests work on the interface's globals.
class Uigtk2Test : public DriverTest::Fixture {
 protected:
  void SetUp() override {
    DriverTest::Fixture::SetUp();
    Uigtk2::init();
    // The displayer installed next captures this, so the old one is kept for TearDown to restore
    // before the fixture goes away.
    oldDisplayer_ = Trace::messageDisplayer;
    Trace::messageDisplayer = [this](const std::string& s) { shown.push_back(s); };
    Update::foundArchives = true;
  }
  void TearDown() override {
    Trace::messageDisplayer = oldDisplayer_;
    Uigtk2::init();
    DriverTest::Fixture::TearDown();
  }
  std::vector<std::string> shown;

 private:
  std::function<void(const std::string&)> oldDisplayer_;
};

// ---- Display texts ----

TEST(Uigtk2DisplayText, KeepsWellFormedUtf8AndReencodesOtherBytesAsLatin1) {
  // Well-formed UTF-8 must pass unchanged. In the ill-formed cases each byte from 0x80 up becomes
  // the two-byte form of the Latin-1 character with that number: 0xE9 becomes C3 A9. The F4 90
  // case starts a code point beyond U+10FFFF, while E0 A0 80 is the smallest valid three-byte
  // sequence. The last case is built with an explicit length to keep its NUL byte.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {bytes({0xE9}), bytes({0xC3, 0xA9})},
      {bytes({0xE2, 0x82}), bytes({0xC3, 0xA2, 0xC2, 0x82})},  // truncated sequence
      {bytes({0xC0, 0x80}), bytes({0xC3, 0x80, 0xC2, 0x80})},  // overlong
      {bytes({0xED, 0xA0, 0x80}), bytes({0xC3, 0xAD, 0xC2, 0xA0, 0xC2, 0x80})},  // surrogate
      {bytes({0xF4, 0x90, 0x80, 0x80}).substr(0, 2), bytes({0xC3, 0xB4, 0xC2, 0x90})},
      {bytes({0xE0, 0xA0, 0x80}), bytes({0xE0, 0xA0, 0x80})},
      {bytes({0xFF, 'a'}), bytes({0xC3, 0xBF, 'a'})},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(Uigtk2::toDisplayText(c.in), c.out) << c.in;
}

TEST(Uigtk2DisplayText, Cp1250MapsThroughTheCodePage) {
  // In this code page 0x8A is U+0160, encoded as C5 A0, where Latin-1 would give U+008A. Byte 0x81
  // has no character assigned and comes out as U+0081.
  EXPECT_EQ(Uigtk2::cp1250ToUtf8(bytes({0x8A})), bytes({0xC5, 0xA0}));
  EXPECT_EQ(Uigtk2::cp1250ToUtf8(bytes({0xBC})), bytes({0xC4, 0xBD}));
  EXPECT_EQ(Uigtk2::cp1250ToUtf8(bytes({0x81})), bytes({0xC2, 0x81}));
  EXPECT_EQ(Uigtk2::cp1250ToUtf8(bytes({0x80})), bytes({0xE2, 0x82, 0xAC}));
  EXPECT_EQ(Uigtk2::cp1250ToUtf8("Tutorial\n"), "Tutorial\n");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The input is 1280 bytes and the output is longer, as bytes from 0x80 up take two or three
  // bytes each. The next check relies on toDisplayText leaving only well-formed text unchanged.
  const std::string big = Uigtk2::cp1250ToUtf8(all + all + all + all + all);
  EXPECT_EQ(Uigtk2::toDisplayText(big), big);  // always valid UTF-8, whatever the length
}

TEST(Uigtk2DisplayText, MarkupAndConversionsNeverFail) {
  EXPECT_EQ(Uigtk2::primaryText("a<b"), "<span weight=\"bold\" size=\"larger\">a&lt;b</span>");
  EXPECT_EQ(Uigtk2::escapeMarkup("x & \"y\""), "x &amp; &quot;y&quot;");
  // The lone 0xE9 is not valid UTF-8 and is re-encoded; the path below already is valid and stays
  // as it is.
  EXPECT_EQ(Uigtk2::pathToDisplay(bytes({'a', 0xE9})), bytes({'a', 0xC3, 0xA9}));
  EXPECT_EQ(Uigtk2::pathToDisplay("d/\xC3\xA9"), "d/\xC3\xA9");
  EXPECT_FALSE(Uigtk2::fileNameToDisplay(bytes({'a', 0xE9})).empty());
}

// ---- Busy guard and modality ----

TEST_F(Uigtk2Test, ASecondActionWhileBusyIsRefusedAndTheFirstGoesOn) {
  // The inner call comes while the outer one still runs: it must skip its function, show one
  // message and leave busy set for the outer action, which clears it on return.
  int runs = 0, nested = 0;
  Uigtk2::unlessBusy([&] {
    ++runs;
    Uigtk2::unlessBusy([&] { ++nested; });
    EXPECT_TRUE(Uigtk2::busy);
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(nested, 0);
  EXPECT_FALSE(Uigtk2::busy);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("Synchronizer is busy, please wait.."), std::string::npos);
  // The text ends in exactly two dots, so a search for three must find nothing.
  EXPECT_EQ(shown[0].find("..."), std::string::npos);

  // An exception passes through unlessBusy to the caller without the flag being cleared on the
  // way.
  EXPECT_THROW(Uigtk2::unlessBusy([] { throw Util::Transient("x"); }), Util::Transient);
  EXPECT_TRUE(Uigtk2::busy);  // the fatal-error dialog ends the process in that case
}

// Every warning or critical that GLib or GTK logs while it lives fails the test.
class LoggedProblemsFail {
 public:
  // g_log_set_default_handler returns the handler it replaces, which the destructor puts back. The
  // handler is global to the process, so without that it would go on failing later tests.
  LoggedProblemsFail() { old_ = g_log_set_default_handler(&fail, nullptr); }
  ~LoggedProblemsFail() { g_log_set_default_handler(old_, nullptr); }
  // A copy would restore the old handler a second time, and too early if it died first.
  LoggedProblemsFail(const LoggedProblemsFail&) = delete;
  LoggedProblemsFail& operator=(const LoggedProblemsFail&) = delete;

 private:
  // GLib takes a plain function pointer, so this has to be static. The domain may be null, which
  // must not be streamed as a string.
  static void fail(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    // The level is a bit mask that can carry further flags besides the severity, so it is tested
    // with a mask, not for equality.
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
      ADD_FAILURE() << (domain ? domain : "") << ": " << message;
  }
  GLogFunc old_;
};

TEST_F(Uigtk2Test, ModalityDoesNothingBeforeAMainWindowExists) {
  // The rest of the test means something only without a main window, so this is asserted first.
  ASSERT_EQ(Uigtk2::mainWindow, nullptr);
  LoggedProblemsFail guard;
  Uigtk2::beginModal(nullptr);  // GTK would complain of a window that is none
  Uigtk2::endModal();
}

// ---- Main window texts ----

TEST(Uigtk2MainWindow, TitlesFromProfileAndLabel) {
  // The name "default" is left out of the shown text. A label stands alone beside it or beside an
  // empty profile name only in the first case's absence of both, and in parentheses after any
  // other name. The title puts a non-empty shown text in brackets.
  struct Case {
    const char *p, *label, *shown, *title;
  } cases[] = {
      {"", "L", "", "Twyned"},
      {"default", "", "", "Twyned"},
      {"default", "Home", "Home", "Twyned [Home]"},
      {"work", "", "work", "Twyned [work]"},
      {"work", "Home", "work (Home)", "Twyned [work (Home)]"},
  };
  for (auto c : cases) {
    EXPECT_EQ(Uigtk2::shownProfileName(c.p, c.label), c.shown) << c.p << "/" << c.label;
    EXPECT_EQ(Uigtk2::mainTitleText(c.shown), c.title);
  }
}

TEST(Uigtk2MainWindow, ColumnTitlesCutFromTheRootsHeader) {
  // Each root's part of the header is cut to a common width and gets a leading space; the action
  // and status titles are fixed texts placed between and after them.
  auto t = Uigtk2::columnTitles("local          //host/dir       ");
  EXPECT_EQ(t[0], " local        ");
  EXPECT_EQ(t[1], "  Action  ");
  EXPECT_EQ(t[2], " //host/dir   ");
  EXPECT_EQ(t[3], "  Status  ");
  EXPECT_EQ(t[4], " Path");
}

TEST_F(Uigtk2Test, RowCellsAndStatusTexts) {
  // One item for each kind of status cell: not yet processed, succeeded, failed, skipped conflict
  // and problem.
  Uigtk2::theState = {state(different("a/b", direction::Replica1ToReplica2)),
                      done(different("a/c", direction::Replica2ToReplica1), true),
                      done(different("a/d", direction::Merge), false),
                      done(different("a/e", direction::Conflict), true), done(problem("z"), false)};
  auto c0 = Uigtk2::rowColumns(0);
  EXPECT_EQ(c0[0], "changed ");
  EXPECT_EQ(c0[1], "---->");
  EXPECT_EQ(c0[3], "      ");
  EXPECT_EQ(c0[4], "a/b");
  auto c1 = Uigtk2::rowColumns(1);
  EXPECT_EQ(c1[1], "<----");
  EXPECT_EQ(c1[3], "done  ");
  EXPECT_EQ(c1[4], "   c");  // indented under the previous path
  EXPECT_EQ(Uigtk2::rowColumns(2)[3], "failed");
  EXPECT_EQ(Uigtk2::rowColumns(2)[1], "<-M->");
  EXPECT_EQ(Uigtk2::rowColumns(3)[3], "      ");  // a conflict is skipped, never "done"
  auto c4 = Uigtk2::rowColumns(4);
  EXPECT_EQ(c4[1], "error");
  // The outcome of this item is a failure, yet the status stays blank; the action column already
  // says error.
  EXPECT_EQ(c4[3], "      ");
  EXPECT_EQ(c4[4], "z");
}

TEST(Uigtk2MainWindow, IconsForArrowTexts) {
  EXPECT_EQ(Uigtk2::iconForArrow("---->"), Uigtk2::Icon::RightArrow);
  EXPECT_EQ(Uigtk2::iconForArrow("<----"), Uigtk2::Icon::LeftArrow);
  EXPECT_EQ(Uigtk2::iconForArrow("<-?->"), Uigtk2::Icon::Question);
  EXPECT_EQ(Uigtk2::iconForArrow("<-M->"), Uigtk2::Icon::Merge);
  EXPECT_EQ(Uigtk2::iconForArrow("error"), Uigtk2::Icon::Failure);
  // A text that is no known arrow is a programming error and throws instead of getting a
  // substitute icon.
  EXPECT_THROW(Uigtk2::iconForArrow("<==>"), std::logic_error);

  auto ri = different("f", direction::Replica1ToReplica2);
  EXPECT_FALSE(Uigtk2::directionChanged(ri));
  std::get<Common::Different>(ri.replicas).direction = direction::Replica2ToReplica1;
  EXPECT_TRUE(Uigtk2::directionChanged(ri));  // drawn in 8888FF
  // Turning the direction back to the default makes the item unchanged again: the two values are
  // compared, and past edits are not remembered.
  std::get<Common::Different>(ri.replicas).direction = direction::Replica1ToReplica2;
  EXPECT_FALSE(Uigtk2::directionChanged(ri));
  EXPECT_FALSE(Uigtk2::directionChanged(problem("p")));
}

TEST(Uigtk2MainWindow, SensitivityFollowsTheSelectedItem) {
  auto files = different("f", direction::Replica1ToReplica2);
  auto dirs = different("d", direction::Replica1ToReplica2, T::DIRECTORY, T::DIRECTORY);
  // Actions need an item without an outcome. The diff stays available after processing, but needs
  // files rather than directories, and gives way to the details button when the outcome carries a
  // details text.
  struct Case {
    std::optional<Uigtk2::ItemState> sel;
    bool action, diff, details;
  } cases[] = {
      {std::nullopt, false, false, false},
      {state(files), true, true, false},
      {state(dirs), true, false, false},
      {done(files, true), false, true, false},
      {done(files, false), false, true, false},
      {done(files, false, "merge said no"), false, false, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A null pointer stands for no selected row.
    auto s = Uigtk2::sensitivityFor(c.sel ? &*c.sel : nullptr);
    EXPECT_EQ(s.action, c.action) << i;
    EXPECT_EQ(s.diff, c.diff) << i;
    EXPECT_EQ(s.detailsShown, c.details) << i;
    ++i;
  }
}

TEST(Uigtk2MainWindow, NextInterestingSkipsProblemsAndWithAutoDecidedItems) {
  std::vector<Uigtk2::ItemState> items = {
      state(problem("p")), state(different("a", direction::Replica1ToReplica2)),
      state(different("b", direction::Conflict)), state(different("c", direction::Merge))};
  // The search begins after the given row, or at the top without one, and passes over the problem
  // in row 0. With true as the last argument, row 1 and the merge in row 3 are passed over too, so
  // that from row 2 nothing is left.
  EXPECT_EQ(Uigtk2::nextInteresting(items, std::nullopt, false), 1);
  EXPECT_EQ(Uigtk2::nextInteresting(items, 1, false), 2);
  EXPECT_EQ(Uigtk2::nextInteresting(items, std::nullopt, true), 2);
  EXPECT_EQ(Uigtk2::nextInteresting(items, 2, true), std::nullopt);
  EXPECT_EQ(Uigtk2::nextInteresting({}, std::nullopt, false), std::nullopt);
}

TEST(Uigtk2MainWindow, ScrollPositions) {
  // With no rows at all the result must still be a plain 0, not the outcome of a division by zero.
  EXPECT_EQ(Uigtk2::scrollPosition(0, 0), 0.0);
  EXPECT_EQ(Uigtk2::scrollPosition(0, 1), 0.0);
  EXPECT_EQ(Uigtk2::scrollPosition(0, 3), 0.25);
  EXPECT_EQ(Uigtk2::scrollPosition(9, 10), 1.0);  // never past the end
  // The figures fit ten rows, 0 to 9, sharing the range 0 to 100: row 4 starts at 100 * 4 / 10 =
  // 40. Row 9 would start at 90, but a page of 20 must still fit, which caps the value at 80.
  EXPECT_EQ(Uigtk2::visibleRowValue(0, 100, 20, 4, 9), 40.0);
  EXPECT_EQ(Uigtk2::visibleRowValue(0, 100, 20, 9, 9), 80.0);
}

TEST(Uigtk2MainWindow, StatusAndProgressTexts) {
  // The first text is padded to 30 columns: 7 letters and 23 spaces. One that is already longer is
  // not cut and gets two spaces as a separator.
  EXPECT_EQ(Uigtk2::formatStatus("Looking", "a/b"), "Looking" + std::string(23, ' ') + "a/b");
  const std::string longMajor(40, 'x');
  EXPECT_EQ(Uigtk2::formatStatus(longMajor, "m"), longMajor + "  m");
  EXPECT_EQ(Uigtk2::progressStatusText(0, 100, "r", false), "start ");
  // A total of 0 gives the starting text, so no percentage is computed from it. With 50 of 200 the
  // result is 25%.
  EXPECT_EQ(Uigtk2::progressStatusText(10, 0, "r", false), "start ");
  EXPECT_EQ(Uigtk2::progressStatusText(50, 200, "r", false), " 25%");
  EXPECT_EQ(Uigtk2::progressStatusText(50, 200, "l", true), "l/ 25%");
}

TEST(Uigtk2MainWindow, BytesWrittenCountOnTheReceivingHost) {
  auto ltr = different("f", direction::Replica1ToReplica2);
  auto rtl = different("f", direction::Replica2ToReplica1);
  auto merge = different("f", direction::Merge);
  // The two flags say whether the first and the second root are local. Left to right writes into
  // the second root, so the second flag decides here, and the first one for the other direction.
  EXPECT_TRUE(Uigtk2::writtenOnClient(ltr, false, true));
  EXPECT_FALSE(Uigtk2::writtenOnClient(ltr, true, false));
  EXPECT_TRUE(Uigtk2::writtenOnClient(rtl, true, false));
  EXPECT_FALSE(Uigtk2::writtenOnClient(rtl, false, true));
  // A merge counts as written on the client even when neither root is local.
  EXPECT_TRUE(Uigtk2::writtenOnClient(merge, false, false));
  EXPECT_THROW(Uigtk2::writtenOnClient(problem("p"), true, true), std::logic_error);
}

// ---- Scan and propagation texts ----

TEST(Uigtk2Scan, SummaryLines) {
  EXPECT_EQ(Uigtk2::scanResultText(true, false), "Everything is up to date");
  EXPECT_EQ(Uigtk2::scanResultText(true, true),
            "Replicas have been changed only in identical ways since last sync");
  // As soon as there are items to show, the second argument no longer matters for the text in this
  // case.
  EXPECT_EQ(Uigtk2::scanResultText(false, true),
            "Check and/or adjust selected actions; then press Go");
  const std::string head = "Synchronization complete         ";
  // A count of zero is left out along with its comma, and "failure" takes a plural while "skipped"
  // does not.
  EXPECT_EQ(Uigtk2::completionText(1, 2), head + "1 failure, 2 skipped");
  EXPECT_EQ(Uigtk2::completionText(2, 0), head + "2 failures");
  EXPECT_EQ(Uigtk2::completionText(0, 1), head + "1 skipped");
  EXPECT_EQ(Uigtk2::completionText(0, 0), head);
}

TEST(Uigtk2Scan, RecheckTakesUnfinishedFailedAndSkippedPaths) {
  // The conflict and the problem carry a successful outcome on purpose: they must be taken up
  // again regardless, because nothing was propagated for them. The order of the items is kept.
  std::vector<Uigtk2::ItemState> items = {
      done(different("ok", direction::Replica1ToReplica2), true),
      done(different("conflict", direction::Conflict), true),
      done(different("failed", direction::Replica1ToReplica2), false),
      state(different("pending", direction::Replica1ToReplica2)), done(problem("problem"), true)};
  auto paths = Uigtk2::unfinishedPaths(items);
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(Path::toString(paths[0]), "conflict");
  EXPECT_EQ(Path::toString(paths[1]), "failed");
  EXPECT_EQ(Path::toString(paths[2]), "pending");
  EXPECT_EQ(Path::toString(paths[3]), "problem");
}

// ---- Item actions ----

TEST(Uigtk2Actions, DirectionTextsNameTheHostsWhenTheyDiffer) {
  // Equal host names could not tell the two sides apart, so the texts fall back to left and right.
  EXPECT_EQ(Uigtk2::directionTexts("local", "local"),
            std::make_pair(std::string("left to right"), std::string("right to left")));
  EXPECT_EQ(Uigtk2::directionTexts("local", "far"),
            std::make_pair(std::string("from local to far"), std::string("from far to local")));
}

TEST_F(Uigtk2Test, DirectionChangesOnlyForUnfinishedItemsWithTwoContents) {
  // The three rows cover a changeable item, a problem, which has no direction to change, and an
  // item that already has an outcome.
  Uigtk2::theState = {state(different("a", direction::Conflict)), state(problem("p")),
                      done(different("b", direction::Conflict), true)};
  auto toMerge = [](direction& d) { d = direction::Merge; };
  EXPECT_FALSE(Uigtk2::applyDirectionToCurrent(toMerge));  // no current row
  Uigtk2::current = 0;
  EXPECT_TRUE(Uigtk2::applyDirectionToCurrent(toMerge));
  EXPECT_EQ(std::get<Common::Different>(Uigtk2::theState[0].ri.replicas).direction,
            direction::Merge);
  Uigtk2::current = 1;
  EXPECT_FALSE(Uigtk2::applyDirectionToCurrent(toMerge));
  Uigtk2::current = 2;
  EXPECT_FALSE(Uigtk2::applyDirectionToCurrent(toMerge));
  // The refused call must leave the item alone, not merely return false.
  EXPECT_EQ(std::get<Common::Different>(Uigtk2::theState[2].ri.replicas).direction,
            direction::Conflict);
}

TEST(Uigtk2Actions, IgnoringKeepsTheSelectionOnTheFollowingItem) {
  // Matches the path itself or anything below it. The slash matters: "d" takes in "d/x" but would
  // not take in "dd".
  auto under = [](const char* prefix) {
    return [prefix](const Path::t& p) {
      std::string s = Path::toString(p);
      return s == prefix || s.rfind(std::string(prefix) + "/", 0) == 0;
    };
  };
  std::vector<Uigtk2::ItemState> items = {
      state(different("a", direction::Conflict)), state(different("d", direction::Conflict)),
      state(different("d/x", direction::Conflict)), state(different("e", direction::Conflict))};
  std::optional<int> cur = 1;
  // Rows 1 and 2 both go, the selected one among them. Item e slides from row 3 to row 1, so the
  // unchanged index now selects it.
  Uigtk2::dropItems(items, cur, under("d"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Path::toString(items[1].ri.path), "e");
  EXPECT_EQ(cur, 1);

  cur = 1;  // an ignored item above the selection moves it up
  Uigtk2::dropItems(items, cur, under("a"));
  EXPECT_EQ(cur, 0);

  Uigtk2::dropItems(items, cur, under("e"));  // the last remaining item
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(cur, std::nullopt);

  items = {state(different("a", direction::Conflict)), state(different("b", direction::Conflict))};
  cur = 1;
  Uigtk2::dropItems(items, cur, under("b"));  // the last row: the selection moves back
  EXPECT_EQ(cur, 0);
  // Without a selection, dropping items must not create one.
  cur.reset();
  Uigtk2::dropItems(items, cur, under("zzz"));
  EXPECT_EQ(cur, std::nullopt);
}

// ---- Root dialogs ----

TEST(Uigtk2Roots, IntegersAsThePortCheckReadsThem) {
  EXPECT_EQ(Uigtk2::readInteger("22"), 22);
  EXPECT_EQ(Uigtk2::readInteger("-5"), -5);
  // The prefixes 0x, 0o and 0b choose base 16, 8 and 2: 0x1f is 1 * 16 + 15 = 31 and 0o17 is 8 + 7
  // = 15.
  EXPECT_EQ(Uigtk2::readInteger("0x1f"), 31);
  EXPECT_EQ(Uigtk2::readInteger("0o17"), 15);
  EXPECT_EQ(Uigtk2::readInteger("0b101"), 5);
  // The whole text has to be a number: a lone sign or prefix, surrounding blanks, trailing letters
  // and digits outside the base are refused. The long number exceeds 64 bits and gives no value
  // instead of wrapping round.
  for (const char* bad : {"", "-", "x1", "1x", "0x", " 1", "1 ", "99999999999999999999", "0b2"})
    EXPECT_EQ(Uigtk2::readInteger(bad), std::nullopt) << bad;
}

TEST(Uigtk2Roots, PortErrors) {
  using Uigtk2::Protocol;
  // A socket connection cannot do without a port, while for ssh an empty field is accepted; text
  // that is no integer is refused for both.
  EXPECT_EQ(Uigtk2::portError(Protocol::SOCKET, ""), "Please enter a port");
  EXPECT_EQ(Uigtk2::portError(Protocol::SOCKET, "x1"), "The port you specify must be an integer");
  EXPECT_EQ(Uigtk2::portError(Protocol::SSH, "x1"), "The port you specify must be an integer");
  EXPECT_EQ(Uigtk2::portError(Protocol::SSH, ""), std::nullopt);
  EXPECT_EQ(Uigtk2::portError(Protocol::SOCKET, "4040"), std::nullopt);
  EXPECT_EQ(Uigtk2::portError(Protocol::Local, "x1"), std::nullopt);  // not looked at
}

TEST_F(Uigtk2Test, RootTextsFromTheFields) {
  using Uigtk2::Protocol;
  struct Case {
    Protocol p;
    const char *dir, *host, *user, *port, *out;
  } cases[] = {
      {Protocol::SSH, "d", "h", "", "", "ssh://h/d"},
      {Protocol::SSH, "d", "h", "u", "", "ssh://u@h/d"},
      {Protocol::SSH, "d", "h", "", "22", "ssh://h:22/d"},
      {Protocol::RSH, "d", "h", "u", "", "rsh://u@h/d"},
      {Protocol::SOCKET, "d", "h", "ignored", "4040", "socket://h:4040/d"},
      {Protocol::Local, "d", "h", "u", "4040", "d"},
      {Protocol::Local, "ssh:x", "", "", "", "file:///ssh:x"},
  };
  for (auto c : cases)
    EXPECT_EQ(Uigtk2::rootFromFields(c.p, c.dir, c.host, c.user, c.port), c.out) << c.out;
}

// ---- Profiles ----

class Uigtk2Profiles : public Uigtk2Test {
 protected:
  // Writes into the program directory and closes the file at the end of the statement, so a scan
  // that follows reads the full text.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(Fspath::toString(Os::programDir()) + "/" + name) << text;
  }
  // The program directory has to exist before write is used, as opening a stream does not create
  // it. The result of mkdir is ignored, so a directory that is already there does no harm.
  void SetUp() override {
    Uigtk2Test::SetUp();
    ::mkdir(Fspath::toString(Os::programDir()).c_str(), 0700);
  }
};

TEST_F(Uigtk2Profiles, ScanListsProfilesWithRootsLabelsAndKeys) {
  write("b.prf", "root = /one\nkey = 3\n");
  write("a.prf", "root = /x\nroot = /y\nlabel = first\nlabel = Home\n");
  write("default.prf", "");
  // Neither the two dotted names nor the file with another extension may be listed: six files,
  // three profiles.
  write(".#x.prf", "");
  write(".twyned.tmp.prf", "");
  write("notes.txt", "");
  Uigtk2::scanProfileFiles();
  ASSERT_EQ(Uigtk2::profileList.size(), 3u);
  EXPECT_EQ(Uigtk2::profileList[0].name, "default");  // the reverse of the listing
  // Returns the profiles sorted by name together with the row of the named one, here row 2 after a
  // and b.
  auto [sorted, row] = Uigtk2::sortedProfiles(Uigtk2::profileList, "default");
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].name, "a");
  EXPECT_EQ(sorted[1].name, "b");
  EXPECT_EQ(sorted[2].name, "default");
  EXPECT_EQ(row, 2);
  // The file sets label twice, and the later value is the one shown.
  EXPECT_EQ(Uigtk2::profileRowText(sorted[0]), "a (Home)");
  EXPECT_EQ(Uigtk2::profileRowText(sorted[1]), "b");
  EXPECT_EQ(sorted[0].roots, (std::vector<std::string>{"/x", "/y"}));
  EXPECT_EQ(sorted[1].roots, (std::vector<std::string>{"/one"}));
  ASSERT_TRUE(Uigtk2::profileKeys[3]);
  EXPECT_EQ(Uigtk2::profileKeys[3]->name, "b");
  for (int k : {0, 1, 2, 4, 5, 6, 7, 8, 9})
    EXPECT_FALSE(Uigtk2::profileKeys[static_cast<size_t>(k)]);
  // An unknown name selects row 0, so a row of 0 does not prove that the name was found.
  EXPECT_EQ(Uigtk2::sortedProfiles(Uigtk2::profileList, "nothere").second, 0);
}

TEST_F(Uigtk2Profiles, BadOrDuplicateKeysStopTheScan) {
  for (const char* bad : {"10", "-1", "x"}) {
    write("a.prf", std::string("key = ") + bad + "\n");
    try {
      Uigtk2::scanProfileFiles();
      // Reached only if the scan did not throw.
      ADD_FAILURE() << bad;
    } catch (const Util::Fatal& f) {
      EXPECT_EQ(f.message(), "Error scanning profile " + Prefs::profilePathname("a") +
                                 ":\nValue of 'key' preference must be a single digit (0-9), "
                                 "not " +
                                 bad);
    }
  }
  // The profile read second is the one reported in the heading of the message; the one that took
  // the key first is named at its end.
  write("a.prf", "key = 3\n");
  write("b.prf", "key = 3\n");
  try {
    Uigtk2::scanProfileFiles();
    ADD_FAILURE();
  } catch (const Util::Fatal& f) {
    EXPECT_EQ(f.message(), "Error scanning profile " + Prefs::profilePathname("b") +
                               ":\nshortcut key 3 is already bound to profile a");
  }
  write("b.prf", "key = 0x4\n");  // other bases are read too
  // Key 3 was bound to a by the scan that failed. It must not count as taken here, so each scan
  // has to start with an empty key table.
  Uigtk2::scanProfileFiles();
  EXPECT_TRUE(Uigtk2::profileKeys[4]);
}

TEST_F(Uigtk2Profiles, NewProfilesAreEmptyPrivateFilesAndNeverReplaceOldOnes) {
  write("old.prf", "root = /x\n");
  // An existing file makes the call return false instead of emptying it.
  EXPECT_FALSE(Uigtk2::createEmptyProfile(Prefs::profilePathname("old")));
  const std::string path = Prefs::profilePathname("new");
  EXPECT_TRUE(Uigtk2::createEmptyProfile(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  Uigtk2::scanProfileFiles();
  // "new" sorts before "old", hence row 0. An unknown name gives 0 too, so the count below is
  // needed to show that the new profile was listed.
  EXPECT_EQ(Uigtk2::sortedProfiles(Uigtk2::profileList, "new").second, 0);
  EXPECT_EQ(Uigtk2::profileList.size(), 2u);
}

// ---- Statistics ----

TEST(Uigtk2Statistics, RatesAndBytes) {
  // The inputs sit at the switching points. Rates below 100 are blank, as is NaN. Units step by
  // 1000: 9900 prints as 9.9, 9901 already rounds to 10 without a decimal, and 999001 moves on to
  // the next unit. Each text is 10 characters wide, so the column keeps its width.
  struct Case {
    double x;
    const char* out;
  } cases[] = {
      {50, "          "},     {99, "          "},      {100, "0.10 KiB/s"},
      {991, " 1.0 KiB/s"},    {9900, " 9.9 KiB/s"},    {9901, "  10 KiB/s"},
      {999001, " 1.0 MiB/s"}, {9900001, "  10 MiB/s"}, {std::nan(""), "          "},
  };
  for (auto c : cases) EXPECT_EQ(Uigtk2::formatRate(c.x), c.out) << c.x;
  EXPECT_EQ(Uigtk2::formatBytes(1536.0), "1536 B");
  EXPECT_EQ(Uigtk2::formatBytes(0.0), "0 B");
}

TEST(Uigtk2Statistics, SmoothedRatesApproachASteadyRate) {
  Uigtk2::Statistics s;
  double received = 0;
  // Both averages start at 0. Each refresh adds 100000 bytes and the rates approach 200000, so a
  // refresh stands for half a second. The fast average halves its gap (100000, then 150000) and
  // the slow one keeps 0.8 of it (40000, then 72000).
  double prevFastGap = 200000, prevSlowGap = 200000;
  for (int i = 0; i < 6; ++i) {
    received += 100000;
    auto rows = s.refresh(0, received, 0, 0);
    double fastGap = 200000 - s.clientFast, slowGap = 200000 - s.clientSlow;
    EXPECT_NEAR(fastGap, prevFastGap * 0.5, 1e-6);
    EXPECT_NEAR(slowGap, prevSlowGap * 0.8, 1e-6);
    prevFastGap = fastGap;
    prevSlowGap = slowGap;
    // The second argument of refresh fills the first column of this row, and the first argument
    // fills the second column.
    EXPECT_EQ(rows[1][0], Uigtk2::formatBytes(received));
    EXPECT_EQ(rows[1][1], "0 B");
  }
  Uigtk2::Statistics quiet;
  auto rows = quiet.refresh(0, 0, 0, 0);
  for (const auto& cell : rows[0]) EXPECT_EQ(cell, "          ");
  rows = quiet.refresh(10, 20, 3, 4);
  EXPECT_EQ(rows[2][0], "3 B");
  EXPECT_EQ(rows[2][1], "4 B");
  // The last column is the sum of the two before it.
  EXPECT_EQ(rows[2][2], "7 B");
  EXPECT_EQ(rows[1][2], "30 B");
}

TEST(Uigtk2Statistics, GraphRescalesInStepsOfOneAndAHalf) {
  Uigtk2::RateGraph g(320, 50);
  g.activate(true);
  // Samples of 0 draw nothing: the picture stays white, which is 65535.
  for (int i = 0; i < 5; ++i) g.push(0);
  for (int x = 0; x < 320; ++x)
    for (int y = 0; y < 50; ++y) ASSERT_EQ(g.pixel(x, y), 65535) << x << "," << y;
  g.push(100);
  // The scale is a power of 1.5: the 11th is about 86.5, too small for 100, and the 12th is taken.
  EXPECT_NEAR(g.scale(), std::pow(1.5, 12), 1e-9);  // about 129.7, the first not below 100
  EXPECT_GE(g.scale(), 100.0);
  // The newest column: solid from the bottom up to the value, a grey ramp above the previous.
  const int h = g.scaleOf(100);
  // 50 * 100 / 129.7 is 38.5, cut to 38 rows. Row 0 is at the top, so the column reaches from row
  // 49 up to row 12.
  EXPECT_EQ(h, static_cast<int>(50 * 100 / std::pow(1.5, 12)));
  EXPECT_EQ(g.pixel(319, 49), 0);
  // Greys are multiples of 4096, so the lightest is 15 * 4096 = 61440, just short of white. The
  // previous sample was 0, so the ramp takes up the full height of this column.
  EXPECT_EQ(g.pixel(319, 50 - h), 65535 / 4096 * 4096);
  EXPECT_LT(g.pixel(319, 49 - 1), 4096);
  EXPECT_EQ(g.pixel(319, 50 - h - 1), 65535);
  EXPECT_EQ(g.pixel(318, 49), 65535);
  // The maximum leaves after 320 pushes, and the scale comes back down.
  for (int i = 0; i < 320; ++i) g.push(0);
  EXPECT_EQ(g.maxim(), 0.0);
  g.push(2);
  // 1.5 is below 2, so the next power, 2.25, is used.
  EXPECT_EQ(g.scale(), 2.25);
}

TEST(Uigtk2Statistics, HiddenGraphKeepsSamplesAndContinuesItsOldPicture) {
  Uigtk2::RateGraph g(10, 10);
  g.activate(true);
  g.push(1);  // within the initial scale: no rescale, a ramp up from the previous 0
  // The bottom pixel is already the first grey step, not black: with a previous value of 0 the
  // column has no solid part.
  EXPECT_EQ(g.pixel(9, 9), 4096);
  EXPECT_EQ(g.pixel(9, 0), 65535 / 4096 * 4096);
  g.activate(false);
  // These two samples reach the value list but not the picture.
  g.push(1);
  g.push(1);
  EXPECT_EQ(g.pixel(9, 9), 4096);
  EXPECT_EQ(g.pixel(8, 9), 65535);  // nothing scrolled while hidden
  EXPECT_EQ(g.values()[9], 1.0);
  // Becoming visible does not redraw the hidden samples. The next push moves the old picture by a
  // single column, so the picture lacks their columns.
  g.activate(true);
  g.push(1);
  EXPECT_EQ(g.pixel(8, 9), 4096);  // the old picture, scrolled by one column
  EXPECT_EQ(g.pixel(9, 9), 0);     // the new column is solid: same value as the previous
  EXPECT_EQ(g.pixel(9, 0), 0);
  // This column was blank at position 8 before the scroll.
  EXPECT_EQ(g.pixel(7, 9), 65535);
}

// ---- Documentation ----

TEST(Uigtk2Documentation, SectionsOfTheMenu) {
  auto entries = Uigtk2::docEntries();
  EXPECT_EQ(entries.size(), 13u);
  int i = Uigtk2::docIndex("tutorial");
  EXPECT_EQ(entries[static_cast<size_t>(i)].second, "Tutorial");
  // An unknown section name falls back to the first entry.
  EXPECT_EQ(Uigtk2::docIndex("no such section"), 0);
}

// ---- Start-up ----

TEST(Uigtk2Startup, DisplayNeedsANonEmptyDisplayVariable) {
  const char* old = ::getenv("DISPLAY");
  // The text is copied because changing the environment may invalidate the pointer that getenv
  // returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(Uigtk2::displayAvailable());
  ::setenv("DISPLAY", "", 1);
  EXPECT_FALSE(Uigtk2::displayAvailable());
  ::setenv("DISPLAY", ":0", 1);
  EXPECT_TRUE(Uigtk2::displayAvailable());
  // The environment belongs to the whole process, so the former state is put back for later tests,
  // including the case that the variable was not set.
  if (saved)
    ::setenv("DISPLAY", saved->c_str(), 1);
  else
    ::unsetenv("DISPLAY");
  auto rec = Uigtk2::graphicalInterface();
  EXPECT_EQ(rec.defaultChoice, Main::InterfaceChoice::Graphic);
  // Checks that a start function is present without calling it, since calling it would launch the
  // interface.
  EXPECT_TRUE(static_cast<bool>(rec.start));
}

TEST_F(Uigtk2Test, GraphicWithoutADisplayRunsTheTextInterface) {
  const char* old = ::getenv("DISPLAY");
  // Copied before setenv runs, which may invalidate the pointer from getenv.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DISPLAY", "", 1);
  setArgs({"-version"});
  // An option that only the driver's early scan answers: the text interface's own start-up
  // refuses it with the usage and ends the process; GTK is never initialised.
  int code = exitCodeOf([] { Uigtk2::start(Main::InterfaceChoice::Graphic); });
  EXPECT_EQ(code, 3);  // the text interface's own exit after its start-up failed
  EXPECT_NE(err.find("Usage: twyned"), std::string::npos);
  // Restores the variable, or its absence, for the tests that follow in this process.
  if (saved)
    ::setenv("DISPLAY", saved->c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

}  // namespace
