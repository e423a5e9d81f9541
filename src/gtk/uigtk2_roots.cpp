/*
 * Asks the user for the two roots to synchronize and for replies to remote connection prompts. The
 * rules at the top work on plain strings: one parses integers, one checks a port with it, and one
 * builds a root string from raw field texts. Each root dialog builds its widgets, runs a nested
 * gtk_main and then reads an answer that its signal handlers left in a shared optional. The remote
 * prompt uses gtk_dialog_run instead and reads its entry once that returns.
 */
#include <cstdint>

#include "gtk/uigtk2_internal.h"
#include "replica/clroot.h"
#include "twbase/util.h"

namespace Uigtk2 {

// ---- Root dialogs: pure rules ----

std::optional<std::int64_t> readInteger(const std::string& text) {
  // The whole text must be an optional minus sign, an optional base prefix and at least one digit;
  // a space, a plus sign or a trailing character gives nullopt. For example "-0x1F" takes the
  // sign, switches to base 16, computes 1 * 16 + 15 = 31 and returns -31.
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && text[i] == '-') {
    neg = true;
    ++i;
  }
  int base = 10;
  // A prefix needs a character after the zero, so a lone "0" stays decimal and reads as 0. Text
  // that stops right after the prefix, such as "0x", has no digits left and is rejected by the
  // length check below.
  if (i + 1 < text.size() && text[i] == '0') {
    char p = text[i + 1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) i += 2;
  }
  if (i >= text.size()) return std::nullopt;
  unsigned long long v = 0;
  for (; i < text.size(); ++i) {
    char ch = text[i];
    int d;
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      d = ch - 'A' + 10;
    else
      return std::nullopt;
    // The letters a to f are accepted as characters whatever the base, so digits too large for it
    // are caught here: "1a" fails in base 10 and "0b12" fails at the 2.
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so that v * base + d stays at or below 2^63 and the unsigned value
    // cannot wrap. The bound is one more than INT64_MAX because that is the magnitude of
    // INT64_MIN; the sign is taken into account after the loop.
    if (v > (static_cast<unsigned long long>(INT64_MAX) + 1 - static_cast<unsigned>(d)) /
                static_cast<unsigned>(base))
      return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  if (!neg && v > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  // A magnitude of 2^63 has no positive int64_t counterpart to negate, so INT64_MIN is returned
  // directly.
  if (neg)
    return v == static_cast<unsigned long long>(INT64_MAX) + 1 ? INT64_MIN
                                                               : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// Returns the message to show, or nullopt if the port is acceptable. An empty port is an error for
// SOCKET alone; SSH and RSH may leave it out. A given port must parse with readInteger, so "0x16"
// passes and "22a" does not.
std::optional<std::string> portError(Protocol p, const std::string& port) {
  if (p == Protocol::Local) return std::nullopt;
  if (p == Protocol::SOCKET && port.empty()) return "Please enter a port";
  if (!port.empty() && !readInteger(port)) return "The port you specify must be an integer";
  return std::nullopt;
}

// Fields that the protocol has no use for are ignored, whatever they contain: Local reads just the
// directory, and SOCKET drops the user. Exceptions from the conversion pass through to the caller.
std::string rootFromFields(Protocol p, const std::string& dir, const std::string& host,
                           const std::string& user, const std::string& port) {
  // An empty entry means "not given", so user and port reach ShellRoot as nullopt rather than as
  // empty strings.
  auto opt = [](const std::string& s) -> std::optional<std::string> {
    if (s.empty()) return std::nullopt;
    return s;
  };
  switch (p) {
    case Protocol::Local:
      return Clroot::clroot2string(Clroot::LocalRoot{dir});
    case Protocol::SSH:
    case Protocol::RSH:
      return Clroot::clroot2string(
          Clroot::ShellRoot{p == Protocol::SSH ? "ssh" : "rsh", host, opt(user), opt(port), dir});
    case Protocol::SOCKET:
      // The port is passed on as typed, even if empty, so callers run portError first.
      return Clroot::clroot2string(Clroot::SocketRoot{host, port, dir});
  }
  return "";
}

// ---- Root and password dialogs ----

namespace {

std::string firstRootHelp() {
  return Util::replaceSubstring(
      "You can use %s to synchronize a local directory with another local directory,\nor with "
      "a remote directory.\n\nPlease enter the first (local) directory that you want to "
      "synchronize.",
      "%s", capitalizedProgramName());
}

std::string secondRootHelp() {
  return Util::replaceSubstring(
      "%s can synchronize a local directory with another local directory, or with\na directory "
      "on a remote machine.\n\nTo synchronize with a local directory, just enter the file "
      "name.\n\nTo synchronize with a remote directory, you must first choose a protocol\nthat "
      "%s will use to connect to the remote machine.  Each protocol has\ndifferent "
      "requirements:\n\n1) To synchronize using SSH, there must be an SSH client installed "
      "on\nthis machine and an SSH server installed on the remote machine.  You\nmust enter the "
      "host to connect to, a user name (if different from\nyour user name on this machine), and "
      "the directory on the remote machine\n(relative to your home directory on that "
      "machine).\n\n2) To synchronize using RSH, there must be an RSH client installed "
      "on\nthis machine and an RSH server installed on the remote machine.  You\nmust enter the "
      "host to connect to, a user name (if different from\nyour user name on this machine), and "
      "the directory on the remote machine\n(relative to your home directory on that "
      "machine).\n\n3) To synchronize using %s's socket protocol, there must be a %s\nserver "
      "running on the remote machine, listening to the port that you\nspecify here.  (Use "
      "\"%s -socket xxx\" on the remote machine to\nstart the %s server.)  You must enter the "
      "host, port, and the directory\non the remote machine (relative to the working directory "
      "of the\n%s server running on that machine).",
      "%s", capitalizedProgramName());
}

// Packs into `box` a row of `label`, a text entry and a Browse button that fills the entry from a
// directory chooser.
struct DirectoryRow {
  GtkWidget* entry;
  GtkWidget* browse;
};
// The flag `expand` serves as both the expand and the fill setting of the row. The click handler
// keeps a raw pointer to the entry, which holds because the entry and the button sit in the same
// row.
DirectoryRow directoryRow(GtkWidget* box, const char* label, gboolean expand, guint padding) {
  GtkWidget* row = gtk_hbox_new(FALSE, 4);
  gtk_box_pack_start(GTK_BOX(box), row, expand, expand, padding);
  gtk_box_pack_start(GTK_BOX(row), gtk_label_new(label), FALSE, FALSE, 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(row), entry, TRUE, TRUE, 0);
  GtkWidget* browse = gtk_button_new_with_label("Browse");
  gtk_box_pack_start(GTK_BOX(row), browse, FALSE, FALSE, 0);
  // The chooser gets the current entry text as its last argument and writes the chosen name back
  // through the callback.
  onSignal(browse, "clicked", [entry] {
    selectFileDialog(
        "Select a local directory",
        [entry](const std::string& n) { gtk_entry_set_text(GTK_ENTRY(entry), n.c_str()); },
        entryText(entry));
  });
  return {entry, browse};
}

// The modal "Root selection" dialog, opening with a row that holds `intro`; the dialog and the
// row.
std::pair<GtkWidget*, GtkWidget*> rootSelectionDialog(const std::string& intro) {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), "Root selection");
  g_object_set(G_OBJECT(d), "allow-grow", TRUE, NULL);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  GtkWidget* row = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), row, FALSE, FALSE, 15);
  GtkWidget* label = gtk_label_new(intro.c_str());
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_LEFT);
  gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 15);
  return {d, row};
}

}  // namespace

