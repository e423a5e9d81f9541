/*
 * Builds the menus and toolbar of the GTK 2 window and carries out the actions behind them on the
 * item list. The fill functions go through addEntry or addToolButton, which connect a closure to
 * the new widget and can record it in a shared group such as actionGroup. Item actions find their
 * target in theState through the index in current, change it, then redraw one row or refill the
 * whole list so the display matches. Bulk changes run inside unlessBusy. The accelerator group,
 * menu bar and toolbar in mw must exist before the functions that attach to them are called.
 */
#include <gdk/gdkkeysyms.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "driver/uicommon.h"
#include "engine/recon.h"
#include "engine/sortri.h"
#include "gtk/uigtk2_internal.h"
#include "replica/globals.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"

namespace Uigtk2 {

// ---- Item actions: pure rules ----

std::pair<std::string, std::string> directionTexts(const std::string& host1,
                                                   const std::string& host2) {
  // With one host on both sides the two phrases would read the same, so the sides are named by
  // position instead. Hosts alpha and beta give "from alpha to beta" first and the opposite phrase
  // second; fillActionsMenu relies on that order.
  if (host1 == host2) return {"left to right", "right to left"};
  return {"from " + host1 + " to " + host2,
          "from " + toDisplayText(host2) + " to " + toDisplayText(host1)};
}

// Hands the setter a reference to the live direction inside theState, so whatever it writes takes
// effect at once. Returns false without calling it when nothing is selected, the index is out of
// range, the item already has a whatHappened result, or its replicas hold something other than
// Common::Different. Redrawing is left to the caller.
bool applyDirectionToCurrent(const std::function<void(Common::direction&)>& setter) {
  if (!current || *current < 0 || static_cast<size_t>(*current) >= theState.size()) return false;
  ItemState& st = theState[static_cast<size_t>(*current)];
  if (st.whatHappened) return false;
  auto* d = std::get_if<Common::Different>(&st.ri.replicas);
  if (!d) return false;
  setter(d->direction);
  return true;
}

// Removes the items whose path the predicate matches and keeps the others in their order. The
// selection is emptied first and set again only if there was one and at least one item survives.
void dropItems(std::vector<ItemState>& items, std::optional<int>& cur,
               const std::function<bool(const Path::t&)>& ignored) {
  std::vector<ItemState> kept;
  std::optional<int> c = cur;
  cur.reset();
  for (size_t i = 0; i < items.size(); ++i) {
    if (ignored(items[i].ri.path)) {
      if (c && static_cast<int>(i) < *c) --*c;
    } else {
      // The moved-from slots are discarded when items is replaced after the loop.
      kept.push_back(std::move(items[i]));
    }
  }
  items = std::move(kept);
  // The index is clamped to the shortened list. With three items, cur 2 and only the last one
  // ignored, two remain and cur becomes min(2, 1) = 1.
  if (c && !items.empty()) cur = std::min(*c, static_cast<int>(items.size()) - 1);
}

// ---- Item actions ----

void setItemDirection(const std::function<void(Common::direction&)>& setter) {
  // A refused change leaves both the row and the selection as they are.
  if (!applyDirectionToCurrent(setter)) return;
  // The row is redrawn while current still names the changed item; selectNextInteresting comes
  // after it for that reason.
  refreshRow(*current);
  selectNextInteresting();
}

// Applies the current ignore rules to the list in memory, without a new scan. Rows shift when
// items go, so the whole list is refilled.
void dropIgnoredItems() {
  dropItems(theState, current, [](const Path::t& p) { return Globals::shouldIgnore(p); });
  fillItemList();
}

void resortItems() {
  // current is an index, and after sorting it would point at whatever item landed in that
  // position, so the selection is given up.
  current.reset();
  Sortri::comparator cmp = Sortri::itemComparator();
  // The comparator gives a signed three-way result; testing for below zero turns it into the
  // strict "comes before" that the sort needs. Items comparing as 0 keep their previous relative
  // order.
  std::stable_sort(theState.begin(), theState.end(),
                   [&](const ItemState& a, const ItemState& b) { return cmp(a.ri, b.ri) < 0; });
  fillItemList();
}

// ---- Menus and toolbar ----

namespace {

// Binds a key to the item's "activate" signal, the same one addEntry connects the action to, so
// key and click run the same code. GTK_ACCEL_VISIBLE shows the key beside the label.
void addAccel(GtkWidget* item, guint key, GdkModifierType mods) {
  gtk_widget_add_accelerator(item, "activate", mw.accel, key, mods, GTK_ACCEL_VISIBLE);
}

// One entry: label, optional stock image, keys (with the menu's modifiers), group, action.
GtkWidget* addEntry(GtkWidget* menu, const std::string& label, const char* stock,
                    std::vector<std::pair<guint, GdkModifierType>> keys,
                    std::vector<GtkWidget*>* group, std::function<void()> action) {
  GtkWidget* item;
  if (stock) {
    item = gtk_image_menu_item_new_with_label(label.c_str());
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item),
                                  gtk_image_new_from_stock(stock, GTK_ICON_SIZE_MENU));
  } else {
    item = gtk_menu_item_new_with_label(label.c_str());
  }
  // An entry may have several keys, or none when the list is empty.
  for (auto [k, m] : keys) addAccel(item, k, m);
  // A null group leaves the entry unregistered, so code that walks the groups will not reach it.
  if (group) group->push_back(item);
  onSignal(item, "activate", std::move(action));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void addSeparator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

// C++ does not convert a plain 0 to an enum type, so the key lists need this named value for "no
// modifier".
const GdkModifierType noMod = GdkModifierType(0);

}  // namespace

