// Scans and propagations of the graphical interface between two local roots, run before any
// window exists: the items array, the outcomes, the two passes and the summary line are the
// interface's own logic, whatever the windows show.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "driver/driver_fixture.h"
#include "driver/uicommon.h"
#include "engine/sortri.h"
#include "gtk/uigtk2.h"
#include "replica/globals.h"
#include "twbase/trace.h"

namespace {

// Gives each test two empty roots, r1 and r2, and collects the displayed messages in shown. The
// tests drive the scan and propagation functions directly and then look at the files, the messages
// and the Uigtk2 globals.
class Uigtk2Sync : public DriverTest::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    Uigtk2::init();
    std::filesystem::create_directories(tmp / "r1");
    std::filesystem::create_directories(tmp / "r2");
    // The replacement displayer captures this, so TearDown has to put the old one back before the
    // fixture is destroyed.
    oldDisplayer_ = Trace::messageDisplayer;
    Trace::messageDisplayer = [this](const std::string& s) { shown.push_back(s); };
    setArgs({tmp / "r1", tmp / "r2"});
    // A message passed to either of these two callbacks during start-up is recorded as a test
    // failure.
    auto fail = [](const std::string& m) { ADD_FAILURE() << m; };
    auto none = []() -> std::optional<std::string> { return std::nullopt; };
    Uicommon::startInterface(
        fail, fail, [] {}, none, none, none, std::nullopt);
  }
  void TearDown() override {
    Trace::messageDisplayer = oldDisplayer_;
    Uigtk2::init();
    Fixture::TearDown();
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next scan.
  void write(const std::string& rel, const std::string& text) { std::ofstream(tmp / rel) << text; }
  std::string read(const std::string& rel) { return tmp.read(rel); }
  bool shownContains(const std::string& text) {
    for (const auto& s : shown)
      if (s.find(text) != std::string::npos) return true;
    return false;
  }
  // Keeps the order of theState, so comparisons with this list check the order of the rows as well
  // as their paths.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& st : Uigtk2::theState) out.push_back(Path::toString(st.ri.path));
    return out;
  }
  std::vector<std::string> shown;

 private:
  std::function<void(const std::string&)> oldDisplayer_;
};

