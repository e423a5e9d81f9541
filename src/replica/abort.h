// abort.h — marking items, or everything, as aborted.
//
// The cooperative threads that work on an item call check at each step; once the item (or
// everything) is marked, the next check fails with Util::Transient "Aborted", so all the item's
// operations stop. The marks live from one reset to the next.
#pragma once
#include <exception>

#include "replica/twutil.h"

namespace Abort {

// Registers the debug category "abort".
void init();

// Forgets every mark. The engine calls it when a propagation starts.
void reset();

// Marks one item (an id may be marked several times).
void file(Twutil::File::t id);

// Forgets the marks of one item, for a new try of it after a failure that marked it.
void forget(Twutil::File::t id);

// Marks everything.
void all();

// Returns unless the item or everything is marked; then throws Util::Transient "Aborted".
void check(Twutil::File::t id);

// Whether the exception is Util::Transient "Aborted" (exactly that text).
bool testException(const std::exception& e);
bool testException(const std::exception_ptr& e);

}  // namespace Abort
