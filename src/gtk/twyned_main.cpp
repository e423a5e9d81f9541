// twyned_main.cpp — the graphical program: every unit initialised, then the driver runs with the
// graphical interface (which falls back to the text interface without a display). The file sits
// beside the units of its folder but belongs to the program, not to the library.
#include <string>
#include <vector>

#include "driver/main.h"
#include "driver/startup.h"
#include "gtk/linkgtk2.h"
#include "gtk/uigtk2.h"
#include "twbase/twarg.h"

int main(int argc, char** argv) {
  Twarg::setArguments(std::vector<std::string>(argv, argv + argc));
  // A failure before the interface takes over is reported, not an abort.
  Main::runOrExit([] {
    Startup::initUnits();
    Uigtk2::init();
    Linkgtk2::init();
  });
  Twarg::exit(0);
}
