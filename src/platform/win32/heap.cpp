/*
 * Does nothing on Windows: keepHeapHeadroom has an empty body here.
 */
#include "platform/heap.h"

namespace orsan::platform {

void keepHeapHeadroom() {}

}  // namespace orsan::platform
