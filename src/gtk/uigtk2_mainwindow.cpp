/*
 * Shows the items of theState in a five-column list and keeps the details pane, buttons, progress
 * bar and status bar in step with it. The first part is pure rules that turn items into text,
 * icons and positions; the functions after it apply them to the widgets held in mw. Selecting a
 * row fires the list's handler, which stores the row in current, and showItemDetails and
 * updateSensitivity then read current. List rows and theState share their indices, so a change to
 * the array's order or length needs fillItemList, while a change to one item needs refreshRow.
 * Many of the functions return early until createMainWindow has made the list.
 */
#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <stdexcept>

#include "driver/uicommon.h"
#include "gtk/pixmaps.h"
#include "gtk/uigtk2_internal.h"
#include "replica/globals.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace Uigtk2 {

// ---- Main window: pure rules ----

std::string shownProfileName(const std::string& p, const std::string& label) {
  // The profile "work" with label "Office" gives "work (Office)". The profile "default" shows its
  // label alone, so without a label it shows nothing and the title is just the program name.
  if (p.empty()) return "";
  if (p == "default") return label;
  if (label.empty()) return p;
  return p + " (" + label + ")";
}

std::string mainTitleText(const std::string& shown) {
  if (shown.empty()) return capitalizedProgramName();
  return capitalizedProgramName() + " [" + shown + "]";
}

namespace {
std::string cut(const std::string& s, size_t from, size_t len) {
  // substr throws when the start lies beyond the end, so a line shorter than expected yields an
  // empty piece instead.
  if (from >= s.size()) return "";
  return s.substr(from, len);
}
}  // namespace

std::array<std::string, 5> columnTitles(const std::string& header) {
  // The header is read as two 12-character fields with three characters between them: 0 to 11 and
  // 15 to 26. It is cut before conversion to display text, so the offsets refer to the unconverted
  // string.
  return {" " + toDisplayText(cut(header, 0, 12)) + " ", "  Action  ",
          " " + toDisplayText(cut(header, 15, 12)) + " ", "  Status  ", " Path"};
}

// Every result is six characters wide because it fills a fixed field in the item line.
// setStatusCell and refreshRow compare these exact strings, so the trailing blanks of "done  "
// matter. Problem items and conflicts stay blank even when a result is recorded for them.
std::string statusText(const ItemState& st) {
  if (!st.whatHappened) return "      ";
  const auto* d = std::get_if<Common::Different>(&st.ri.replicas);
  if (!d || d->direction == Common::direction::Conflict) return "      ";
  return st.whatHappened->first.succeeded ? "done  " : "failed";
}

std::array<std::string, 5> cutItemLine(const std::string& line) {
  // The pieces are the first replica (0 to 7), the arrow (9 to 13), the second replica (15 to 22),
  // the status (25 to 30) and the path (32 onwards); the separators between them are dropped.
  // These offsets must follow the layout of Uicommon::itemLineText.
  return {cut(line, 0, 8), cut(line, 9, 5), cut(line, 15, 8), cut(line, 25, 6),
          cut(line, 32, std::string::npos)};
}

std::array<std::string, 5> rowColumns(int i) {
  // An index outside the list makes at throw, and that includes a negative one, which becomes huge
  // in the cast.
  const ItemState& st = theState.at(static_cast<size_t>(i));
  // The row's text is built with the path of the row above it, empty for row 0, so a row can
  // depend on its neighbour and not just on its own item.
  Path::t previous = i > 0 ? theState[static_cast<size_t>(i - 1)].ri.path : Path::t{};
  return cutItemLine(Uicommon::itemLineText(previous, st.ri, statusText(st)));
}

Icon iconForArrow(const std::string& arrow) {
  // The texts are matched whole against the five-character arrow field cut by cutItemLine. An
  // unknown text is treated as a programming error and throws rather than showing a misleading
  // icon.
  if (arrow == "---->") return Icon::RightArrow;
  if (arrow == "<----") return Icon::LeftArrow;
  if (arrow == "<-?->") return Icon::Question;
  if (arrow == "<-M->") return Icon::Merge;
  if (arrow == "error") return Icon::Failure;
  throw std::logic_error("Internal error: unexpected direction text \"" + arrow + "\"");
}

bool directionChanged(const Common::reconItem& ri) {
  const auto* d = std::get_if<Common::Different>(&ri.replicas);
  // A problem item has no direction and so never counts as changed.
  return d && d->direction != d->defaultDirection;
}

