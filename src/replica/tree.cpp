// The tree and its builder are templates over their labels and values; see tree.h.
#include "replica/tree.h"
