#pragma once
#include <windows.h>
#include <shellapi.h>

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

// The call behind the notification-area icon: Shell_NotifyIconW unless a test put a scripted
// one in (before runTray; null restores the real one).
using NotifyIconCall = BOOL(WINAPI*)(DWORD message, PNOTIFYICONDATAW data);
void setNotifyIconCall(NotifyIconCall call);

// Where an item's tooltip goes: right of the item, or left of it when the screen ends first.
POINT itemTipPosition(const RECT& item, SIZE tip, const RECT& screen);

}  // namespace orsan::platform
