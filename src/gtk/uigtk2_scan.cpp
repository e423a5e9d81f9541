/*
 * Runs the cycle of scanning, propagating and rescanning that fills and updates theState, the item
 * list shared with the main window. A scan replaces theState with fresh items; propagation then
 * works through it by index and stores an outcome in each item it handles. Those outcomes feed the
 * closing summary and the choice of paths for a recheck. The command groups are switched off at
 * the start of each long step, and those that make sense are switched on again at its end.
 */
#include <memory>

#include "driver/uicommon.h"
#include "engine/recon.h"
#include "engine/transport.h"
#include "engine/update.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/fibrel_util.h"
#include "gtk/uigtk2_internal.h"
#include "replica/globals.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace Uigtk2 {

// ---- Scan and propagation: pure rules ----

std::string scanResultText(bool noItems, bool anyEqual) {
  // The flag anyEqual matters just when there is nothing to show.
  if (!noItems) return "Check and/or adjust selected actions; then press Go";
  return anyEqual ? "Replicas have been changed only in identical ways since last sync"
                  : "Everything is up to date";
}

std::string completionText(int failures, int skipped) {
  // Each part is empty when its count is zero, and the comma appears when both are present: 1 and
  // 2 give "1 failure, 2 skipped", while 3 and 0 give "3 failures".
  std::string f =
      failures == 0 ? "" : std::to_string(failures) + " failure" + (failures == 1 ? "" : "s");
  std::string s = skipped == 0 ? "" : std::to_string(skipped) + " skipped";
  return "Synchronization complete         " + f + (!f.empty() && !s.empty() ? ", " : "") + s;
}

// An item is unfinished if it was not attempted, if it failed, or if it is problematic, even when
// an outcome is recorded for it.
std::vector<Path::t> unfinishedPaths(const std::vector<ItemState>& items) {
  std::vector<Path::t> out;
  for (const auto& st : items)
    if (!st.whatHappened || !st.whatHappened->first.succeeded || Common::problematic(st.ri))
      out.push_back(st.ri.path);
  return out;
}

// ---- Scan and propagation ----

void scanAndReconcile() {
  allGroups(false);
  // A scan can run before the main window exists, so its widgets are touched only when mainBuilt
  // says so.
  if (mainBuilt()) gtk_clist_clear(GTK_CLIST(mw.clist));
  setDetailsText("");
  // The length of a scan is not known in advance, so the bar pulses through flushHook until the
  // items are in. Both are reset before setProgress puts the bar back to zero.
  pulsing = true;
  flushHook = [] {
    if (mainBuilt()) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(mw.progressBar));
  };
  Trace::Timer t = Trace::startTimer("Checking for updates");
  Trace::statusMajor("Looking for changes");
  // The merged list is stored back in the preference, so later reads see it too.
  Globals::pathsPref.set(Globals::mergePaths(Globals::pathsPref.read()));
  auto updates = Update::findUpdatesOnPaths(Globals::pathsPref.read());
  Trace::showTimer(t);
  t = Trace::startTimer("Reconciling");
  Recon::result r = Recon::reconcileAll(updates);
  Trace::showTimer(t);
  Trace::statusMajor(scanResultText(r.items.empty(), r.anyEqual));
  theState.clear();
  // Every item starts without an outcome, which is what marks it as still to be propagated.
  for (auto& ri : r.items) theState.push_back(ItemState{std::move(ri), 0, std::nullopt});
  // Cleared along with the old items, so that nothing carries over from the previous scan.
  current.reset();
  fillItemList();
  pulsing = false;
  flushHook = nullptr;
  setProgress(0.0);
  setGroupSensitive(goGroup, !theState.empty());
  setGroupSensitive(rescanGroup, true);
  if (!r.emptied.empty()) {
    // Turned off before the warning so that restartScan, which reads the preference after the
    // scan, does not go on to propagate on its own.
    Globals::batch.set(false);
    Util::warn(Uicommon::emptiedPathsWarning(r.emptied));
  }
}

void restartScan() {
  unlessBusy([] { scanAndReconcile(); });
  if (Globals::batch.read()) {
    // Batch mode covers one automatic propagation; later rescans in this run wait for the user.
    Globals::batch.set(false);
    synchronizeNow();
  }
}

bool confirmMergeCommit(std::optional<std::string>& details, const std::string& title,
                        const std::string& text) {
  // Stored before the preference is checked, so the merge text ends up in the item's outcome even
  // if no question is asked.
  details = text;
  if (!Uicommon::confirmMergePref.read()) return true;
  return confirmWithDetails(title, "Do you want to commit the changes to the replicas ?", text,
                            "View details...");
}