bool bothFiles(const Common::reconItem& ri) {
  const auto* d = std::get_if<Common::Different>(&ri.replicas);
  return d && d->replica1.fileType == Fileinfo::fileType::FILE &&
         d->replica2.fileType == Fileinfo::fileType::FILE;
}

Sensitivity sensitivityFor(const ItemState* sel) {
  if (!sel) return {};
  const bool files = bothFiles(sel->ri);
  // An item not yet propagated can be given a direction, and compared if both sides are files.
  // Once it has a result its direction is fixed. A failure that left a details text shows the
  // details button and turns comparing off; for example, a failed item with no such text still
  // allows comparing two files.
  if (!sel->whatHappened) return {true, files, false};
  if (sel->whatHappened->first.succeeded || !sel->whatHappened->second)
    return {false, files, false};
  return {false, false, true};
}

std::optional<int> nextInteresting(const std::vector<ItemState>& items, std::optional<int> from,
                                   bool autoOnly) {
  // The search starts after from, so 2 begins at row 3 and no value begins at row 0. It does not
  // wrap around: past the last match the result is empty.
  for (size_t i = from ? static_cast<size_t>(*from + 1) : 0; i < items.size(); ++i) {
    const auto* d = std::get_if<Common::Different>(&items[i].ri.replicas);
    if (!d) continue;
    // In automatic mode only conflicts still need the user, so items with a settled direction are
    // passed over.
    if (autoOnly && d->direction != Common::direction::Conflict) continue;
    return static_cast<int>(i);
  }
  return std::nullopt;
}

double scrollPosition(int row, int rows) {
  if (rows < 2) return 0.0;
  // GtkCList turns the fraction back into a row by multiplying with rows - 1 and truncating, and
  // the half row keeps rounding from landing one row early. Row 2 of 5 gives 2.5 / 4 = 0.625,
  // which comes back as 2.5 and so row 2. The last row gives 4.5 / 4, hence the cap at 1. Fewer
  // than two rows would divide by zero.
  return std::min(1.0, (row + 0.5) / (rows - 1));
}

double visibleRowValue(double lower, double upper, double page, int row, int rows) {
  // Places the row in proportion to the scroll range, capped so that the page does not run past
  // the end. With a range of 0 to 1000, a page of 200 and 9 rows, row 5 gives 500 and row 8 gives
  // 800, which is also the cap.
  return std::min(lower + (upper - lower) * row / (rows + 1), upper - page);
}

std::string formatStatus(const std::string& major, const std::string& minor) {
  return Util::padTo(30, major + "  ") + minor;
}

std::string progressStatusText(Twutil::Filesize::t transferred, Twutil::Filesize::t length,
                               const std::string& kind, bool withKind) {
  std::string s;
  // A length of zero is caught here, so no percentage of nothing is computed.
  if (transferred == 0 || length == 0)
    s = "start ";
  else
    s = Util::percent2string(Twutil::Filesize::percentageOfTotal(transferred, length));
  return withKind ? kind + "/" + s : s;
}

// Data is written on the receiving side, so a transfer from replica 1 to replica 2 counts for the
// client exactly when root 2 is local. Other directions count for the client. A problem item
// transfers nothing, and asking about it throws.
bool writtenOnClient(const Common::reconItem& ri, bool root1Local, bool root2Local) {
  const auto* d = std::get_if<Common::Different>(&ri.replicas);
  if (!d) throw std::logic_error("Internal error: progress of a problem item");
  switch (d->direction) {
    case Common::direction::Replica1ToReplica2:
      return root2Local;
    case Common::direction::Replica2ToReplica1:
      return root1Local;
    default:
      return true;
  }
}

// ---- Cells of the main window ----

MainWidgets mw;
// Plain pointers to widgets owned by the main window. createMainWindow clears them before the
// menus and toolbar are filled, so pointers into an earlier window do not remain.
std::vector<GtkWidget*> actionGroup, diffGroup, goGroup, rescanGroup;
bool pulsing = false;

