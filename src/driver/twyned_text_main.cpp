// twyned_text_main.cpp — the text-only program: every unit initialised, then the driver runs
// with the text interface. The whole run happens inside Main::runWithInterface; the text
// interface ends the process with its exit code; the process always ends with an explicit exit.
//
// Arguments are taken as the shell gave them: on this host the shell has already expanded
// wildcards, and expanding them again would change names that hold "*" or "?".
#include <string>
#include <vector>

#include "driver/main.h"
#include "driver/startup.h"
#include "driver/uitext.h"
#include "twbase/twarg.h"

int main(int argc, char** argv) {
  Twarg::setArguments(std::vector<std::string>(argv, argv + argc));
  // A failure before the interface takes over (an unusable program directory, say) is reported
  // like a server's failure rather than aborting the process.
  Main::runOrExit([] {
    Startup::initUnits();
    Main::runWithInterface(Uitext::textInterface());
  });
  Twarg::exit(0);
}
