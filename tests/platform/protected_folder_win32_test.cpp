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

}  // namespace
}  // namespace orsan::platform::win32