namespace {

// Progress state.
Twutil::Filesize::t totalToTransfer = 0, totalTransferred = 0;

// A picture with the mask of its transparent parts, as the list needs both to draw a cell.
struct IconSet {
  GdkPixmap* pix = nullptr;
  GdkBitmap* mask = nullptr;
};
// Null until createMainWindow has realized the window. The changed variants mark a direction that
// differs from the default one.
IconSet rightNormal, rightChanged, leftNormal, leftChanged, questionNormal, questionChanged,
    mergeNormal, mergeChanged, successIcon, failureIcon;

// Borrows the strings' memory, so x must outlive the result. The const_cast is there for the GDK
// signature, which takes non-const pointers.
std::vector<char*> xpmPointers(const Pixmaps::Xpm& x) {
  std::vector<char*> p;
  for (const auto& l : x) p.push_back(const_cast<char*>(l.c_str()));
  return p;
}

IconSet makeIcon(GdkWindow* w, const Pixmaps::Xpm& x) {
  IconSet s;
  std::vector<char*> p = xpmPointers(x);
  s.pix = gdk_pixmap_create_from_xpm_d(w, &s.mask, nullptr, p.data());
  return s;
}

GdkPixbuf* windowIcon() {
  // Made once and kept. The pixbuf uses the given pixel memory without copying it, so that data
  // must stay in place as long as the icon does. The row length is the width times four, for one
  // byte each of red, green, blue and alpha.
  static GdkPixbuf* icon = nullptr;
  if (!icon)
    icon = gdk_pixbuf_new_from_data(Pixmaps::iconRgba().data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                    Pixmaps::iconSize, Pixmaps::iconSize, Pixmaps::iconSize * 4,
                                    nullptr, nullptr);
  return icon;
}

}  // namespace

void setGroupSensitive(const std::vector<GtkWidget*>& g, bool on) {
  for (GtkWidget* w : g) gtk_widget_set_sensitive(w, on ? TRUE : FALSE);
}
void allGroups(bool on) {
  setGroupSensitive(actionGroup, on);
  setGroupSensitive(diffGroup, on);
  setGroupSensitive(goGroup, on);
  setGroupSensitive(rescanGroup, on);
}

// The list stands for the whole window. It is created partway through createMainWindow, so this
// turns true before the details pane and the two bars exist; functions that touch those must not
// be called in between.
bool mainBuilt() { return mw.clist != nullptr; }

// ---- Main window and item list ----

namespace {

const IconSet& directionIcon(Icon icon, bool changed) {
  switch (icon) {
    case Icon::RightArrow:
      return changed ? rightChanged : rightNormal;
    case Icon::LeftArrow:
      return changed ? leftChanged : leftNormal;
    case Icon::Question:
      return changed ? questionChanged : questionNormal;
    case Icon::Merge:
      return changed ? mergeChanged : mergeNormal;
    case Icon::Failure:
      break;
  }
  // Failure has a single icon, whether or not the direction was changed.
  return failureIcon;
}

void setDirectionIcon(int row, const std::string& arrow, const Common::reconItem& ri) {
  const IconSet& s = directionIcon(iconForArrow(arrow), directionChanged(ri));
  gtk_clist_set_pixmap(GTK_CLIST(mw.clist), row, 1, s.pix, s.mask);
}

void setStatusCell(int row, const std::string& status) {
  // The two final results appear as icons; anything else, such as blanks or a percentage, is
  // written as text and replaces an icon already in the cell.
  if (status == "done  ")
    gtk_clist_set_pixmap(GTK_CLIST(mw.clist), row, 3, successIcon.pix, successIcon.mask);
  else if (status == "failed")
    gtk_clist_set_pixmap(GTK_CLIST(mw.clist), row, 3, failureIcon.pix, failureIcon.mask);
  else
    gtk_clist_set_text(GTK_CLIST(mw.clist), row, 3, status.c_str());
}

}  // namespace

void setDetailsText(const std::string& s) {
  if (!mainBuilt()) return;
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(mw.details)), s.c_str(), -1);
}

void setMainTitle(const std::string& profile) {
  if (!mainBuilt()) return;
  const std::string s = shownProfileName(profile, Uicommon::labelPref.read());
  gtk_window_set_title(GTK_WINDOW(mw.window), mainTitleText(s).c_str());
  gtk_label_set_text(GTK_LABEL(mw.profileLabel),
                     s.empty() ? "" : ("Profile: " + pathToDisplay(s)).c_str());
}

