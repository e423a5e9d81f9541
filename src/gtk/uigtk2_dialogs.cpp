/*
 * Builds the program's alerts, questions, text windows and file selection, plus the toplevel that
 * carries first the wait message and later the main window. Blocking dialogs run a nested GTK main
 * loop between beginModal and endModal, and destroying the window or getting a response ends that
 * loop. The alert-style windows start from alertDialog, whose markup argument must already be
 * escaped by the caller. Two pieces of state link the functions: questionPending keeps a second
 * quit question from opening over a first, and sharedToplevel remembers the window that
 * mainToplevel empties or replaces.
 */
#include <memory>

#include "driver/uicommon.h"
#include "engine/update.h"
#include "fibrel/fibrel_unix.h"
#include "gtk/uigtk2_internal.h"
#include "replica/globals.h"
#include "twbase/trace.h"
#include "twbase/twarg.h"

namespace Uigtk2 {

namespace {

// True while quitAsking or the non-batch warningWindow waits for an answer; quitAsking then
// returns at once, so a repeated click on a close box cannot stack questions.
bool questionPending = false;
// Set by mainToplevel alone. After init has reset it to null, the next call makes a new window.
GtkWidget* sharedToplevel = nullptr;
PangoFontDescription* monospace = nullptr;

}  // namespace

// The font description is left out on purpose: it belongs to no window and stays valid across a
// new init.
void detail::resetWindowState() {
  questionPending = false;
  sharedToplevel = nullptr;
}

// ---- Building blocks of the windows ----

PangoFontDescription* monospaceFont() {
  // Kept for the life of the process and shared by the callers, which must neither free nor change
  // it.
  if (!monospace) monospace = pango_font_description_from_string("monospace");
  return monospace;
}

// The alert layout: a dialog without separator that may not grow, an image and a markup label.
GtkWidget* alertDialog(const std::string& title, const char* stock, const std::string& markup,
                       GtkWidget** innerBox) {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), fileNameToDisplay(title).c_str());
  gtk_dialog_set_has_separator(GTK_DIALOG(d), FALSE);
  g_object_set(G_OBJECT(d), "allow-grow", FALSE, NULL);
  gtk_container_set_border_width(GTK_CONTAINER(d), 6);
  gtk_box_set_spacing(GTK_BOX(vboxOf(d)), 12);
  GtkWidget* hbox = gtk_hbox_new(FALSE, 12);
  gtk_container_set_border_width(GTK_CONTAINER(hbox), 6);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), hbox, FALSE, FALSE, 0);
  GtkWidget* image = gtk_image_new_from_stock(stock, GTK_ICON_SIZE_DIALOG);
  gtk_misc_set_alignment(GTK_MISC(image), 0.5, 0.0);
  gtk_box_pack_start(GTK_BOX(hbox), image, FALSE, FALSE, 0);
  GtkWidget* vbox = gtk_vbox_new(FALSE, 12);
  gtk_box_pack_start(GTK_BOX(hbox), vbox, TRUE, TRUE, 0);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.0);
  gtk_box_pack_start(GTK_BOX(vbox), label, FALSE, FALSE, 0);
  if (innerBox) *innerBox = vbox;
  return d;
}

int runModal(GtkWidget* d) {
  // The begin and end calls must stay paired around the run. gtk_dialog_run returns with the
  // dialog still alive, even when the user used the close box, so it is destroyed here and the
  // caller's pointer is dead afterwards; only the response may be used.
  beginModal(d);
  gtk_widget_show_all(d);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  endModal();
  return r;
}

void sizeForChars(GtkWidget* w, PangoFontDescription* font, int cols, int lines) {
  PangoContext* ctx = gtk_widget_get_pango_context(w);
  // "monospace" carries no size: measure it at the size of the widget's own font.
  PangoFontDescription* desc = pango_font_description_copy(gtk_widget_get_style(w)->font_desc);
  // With TRUE the fields set in font replace the copied ones, while the size, which font leaves
  // unset, stays that of the widget.
  pango_font_description_merge(desc, font, TRUE);
  PangoFontMetrics* m = pango_context_get_metrics(ctx, desc, nullptr);
  pango_font_description_free(desc);
  int cw = pango_font_metrics_get_approximate_char_width(m);
  int lh = pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m);
  pango_font_metrics_unref(m);
  // Pango units are 1/1024 pixel, and rounding comes after the multiplication to keep the
  // fraction. A character 7680 units wide (7.5 pixels) gives 600 pixels for 80 columns; rounding
  // first would give 640.
  gtk_widget_set_size_request(w, PANGO_PIXELS(cw * cols), PANGO_PIXELS(lh * lines));
}

