#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

// Starting with Windows: the logon task "OrsanVPN" and the legacy Run value it replaced.
namespace orsan {

inline constexpr std::string_view autostartTaskName = "OrsanVPN";

// Creates or replaces the task (on) or deletes it (off). The task runs the program's
// protected copy; when there can be none, no task is left and the error names the folder
// or file and the system's reason. What schtasks does is not looked at.
Failure setAutostart(bool on);

// True when "schtasks /query /tn OrsanVPN" ends without error.
bool autostartTaskExists();

// Removes the legacy Run value "OrsanVPN" when it is a string; true when it did.
bool legacyAutostart();

// Text escaped as XML character data; invalid UTF-8 bytes and characters XML does not
// allow become U+FFFD.
std::string xmlEscape(std::string_view text);

// The task definition for an executable path (escaped here) and the user's SID.
std::string taskDocument(std::string_view command, std::string_view sid);

// UTF-16 little endian with the byte-order mark FF FE, no terminating zero.
std::string utf16leWithBom(std::string_view utf8);

}  // namespace orsan
