// case.h — whether file names are compared without regard to letter case.
//
// The user chooses with `ignorecase` ("true", "false" or "default"); once the platforms of both
// hosts are known the driver calls init(insensitiveByDefault), which stores the decision in the
// hidden preference `someHostIsInsensitive`. Being a preference, that decision travels to the
// server with the client's other preferences, so both hosts use the client's choice. Name and path
// comparison and the path predicates read it through insensitive().
#pragma once
#include <string>
#include <string_view>

#include "twbase/prefs.h"

namespace Case {

// Start-up: registers `ignorecase` and `someHostIsInsensitive`. Once per registry.
void init();

// Stores the decision: true when `ignorecase` is "true" or "yes", insensitiveByDefault when it is
// "default", false for any other value. The driver calls it with true when some host runs Windows
// or Mac OS X.
void init(bool insensitiveByDefault);

// The current value of `someHostIsInsensitive`; false while the preference is not registered.
bool insensitive();

// Whether some "." is directly followed by "/" or the text ends with ".".
bool hasTrailingDot(std::string_view s);

// Every run of "." at the end of a component removed ("a./b.." gives "a/b"); "/" remain.
std::string removeTrailingDots(std::string_view s);

// The text unchanged.
std::string identity(std::string_view s);

// The two cells (empty handles before init()).
extern Prefs::Pref<std::string> ignorecasePref;      // "ignorecase"
extern Prefs::Pref<bool> someHostIsInsensitivePref;  // "someHostIsInsensitive"

}  // namespace Case