ScrolledText scrolledText(std::optional<bool> editable, int width, int height,
                          const std::function<void(GtkWidget*)>& packing, bool show) {
  // An absent editable leaves GTK's own default in place, while a given value is set explicitly.
  // The width and height count characters and lines, not pixels.
  ScrolledText st;
  st.sw = gtk_scrolled_window_new(nullptr, nullptr);
  // No horizontal bar is needed because the view wraps at word boundaries.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(st.sw), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  packing(st.sw);
  st.text = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(st.sw), st.text);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(st.text), GTK_WRAP_WORD);
  if (editable) gtk_text_view_set_editable(GTK_TEXT_VIEW(st.text), *editable ? TRUE : FALSE);
  // The font is set before measuring, since sizeForChars starts from the widget's current style.
  gtk_widget_modify_font(st.text, monospaceFont());
  sizeForChars(st.text, monospaceFont(), width, height);
  gtk_widget_show(st.text);
  if (show) gtk_widget_show(st.sw);
  return st;
}

// ---- Dialogs ----

void messageDialog(const std::string& title, int messageType, const std::string& text) {
  // The text goes through "%s" because the function takes a printf format; a percent sign in a
  // file name would otherwise be read as a directive. This constructor shows plain text, so no
  // markup escaping is applied, unlike in the alertDialog callers.
  GtkWidget* d =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, static_cast<GtkMessageType>(messageType),
                             GTK_BUTTONS_OK, "%s", fileNameToDisplay(text).c_str());
  gtk_window_set_title(GTK_WINDOW(d), fileNameToDisplay(title).c_str());
  runModal(d);
}

bool questionDialog(const std::string& title, const std::string& text, const char* yesStock,
                    const char* noStock) {
  GtkWidget* d = alertDialog(title, GTK_STOCK_DIALOG_WARNING,
                             primaryText(title) + "\n\n" + escapeMarkup(text));
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_dialog_add_button(GTK_DIALOG(d), noStock, GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(d), yesStock, GTK_RESPONSE_YES);
  // The refusing answer is the default, so pressing Enter without reading does not confirm.
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
  // Closing the window yields a delete-event response, which differs from YES and so counts as no.
  return runModal(d) == GTK_RESPONSE_YES;
}

void quitAsking() {
  if (questionPending) return;
  questionPending = true;
  // An idle program exits without asking. While busy, the question is shown in a nested loop, and
  // during that time further close requests stop at the test above.
  if (busy) {
    if (questionDialog("Premature exit", "Twyned is working, exit anyway ?", GTK_STOCK_YES,
                       GTK_STOCK_NO))
      Twarg::exit(0);
  } else {
    Twarg::exit(0);
  }
  // Reached after the user declines, so that the next attempt to quit asks again.
  questionPending = false;
}

void exitNow() {
  // The unlocking has to be run before the exit call, while the program can still do it.
  Fibrel_unix::run(Update::unlockArchives());
  Twarg::exit(0);
}

void warningWindow(const std::string& title, const std::string& text) {
  const std::string t = fileNameToDisplay(text);
  // Outside batch mode the call blocks until answered, and anything but OK, the close box
  // included, leaves through exitNow. In batch mode it shows a window and returns immediately, so
  // the caller carries on while the text is still on screen.
  if (!Globals::batch.read()) {
    questionPending = true;
    // OK stands in the yes position and Quit in the no position, which makes Quit the default
    // button.
    if (!questionDialog(title, t, GTK_STOCK_OK, GTK_STOCK_QUIT)) exitNow();
    questionPending = false;
    return;
  }
  GtkWidget* d =
      alertDialog(title, GTK_STOCK_DIALOG_INFO, primaryText(title) + "\n\n" + escapeMarkup(t));
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CLOSE, GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
  // No loop waits for this dialog, so its response handler has to destroy it.
  onResponse(d, [d](int) { gtk_widget_destroy(d); });
  gtk_widget_show_all(d);
}

