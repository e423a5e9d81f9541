/*
 * Chooses between the windowed and the text interface and brings up the windowed one. The path
 * runs from start through startWindowed, which turns escaping exceptions into a fatal error
 * dialog, to runWindowed, which sets up GTK, connects to the replicas, builds the main window and
 * enters the main loop.
 */
#include <cstdlib>

#include "driver/uicommon.h"
#include "driver/uitext.h"
#include "gtk/uigtk2_internal.h"
#include "twbase/twarg.h"
#include "twbase/util.h"

namespace Uigtk2 {

// ---- Start-up ----

bool displayAvailable() {
  if (Util::osType() == Util::OsType::Win32) return true;
  const char* d = std::getenv("DISPLAY");
  // A DISPLAY that is set but empty counts as no display.
  return d != nullptr && d[0] != '\0';
}

Main::Interface graphicalInterface() {
  return Main::Interface{[](Main::InterfaceChoice c) { start(c); }, Main::InterfaceChoice::Graphic};
}

// ---- Graphical start-up ----

void callbackExceptionHandler(std::exception_ptr e) {
  std::string text;
  try {
    // Rethrown so that the catch clauses can sort it by type; a Failure supplies its own text.
    std::rethrow_exception(e);
  } catch (const Util::Failure& f) {
    text = f.what();
  } catch (...) {
    text = Uicommon::exceptionText(std::current_exception());
  }
  fatalErrorDialog(text);
}

void start(Main::InterfaceChoice choice) {
  // A graphical request without a display falls back to the text interface.
  if (choice == Main::InterfaceChoice::Graphic && displayAvailable())
    startWindowed();
  else
    Uitext::start(Main::InterfaceChoice::Text);
}

void startWindowed() {
  try {
    runWindowed();
  } catch (...) {
    callbackExceptionHandler(std::current_exception());
  }
}

void runWindowed() {
  gtk_set_locale();
  std::vector<std::string> args = Twarg::arguments();
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged while GTK reads them.
  // The closing null is not counted in argc.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** argvp = argv.data();
  gtk_init(&argc, &argvp);
  // Installed after gtk_init, since the printer opens a window.
  Util::setWarnPrinter([](const std::string& text) { warningWindow("Warning", text); });
  // Every signal callback of this unit runs under `guarded`, which hands what escapes it to
  // callbackExceptionHandler.
  Fibrel::Promise<Fibrel::Unit> pump = eventPump();
  (void)pump;
  Uicommon::startInterface([](const std::string& m) { fatalErrorDialog(m); },
                           [](const std::string& m) { fatalErrorDialog(m); }, showWaitMessage,
                           chooseProfile, askFirstRoot, askSecondRoot, termInteract());
  scanProfileFiles();
  // Built after startInterface, so the dialogs shown while connecting cannot rely on the main
  // window.
  createMainWindow();
  // Does nothing but return TRUE to stay scheduled, which wakes the main loop at least every half
  // second.
  g_timeout_add(
      500, [](gpointer) -> gboolean { return TRUE; }, nullptr);
  gtk_main();
}

}  // namespace Uigtk2
