#include "twbase/projectinfo.h"

// The texts are constants of the header; this source keeps the unit's usual shape.
