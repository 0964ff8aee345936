#pragma once
#include <string>

namespace orsan {

// True for the first tray process; false when another one holds the guard "Global\OrsanVPN".
// A failed creation counts as first.
bool singleInstance();

// A modal information box with the caption "Orsan VPN"; returns when it is closed. Any
// task may call it; only the caller waits.
void messageBox(const std::string& text);

// Asks the user's own shell to open a web address or a file; when there is none to ask, a
// message box names it for the user to open.
void openURL(const std::string& target);

// The system's version as "major.minor.build".
std::string osVersion();

}  // namespace orsan
