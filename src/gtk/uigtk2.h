// uigtk2.h — the graphical interface in GTK+ 2 windows.
//
// GTK and the cooperative scheduler share one thread. While a long step (a scan, a propagation,
// a connection) runs under the scheduler, the event pump dispatches GTK events every 0.05
// seconds so that the windows stay alive; dialogs wait in GTK's own nested loops. Long actions
// pass one busy guard and are refused, not queued, while another runs.
//
// The unit keeps the logic that decides what the windows show (display texts, row cells, status
// lines, sensitivities, rates, root texts, profile keys) in plain functions over plain values, so
// that it can be checked without a display; the GTK side only applies their results.
//
// GTK types appear here only as opaque pointers: the toolkit's headers stay inside the source.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/main.h"
#include "fibrel/fibrel.h"
#include "replica/common.h"
#include "replica/path.h"
#include "replica/twutil.h"

struct _GtkWidget;

namespace Uigtk2 {

using Widget = _GtkWidget;

// Creates the interface-wide state (empty items, no current row, not busy, no flush hook, zero
// byte counters, empty profile list and shortcut table, no question pending, no shared
// toplevel). The debug category "ui" is used for the interface's own lines.
void init();

// ==== Interface state, event pump and display text =========================================

// What happened to an item: success, or failure with a message, and merge details when the
// merge recorded some.
struct Outcome {
  bool succeeded = true;
  std::string message;  // the failure message
};
struct ItemState {
  Common::reconItem ri;
  Twutil::Filesize::t bytesTransferred = 0;
  std::optional<std::pair<Outcome, std::optional<std::string>>> whatHappened;
};

// The interface-wide cells.
extern std::vector<ItemState> theState;
extern std::optional<int> current;
extern Widget* mainWindow;  // null until a window fills it
extern bool busy;
extern std::function<void()> flushHook;
extern double clientWritten;
extern double serverWritten;

// "Twyned".
std::string capitalizedProgramName();

// When busy: the major status "Synchronizer is busy, please wait.." and nothing else. Otherwise
// sets busy, runs the action and clears busy; an exception leaves busy set and passes through.
void unlessBusy(const std::function<void()>& action);

// The flush hook when set, then every pending GTK event, without blocking.
void flushEvents();
// flushEvents, sleep 0.05 s cooperatively, for ever.
Fibrel::Promise<Fibrel::Unit> eventPump();

// With a main window: the window becomes transient for it and the main window insensitive.
// Nothing before a main window exists.
void beginModal(Widget* window);
void endModal();

// Well-formed UTF-8 kept; every other byte re-encoded as the Latin-1 character of its value.
std::string toDisplayText(std::string_view s);
// Every byte through the Windows-1250 code page (undefined bytes map to the same code point).
std::string cp1250ToUtf8(std::string_view s);
// From the locale's character set; toDisplayText when that fails.
std::string fileNameToDisplay(const std::string& s);
// GLib's file-name conversion (fileNameToDisplay on Windows); toDisplayText when it fails.
std::string pathToDisplay(const std::string& s);
// Pango markup escaping.
std::string escapeMarkup(const std::string& s);
// The title escaped, in "<span weight=\"bold\" size=\"larger\">%s</span>".
std::string primaryText(const std::string& title);

// ==== Main window and item list ============================================================

// The shown profile name: empty for an empty p, the label for "default", p when the label is
// empty, else "p (label)".
std::string shownProfileName(const std::string& profile, const std::string& label);
// "Twyned" or "Twyned [<shown>]".
std::string mainTitleText(const std::string& shown);
// The five column titles from the roots header text.
std::array<std::string, 5> columnTitles(const std::string& rootsHeader);

// "      ", "done  " or "failed" for an item state.
std::string statusText(const ItemState& st);
// The five cells of an item line: states, arrow, state, status, indented path.
std::array<std::string, 5> cutItemLine(const std::string& line);
// The cells of item i of theState.
std::array<std::string, 5> rowColumns(int i);

enum class Icon { RightArrow, LeftArrow, Question, Merge, Failure };
// The icon for an arrow text; std::logic_error for any other text.
Icon iconForArrow(const std::string& arrow);
// The item has two replica contents and its direction differs from the recommendation.
bool directionChanged(const Common::reconItem& ri);

// Both replicas hold regular files.
bool bothFiles(const Common::reconItem& ri);
struct Sensitivity {
  bool action = false;
  bool diff = false;
  bool detailsShown = false;
};
Sensitivity sensitivityFor(const ItemState* selected);

// The next row after `from` (from the first row without one) whose item has two replica
// contents, and with `autoOnly` whose direction is still a conflict.
std::optional<int> nextInteresting(const std::vector<ItemState>& items, std::optional<int> from,
                                   bool autoOnly);
// 0.0 with fewer than 2 rows, else min(1.0, (r + 0.5) / (rows - 1)).
double scrollPosition(int row, int rows);
// min(lower + (upper - lower) * r / (rows + 1), upper - page).
double visibleRowValue(double lower, double upper, double page, int row, int rows);

// Major text, two blanks, padded to 30, then the minor text.
std::string formatStatus(const std::string& major, const std::string& minor);
// "start " or the percentage text, with "<kind>/" in front when `withKind`.
std::string progressStatusText(Twutil::Filesize::t transferred, Twutil::Filesize::t length,
                               const std::string& kind, bool withKind);
// Whether the bytes of an item's propagation are written on the client's host (else the
// server's). std::logic_error for a problem item.
bool writtenOnClient(const Common::reconItem& ri, bool root1Local, bool root2Local);

// The main window and its list (need GTK).
void createMainWindow();
void setMainTitle(const std::string& profile);
void setColumnTitles();
void fillItemList();
void refreshRow(int row);
void showItemDetails();
void updateSensitivity();
void selectNextInteresting();
void scrollToRow(int row);
void ensureRowVisible(int row);
void showFirstPending(const std::function<bool(const Common::reconItem&)>& pred);
void showMergeDetails();
void setProgress(double percentage);
void initProgress(Twutil::Filesize::t total);
void addProgress(Twutil::Filesize::t bytes);
void itemProgress(Twutil::File::t id, Twutil::Filesize::t bytes, const std::string& kind);
void displayStatus(const std::string& text);

// ==== Scan and propagation =================================================================

// The major status after a scan.
std::string scanResultText(bool noItems, bool anyEqual);
// "Synchronization complete         " followed by the failure and skipped counts.
std::string completionText(int failures, int skipped);
// The paths to check again: no outcome yet, failed, or a problem or a conflict.
std::vector<Path::t> unfinishedPaths(const std::vector<ItemState>& items);

void scanAndReconcile();
void restartScan();
void synchronizeNow();
bool confirmMergeCommit(std::optional<std::string>& details, const std::string& title,
                        const std::string& text);
void reloadProfile(const std::string& profile);
void reloadCurrentProfile();
void recheckUnfinished();

// ==== Menus, toolbar and item actions ======================================================

// ("left to right", "right to left") for equal host texts, else "from a to b" both ways.
std::pair<std::string, std::string> directionTexts(const std::string& host1,
                                                   const std::string& host2);
// Applies the setter to the current item when it has no outcome and two replica contents.
// Returns whether it did.
bool applyDirectionToCurrent(const std::function<void(Common::direction&)>& setter);
// Drops the items for which `ignored` holds and moves the current row as the item list does.
void dropItems(std::vector<ItemState>& items, std::optional<int>& cur,
               const std::function<bool(const Path::t&)>& ignored);
void setItemDirection(const std::function<void(Common::direction&)>& setter);
void dropIgnoredItems();
void resortItems();

// ==== Dialogs ==============================================================================

void messageDialog(const std::string& title, int messageType, const std::string& text);
bool questionDialog(const std::string& title, const std::string& text, const char* yesStock,
                    const char* noStock);
void quitAsking();
[[noreturn]] void exitNow();
void warningWindow(const std::string& title, const std::string& text);
[[noreturn]] void fatalErrorDialog(const std::string& text);
void textWindow(const std::string& title, const std::string& text);
bool confirmWithDetails(const std::string& title, const std::string& question,
                        const std::string& details, const std::string& detailsLabel);
void showWaitMessage();

// ==== Root and password dialogs ============================================================

enum class Protocol { Local, SSH, RSH, SOCKET };
// The error message for the port text, none when it is acceptable.
std::optional<std::string> portError(Protocol p, const std::string& port);
// The root text of the second-root dialog's fields, as typed.
std::string rootFromFields(Protocol p, const std::string& dir, const std::string& host,
                           const std::string& user, const std::string& port);
// Reads a whole decimal integer with an optional minus sign, or with 0x, 0o or 0b.
std::optional<std::int64_t> readInteger(const std::string& text);

std::optional<std::string> askFirstRoot();
std::optional<std::string> askSecondRoot();
std::string askRemotePrompt(const std::string& root, const std::string& prompt);

// ==== Profiles =============================================================================

struct ProfileEntry {
  std::string name;
  std::vector<std::string> roots;
  std::optional<std::string> label;
};
extern std::vector<ProfileEntry> profileList;
extern std::array<std::optional<ProfileEntry>, 10> profileKeys;

void scanProfileFiles();
// Puts the profile into its shortcut slot; Util::Fatal for a bad or a taken key.
void checkProfileKey(const std::string& path, const std::string& key, const std::string& name,
                     const ProfileEntry& entry);
// The profiles sorted by name (stable, byte-wise) and the row of `preselect` (0 when absent).
std::pair<std::vector<ProfileEntry>, int> sortedProfiles(const std::vector<ProfileEntry>& list,
                                                         const std::string& preselect);
// The list text of a profile: its name, then " (label)" with a label.
std::string profileRowText(const ProfileEntry& e);
// Creates the empty profile file (0600); false when a file of that path exists.
bool createEmptyProfile(const std::string& path);

std::optional<std::string> chooseProfile();

// ==== Statistics and documentation window ==================================================

std::string formatRate(double x);
std::string formatBytes(double x);

// A scrolling graph of a rate, drawn into a grey-level picture (0 black .. 65535 white, row by
// row) that the window shows.
class RateGraph {
 public:
  RateGraph(int width, int height);
  void push(double v);
  int scaleOf(double v) const;
  void activate(bool on) { active_ = on; }
  bool active() const { return active_; }
  double scale() const { return scale_; }
  double maxim() const { return maxim_; }
  const std::vector<double>& values() const { return values_; }
  std::uint16_t pixel(int x, int y) const { return picture_[static_cast<size_t>(y * width_ + x)]; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Called after every change of the picture (the window redraws it).
  std::function<void()> onChange;

 private:
  void rect(int i, double previous, double current);
  void clearColumn(int i);
  int width_, height_;
  double maxim_ = 0.0, scale_ = 1.0, minScale_ = 1.0;
  std::vector<double> values_;
  std::vector<std::uint16_t> picture_;
  bool active_ = false;
};

// The smoothed rates and the statistics table.
struct Statistics {
  double emitted0 = 0.0, received0 = 0.0;
  double serverFast = 0.0, serverSlow = 0.0, clientFast = 0.0, clientSlow = 0.0;
  // One refresh with the current counters; returns the three rows of (Client, Server, Total).
  std::array<std::array<std::string, 3>, 3> refresh(double emitted, double received,
                                                    double clientBytes, double serverBytes);
};

// The manual's sections that have a name and a title: (name, title), in manual order.
std::vector<std::pair<std::string, std::string>> docEntries();
// The index of `name` among docEntries (0 when absent).
int docIndex(const std::string& name);

Widget* statisticsWindow();
void documentationWindow(const std::string& name);

// ==== Graphical start-up ===================================================================

// Whether a display is available: always on Windows; elsewhere DISPLAY set and not empty.
bool displayAvailable();
// Text: the text interface. Graphic: the windowed run when a display is available, else the
// text interface.
void start(Main::InterfaceChoice choice);
void startWindowed();
void runWindowed();
// The fatal-error dialog with the exception's message (or its generic text).
[[noreturn]] void callbackExceptionHandler(std::exception_ptr e);

// The record that the graphical program hands to the driver: {start, Graphic}.
Main::Interface graphicalInterface();

}  // namespace Uigtk2
