// startup.h — the one place that initialises every unit, in dependency order.
//
// Initialisation registers preferences, debug categories and remote commands and computes a few
// start-up values; the order of registration is observable (the order of a preference dump, which
// alias wins), so it is fixed here rather than left to static constructors.
#pragma once

namespace Startup {

// Initialises every unit once, lowest layer first, against the process-wide registries.
// Util::Fatal when a name is registered twice (for example when called twice on one registry).
void initUnits();

}  // namespace Startup