void setColumnTitles() {
  if (!mainBuilt()) return;
  auto titles = columnTitles(Uicommon::rootsHeaderText());
  for (int c = 0; c < 5; ++c) {
    gtk_clist_set_column_title(GTK_CLIST(mw.clist), c, titles[static_cast<size_t>(c)].c_str());
    // Passive titles do not react to clicks.
    gtk_clist_column_title_passive(GTK_CLIST(mw.clist), c);
    gtk_clist_set_column_auto_resize(GTK_CLIST(mw.clist), c, TRUE);
  }
}

void fillItemList() {
  if (!mainBuilt()) return;  // no window yet: the items array alone is the truth
  // Clearing and refilling the list changes the selection: a browse-mode list selects its first
  // inserted row by itself, and the handler then overwrites current. The value is saved here and
  // put back after the loop.
  std::optional<int> remembered = current;
  GtkCList* cl = GTK_CLIST(mw.clist);
  gtk_clist_freeze(cl);
  gtk_clist_clear(cl);
  // Goes from the last item to the first because each row is prepended: items 2, 1, 0 end up in
  // the order 0, 1, 2. The new row is therefore always row 0, which is where its icon is set.
  for (int i = static_cast<int>(theState.size()) - 1; i >= 0; --i) {
    auto cells = rowColumns(i);
    // Held in a variable because the row array keeps only a pointer into it until the prepend has
    // copied the text.
    std::string path = pathToDisplay(cells[4]);
    gchar* row[5] = {const_cast<gchar*>(cells[0].c_str()), const_cast<gchar*>(""),
                     const_cast<gchar*>(cells[2].c_str()), const_cast<gchar*>(cells[3].c_str()),
                     const_cast<gchar*>(path.c_str())};
    gtk_clist_prepend(cl, row);
    setDirectionIcon(0, cells[1], theState[static_cast<size_t>(i)].ri);
  }
  Util::debug("ui", [&] {
    Util::msg("reset current to %s\n", remembered ? std::to_string(*remembered) : "None");
  });
  current = remembered;
  if (!current)
    selectNextInteresting();
  else
    scrollToRow(*current);
  // The list always highlights a row: with nothing interesting, the first one is current.
  if (!current && !theState.empty()) scrollToRow(0);
  gtk_clist_thaw(cl);
  // Called explicitly, since no selection signal arrives if the wanted row was selected already.
  showItemDetails();
}

void refreshRow(int r) {
  if (!mainBuilt()) return;
  GtkCList* cl = GTK_CLIST(mw.clist);
  // The row has to exist in the list already; the cells are rewritten in place and the selection
  // is left alone.
  auto cells = rowColumns(r);
  gtk_clist_freeze(cl);
  gtk_clist_set_text(cl, r, 0, cells[0].c_str());
  gtk_clist_set_text(cl, r, 2, cells[2].c_str());
  setDirectionIcon(r, cells[1], theState[static_cast<size_t>(r)].ri);
  setStatusCell(r, cells[3]);
  std::string path = pathToDisplay(cells[4]);
  // The hint is added to the displayed cell alone and the item's path is not touched.
  if (cells[3] == "failed") path += "       [failed: click on this line for details]";
  gtk_clist_set_text(cl, r, 4, path.c_str());
  gtk_clist_thaw(cl);
  if (current && *current == r) showItemDetails();
  updateSensitivity();
}

void showItemDetails() {
  if (!mainBuilt()) return;
  // current can be empty or point past the end after the item array has become shorter; both clear
  // the pane.
  if (!current || static_cast<size_t>(*current) >= theState.size()) {
    setDetailsText("");
  } else {
    ensureRowVisible(*current);
    const ItemState& st = theState[static_cast<size_t>(*current)];
    std::string text = pathToDisplay(Path::toString(st.ri.path)) + "\n";
    // A failed item shows its error message in place of the usual description of the two replicas.
    if (st.whatHappened && !st.whatHappened->first.succeeded)
      text += fileNameToDisplay(st.whatHappened->first.message);
    else
      text += fileNameToDisplay(Uicommon::itemDetailsText(st.ri, "  "));
    setDetailsText(text);
  }
  updateSensitivity();
}

void updateSensitivity() {
  if (!mainBuilt()) return;
  // A stale or empty selection becomes a null pointer, for which sensitivityFor returns its
  // default state.
  const ItemState* sel = current && static_cast<size_t>(*current) < theState.size()
                             ? &theState[static_cast<size_t>(*current)]
                             : nullptr;
  Sensitivity s = sensitivityFor(sel);
  setGroupSensitive(actionGroup, s.action);
  setGroupSensitive(diffGroup, s.diff);
  if (s.detailsShown)
    gtk_widget_show(mw.detailsButton);
  else
    gtk_widget_hide(mw.detailsButton);
}

