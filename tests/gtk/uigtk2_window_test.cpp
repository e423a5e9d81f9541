// Windows that return at once, on a real display. Skipped without one (DISPLAY unset or empty,
// or no server behind it).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include "driver/driver_fixture.h"
#include "driver/uicommon.h"
#include "gtk/uigtk2.h"
#include "replica/globals.h"

// GTK, Pango and fontconfig keep allocations for the life of the process.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

int toplevelsTitled(const std::string& title) {
  int n = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const gchar* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t && GTK_WIDGET_VISIBLE(GTK_WIDGET(l->data))) ++n;
  }
  g_list_free(all);
  return n;
}

void destroyTitled(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) g_object_ref(l->data);
  for (GList* l = all; l; l = l->next) {
    const gchar* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t) gtk_widget_destroy(GTK_WIDGET(l->data));
  }
  for (GList* l = all; l; l = l->next) g_object_unref(l->data);
  g_list_free(all);
}

GtkWidget* findWidget(GtkWidget* w, const std::function<bool(GtkWidget*)>& pred) {
  if (pred(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = findWidget(GTK_WIDGET(l->data), pred);
  g_list_free(children);
  return found;
}

// What the main window shows of the current row: the list's selection, the details pane, whether
// a direction button can be pressed.
struct Shown {
  GtkCList* list;
  GtkWidget* details;
  GtkWidget* leftToRight;
  std::vector<int> selectedRows() const {
    std::vector<int> rows;
    for (GList* l = list->selection; l; l = l->next) rows.push_back(GPOINTER_TO_INT(l->data));
    return rows;
  }
  std::string detailsText() const {
    GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(details));
    GtkTextIter from, to;
    gtk_text_buffer_get_bounds(b, &from, &to);
    gchar* t = gtk_text_buffer_get_text(b, &from, &to, FALSE);
    std::string s(t);
    g_free(t);
    return s;
  }
  bool directionsSensitive() const { return GTK_WIDGET_IS_SENSITIVE(leftToRight); }
};

Shown mainWindowParts() {
  GtkWidget* w = GTK_WIDGET(Uigtk2::mainWindow);
  GtkWidget* list = findWidget(w, [](GtkWidget* x) { return GTK_IS_CLIST(x); });
  GtkWidget* details = findWidget(w, [](GtkWidget* x) { return GTK_IS_TEXT_VIEW(x); });
  GtkWidget* ltr = findWidget(w, [](GtkWidget* x) {
    return GTK_IS_TOOL_BUTTON(x) &&
           std::string(gtk_tool_button_get_label(GTK_TOOL_BUTTON(x))) == "Left to Right";
  });
  if (!list || !details || !ltr) ADD_FAILURE() << "main window parts not found";
  return {GTK_CLIST(list), details, ltr};
}

// A key press as the window receives it: it goes to the widget with the focus.
void pressKey(guint keyval) {
  GtkWidget* w = GTK_WIDGET(Uigtk2::mainWindow);
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  e->key.window = GDK_WINDOW(g_object_ref(w->window));
  e->key.send_event = TRUE;
  e->key.keyval = keyval;
  gtk_widget_event(w, e);
  gdk_event_free(e);
  Uigtk2::flushEvents();
}

class Uigtk2Window : public DriverTest::Fixture {
 protected:
  void SetUp() override {
    const char* d = ::getenv("DISPLAY");
    if (!d || !*d) GTEST_SKIP() << "no display";
    static bool ready = gtk_init_check(nullptr, nullptr);
    if (!ready) GTEST_SKIP() << "display cannot be opened";
    DriverTest::Fixture::SetUp();
    Uigtk2::init();
  }
  // Starts the interface on the local roots r1 and r2; the main window's first scan finds what
  // the test writes into them before building it.
  void startOnTwoRoots() {
    std::filesystem::create_directories(tmp / "r1");
    std::filesystem::create_directories(tmp / "r2");
    setArgs({tmp / "r1", tmp / "r2"});
    auto fail = [](const std::string& m) { ADD_FAILURE() << m; };
    auto none = []() -> std::optional<std::string> { return std::nullopt; };
    Uicommon::startInterface(
        fail, fail, [] {}, none, none, none, std::nullopt);
    Util::setWarnPrinter(nullptr);  // warnings would wait for an answer
  }
};

TEST_F(Uigtk2Window, BatchWarningsOpenOneWindowEachAndDoNotWait) {
  Globals::batch.set(true);
  Uigtk2::warningWindow("Warning", "first");
  Uigtk2::warningWindow("Warning", "second \xE9");
  Uigtk2::flushEvents();
  EXPECT_EQ(toplevelsTitled("Warning"), 2);
  destroyTitled("Warning");
}

TEST_F(Uigtk2Window, TextAndDocumentationWindowsReturnOnceShown) {
  Uigtk2::textWindow("Merge execution details", "[No details available]");
  Uigtk2::documentationWindow("tutorial");
  Uigtk2::flushEvents();
  EXPECT_EQ(toplevelsTitled("Merge execution details"), 1);
  EXPECT_EQ(toplevelsTitled("Documentation"), 1);
  destroyTitled("Merge execution details");
  destroyTitled("Documentation");
}

TEST_F(Uigtk2Window, StatisticsWindowStartsHidden) {
  Uigtk2::Widget* w = Uigtk2::statisticsWindow();
  ASSERT_NE(w, nullptr);
  Uigtk2::flushEvents();
  EXPECT_FALSE(GTK_WIDGET_VISIBLE(GTK_WIDGET(w)));
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(w)), std::string("Statistics"));
}

}  // namespace

