#include "fibrel/pqueue.h"

namespace Pqueue {

void init() {}

}  // namespace Pqueue
