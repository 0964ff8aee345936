#pragma once

namespace orsan {

// Hands onReady and onExit to the tray facility's run operation; returns once the user
// has quit and onExit has returned.
void runTrayMenu();

}  // namespace orsan
