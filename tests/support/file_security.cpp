/*
 * Creates a probe folder with an explicit owner, reads the owner back and removes the folder;
 * elsewhere than on Windows it answers true without touching the disk.
 */
#include "support/file_security.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

namespace orsan::test {

bool keepsFileSecurity([[maybe_unused]] const std::filesystem::path& root) {
#ifdef _WIN32
    std::wstring probe = (root / "sd-probe").wstring();
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;;FA;;;BA)", SDDL_REVISION_1, &sd, nullptr))
        return false;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    CreateDirectoryW(probe.c_str(), &sa);
    LocalFree(sd);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR got = nullptr;
    // A failed query also counts as not kept, and then the owner is not looked at.
    bool kept = GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                      nullptr, nullptr, &got) == ERROR_SUCCESS &&
                IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
    // owner points into got, so it may be freed only after the comparison.
    LocalFree(got);
    RemoveDirectoryW(probe.c_str());
    return kept;
#else
    return true;
#endif
}

}  // namespace orsan::test
