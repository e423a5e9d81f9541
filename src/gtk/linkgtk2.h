// linkgtk2.h — the start-up binding of the graphical program: hands the driver the graphical
// interface record. Its initialisation is the program's last step; the whole run happens inside
// it.
#pragma once

namespace Linkgtk2 {

// Main::runWithInterface with Uigtk2's record {start, Graphic}.
void init();

}  // namespace Linkgtk2
