#include "tunnel/adapter.h"

namespace orsan {

// Not built yet: a left-over configuration stays in place.
void cleanupTun() {}

}  // namespace orsan