// Returns the root string of a local directory, or nullopt if the dialog goes away without an OK.
std::optional<std::string> askFirstRoot() {
  GtkWidget* d = rootSelectionDialog(firstRootHelp()).first;
  GtkWidget* entry = directoryRow(vboxOf(d), "Dir:", TRUE, 4).entry;
  // Shared between the handlers and this function: the handlers write it while the nested loop
  // runs, and it is read after the widgets are gone.
  auto answer = std::make_shared<std::optional<std::string>>();
  auto [ok, quit] = okAndButton(d, GTK_STOCK_QUIT);
  auto okAction = [d, entry, answer] {
    *answer = entryText(entry);
    gtk_widget_destroy(d);
  };
  onSignal(ok, "clicked", okAction);
  onSignal(entry, "activate", okAction);
  onSignal(quit, "clicked", [d, answer] {
    answer->reset();
    gtk_widget_destroy(d);
  });
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(entry);
  // Destroying the dialog is what ends the loop below, so this must be hooked up before gtk_main
  // starts.
  quitNestedLoopOnDestroy(d);
  gtk_main();
  if (!*answer) return std::nullopt;
  return Clroot::clroot2string(Clroot::LocalRoot{**answer});
}

// Works like askFirstRoot, but the protocol chosen with the radio buttons decides which fields can
// be edited and how they are combined.
std::optional<std::string> askSecondRoot() {
  auto [d, row1] =
      rootSelectionDialog("Please enter the second directory you want to synchronize.");
  GtkWidget* helpB = gtk_button_new_from_stock(GTK_STOCK_HELP);
  gtk_box_pack_start(GTK_BOX(row1), helpB, FALSE, FALSE, 0);
  onSignal(helpB, "clicked",
           [] { messageDialog("Picking roots", GTK_MESSAGE_INFO, secondRootHelp()); });
  auto [dir, browse] = directoryRow(vboxOf(d), "Directory:", FALSE, 0);
  GtkWidget* protoRow = gtk_hbox_new(FALSE, 4);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), protoRow, FALSE, FALSE, 0);
  GtkWidget* hostRow = gtk_hbox_new(FALSE, 4);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), hostRow, FALSE, FALSE, 0);
  GtkWidget* host = gtk_entry_new();
  GtkWidget* user = gtk_entry_new();
  GtkWidget* port = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(hostRow), gtk_label_new("Host:"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(hostRow), host, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(hostRow), gtk_label_new("(Optional) User:"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(hostRow), user, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(hostRow), gtk_label_new("Port:"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(hostRow), port, TRUE, TRUE, 0);

  auto proto = std::make_shared<Protocol>(Protocol::Local);
  // Mirrors what rootFromFields and portError use: host for the three remote protocols, user for
  // SSH and RSH, port for SOCKET. Browse is for Local, because the chooser shows directories of
  // this machine. Text typed into a field stays there when the field is greyed out.
  auto applySensitivity = [=] {
    const Protocol p = *proto;
    gtk_widget_set_sensitive(host, p != Protocol::Local);
    gtk_widget_set_sensitive(user, p == Protocol::SSH || p == Protocol::RSH);
    gtk_widget_set_sensitive(port, p == Protocol::SOCKET);
    gtk_widget_set_sensitive(browse, p == Protocol::Local);
  };
  GSList* group = nullptr;
  const std::pair<const char*, Protocol> choices[] = {{"Local", Protocol::Local},
                                                      {"SSH", Protocol::SSH},
                                                      {"RSH", Protocol::RSH},
                                                      {"Socket", Protocol::SOCKET}};
  for (auto [label, p] : choices) {
    GtkWidget* b = gtk_radio_button_new_with_label(group, label);
    // Adding a button changes the head of the group list, so it is fetched again before the next
    // button joins.
    group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(b));
    gtk_box_pack_start(GTK_BOX(protoRow), b, FALSE, FALSE, 0);
    if (p == Protocol::Local) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(b), TRUE);
    const Protocol choice = p;
    onSignal(b, "clicked", [=] {
      // GTK also emits "clicked" on the radio button that loses the selection. Without this test
      // that button could store its own protocol over the new one.
      if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(b))) return;
      *proto = choice;
      applySensitivity();
    });
  }
  // The Local button was made active before its handler was connected, so the initial state is
  // applied by hand.
  applySensitivity();

  auto answer = std::make_shared<std::optional<std::string>>();
  auto [ok, quit] = okAndButton(d, GTK_STOCK_QUIT);
  // On a bad port or a failed conversion the dialog stays open with the typed values intact, so
  // the user can correct them. It is destroyed, which ends the loop, once an answer has been
  // stored.
  auto secondRootOk = [=] {
    if (auto e = portError(*proto, entryText(port))) {
      messageDialog("Error", GTK_MESSAGE_ERROR, *e);
      return;
    }
    try {
      *answer =
          rootFromFields(*proto, entryText(dir), entryText(host), entryText(user), entryText(port));
    } catch (const std::exception&) {
      messageDialog("Error", GTK_MESSAGE_ERROR,
                    "Something's wrong with the values you entered, try again");
      return;
    }
    gtk_widget_destroy(d);
  };
  onSignal(ok, "clicked", secondRootOk);
  onSignal(dir, "activate", secondRootOk);
  // Quit goes to quitAsking, unlike in askFirstRoot, where it clears the answer and closes the
  // dialog.
  onSignal(quit, "clicked", [] { quitAsking(); });
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(dir);
  quitNestedLoopOnDestroy(d);
  gtk_main();
  return *answer;
}

