// uigtk2_internal.h — what the sources of the graphical interface share among themselves.
//
// Private to src/gtk/uigtk2*.cpp: the GTK side's cells of the main window, the signal plumbing
// that runs every callback under the exception handler, and the building blocks that several
// windows use. Nothing outside the unit includes it.
#pragma once
// GTK+ 2 headers use GLib types that newer GLib marks deprecated.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/uicommon.h"
#include "gtk/uigtk2.h"
#include "replica/common.h"
#include "replica/twutil.h"

namespace Uigtk2 {

namespace detail {
// Resets the dialogs' cells (no question pending, no shared toplevel); called by init.
void resetWindowState();
}  // namespace detail

// ---- Signal plumbing (uigtk2.cpp) ----

// Runs f; whatever escapes it goes to callbackExceptionHandler, which does not return.
template <class F>
auto guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    callbackExceptionHandler(std::current_exception());
  }
}

// Signals of the form (widget, data) -> void: "clicked", "activate", "destroy", "toggled".
void onSignal(gpointer obj, const char* signal, std::function<void()> f);
// Event signals (widget, event, data) -> gboolean, the handler saying whether it consumed it.
void onEvent(gpointer obj, const char* signal, std::function<bool(GdkEvent*)> f);
void onResponse(GtkWidget* dialog, std::function<void(int)> f);
// The window's destruction ends the innermost gtk_main.
void quitNestedLoopOnDestroy(GtkWidget* w);

inline GtkWidget* vboxOf(GtkWidget* dialog) { return GTK_DIALOG(dialog)->vbox; }
inline GtkWidget* actionAreaOf(GtkWidget* dialog) { return GTK_DIALOG(dialog)->action_area; }

// Packs a default OK button and a second button of stock `secondStock` into the dialog's action
// area; the two buttons.
inline std::pair<GtkWidget*, GtkWidget*> okAndButton(GtkWidget* dialog, const char* secondStock) {
  GtkWidget* ok = gtk_button_new_from_stock(GTK_STOCK_OK);
  GtkWidget* other = gtk_button_new_from_stock(secondStock);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(dialog)), ok, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(dialog)), other, FALSE, FALSE, 0);
  GTK_WIDGET_SET_FLAGS(ok, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(ok);
  return {ok, other};
}

constexpr int quitResponse = 1;  // an application-defined response

inline std::string entryText(GtkWidget* e) { return gtk_entry_get_text(GTK_ENTRY(e)); }

// ---- Building blocks of the windows (uigtk2_dialogs.cpp) ----

// The Pango font description "monospace", created on first use.
PangoFontDescription* monospaceFont();

// The alert layout: a dialog without separator that may not grow, an image and a markup label.
// With `innerBox`, receives the box under the label.
GtkWidget* alertDialog(const std::string& title, const char* stock, const std::string& markup,
                       GtkWidget** innerBox = nullptr);
// Shows the dialog modally, waits for its response, destroys it and returns the response.
int runModal(GtkWidget* d);

// The scrolled-text object: a scrolled window holding a word-wrapping text view.
struct ScrolledText {
  GtkWidget* sw;
  GtkWidget* text;
  void insert(const std::string& s) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), s.c_str(), -1);
  }
};
// Requests the size of `cols` by `lines` characters of the font for the widget.
void sizeForChars(GtkWidget* w, PangoFontDescription* font, int cols, int lines);
// A scrolled text of width x height characters, handed to `packing` before it is filled.
ScrolledText scrolledText(std::optional<bool> editable, int width, int height,
                          const std::function<void(GtkWidget*)>& packing, bool show = true);

// A modal file selection; `callback` gets the chosen name on OK.
void selectFileDialog(const std::string& title, std::function<void(const std::string&)> callback,
                      const std::optional<std::string>& initial);

// The close box of the window asks to quit and keeps the window.
void connectQuitOnClose(GtkWidget* w);
// The toplevel that the wait message and the main window share (emptied for reuse, or new).
GtkWidget* mainToplevel();

// ---- Main window cells (uigtk2_mainwindow.cpp) ----

struct MainWidgets {
  GtkWidget* window = nullptr;
  GtkWidget* clist = nullptr;
  GtkWidget* details = nullptr;
  GtkWidget* detailsButton = nullptr;
  GtkWidget* progressBar = nullptr;
  GtkWidget* statusBar = nullptr;
  guint statusContext = 0;
  GtkWidget* profileLabel = nullptr;
  GtkAccelGroup* accel = nullptr;
  GtkWidget* menuBar = nullptr;
  GtkWidget* toolbar = nullptr;
  GtkWidget* stats = nullptr;
};
extern MainWidgets mw;

// The four sensitivity groups.
extern std::vector<GtkWidget*> actionGroup, diffGroup, goGroup, rescanGroup;
// Set while a scan runs: status messages pulse the progress bar.
extern bool pulsing;

void setGroupSensitive(const std::vector<GtkWidget*>& g, bool on);
void allGroups(bool on);
// Whether the main window's widgets exist.
bool mainBuilt();
void setDetailsText(const std::string& s);

// ---- Scan and propagation (uigtk2_scan.cpp) ----

// The remote prompt dialog as the connection's password callback.
Uicommon::TermInteract termInteract();

// ---- Menus and toolbar (uigtk2_menus.cpp) ----

// Adds a menu to the menu bar, its accelerators in the main window's group; returns the menu.
GtkWidget* addMenu(const std::string& label);
// Sets the selected item's direction.
void toDirection(Common::direction d);
void fillHelpMenu(GtkWidget* menu);
void fillIgnoreAndSortMenus(GtkWidget* ignore, GtkWidget* sort);
void fillToolbar();
void fillActionsMenu(GtkWidget* m);
void fillSynchronizationMenu(GtkWidget* m);
void fillExpertMenu(GtkWidget* m);

}  // namespace Uigtk2
