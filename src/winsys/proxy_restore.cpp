#include "winsys/proxy_restore.h"

namespace orsan {

// Not built yet: a backup stays unapplied.
void restoreSystemProxy() {}

}  // namespace orsan
