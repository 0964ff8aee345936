#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "platform/win32/security.h"

namespace orsan::platform::win32 {
namespace {

// Which security descriptors leave a folder to the administrators alone.
TEST(ProtectedFolderWin32, AdministratorsOnlyDescriptors) {
    struct Case {
        const wchar_t* sddl;
        bool ok;
    } cases[] = {
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)", true},  // users may read
        {L"O:BAD:P(A;OICI;FA;;;BA)(D;OICI;FA;;;WD)", true},                    // a denial
        {L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},                   // owned by the users
        {L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;BA)", false},                  // by an account
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FW;;;WD)", false},                   // everyone may write
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x40;;;BU)", false},                     // delete children
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;WD;;;BU)", false},                       // change the DACL
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)", false},                 // creators own theirs
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x100000;;;BU)", true},                  // synchronize only
        {L"O:BA", false},                                                       // no DACL: everyone
        // Made in ProgramData without a descriptor of its own: all inherited,
        // users may add files and folders, creators own what they add.
        {L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)"
         L"(A;CIID;0x116;;;BU)",
         false},
        {L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)", true},  // inherited, read only
    };
    for (const auto& c : cases) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr));
        EXPECT_EQ(administratorsOnly(sd), c.ok) << ::testing::PrintToString(std::wstring(c.sddl));
        LocalFree(sd);
    }
}

// Which existing folders are repaired to the protected descriptor rather than refused.
TEST(ProtectedFolderWin32, RepairOnlyWhatOnlyAdministratorsCanHaveMade) {
    const std::wstring ti = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    // A folder an administrator made in Program Files: the inherited ACL, where the
    // installer service may change it and creators own what they add.
    const std::wstring inherited = L"D:AI(A;CIID;GA;;;" + ti + L")(A;OICIID;GA;;;SY)(A;OICIID;GA;;;BA)"
                                   L"(A;OICIID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)(A;OICIID;GXGR;;;AC)";
    struct Case {
        std::wstring sddl;
        folderVerdict verdict;
    } cases[] = {
        {protectedFolderSddl, folderVerdict::keep},
        {L"O:BA" + inherited, folderVerdict::protect},
        {L"O:SY" + inherited, folderVerdict::protect},
        {L"O:" + ti + inherited, folderVerdict::protect},
        {L"O:" + ti + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", folderVerdict::protect},  // only the owner wrong
        {L"O:BU" + inherited, folderVerdict::refuse},
        {L"O:S-1-5-21-1-2-3-1001" + inherited, folderVerdict::refuse},  // the user who made it
        {L"O:BU" + std::wstring(protectedFolderSddl).substr(4), folderVerdict::refuse},
        // Owned by the administrators, but users may write in it now: what they put there
        // would stay after a repair.
        {L"O:BA" + inherited + L"(A;OICI;FW;;;WD)", folderVerdict::refuse},
        {L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;CIID;0x116;;;BU)", folderVerdict::refuse},
        {L"O:BA", folderVerdict::refuse},  // no DACL: everyone
    };
    for (const auto& c : cases) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
            << ::testing::PrintToString(c.sddl);
        EXPECT_EQ(judgeFolder(sd), c.verdict) << ::testing::PrintToString(c.sddl);
        LocalFree(sd);
    }
}

}  // namespace
}  // namespace orsan::platform::win32
