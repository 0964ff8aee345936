#include "winsys/autostart.h"

namespace orsan {

// Not built yet: no Run value is looked at.
bool legacyAutostart() { return false; }

// Not built yet: the task is neither written nor deleted.
void setAutostart(bool) {}

}  // namespace orsan
