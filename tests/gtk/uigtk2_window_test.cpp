// Windows that return at once, on a real display. Skipped without one (DISPLAY unset or empty,
// or no server behind it).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#define GLIB_DISABLE_DEPRECATION_WARNINGS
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

// The whole main window over two local roots: built once per process, so one test.
TEST_F(Uigtk2Window, MainWindowScansSelectsAndPropagates) {
  std::filesystem::create_directories(tmp / "r1");
  std::filesystem::create_directories(tmp / "r2");
  std::ofstream(tmp / "r1/a") << "one";
  std::ofstream(tmp / "r1/b") << "two";
  setArgs({tmp / "r1", tmp / "r2"});
  auto fail = [](const std::string& m) { ADD_FAILURE() << m; };
  auto none = []() -> std::optional<std::string> { return std::nullopt; };
  Uicommon::startInterface(
      fail, fail, [] {}, none, none, none, std::nullopt);
  Util::setWarnPrinter(nullptr);  // warnings would wait for an answer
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