// Shows one prompt for `root` and returns the typed reply, which may be empty.
std::string askRemotePrompt(const std::string& root, const std::string& prompt) {
  GtkWidget* vbox = nullptr;
  // The message is markup, so the prompt is converted for display and then escaped; otherwise a
  // "<" or "&" in it would be read as markup.
  GtkWidget* d = alertDialog("Twyned: SSH connection", GTK_STOCK_DIALOG_QUESTION,
                             primaryText("Connecting to '" + toDisplayText(root) + "'...") +
                                 "\n\n" + escapeMarkup(toDisplayText(prompt)),
                             &vbox);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  GtkWidget* entry = gtk_entry_new();
  // The reply may be a password, so the typed characters are not displayed.
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_box_pack_start(GTK_BOX(vbox), entry, FALSE, FALSE, 0);
  // Enter sends the same response as the OK button, so both leave gtk_dialog_run the same way.
  onSignal(entry, "activate", [d] { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK); });
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_QUIT, quitResponse);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_OK, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  beginModal(d);
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(entry);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  // Read while the entry still exists; the next line destroys it together with the dialog.
  std::string text = entryText(entry);
  gtk_widget_destroy(d);
  endModal();
  flushEvents();
  // Any other response, closing the window included, counts as Quit.
  if (r == GTK_RESPONSE_OK) return text;
  quitAsking();
  return "";
}

}  // namespace Uigtk2
