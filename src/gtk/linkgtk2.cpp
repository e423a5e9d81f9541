/*
 * Joins driver and windows in one call, keeping no state.
 */
#include "gtk/linkgtk2.h"

#include "driver/main.h"
#include "gtk/uigtk2.h"

namespace Linkgtk2 {

void init() { Main::runWithInterface(Uigtk2::graphicalInterface()); }

}  // namespace Linkgtk2