namespace {

using Pred = std::function<bool(const Common::reconItem&)>;

void recordOutcome(int i, Outcome o, const std::shared_ptr<std::optional<std::string>>& cell,
                   const Pred& pred) {
  // The cell is read at this late point because the merge callback may fill it at any time during
  // the transfer.
  theState[static_cast<size_t>(i)].whatHappened = std::make_pair(std::move(o), *cell);
  refreshRow(i);
  showFirstPending(pred);
  flushEvents();
}

Fibrel::Promise<Fibrel::Unit> propagateOneItem(int i,
                                               std::shared_ptr<std::optional<std::string>> cell) {
  auto [r1, r2] = Globals::roots();
  return Transport::dispatchItem(r1, r2, theState[static_cast<size_t>(i)].ri,
                                 Twutil::File::ofLine(i),
                                 [cell](const std::string& title, const std::string& text) {
                                   return confirmMergeCommit(*cell, title, text);
                                 });
}

// Starts every item that matches `pred` and has no outcome yet, and returns a promise for all of
// them together. Items are addressed by index throughout, so theState must keep its size and order
// until that promise is done.
Fibrel::Promise<Fibrel::Unit> propagatePass(const Pred& pred) {
  std::vector<Fibrel::Promise<Fibrel::Unit>> ps;
  for (size_t k = 0; k < theState.size(); ++k) {
    const int i = static_cast<int>(k);
    auto cell = std::make_shared<std::optional<std::string>>();
    if (theState[k].whatHappened || !pred(theState[k].ri)) {
      ps.push_back(Fibrel::return_(Fibrel::Unit{}));
      continue;
    }
    auto thread = Fibrel::apply([i, cell] { return propagateOneItem(i, cell); });
    // The handlers copy `pred` and share the cell because they can run after this function has
    // returned. Recovery wraps the success step as well, so an error raised while recording is
    // also seen here. A Transient error marks one item as failed and lets the others continue; any
    // other error fails the whole pass.
    ps.push_back(
        Fibrel::recover(Fibrel::bind(thread,
                                     [i, cell, pred](Fibrel::Unit) {
                                       recordOutcome(i, Outcome{true, ""}, cell, pred);
                                       return Fibrel::return_(Fibrel::Unit{});
                                     }),
                        [i, cell, pred](std::exception_ptr e) -> Fibrel::Promise<Fibrel::Unit> {
                          try {
                            std::rethrow_exception(e);
                          } catch (const Util::Transient& t) {
                            // An item recorded as a success whose recording failed is not failed
                            // again.
                            if (!theState[static_cast<size_t>(i)].whatHappened)
                              recordOutcome(i, Outcome{false, t.message()}, cell, pred);
                            return Fibrel::return_(Fibrel::Unit{});
                          } catch (...) {
                            return Fibrel::fail<Fibrel::Unit>(std::current_exception());
                          }
                        }));
  }
  return Fibrel_util::join(ps);
}

}  // namespace

void synchronizeNow() {
  // Leaves before any group is switched off, so there is nothing to restore.
  if (theState.empty()) {
    Trace::statusMajor("Nothing to synchronize");
    return;
  }
  allGroups(false);
  Trace::statusMajor("Propagating changes");
  Transport::logStart();
  Twutil::Filesize::t total = 0;
  for (const auto& st : theState) total = Twutil::Filesize::add(total, Common::riLength(st.ri));
  setProgress(0.0);
  initProgress(total);
  Trace::Timer t = Trace::startTimer("Propagating changes");
  // Copies and updates go first and deletions second. The second run starts after the first has
  // returned, and each item matches exactly one of the two predicates.
  Fibrel_unix::run(
      propagatePass([](const Common::reconItem& ri) { return !Common::isDeletion(ri); }));
  Fibrel_unix::run(
      propagatePass([](const Common::reconItem& ri) { return Common::isDeletion(ri); }));
  Transport::logFinish();
  Trace::showTimer(t);
  Trace::statusMajor("Updating synchronizer state");
  t = Trace::startTimer("Updating synchronizer state");
  // Comes after both passes, so the stored state reflects what they did.
  Update::commitUpdates();
  Trace::showTimer(t);
  int failures = 0, skipped = 0;
  for (const auto& st : theState) {
    // The two counts are independent: a problematic item that also failed adds to both.
    if (st.whatHappened && !st.whatHappened->first.succeeded) ++failures;
    if (Common::problematic(st.ri)) ++skipped;
  }
  Trace::statusMajor(completionText(failures, skipped));
  setProgress(0.0);
  // Go is not switched on here; the next scan does that if it finds items.
  setGroupSensitive(rescanGroup, true);
}

Uicommon::TermInteract termInteract() {
  // The outer callback binds the root, so each prompt can tell the user which connection it
  // belongs to.
  return Remote::PasswordCallback([](const std::string& root) -> Terminal::Callback {
    return [root](const std::string& prompt) { return askRemotePrompt(root, prompt); };
  });
}

void reloadProfile(const std::string& p) {
  Util::debug("ui", [&] { Util::msg("Loading profile %s...", p); });
  Uicommon::loadProfileAndConnect(p, showWaitMessage, askFirstRoot, askSecondRoot, termInteract());
  setMainTitle(p);
  setColumnTitles();
}

void reloadCurrentProfile() {
  if (auto p = Prefs::profileName()) reloadProfile(*p);
}

void recheckUnfinished() {
  // Collected before the restart, because the scan empties theState.
  std::vector<Path::t> paths = unfinishedPaths(theState);
  Util::debug("ui", [&] {
    Util::msg("Restarting with paths = %s\n",
              Util::concatMap(
                  ", ", [](const Path::t& p) { return "'" + Path::toString(p) + "'"; }, paths));
  });
  Globals::pathsPref.set(paths);
  restartScan();
}

}  // namespace Uigtk2