// Adds a top-level menu to the bar and returns the inner menu, not the bar item, because that is
// what the fill functions append to. An underscore in the label marks the mnemonic letter.
GtkWidget* addMenu(const std::string& label) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), mw.accel);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(mw.menuBar), item);
  return menu;
}

// Captures the direction by value and passes a setter down, so the checks in
// applyDirectionToCurrent apply to menu and toolbar alike.
void toDirection(Common::direction d) {
  setItemDirection([d](Common::direction& x) { x = d; });
}

namespace {

// Runs one reconciliation request over the whole list. Any row may change, so the list is refilled
// once at the end instead of row by row.
void allItems(Recon::request r, Recon::strength s) {
  unlessBusy([&] {
    for (auto& st : theState) Recon::setItemDirection(st.ri, r, s);
    fillItemList();
  });
}

void revertAll() {
  unlessBusy([] {
    // Items whose replicas are not Common::Different carry no direction and are passed over.
    for (auto& st : theState)
      if (auto* d = std::get_if<Common::Different>(&st.ri.replicas))
        d->direction = d->defaultDirection;
    fillItemList();
  });
}

void revertSelected() {
  unlessBusy([] {
    if (!current || static_cast<size_t>(*current) >= theState.size()) return;
    if (auto* d =
            std::get_if<Common::Different>(&theState[static_cast<size_t>(*current)].ri.replicas))
      d->direction = d->defaultDirection;
    refreshRow(*current);
    selectNextInteresting();
  });
}

// Takes the function that turns a path into an ignore pattern, which lets the three ignore entries
// share this code.
void ignoreSelected(std::string (*pattern)(const Path::t&)) {
  unlessBusy([pattern] {
    if (!current || static_cast<size_t>(*current) >= theState.size()) return;
    // The pattern has to be registered before the drop, since dropIgnoredItems asks
    // Globals::shouldIgnore about each path. Other items that match the new pattern leave the list
    // along with the selected one.
    Uicommon::ignorePermanently(pattern(theState[static_cast<size_t>(*current)].ri.path));
    dropIgnoredItems();
  });
}

// Shows the differences for the selected item: the first callback opens a text window with the
// result, the second sends an error to the status line. The row index goes along as the item's
// file number, and the progress bar is set back to zero afterwards.
void diffAction() {
  unlessBusy([] {
    if (!current || static_cast<size_t>(*current) >= theState.size()) return;
    Uicommon::showFileDifferences(
        theState[static_cast<size_t>(*current)].ri,
        [](const std::string& title, const std::string& text) {
          textWindow(title, fileNameToDisplay(text));
        },
        [](const std::string& e) { Trace::statusMajor(e); }, Twutil::File::ofLine(*current));
    setProgress(0.0);
  });
}

void switchToProfile(const std::string& p) {
  // The profile file can disappear after the menu was built, so its presence is tested at the
  // moment of use; if it is gone, the loaded profile stays in place.
  if (::access(Prefs::profilePathname(p).c_str(), F_OK) == 0) {
    Trace::statusMajor("Loading profile " + p);
    reloadProfile(p);
    restartScan();
  } else {
    Trace::statusMajor("Profile " + p + " not found");
  }
}

void printMemoryStats() {
  // No collector here: the process's heap statistics before and after returning free memory.
  std::fputs("\nGC stats now:\n", stderr);
  // malloc_stats writes to stderr by itself, so the heading is flushed first to keep it above its
  // figures.
  std::fflush(stderr);
  malloc_stats();
  malloc_trim(0);
  std::fputs("\nAfter major collection:\n", stderr);
  std::fflush(stderr);
  malloc_stats();
  std::fflush(stderr);
}

}  // namespace

