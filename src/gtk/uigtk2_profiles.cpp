/*
 * Finds the profile files, binds their shortcut digits and runs the dialog in which the user picks
 * or creates a profile. scanProfileFiles rebuilds the shared profileList and profileKeys from
 * disk; the dialog calls it through fillProfileList whenever its list has to be refreshed.
 * chooseProfile keeps its state in a ProfileDialog on its own stack and blocks in a nested main
 * loop, while signal handlers update that state through a pointer. The chosen name is returned
 * once the window is gone.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/files.h"
#include "gtk/uigtk2_internal.h"
#include "replica/os.h"
#include "twbase/prefs.h"
#include "twbase/twarg.h"
#include "twbase/util.h"

namespace Uigtk2 {

// ---- Profiles: files and shortcut keys ----

void checkProfileKey(const std::string& path, const std::string& key, const std::string& name,
                     const ProfileEntry& entry) {
  const std::string where = "Error scanning profile " + path + ":\n";
  // Text that is not an integer and numbers outside 0 to 9 are both rejected with the same
  // message, for example "x" or "12".
  std::optional<std::int64_t> n = readInteger(key);
  if (!n || *n < 0 || *n > 9)
    throw Util::Fatal(where + "Value of 'key' preference must be a single digit (0-9), " + "not " +
                      key);
  // One profile per digit: if two files ask for key 3, the one scanned second raises the error and
  // names the first. The slots must therefore be cleared before each scan, as scanProfileFiles
  // does.
  auto& slot = profileKeys[static_cast<size_t>(*n)];
  if (slot)
    throw Util::Fatal(where + "shortcut key " + key + " is already bound to profile " + slot->name);
  // The slot holds its own copy of the entry, so the caller remains free to move the original
  // away.
  slot = entry;
  slot->name = name;
}

// Reads every profile again. The entries are gathered in a local vector, so an error partway
// leaves profileList as it was, although profileKeys has already been cleared and perhaps partly
// filled.
void scanProfileFiles() {
  for (auto& slot : profileKeys) slot.reset();
  std::vector<ProfileEntry> entries;
  for (const std::string& file : Files::ls(Fspath::toString(Os::programDir()), "*.prf")) {
    // Skipped names are not parsed, so they neither show up in the list nor claim a shortcut
    // digit.
    if (Util::startsWith(file, ".#") || Util::startsWith(file, ".twyned.")) continue;
    ProfileEntry e;
    // Cuts the four characters of ".prf": "work.prf" becomes "work".
    e.name = file.substr(0, file.size() - 4);
    std::optional<std::string> key;
    // Roots add up in file order, while a repeated label or key replaces the earlier one.
    for (const Prefs::Setting& s : Prefs::readProfileFile(e.name)) {
      if (s.name == "root") e.roots.push_back(s.value);
      if (s.name == "label") e.label = s.value;
      if (s.name == "key") key = s.value;
    }
    // Checked after the whole file is read, so the entry stored in the slot already has its roots
    // and label, wherever the key stood in the file.
    if (key) checkProfileKey(Prefs::profilePathname(e.name), *key, e.name, e);
    entries.push_back(std::move(e));
  }
  std::reverse(entries.begin(), entries.end());
  profileList = std::move(entries);
}

std::pair<std::vector<ProfileEntry>, int> sortedProfiles(const std::vector<ProfileEntry>& list,
                                                         const std::string& preselect) {
  // Sorts a copy and leaves the caller's list in its own order. The returned row refers to the
  // sorted copy: names b, a, c with "c" preselected give row 2. It stays 0 if the name is not
  // found, even for an empty list, so callers must check the range.
  std::vector<ProfileEntry> sorted = list;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ProfileEntry& a, const ProfileEntry& b) { return a.name < b.name; });
  int row = 0;
  for (size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i].name == preselect) row = static_cast<int>(i);
  return {sorted, row};
}

std::string profileRowText(const ProfileEntry& e) {
  return e.label ? e.name + " (" + *e.label + ")" : e.name;
}

// Returns false if the path is already taken and throws on any other failure, which lets the
// dialog ask for another name in the first case only.
bool createEmptyProfile(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return false;
  // Exclusive, so that a file appearing meanwhile is never truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The file appeared between the test above and the open; this is reported just like an existing
  // one.
  if (fd < 0 && errno == EEXIST) return false;
  if (fd < 0) throw Util::Fatal("Cannot create profile " + path + ": " + std::strerror(errno));
  ::close(fd);
  return true;
}

// ---- Profile chooser ----

namespace {

// State shared by the chooser and its signal handlers. It lives in chooseProfile's stack frame, so
// handlers may use it only while that function is running.
struct ProfileDialog {
  GtkWidget* dialog = nullptr;
  GtkWidget* clist = nullptr;
  GtkWidget* ok = nullptr;
  GtkWidget* table = nullptr;
  GtkWidget* root1 = nullptr;
  GtkWidget* root2 = nullptr;
  // In the same order as the clist rows, because profileSelected uses a row number from the clist
  // as an index here.
  std::vector<ProfileEntry> rows;
  // Name behind the selected row; empty while nothing is selected.
  std::optional<std::string> chosen;
  int preselected = 0;
  bool closing = false;  // set once the dialog starts going away: its widgets are not touched
};

void fillProfileList(ProfileDialog& pd, const std::string& preselect) {
  scanProfileFiles();
  GtkCList* cl = GTK_CLIST(pd.clist);
  gtk_clist_freeze(cl);
  gtk_clist_clear(cl);
  auto [sorted, row] = sortedProfiles(profileList, preselect);
  // Replaced together with the clist contents, so that row numbers keep matching.
  pd.rows = sorted;
  pd.preselected = row;
  for (const auto& e : pd.rows) {
    std::string text = profileRowText(e);
    gchar* cells[1] = {const_cast<gchar*>(text.c_str())};
    gtk_clist_append(cl, cells);
  }
  const int n = static_cast<int>(pd.rows.size());
  // The jump takes a fraction from 0 to 1: row 2 of 5 gives 2 / 4 = 0.5. With fewer than two rows
  // the divisor would be zero or negative, so 0 is used.
  g_signal_emit_by_name(G_OBJECT(cl), "scroll-vertical", GTK_SCROLL_JUMP,
                        static_cast<gfloat>(n >= 2 ? static_cast<double>(row) / (n - 1) : 0.0));
  gtk_clist_thaw(cl);
}

void profileSelected(ProfileDialog& pd, int row) {
  if (pd.closing) return;
  // An empty list arrives here with row 0 from chooseProfile and is turned away, which leaves OK
  // disabled.
  if (row < 0 || static_cast<size_t>(row) >= pd.rows.size()) return;
  const ProfileEntry& e = pd.rows[static_cast<size_t>(row)];
  pd.chosen = e.name;
  // The root fields are filled only for a profile with exactly two roots. Any other number, as in
  // a newly created empty profile, blanks and greys them, yet the profile can still be chosen.
  if (e.roots.size() == 2) {
    gtk_entry_set_text(GTK_ENTRY(pd.root1), toDisplayText(e.roots[0]).c_str());
    gtk_entry_set_text(GTK_ENTRY(pd.root2), toDisplayText(e.roots[1]).c_str());
    gtk_widget_set_sensitive(pd.table, TRUE);
  } else {
    gtk_entry_set_text(GTK_ENTRY(pd.root1), "");
    gtk_entry_set_text(GTK_ENTRY(pd.root2), "");
    gtk_widget_set_sensitive(pd.table, FALSE);
  }
  gtk_widget_set_sensitive(pd.ok, TRUE);
}

// Asks for a name in a modal window with its own nested main loop. It returns when that window is
// destroyed, whether by OK, Cancel or the close box, so pd stays valid for the handlers.
void newProfileDialog(ProfileDialog& pd) {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), "New profile");
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  GtkWidget* outer = gtk_vbox_new(FALSE, 0);
  gtk_container_set_border_width(GTK_CONTAINER(outer), 4);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), outer, TRUE, TRUE, 0);
  GtkWidget* inner = gtk_vbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(outer), inner, TRUE, TRUE, 4);
  GtkWidget* row = gtk_hbox_new(FALSE, 4);
  gtk_box_pack_start(GTK_BOX(inner), row, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), gtk_label_new("Profile name:"), FALSE, FALSE, 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(row), entry, TRUE, TRUE, 0);
  auto [ok, cancel] = okAndButton(d, GTK_STOCK_CANCEL);
  ProfileDialog* ppd = &pd;
  onSignal(ok, "clicked", [d, entry, ppd] {
    std::string name = entryText(entry);
    // An empty name or one already in use keeps the window open for another try.
    if (name.empty()) return;
    if (!createEmptyProfile(Prefs::profilePathname(name))) {
      messageDialog(
          "Error", GTK_MESSAGE_ERROR,
          "Profile \"" + pathToDisplay(name) + "\" already exists!\nPlease select another name.");
      return;
    }
    // Rescans the files so that the new profile appears in the chooser behind this window.
    fillProfileList(*ppd, name);
    gtk_widget_destroy(d);
  });
  onSignal(cancel, "clicked", [d] { gtk_widget_destroy(d); });
  onEvent(d, "delete_event", [d](GdkEvent*) {
    gtk_widget_destroy(d);
    return true;
  });
  // Without this the gtk_main call below would not return after the window is destroyed.
  quitNestedLoopOnDestroy(d);
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(entry);
  beginModal(d);
  gtk_main();
  endModal();
}

}  // namespace

std::optional<std::string> chooseProfile() {
  ProfileDialog pd;
  GtkWidget* d = gtk_dialog_new();
  pd.dialog = d;
  gtk_window_set_title(GTK_WINDOW(d), "Profiles");
  gtk_widget_set_size_request(d, 400, -1);
  GtkWidget* cancel = gtk_button_new_from_stock(GTK_STOCK_CANCEL);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(d)), cancel, FALSE, FALSE, 0);
  // GTK requires the can-default flag before a widget can grab the default.
  GTK_WIDGET_SET_FLAGS(cancel, GTK_CAN_DEFAULT);
  pd.ok = gtk_button_new_from_stock(GTK_STOCK_OK);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(d)), pd.ok, FALSE, FALSE, 0);
  GTK_WIDGET_SET_FLAGS(pd.ok, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(pd.ok);
  // OK stays disabled until profileSelected accepts a row.
  gtk_widget_set_sensitive(pd.ok, FALSE);

  GtkWidget* label = gtk_label_new("Select an existing profile or create a new one");
  gtk_misc_set_padding(GTK_MISC(label), 2, 5);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), label, FALSE, FALSE, 0);
  GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sw), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(sw, -1, 200);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), sw, TRUE, TRUE, 0);
  pd.clist = gtk_clist_new(1);
  gtk_clist_set_selection_mode(GTK_CLIST(pd.clist), GTK_SELECTION_BROWSE);
  gtk_container_add(GTK_CONTAINER(sw), pd.clist);
  pd.table = gtk_table_new(2, 2, FALSE);
  gtk_widget_set_sensitive(pd.table, FALSE);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), pd.table, FALSE, FALSE, 0);
  GtkWidget* l1 = gtk_label_new("Root 1:");
  GtkWidget* l2 = gtk_label_new("Root 2:");
  gtk_table_attach(GTK_TABLE(pd.table), l1, 0, 1, 0, 1, GTK_FILL, GTK_FILL, 2, 0);
  gtk_table_attach(GTK_TABLE(pd.table), l2, 0, 1, 1, 2, GTK_FILL, GTK_FILL, 2, 0);
  pd.root1 = gtk_entry_new();
  pd.root2 = gtk_entry_new();
  // The root fields are for display only: they cannot be edited and are left out of keyboard
  // focus.
  for (GtkWidget* e : {pd.root1, pd.root2}) {
    gtk_editable_set_editable(GTK_EDITABLE(e), FALSE);
    GTK_WIDGET_UNSET_FLAGS(e, GTK_CAN_FOCUS);
  }
  gtk_table_attach(GTK_TABLE(pd.table), pd.root1, 1, 2, 0, 1,
                   GtkAttachOptions(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);
  gtk_table_attach(GTK_TABLE(pd.table), pd.root2, 1, 2, 1, 2,
                   GtkAttachOptions(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);
  GtkWidget* row = gtk_hbox_new(FALSE, 2);
  gtk_container_set_border_width(GTK_CONTAINER(row), 2);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), row, FALSE, FALSE, 0);
  GtkWidget* create = gtk_button_new_with_label("Create new profile");
  gtk_box_pack_start(GTK_BOX(row), create, FALSE, FALSE, 0);
  ProfileDialog* ppd = &pd;
  onSignal(create, "clicked", [ppd] { newProfileDialog(*ppd); });

  g_signal_connect(G_OBJECT(pd.clist), "unselect_row",
                   G_CALLBACK(+[](GtkCList*, gint, gint, GdkEvent*, gpointer data) {
                     guarded([&] {
                       auto* p = static_cast<ProfileDialog*>(data);
                       if (p->closing) return;
                       gtk_entry_set_text(GTK_ENTRY(p->root1), "");
                       gtk_entry_set_text(GTK_ENTRY(p->root2), "");
                       // Deselecting undoes all that profileSelected set, so OK cannot return a
                       // stale name.
                       p->chosen.reset();
                       gtk_widget_set_sensitive(p->table, FALSE);
                       gtk_widget_set_sensitive(p->ok, FALSE);
                     });
                   }),
                   ppd);
  g_signal_connect(G_OBJECT(pd.clist), "select_row",
                   G_CALLBACK(+[](GtkCList*, gint row, gint, GdkEvent*, gpointer data) {
                     guarded([&] { profileSelected(*static_cast<ProfileDialog*>(data), row); });
                   }),
                   ppd);
  // Shared because okAction is copied into two handlers, and both copies must set the one flag
  // that is read after the loop.
  auto accepted = std::make_shared<bool>(false);
  auto okAction = [d, accepted] {
    *accepted = true;
    mainWindow = nullptr;
    gtk_widget_destroy(d);
  };
  onEvent(pd.clist, "button_press_event", [okAction](GdkEvent* e) {
    // A double click counts as OK. Returning false for other presses lets the clist handle them
    // and select the row.
    if (e->type != GDK_2BUTTON_PRESS) return false;
    okAction();
    return true;
  });

  fillProfileList(pd, "default");
  if (!pd.rows.empty()) gtk_clist_select_row(GTK_CLIST(pd.clist), pd.preselected, 0);
  // Called directly as well, so the fields and the OK button are set for the preselected row
  // whether or not the selection emitted a signal.
  profileSelected(pd, pd.preselected);
  gtk_widget_grab_focus(pd.clist);
  mainWindow = d;
  onSignal(pd.ok, "clicked", okAction);
  onSignal(cancel, "clicked", [d] { gtk_widget_destroy(d); });
  // Marks the dialog before its children go, so a late unselect_row cannot clear chosen, which is
  // still read after the loop.
  onSignal(d, "destroy", [ppd] { ppd->closing = true; });
  quitNestedLoopOnDestroy(d);
  gtk_widget_show_all(d);
  gtk_main();
  // Cancel and the close box end the process; OK and a double click return the choice.
  if (!*accepted) {
    mainWindow = nullptr;
    Twarg::exit(0);
  }
  return pd.chosen;
}

}  // namespace Uigtk2
