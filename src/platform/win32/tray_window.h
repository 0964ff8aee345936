#pragma once
#include <windows.h>

namespace orsan::platform {

// The notification callback of the tray's hidden window: lParam carries the mouse message
// (WM_LBUTTONUP or WM_RBUTTONUP opens the menu).
inline constexpr UINT trayCallbackMessage = WM_APP + 1;
inline constexpr wchar_t trayWindowClass[] = L"OrsanVPNTray";
// Menu item command ids are this plus the item's number.
inline constexpr UINT trayFirstCommand = 100;

// The running tray's window and menu, null before runTray has created them (tests look at
// them).
HWND trayWindow();
HMENU trayMenu();

}  // namespace orsan::platform