void fillHelpMenu(GtkWidget* menu) {
  for (const auto& [name, title] : docEntries()) {
    // The closure runs long after the loop has ended, so it gets its own copy of the name.
    std::string n = name;
    addEntry(menu, cp1250ToUtf8(title), nullptr, {}, nullptr, [n] { documentationWindow(n); });
  }
}

void fillIgnoreAndSortMenus(GtkWidget* ignore, GtkWidget* sort) {
  addEntry(ignore, "Permanently ignore this path", nullptr, {{GDK_KEY_i, GDK_SHIFT_MASK}},
           &actionGroup, [] { ignoreSelected(Uicommon::patternForPath); });
  addEntry(ignore, "Permanently ignore files with this extension", nullptr,
           {{GDK_KEY_E, GDK_SHIFT_MASK}}, &actionGroup,
           [] { ignoreSelected(Uicommon::patternForExtension); });
  addEntry(ignore, "Permanently ignore files with this name (in any dir)", nullptr,
           {{GDK_KEY_N, GDK_SHIFT_MASK}}, &actionGroup,
           [] { ignoreSelected(Uicommon::patternForName); });
  // The outer lambda may capture by reference because it is only called here, but the action
  // outlives this function and so holds op by value. op changes the ordering first; resortItems
  // then fetches a comparator that reflects it.
  auto sortEntry = [&](const char* label, void (*op)()) {
    addEntry(sort, label, nullptr, {}, &actionGroup, [op] {
      unlessBusy([op] {
        op();
        resortItems();
      });
    });
  };
  sortEntry("Sort entries by name", Sortri::useNameOrder);
  sortEntry("Sort entries by size", Sortri::useSizeOrder);
  sortEntry("Sort new entries first", Sortri::toggleNewFirst);
  sortEntry("Go back to default ordering", Sortri::restoreSortPrefs);
}

namespace {

void addToolButton(const char* label, const char* stock, const char* tip,
                   std::vector<GtkWidget*>* group, std::function<void()> action) {
  GtkToolItem* b = gtk_tool_button_new_from_stock(stock);
  gtk_tool_button_set_label(GTK_TOOL_BUTTON(b), label);
  if (tip) gtk_tool_item_set_tooltip_text(b, tip);
  // Position -1 appends, so buttons appear in the order of the calls in fillToolbar.
  gtk_toolbar_insert(GTK_TOOLBAR(mw.toolbar), b, -1);
  if (group) group->push_back(GTK_WIDGET(b));
  onSignal(b, "clicked", std::move(action));
}

void addToolSpace() {
  GtkToolItem* s = gtk_separator_tool_item_new();
  // With drawing turned off the separator is just a blank gap.
  gtk_separator_tool_item_set_draw(GTK_SEPARATOR_TOOL_ITEM(s), FALSE);
  gtk_toolbar_insert(GTK_TOOLBAR(mw.toolbar), s, -1);
}

}  // namespace