void fatalErrorDialog(const std::string& text) {
  try {
    // Logged before the dialog opens, so the message is recorded even if the dialog cannot be
    // shown.
    Trace::log(text + "\n");
  } catch (...) {
    // A log that cannot be written must not keep the message from the user or loop back here.
  }
  GtkWidget* d =
      alertDialog("Fatal error", GTK_STOCK_DIALOG_ERROR,
                  primaryText("Fatal error") + "\n\n" + escapeMarkup(fileNameToDisplay(text)));
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_QUIT, quitResponse);
  gtk_dialog_set_default_response(GTK_DIALOG(d), quitResponse);
  // The response is ignored: whichever way the dialog is closed, the program exits with status 1.
  runModal(d);
  Twarg::exit(1);
}

void selectFileDialog(const std::string& title, std::function<void(const std::string&)> callback,
                      const std::optional<std::string>& initial) {
  GtkWidget* fs = gtk_file_selection_new(fileNameToDisplay(title).c_str());
  if (initial) gtk_file_selection_set_filename(GTK_FILE_SELECTION(fs), initial->c_str());
  gtk_window_set_modal(GTK_WINDOW(fs), TRUE);
  // Cancel, OK and the close box all end in the destruction of fs, which is what stops the
  // gtk_main below; cancelling never calls the callback.
  beginModal(fs);
  onSignal(GTK_FILE_SELECTION(fs)->cancel_button, "clicked", [fs] { gtk_widget_destroy(fs); });
  onSignal(GTK_FILE_SELECTION(fs)->ok_button, "clicked", [fs, callback] {
    // The returned name belongs to the widget, so it is copied into a string before the widget is
    // destroyed. The callback runs last, with the selection window already gone but before
    // gtk_main has returned.
    std::string name = gtk_file_selection_get_filename(GTK_FILE_SELECTION(fs));
    gtk_widget_destroy(fs);
    callback(name);
  });
  gtk_widget_show(fs);
  quitNestedLoopOnDestroy(fs);
  gtk_main();
  endModal();
}

void textWindow(const std::string& title, const std::string& text) {
  // Not modal and without a loop of its own: the function returns as soon as the window is shown,
  // and the window then lives until closed. This lets confirmWithDetails open it from inside a
  // response handler.
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), fileNameToDisplay(title).c_str());
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  GtkWidget* close = gtk_button_new_from_stock(GTK_STOCK_CLOSE);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(d)), close, FALSE, FALSE, 0);
  // GTK accepts a widget as the default only if it carries this flag, so it must be set before the
  // grab.
  GTK_WIDGET_SET_FLAGS(close, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(close);
  onSignal(close, "clicked", [d] { gtk_widget_destroy(d); });
  ScrolledText st = scrolledText(false, 80, 20, [d](GtkWidget* w) {
    gtk_box_pack_start(GTK_BOX(vboxOf(d)), w, TRUE, TRUE, 0);
  });
  st.insert(text);
  onEvent(d, "delete_event", [d](GdkEvent*) {
    gtk_widget_destroy(d);
    // Returning true tells GTK the event is handled, as the window has already been destroyed
    // here.
    return true;
  });
  gtk_widget_show_all(d);
}

bool confirmWithDetails(const std::string& title, const std::string& question,
                        const std::string& details, const std::string& detailsLabel) {
  GtkWidget* d = alertDialog(title, GTK_STOCK_DIALOG_WARNING,
                             primaryText(title) + "\n\n" + escapeMarkup(question));
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CANCEL, GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(d), detailsLabel.c_str(), GTK_RESPONSE_HELP);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_APPLY, GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
  // Starts as false so that the close box, whose response matches no branch below, means refusal.
  // It is shared between this frame and the handler because the answer must outlive the dialog.
  auto result = std::make_shared<bool>(false);
  onResponse(d, [d, result, details](int r) {
    if (r == GTK_RESPONSE_NO) {
      *result = false;
      gtk_widget_destroy(d);
    } else if (r == GTK_RESPONSE_YES) {
      *result = true;
      gtk_widget_destroy(d);
    } else if (r == GTK_RESPONSE_HELP) {
      // The dialog stays open after showing the details, so the question can still be answered.
      // This is why the function runs its own loop instead of runModal, which would end at the
      // first response of any kind.
      textWindow("Details", details);
    }
  });
  quitNestedLoopOnDestroy(d);
  beginModal(d);
  gtk_widget_show_all(d);
  gtk_main();
  endModal();
  return *result;
}

