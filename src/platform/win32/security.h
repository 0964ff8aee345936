#pragma once
#include <windows.h>

namespace orsan::platform::win32 {

// Owned by SYSTEM or the Administrators, and nobody else is allowed to change the object
// or what it holds (a missing DACL allows everyone). The user's own account does not
// count: its unelevated programs share it.
bool administratorsOnly(PSECURITY_DESCRIPTOR sd);

}  // namespace orsan::platform::win32