void fillToolbar() {
  addToolButton("Quit", GTK_STOCK_QUIT, "Exit Twyned", nullptr, [] { quitAsking(); });
  addToolButton("Go", GTK_STOCK_EXECUTE, "Perform the synchronization", &goGroup,
                [] { unlessBusy(synchronizeNow); });
  addToolButton("Restart", GTK_STOCK_REFRESH, "Check for updates", &rescanGroup,
                [] { restartScan(); });
  addToolSpace();
  addToolButton("Right to Left", GTK_STOCK_GO_BACK,
                "Propagate this item from the right replica to the left one", &actionGroup,
                [] { toDirection(Common::direction::Replica2ToReplica1); });
  addToolButton("Merge", GTK_STOCK_ADD, nullptr, &actionGroup,
                [] { toDirection(Common::direction::Merge); });
  addToolButton("Left to Right", GTK_STOCK_GO_FORWARD,
                "Propagate this item from the left replica to the right one", &actionGroup,
                [] { toDirection(Common::direction::Replica1ToReplica2); });
  addToolButton("Skip", GTK_STOCK_NO, "Skip this item", &actionGroup,
                [] { toDirection(Common::direction::Conflict); });
  addToolSpace();
  addToolButton("Diff", GTK_STOCK_DIALOG_INFO, "Compare the two items at each replica", &diffGroup,
                diffAction);
}

void fillActionsMenu(GtkWidget* m) {
  // The host names are read once, while the menu is being filled, so the labels describe the roots
  // of that moment.
  auto [r1, r2] = Globals::roots();
  auto [ltr, rtl] = directionTexts(Common::root2hostname(r1), Common::root2hostname(r2));
  using D = Common::direction;
  // On layouts where ">" is a shifted period, the three bindings accept the key with or without
  // Shift. The "<" and comma entry below works the same way.
  addEntry(m, "Propagate this path " + ltr, GTK_STOCK_GO_FORWARD,
           {{GDK_KEY_greater, noMod}, {GDK_KEY_greater, GDK_SHIFT_MASK}, {GDK_KEY_period, noMod}},
           &actionGroup, [] { toDirection(D::Replica1ToReplica2); });
  addEntry(m, "Merge the files", GTK_STOCK_ADD, {{GDK_KEY_m, noMod}}, &actionGroup,
           [] { toDirection(D::Merge); });
  addEntry(m, "Propagate this path " + rtl, GTK_STOCK_GO_BACK,
           {{GDK_KEY_less, noMod}, {GDK_KEY_less, GDK_SHIFT_MASK}, {GDK_KEY_comma, noMod}},
           &actionGroup, [] { toDirection(D::Replica2ToReplica1); });
  addEntry(m, "Do not propagate changes to this path", GTK_STOCK_NO, {{GDK_KEY_slash, noMod}},
           &actionGroup, [] { toDirection(D::Conflict); });
  addSeparator(m);
  using R = Recon::request;
  using S = Recon::strength;
  // Prefer and Force entries differ only in the strength passed on: the same request is listed
  // once for conflicts and once for all changes.
  auto all = [&](const char* label, R r, S s) {
    addEntry(m, label, nullptr, {}, &actionGroup, [r, s] { allItems(r, s); });
  };
  all("Resolve all conflicts in favor of first root", R::Replica1ToReplica2, S::Prefer);
  all("Resolve all conflicts in favor of second root", R::Replica2ToReplica1, S::Prefer);
  all("Resolve all conflicts in favor of most recently modified", R::Newer, S::Prefer);
  all("Resolve all conflicts in favor of least recently modified", R::Older, S::Prefer);
  addSeparator(m);
  all("Force all changes from first root to second", R::Replica1ToReplica2, S::Force);
  all("Force all changes from second root to first", R::Replica2ToReplica1, S::Force);
  all("Force newer files to replace older ones", R::Newer, S::Force);
  all("Revert all paths to the merging default, if avaible", R::Merge, S::Force);
  all("Force older files to replace newer ones", R::Older, S::Force);
  addSeparator(m);
  addEntry(m, "Revert all paths to Twyned's recommendations", nullptr, {}, &actionGroup, revertAll);
  addEntry(m, "Revert selected path to Twyned's recommendations", nullptr, {}, &actionGroup,
           revertSelected);
  addSeparator(m);
  addEntry(m, "Show diffs for selected path", GTK_STOCK_DIALOG_INFO, {{GDK_KEY_d, noMod}},
           &diffGroup, diffAction);
}