// The close box of the shared toplevel asks to quit and keeps the window; connected once per
// window, since a reused window keeps its handlers.
void connectQuitOnClose(GtkWidget* w) {
  if (g_object_get_data(G_OBJECT(w), "twyned-quit-on-close")) return;
  // The stored value must not be zero, since a null pointer is how an unset key reads back.
  g_object_set_data(G_OBJECT(w), "twyned-quit-on-close", GINT_TO_POINTER(1));
  onEvent(w, "delete_event", [](GdkEvent*) {
    quitAsking();
    return true;
  });
}

GtkWidget* mainToplevel() {
  if (!Uicommon::reuseWindowsPref.read() && sharedToplevel) {
    if (mainWindow == sharedToplevel) mainWindow = nullptr;  // never left pointing at a dead window
    gtk_widget_destroy(sharedToplevel);
    sharedToplevel = nullptr;
  }
  if (sharedToplevel) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(sharedToplevel));
    // The list is a separate copy of the container's children, so destroying them while walking it
    // is fine; only the list itself is freed afterwards. Pointers to widgets inside the old
    // content are dead from here on.
    for (GList* l = children; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(children);
    return sharedToplevel;
  }
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), capitalizedProgramName().c_str());
  gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
  sharedToplevel = w;
  g_object_set(G_OBJECT(w), "allow-grow", TRUE, NULL);
  return w;
}

void showWaitMessage() {
  if (Uicommon::contactQuietlyPref.read()) return;
  GtkWidget* w = mainToplevel();
  g_object_set(G_OBJECT(w), "allow-grow", FALSE, NULL);
  // Recorded as the current main window, which mainToplevel checks before it destroys this
  // toplevel.
  mainWindow = w;
  GtkWidget* vbox = gtk_vbox_new(FALSE, 0);
  gtk_container_set_border_width(GTK_CONTAINER(vbox), 2);
  gtk_container_add(GTK_CONTAINER(w), vbox);
  GtkWidget* bbox = gtk_hbutton_box_new();
  gtk_box_set_spacing(GTK_BOX(bbox), 10);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(bbox), GTK_BUTTONBOX_END);
  gtk_box_pack_end(GTK_BOX(vbox), bbox, FALSE, FALSE, 0);
  GtkWidget* hbox = gtk_hbox_new(FALSE, 12);
  gtk_container_set_border_width(GTK_CONTAINER(hbox), 12);
  gtk_box_pack_start(GTK_BOX(vbox), hbox, TRUE, TRUE, 0);
  GtkWidget* image = gtk_image_new_from_stock(GTK_STOCK_DIALOG_INFO, GTK_ICON_SIZE_DIALOG);
  gtk_misc_set_alignment(GTK_MISC(image), 0.5, 0.0);
  gtk_box_pack_start(GTK_BOX(hbox), image, FALSE, FALSE, 0);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), primaryText(Uicommon::connectingMessage()).c_str());
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.0);
  // A selectable label can take the focus and would then show its text as selected; without the
  // flag the focus stays off it.
  GTK_WIDGET_UNSET_FLAGS(label, GTK_CAN_FOCUS);
  gtk_box_pack_start(GTK_BOX(hbox), label, FALSE, FALSE, 0);
  GtkWidget* quit = gtk_button_new_from_stock(GTK_STOCK_QUIT);
  gtk_box_pack_start(GTK_BOX(bbox), quit, FALSE, FALSE, 0);
  GTK_WIDGET_SET_FLAGS(quit, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(quit);
  onSignal(quit, "clicked", [] { quitAsking(); });
  connectQuitOnClose(w);
  gtk_widget_show_all(w);
}

}  // namespace Uigtk2
