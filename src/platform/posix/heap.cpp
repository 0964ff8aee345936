#include "platform/heap.h"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orsan::platform {

void keepHeapHeadroom() {
#if defined(__GLIBC__)
    mallopt(M_TOP_PAD, 1 << 20);
#endif
}

}  // namespace orsan::platform