void selectNextInteresting() {
  // With no further match the selection stays where it is.
  if (auto r = nextInteresting(theState, current, Uicommon::autoPref.read())) scrollToRow(*r);
}

void scrollToRow(int r) {
  if (!mainBuilt()) return;
  GtkCList* cl = GTK_CLIST(mw.clist);
  double pos = scrollPosition(r, cl->rows);
  // The signal is handled synchronously: if the jump selects a row, the handler has already
  // updated current when the comparison below is made.
  g_signal_emit_by_name(G_OBJECT(cl), "scroll-vertical", GTK_SCROLL_JUMP, static_cast<gfloat>(pos));
  // The jump selects only a row that did not have the list's focus; the row that had it (the only
  // row, or the last one after a rebuild) is selected here, so that it becomes current too.
  if (current != r) gtk_clist_select_row(cl, r, -1);
}

void ensureRowVisible(int r) {
  if (!mainBuilt()) return;
  GtkCList* cl = GTK_CLIST(mw.clist);
  // A fully visible row is left in place, so the list does not jump when details are merely
  // refreshed.
  if (gtk_clist_row_is_visible(cl, r) == GTK_VISIBILITY_FULL) return;
  GtkAdjustment* adj = gtk_clist_get_vadjustment(cl);
  gtk_adjustment_set_value(adj,
                           visibleRowValue(adj->lower, adj->upper, adj->page_size, r, cl->rows));
}

void showFirstPending(const std::function<bool(const Common::reconItem&)>& pred) {
  // Scrolls to the first matching item without a result, leaving the selection unchanged; if none
  // matches, nothing moves.
  for (size_t i = 0; i < theState.size(); ++i)
    if (pred(theState[i].ri) && !theState[i].whatHappened) {
      ensureRowVisible(static_cast<int>(i));
      return;
    }
}

void showMergeDetails() {
  std::string text = "[No details available]";
  if (current && static_cast<size_t>(*current) < theState.size()) {
    const ItemState& st = theState[static_cast<size_t>(*current)];
    // The details text is optional even when a result exists, so both are tested before it is
    // read.
    if (st.whatHappened && st.whatHappened->second) text = *st.whatHappened->second;
  }
  textWindow("Merge execution details", text);
}

// Takes a percentage from 0 to 100, while GTK wants a fraction, so 150 is shown as a full bar.
// Events are flushed with or without a window, to keep the interface responding during long work.
void setProgress(double p) {
  if (mainBuilt())
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(mw.progressBar),
                                  std::clamp(p / 100.0, 0.0, 1.0));
  flushEvents();
}

void initProgress(Twutil::Filesize::t total) {
  totalToTransfer = total;
  totalTransferred = 0;
  // Adding zero draws the bar afresh for the new total.
  addProgress(0);
}

void addProgress(Twutil::Filesize::t b) {
  totalTransferred = Twutil::Filesize::add(totalTransferred, b);
  setProgress(Twutil::Filesize::percentageOfTotal(totalTransferred, totalToTransfer));
}

// Called by the transfer code with the bytes just moved, not a running sum. The same amount is
// added to the item, to the overall total and to the client or server counter; the last two must
// not be fed separately for these bytes.
void itemProgress(Twutil::File::t id, Twutil::Filesize::t b, const std::string& kind) {
  const long row = Twutil::File::toLine(id);
  // An id that belongs to no row is ignored entirely, so its bytes do not reach the totals either.
  if (row < 0 || static_cast<size_t>(row) >= theState.size()) return;
  ItemState& st = theState[static_cast<size_t>(row)];
  st.bytesTransferred = Twutil::Filesize::add(st.bytesTransferred, b);
  std::string text = progressStatusText(st.bytesTransferred, Common::riLength(st.ri), kind,
                                        Trace::enabled("progress"));
  if (mainBuilt()) gtk_clist_set_text(GTK_CLIST(mw.clist), static_cast<int>(row), 3, text.c_str());
  addProgress(b);
  flushEvents();
  auto [r1, r2] = Globals::roots();
  auto local = [](const Common::root& r) { return std::holds_alternative<Common::Local>(r.first); };
  if (writtenOnClient(st.ri, local(r1), local(r2)))
    clientWritten += Twutil::Filesize::toFloat(b);
  else
    serverWritten += Twutil::Filesize::toFloat(b);
}

