#pragma once
#include <windows.h>

namespace orsan::platform::win32 {

// Owned by SYSTEM or the Administrators, and nobody else is allowed to change the object
// or what it holds (a missing DACL allows everyone). The user's own account does not
// count: its unelevated programs share it.
bool administratorsOnly(PSECURITY_DESCRIPTOR sd);

// What becomes of an existing folder with this descriptor: kept as it is; brought to the
// administrators' own protected descriptor when it is owned by SYSTEM, the Administrators
// or the installer service and nobody else may change it now (entries that only pass to
// what is made inside and the installer service's aside), as one with the inherited
// program-files ACL; refused otherwise: another owner, or one whose users may write, may
// have changed it or put files in it.
enum class folderVerdict { keep, protect, refuse };
folderVerdict judgeFolder(PSECURITY_DESCRIPTOR sd);

// The descriptor a protected folder gets: SYSTEM and the Administrators have full control,
// for the folder and what it will hold; nothing is inherited from above.
inline constexpr const wchar_t* protectedFolderSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace orsan::platform::win32
