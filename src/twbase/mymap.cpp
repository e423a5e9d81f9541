#include "twbase/mymap.h"

// The operations are templates; this source checks the header stands alone.