void displayStatus(const std::string& text) {
  if (!mainBuilt()) return;
  // Popping before pushing keeps a single message in this context instead of a growing stack.
  gtk_statusbar_pop(GTK_STATUSBAR(mw.statusBar), mw.statusContext);
  if (pulsing) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(mw.progressBar));
  gtk_statusbar_push(GTK_STATUSBAR(mw.statusBar), mw.statusContext,
                     fileNameToDisplay(text).c_str());
  // Lets the new text be drawn while the caller is still working.
  flushEvents();
}

void createMainWindow() {
  // May hand back the window of the wait message, emptied, or a new one, so the content is always
  // built from scratch.
  GtkWidget* w = mainToplevel();
  mw.window = w;
  if (Util::osType() != Util::OsType::Win32) gtk_window_set_icon(GTK_WINDOW(w), windowIcon());
  GtkWidget* vbox = gtk_vbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w), vbox);
  mw.stats = statisticsWindow();
  // Must come before the menus and the toolbar are filled below, since the groups have to describe
  // the new widgets.
  actionGroup.clear();
  diffGroup.clear();
  goGroup.clear();
  rescanGroup.clear();

  GtkWidget* top = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), top, FALSE, FALSE, 0);
  mw.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w), mw.accel);
  mw.menuBar = gtk_menu_bar_new();
  gtk_box_pack_start(GTK_BOX(top), mw.menuBar, TRUE, TRUE, 0);
  mw.profileLabel = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(top), mw.profileLabel, FALSE, FALSE, 2);
  // The menus are added in the order they appear on the bar, but filled further down, once the
  // list and the icons exist.
  GtkWidget* syncMenu = addMenu("Synchronization");
  GtkWidget* actionsMenu = addMenu("Actions");
  GtkWidget* ignoreMenu = addMenu("Ignore");
  GtkWidget* sortMenu = addMenu("Sort");
  GtkWidget* helpMenu = addMenu("Help");
  GtkWidget* expertMenu = Uicommon::expertPref.read() ? addMenu("Expert") : nullptr;

  GtkWidget* handle = gtk_handle_box_new();
  gtk_box_pack_start(GTK_BOX(vbox), handle, FALSE, FALSE, 0);
  mw.toolbar = gtk_toolbar_new();
  gtk_toolbar_set_orientation(GTK_TOOLBAR(mw.toolbar), GTK_ORIENTATION_HORIZONTAL);
  gtk_toolbar_set_style(GTK_TOOLBAR(mw.toolbar), GTK_TOOLBAR_BOTH);
  gtk_toolbar_set_tooltips(GTK_TOOLBAR(mw.toolbar), TRUE);
  gtk_container_add(GTK_CONTAINER(handle), mw.toolbar);

  GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sw), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  // The height preference counts rows of 12 pixels, so 20 asks for 240 pixels; -1 leaves the width
  // to GTK.
  gtk_widget_set_size_request(sw, -1, 12 * Uicommon::heightPref.read());
  gtk_box_pack_start(GTK_BOX(vbox), sw, TRUE, TRUE, 0);
  mw.clist = gtk_clist_new(5);
  gtk_clist_column_titles_show(GTK_CLIST(mw.clist));
  // Browse mode keeps one row selected as long as the list has rows, and fillItemList counts on
  // that.
  gtk_clist_set_selection_mode(GTK_CLIST(mw.clist), GTK_SELECTION_BROWSE);
  gtk_container_add(GTK_CONTAINER(sw), mw.clist);
  gtk_clist_set_column_justification(GTK_CLIST(mw.clist), 1, GTK_JUSTIFY_CENTER);
  gtk_clist_set_column_justification(GTK_CLIST(mw.clist), 3, GTK_JUSTIFY_CENTER);
  // Needs mw.clist to be set, as it does nothing before that.
  setColumnTitles();

  GtkWidget* frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
  gtk_box_pack_start(GTK_BOX(vbox), frame, FALSE, FALSE, 0);
  GtkWidget* dbox = gtk_hbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(frame), dbox);
  mw.details = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(mw.details), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(mw.details), GTK_WRAP_NONE);
  gtk_widget_modify_font(mw.details, monospaceFont());
  sizeForChars(mw.details, monospaceFont(), 104, 3);
  // Keeps the keyboard focus away from the pane, so that the arrow keys go on reaching the list.
  GTK_WIDGET_UNSET_FLAGS(mw.details, GTK_CAN_FOCUS);
  gtk_box_pack_start(GTK_BOX(dbox), mw.details, TRUE, TRUE, 0);
  mw.detailsButton = gtk_button_new_with_label("View details...");
  gtk_box_pack_start(GTK_BOX(dbox), mw.detailsButton, FALSE, FALSE, 0);
  onSignal(mw.detailsButton, "clicked", showMergeDetails);

  GtkWidget* bottom = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), bottom, FALSE, FALSE, 0);
  mw.progressBar = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(mw.progressBar), 0.02);
  gtk_box_pack_start(GTK_BOX(bottom), mw.progressBar, FALSE, FALSE, 0);
  mw.statusBar = gtk_statusbar_new();
  gtk_box_pack_start(GTK_BOX(bottom), mw.statusBar, TRUE, TRUE, 0);
  mw.statusContext = gtk_statusbar_get_context_id(GTK_STATUSBAR(mw.statusBar), "status");
  gtk_statusbar_push(GTK_STATUSBAR(mw.statusBar), mw.statusContext, "");

  // From here on trace messages go to the status bar, so the bar and its context must exist first.
  Trace::messageDisplayer = displayStatus;
  Trace::statusFormatter = formatStatus;
  Trace::sendLogMsgsToStderr = false;

  // Connected directly because this signal passes the row number, which the helpers for plain and
  // event signals do not deliver. guarded keeps an exception from unwinding through GTK's C code.
  g_signal_connect(G_OBJECT(mw.clist), "select_row",
                   G_CALLBACK(+[](GtkCList*, gint row, gint, GdkEvent*, gpointer) {
                     guarded([&] {
                       current = row;
                       showItemDetails();
                     });
                   }),
                   nullptr);

  // The window has no GdkWindow before it is realized, and the pixmaps below are created for that
  // one.
  gtk_widget_realize(w);
  GdkWindow* gw = w->window;
  rightNormal = makeIcon(gw, Pixmaps::rightArrow("00dd00"));
  rightChanged = makeIcon(gw, Pixmaps::rightArrow("8888FF"));
  leftNormal = makeIcon(gw, Pixmaps::leftArrow("00dd00"));
  leftChanged = makeIcon(gw, Pixmaps::leftArrow("8888FF"));
  questionNormal = makeIcon(gw, Pixmaps::questionIcon("ff2040"));
  questionChanged = makeIcon(gw, Pixmaps::questionIcon("8888FF"));
  mergeNormal = makeIcon(gw, Pixmaps::mergeIcon("00dd00"));
  mergeChanged = makeIcon(gw, Pixmaps::mergeIcon("8888FF"));
  successIcon = makeIcon(gw, Pixmaps::success());
  failureIcon = makeIcon(gw, Pixmaps::failure());
  Twutil::setProgressPrinter(itemProgress);

  fillHelpMenu(helpMenu);
  fillIgnoreAndSortMenus(ignoreMenu, sortMenu);
  fillToolbar();
  // Left and right set the direction of the selected item. Returning true stops the list from also
  // handling the key; other keys go on to it.
  onEvent(mw.clist, "key_press_event", [](GdkEvent* e) {
    guint k = reinterpret_cast<GdkEventKey*>(e)->keyval;
    if (k == GDK_KEY_Left) {
      toDirection(Common::direction::Replica2ToReplica1);
      return true;
    }
    if (k == GDK_KEY_Right) {
      toDirection(Common::direction::Replica1ToReplica2);
      return true;
    }
    return false;
  });
  fillActionsMenu(actionsMenu);
  fillSynchronizationMenu(syncMenu);
  if (expertMenu) fillExpertMenu(expertMenu);
  if (auto p = Prefs::profileName()) setMainTitle(*p);

  // Comes after the menus and toolbar have filled the groups, or their widgets would be missed.
  allGroups(false);
  connectQuitOnClose(w);
  gtk_widget_show_all(w);
  // Has to follow gtk_widget_show_all, which would show the button again; updateSensitivity brings
  // it back for a failed item that has details.
  gtk_widget_hide(mw.detailsButton);
  gtk_widget_grab_focus(mw.clist);
  mainWindow = w;
  // Last, because the scan relies on the finished window: its widgets, icons and trace hooks.
  restartScan();
}

}  // namespace Uigtk2