TEST_F(Uigtk2Sync, ScanFillsTheItemsAndGoPropagatesThem) {
  Uigtk2::restartScan();  // the first scan finds both roots new and equal
  EXPECT_TRUE(shownContains("Replicas have been changed only in identical ways since last sync"));
  // Without this, messages of the first scan could satisfy the checks made after the second.
  shown.clear();
  Uigtk2::restartScan();
  EXPECT_TRUE(shownContains("Everything is up to date"));
  EXPECT_TRUE(Uigtk2::theState.empty());
  Uigtk2::synchronizeNow();
  EXPECT_TRUE(shownContains("Nothing to synchronize"));

  write("r1/a", "one");
  write("r1/b", "two");
  Uigtk2::restartScan();
  EXPECT_TRUE(shownContains("Check and/or adjust selected actions; then press Go"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(Uigtk2::current);                     // a new scan clears the selection
  Twutil::setProgressPrinter(Uigtk2::itemProgress);  // what the main window installs
  Uigtk2::unlessBusy(Uigtk2::synchronizeNow);
  EXPECT_EQ(read("r2/a"), "one");
  EXPECT_EQ(read("r2/b"), "two");
  for (const auto& st : Uigtk2::theState) {
    ASSERT_TRUE(st.whatHappened);
    EXPECT_TRUE(st.whatHappened->first.succeeded);
  }
  // Position 0 asks for a prefix, so text may follow it in the message. The length check below
  // shows that with no failures and no skips completionText itself adds nothing.
  EXPECT_EQ(shown.back().find("Synchronization complete         "), 0u) << shown.back();
  EXPECT_EQ(Uigtk2::completionText(0, 0).size(),
            std::string("Synchronization complete         ").size());
  EXPECT_GT(Uigtk2::clientWritten, 0.0);  // both roots are local
  EXPECT_EQ(Uigtk2::serverWritten, 0.0);
  EXPECT_FALSE(Uigtk2::busy);
}

TEST_F(Uigtk2Sync, DeletionsStartOnlyAfterEveryOtherChange) {
  write("r1/a", "old");
  // This first round puts a in both roots. Removing it from r1 afterwards is then a deletion to
  // propagate, not a file that exists on one side.
  Uigtk2::restartScan();
  Uigtk2::synchronizeNow();
  std::filesystem::remove(tmp / "r1/a");
  write("r1/b", "new");
  Uigtk2::restartScan();
  ASSERT_EQ(paths(), (std::vector<std::string>{"a", "b"}));  // the deletion is listed first
  // Drops the log of the first round, so the positions compared below belong to the second.
  err.clear();
  Uigtk2::synchronizeNow();
  EXPECT_FALSE(std::filesystem::exists(tmp / "r2/a"));
  EXPECT_EQ(read("r2/b"), "new");
  const size_t copy = err.find("[BGN] Copying b");
  const size_t del = err.find("[BGN] Deleting a");
  ASSERT_NE(copy, std::string::npos) << err;
  ASSERT_NE(del, std::string::npos) << err;
  EXPECT_LT(copy, del);
  // The copy must have ended, not merely begun. If its end were not logged, find would give npos,
  // the largest value, and the check would fail too.
  EXPECT_LT(err.find("[END] Copying b"), del);
}

TEST_F(Uigtk2Sync, ConflictsAreSkippedCountedAndRechecked) {
  write("r1/c", "base");
  write("r1/d", "base");
  Uigtk2::restartScan();
  Uigtk2::synchronizeNow();
  // After the common base, c gets different text on each side and becomes a conflict, while d
  // changes on one side and can still be propagated.
  write("r1/c", "left side");
  write("r2/c", "right side, longer");
  write("r1/d", "changed");
  Uigtk2::restartScan();
  ASSERT_EQ(paths(), (std::vector<std::string>{"c", "d"}));
  Uigtk2::synchronizeNow();
  // The arguments are failures and skips: the conflict counts as one skip and no failure.
  EXPECT_EQ(shown.back().find(Uigtk2::completionText(0, 1)), 0u) << shown.back();
  EXPECT_EQ(shown.back().find("failure"), std::string::npos);
  EXPECT_EQ(read("r1/c"), "left side");  // untouched
  EXPECT_EQ(read("r2/d"), "changed");

  Uigtk2::recheckUnfinished();  // only the skipped conflict is looked at again
  EXPECT_EQ(paths(), (std::vector<std::string>{"c"}));
  // The recheck leaves its one path in the paths preference, which shows that the scan was
  // restricted to it.
  ASSERT_EQ(Globals::pathsPref.read().size(), 1u);
}

TEST_F(Uigtk2Sync, BatchAtStartUpRunsOnePropagationAndClearsIt) {
  write("r1/e", "x");
  // With batch set, the scan itself goes on to propagate; synchronizeNow is not called here. The
  // preference reads false afterwards, so a later scan would not do the same again.
  Globals::batch.set(true);
  Uigtk2::restartScan();
  EXPECT_FALSE(Globals::batch.read());
  EXPECT_EQ(read("r2/e"), "x");
}

TEST_F(Uigtk2Sync, IgnoringThePathOfTheSelectionDropsItAndSelectsTheNext) {
  std::filesystem::create_directories(tmp / "r1/d");
  write("r1/d/x", "1");
  write("r1/e", "2");
  // Once d exists on both sides, later changes inside it are listed as d/x and d/y, which the test
  // needs as separate rows.
  Uigtk2::restartScan();
  Uigtk2::synchronizeNow();
  write("r1/d/x", "changed");
  write("r1/d/y", "new");
  write("r1/e", "changed");
  Uigtk2::restartScan();
  ASSERT_EQ(paths(), (std::vector<std::string>{"d/x", "d/y", "e"}));
  Uigtk2::current = 1;
  Uicommon::ignorePermanently(Uicommon::patternForPath(Path::fromString("d/y")));
  Uigtk2::dropIgnoredItems();
  EXPECT_EQ(paths(), (std::vector<std::string>{"d/x", "e"}));
  EXPECT_EQ(Uigtk2::current, 1);  // the item that followed
  // Here the selected row is also the last one, so no item follows it and the selection moves back
  // from 1 to 0.
  Uicommon::ignorePermanently(Uicommon::patternForName(Path::fromString("e")));
  Uigtk2::dropIgnoredItems();
  EXPECT_EQ(paths(), (std::vector<std::string>{"d/x"}));
  EXPECT_EQ(Uigtk2::current, 0);
  Uicommon::ignorePermanently(Uicommon::patternForName(Path::fromString("d/x")));
  Uigtk2::dropIgnoredItems();  // the last remaining item
  EXPECT_TRUE(Uigtk2::theState.empty());
  EXPECT_FALSE(Uigtk2::current);
}

TEST_F(Uigtk2Sync, SortBySizeAndBackToTheDefaultOrder) {
  write("r1/a", std::string(5000, 'x'));
  write("r1/b", "small");
  Uigtk2::restartScan();
  ASSERT_EQ(paths(), (std::vector<std::string>{"a", "b"}));
  // Row 1 is b now, but b moves to row 0 once the smaller file comes first. The selection is
  // cleared, so the old index cannot point at a different item.
  Uigtk2::current = 1;
  Sortri::useSizeOrder();
  Uigtk2::resortItems();
  EXPECT_EQ(paths(), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(Uigtk2::current);
  Sortri::restoreSortPrefs();
  Uigtk2::resortItems();
  EXPECT_EQ(paths(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Uigtk2Sync, DirectionsOfTheSelectedItemAndRevertingThem) {
  write("r1/a", "1");
  Uigtk2::restartScan();
  ASSERT_EQ(Uigtk2::theState.size(), 1u);
  Uigtk2::setItemDirection([](Common::direction& d) { d = Common::direction::Merge; });
  // Looks the item up afresh on each call. std::get throws if the item holds a problem instead of
  // two replica contents.
  auto dir = [] { return std::get<Common::Different>(Uigtk2::theState[0].ri.replicas).direction; };
  EXPECT_EQ(dir(), Common::direction::Replica1ToReplica2);  // no current row: nothing
  Uigtk2::current = 0;
  Uigtk2::setItemDirection([](Common::direction& d) { d = Common::direction::Conflict; });
  EXPECT_EQ(dir(), Common::direction::Conflict);
  Uigtk2::synchronizeNow();  // skipped: the conflict gets no file
  EXPECT_FALSE(std::filesystem::exists(tmp / "r2/a"));
  EXPECT_EQ(shown.back().find(Uigtk2::completionText(0, 1)), 0u) << shown.back();
}

TEST_F(Uigtk2Sync, MergeResultsAreCommittedWithoutAQuestionWhenConfirmmergeIsOff) {
  // With the preference off, the call returns true and stores its third argument in details, which
  // was empty before.
  Uicommon::confirmMergePref.set(false);
  std::optional<std::string> details;
  EXPECT_TRUE(Uigtk2::confirmMergeCommit(details, "Results of merging f", "merged 3 lines"));
  EXPECT_EQ(details, "merged 3 lines");
}

}  // namespace
