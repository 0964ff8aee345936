#include "app/menu.h"

namespace orsan {

// Not built yet: there is no tray, so the tray role ends here.
void runTrayMenu() {}

}  // namespace orsan