namespace {

// The whole main window over two local roots.
TEST_F(Uigtk2Window, MainWindowScansSelectsAndPropagates) {
  startOnTwoRoots();
  std::ofstream(tmp / "r1/a") << "one";
  std::ofstream(tmp / "r1/b") << "two";
  Uigtk2::createMainWindow();
  ASSERT_NE(Uigtk2::mainWindow, nullptr);
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(Uigtk2::mainWindow)), std::string("Twyned"));
  ASSERT_EQ(Uigtk2::theState.size(), 2u);
  Uigtk2::flushEvents();
  EXPECT_EQ(Uigtk2::current, 0);  // the scroll to the first interesting row selected it

  Uigtk2::setItemDirection([](Common::direction& d) { d = Common::direction::Conflict; });
  EXPECT_TRUE(Uigtk2::directionChanged(Uigtk2::theState[0].ri));
  Uigtk2::unlessBusy(Uigtk2::synchronizeNow);
  EXPECT_FALSE(std::filesystem::exists(tmp / "r2/a"));  // skipped
  EXPECT_EQ(tmp.read("r2/b"), "two");
  ASSERT_TRUE(Uigtk2::theState[1].whatHappened);
  EXPECT_TRUE(Uigtk2::theState[1].whatHappened->first.succeeded);
  EXPECT_GT(Uigtk2::clientWritten, 0.0);
}

}  // namespace

namespace {

Common::direction directionOf(size_t i) {
  return std::get<Common::Different>(Uigtk2::theState.at(i).ri.replicas).direction;
}

// After every scan the row the list highlights is the current one: its details are shown, its
// direction can be changed with the buttons and the keys. The list selects a row by itself when
// it is filled, so a list of one row, and a list whose first interesting row is its last, already
// have that row highlighted before it is made current.
TEST_F(Uigtk2Window, AfterEveryScanTheHighlightedRowIsCurrent) {
  startOnTwoRoots();
  std::ofstream(tmp / "r1/a") << "one";
  Uigtk2::createMainWindow();  // scans: one new file
  ASSERT_NE(Uigtk2::mainWindow, nullptr);
  Shown shown = mainWindowParts();
  auto expectCurrent = [&](int row, const std::string& path, const char* what) {
    Uigtk2::flushEvents();
    EXPECT_EQ(Uigtk2::current, row) << what;
    EXPECT_EQ(shown.selectedRows(), std::vector<int>{row}) << what;
    EXPECT_EQ(shown.detailsText().rfind(path + "\n", 0), 0u) << what << ": " << shown.detailsText();
  };

  ASSERT_EQ(Uigtk2::theState.size(), 1u);
  expectCurrent(0, "a", "one changed file");
  EXPECT_TRUE(shown.directionsSensitive());
  pressKey(GDK_KEY_Left);
  EXPECT_EQ(directionOf(0), Common::direction::Replica2ToReplica1);
  pressKey(GDK_KEY_Right);
  EXPECT_EQ(directionOf(0), Common::direction::Replica1ToReplica2);
  Uigtk2::unlessBusy(Uigtk2::synchronizeNow);
  ASSERT_EQ(tmp.read("r2/a"), "one");

  // A problem is listed first and is not interesting: the first interesting row is the last.
  ASSERT_EQ(::mkfifo((tmp / "r1/p").c_str(), 0600), 0);
  std::ofstream(tmp / "r1/a") << "changed";
  Uigtk2::restartScan();
  ASSERT_EQ(Uigtk2::theState.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<Common::Problem>(Uigtk2::theState[0].ri.replicas));
  expectCurrent(1, "a", "the first interesting row is the last");
  EXPECT_TRUE(shown.directionsSensitive());
  pressKey(GDK_KEY_Left);
  EXPECT_EQ(directionOf(1), Common::direction::Replica2ToReplica1);

  // Nothing interesting: the highlighted first row is still the current one.
  std::ofstream(tmp / "r2/a") << "changed";
  Uigtk2::restartScan();
  ASSERT_EQ(Uigtk2::theState.size(), 1u);
  expectCurrent(0, "p", "a problem alone");

  // The root item alone: the second replica is gone.
  std::filesystem::remove(tmp / "r1/p");
  std::filesystem::remove_all(tmp / "r2");
  Uigtk2::restartScan();
  ASSERT_EQ(Uigtk2::theState.size(), 1u);
  EXPECT_TRUE(Path::isEmpty(Uigtk2::theState[0].ri.path));
  expectCurrent(0, "", "the root item alone");
  EXPECT_TRUE(shown.directionsSensitive());
}

}  // namespace