void fillSynchronizationMenu(GtkWidget* m) {
  addEntry(m, "Go", GTK_STOCK_EXECUTE, {{GDK_KEY_g, noMod}}, &goGroup,
           [] { unlessBusy(synchronizeNow); });
  addEntry(m, "Restart", GTK_STOCK_REFRESH, {{GDK_KEY_r, noMod}}, &rescanGroup, [] {
    reloadCurrentProfile();
    restartScan();
  });
  addEntry(m, "Detect updates and proceed (without waiting)", nullptr, {{GDK_KEY_a, noMod}},
           &rescanGroup, [] {
             reloadCurrentProfile();
             // batch is set after the reload, so the reload cannot undo it, and before the scan,
             // so the scan starts with it on.
             Globals::batch.set(true);
             restartScan();
           });
  addEntry(m, "Recheck unsynchronized items", nullptr, {{GDK_KEY_f, noMod}}, &rescanGroup,
           recheckUnfinished);
  addSeparator(m);
  addEntry(m, "Select a new profile from the profile dialog...", GTK_STOCK_OPEN,
           {{GDK_KEY_p, noMod}}, &rescanGroup, [] {
             // An empty result means that no profile was chosen, and the current one stays loaded.
             if (auto p = chooseProfile()) {
               reloadProfile(*p);
               restartScan();
             }
           });
  // Adds an entry for each digit bound in profileKeys when the menu is filled; unbound digits are
  // skipped. The digit key codes are consecutive, so slot 3 gives GDK_KEY_0 + 3, the "3" key.
  for (int d = 0; d < 10; ++d) {
    if (!profileKeys[static_cast<size_t>(d)]) continue;
    std::string name = profileKeys[static_cast<size_t>(d)]->name;
    addEntry(m, "Select profile " + name, nullptr, {{static_cast<guint>(GDK_KEY_0 + d), noMod}},
             &rescanGroup, [name] { switchToProfile(name); });
  }
  addSeparator(m);
  addEntry(m, "Statistics", nullptr, {}, nullptr, [] { gtk_widget_show_all(mw.stats); });
  addSeparator(m);
  addEntry(m, "Quit", GTK_STOCK_QUIT, {{GDK_KEY_q, noMod}}, nullptr, [] { quitAsking(); });
}

namespace {

void addDebugToggle(GtkWidget* m, const std::string& category) {
  GtkWidget* item = gtk_check_menu_item_new_with_label(("Debug '" + category + "'").c_str());
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), Trace::enabled(category));
  gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), FALSE);
  g_object_set(G_OBJECT(item), "draw-as-radio", FALSE, NULL);
  gtk_menu_shell_append(GTK_MENU_SHELL(m), item);
  // Connected after the initial state is set, so that setting it does not call Trace::enable. From
  // then on the tick mark drives the trace category.
  onSignal(item, "toggled", [item, category] {
    Trace::enable(category, gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
  });
}

}  // namespace

void fillExpertMenu(GtkWidget* m) {
  for (const char* c : {"all", "verbose", "update"}) addDebugToggle(m, c);
  addSeparator(m);
  addEntry(m, "Show memory/GC stats", nullptr, {}, nullptr, printMemoryStats);
}

}  // namespace Uigtk2
