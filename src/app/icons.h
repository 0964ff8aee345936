#pragma once
#include "platform/tray.h"

namespace orsan {

// The tray icons: iconOn while connected, iconOff otherwise.
const platform::TrayIcon& iconOn();
const platform::TrayIcon& iconOff();

}  // namespace orsan
