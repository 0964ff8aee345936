/*
 * Folders are put in place in various states, and ProtectedFolder::openAt() must accept or refuse
 * each one. The first test runs a table of cases: each builds its folder, opens it and compares
 * the error text, then checks that nothing was written through a link. The second test opens a
 * folder that does not exist yet and inspects the owner and permissions it was given, and on
 * Windows also that it cannot be moved while held. The helpers at the top build the Windows-only
 * states.
 */
#include "platform/protected_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <cstring>
#include <iostream>
#include <vector>

#include "platform/files.h"
#include "support/file_security.h"
#include "support/temp_env.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include "platform/win32/util.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orsan::platform {
namespace {

namespace fs = std::filesystem;

// Both texts follow the folder's path in the error and are compared exactly, so a change of
// wording must be made here too.
const std::string linkInPath = ": в пути папки есть ссылка или точка повторной обработки";
const std::string notAdminsOnly = ": папку может изменить не только администратор";

#ifdef _WIN32
// Applies the parts of an SDDL text selected by what to an existing path. If the text names no
// owner, owner stays null, which is fine as long as what leaves the owner out.
bool setSecurity(const fs::path& p, const wchar_t* sddl, SECURITY_INFORMATION what) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(p.wstring().c_str()), SE_FILE_OBJECT, what, owner, nullptr,
                                     dacl, nullptr);
    // The owner and dacl pointers lead into sd, so it is freed only after they have been applied.
    LocalFree(sd);
    return rc == ERROR_SUCCESS;
}

// A junction (mount point) at link that leads to target.
bool junction(const fs::path& link, const fs::path& target) {
    // A mount point is set on an existing empty directory, so that directory is made first.
    fs::create_directories(link);
    // Backup semantics are needed to open a directory at all, and the reparse flag opens the link
    // itself instead of its target.
    HANDLE h = CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::wstring sub = L"\\??\\" + target.wstring();
    // The layout is a 4-byte tag, the data length and a reserved field, four offsets and lengths,
    // then both names with their terminators. For a sub of 10 characters the data length is 8 + 24
    // = 32, and the call below passes 40, as the first 8 bytes are not counted in it. The print
    // name is empty, and its terminator comes from the zeroed buffer.
    std::vector<unsigned char> buf(sizeof(DWORD) + 4 * sizeof(USHORT) + (sub.size() + 2) * 2 + 8);
    auto* r = reinterpret_cast<USHORT*>(buf.data() + sizeof(DWORD));
    *reinterpret_cast<DWORD*>(buf.data()) = IO_REPARSE_TAG_MOUNT_POINT;
    r[0] = static_cast<USHORT>(4 * sizeof(USHORT) + (sub.size() + 2) * 2);  // data length
    r[2] = 0;                                                                // substitute offset
    r[3] = static_cast<USHORT>(sub.size() * 2);                              // substitute length
    r[4] = static_cast<USHORT>(sub.size() * 2 + 2);                          // print offset
    r[5] = 0;                                                                // print length
    std::memcpy(&r[6], sub.c_str(), (sub.size() + 1) * 2);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), r[0] + 8, nullptr, 0, &n, nullptr);
    CloseHandle(h);
    return ok;
}
#endif

// What the folder is when it was there before: each case makes it one way or another.
TEST(ProtectedFolder, RefusesFoldersOthersCanChange) {
    test::TempAppData env;
    // Without kept descriptors only the link cases can be told apart.
    bool secure = test::keepsFileSecurity(env.root());
    // The extra level "machine" gives the cases a parent they can replace with a link.
    fs::path dir = env.root() / "machine" / "OrsanVPN";
    // Each link leads here, so anything created through a link would show up in this folder.
    fs::path real = env.root() / "real";
    struct Case {
        const char* name;
        std::function<bool()> make;  // false: this system cannot make it
        std::string error;           // after the path; empty: accepted
    } cases[] = {
        {"missing", [] { return true; }, ""},
        {"ours, again", [&] { return ProtectedFolder::openAt(dir.string()).ok(); }, ""},
#ifdef _WIN32
        {"everyone may write", [&] {
             fs::create_directories(dir);
             // SYSTEM and the Administrators have full access as they should; the one fault is the
             // write access for Everyone.
             return setSecurity(dir, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FW;;;WD)", DACL_SECURITY_INFORMATION);
         },
         notAdminsOnly},
        {"owned by the users", [&] {
             fs::create_directories(dir);
             // The access list alone would pass. The owner is what matters, because an owner may
             // rewrite the list.
             return setSecurity(dir, L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
         },
         notAdminsOnly},
        {"a junction", [&] { return junction(dir, real); }, linkInPath},
        {"a junction above", [&] {
             // The loop has already made the parent as a plain folder, so it must go before a link
             // can take its name.
             fs::remove_all(dir.parent_path());
             return junction(dir.parent_path(), real);
         },
         linkInPath},
#else
        {"others may write", [&] { return fs::create_directories(dir) && ::chmod(dir.c_str(), 0777) == 0; },
         notAdminsOnly},
        {"owned by another user", [&] {
             // Changing the owner normally needs root; without it chown fails and the case is
             // reported as one that cannot be made.
             return fs::create_directories(dir) && ::chown(dir.c_str(), 12345, 12345) == 0;
         },
         notAdminsOnly},
        {"a link", [&] {
             fs::create_directories(dir.parent_path());
             fs::create_symlink(real, dir);
             return true;
         },
         linkInPath},
        {"a link above", [&] {
             fs::remove_all(dir.parent_path());
             fs::create_directory_symlink(real, dir.parent_path());
             return true;
         },
         linkInPath},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty parent and an empty target, so no link or permission is
        // left from the case before.
        fs::remove_all(dir.parent_path());
        fs::remove_all(real);
        fs::create_directories(real);
        fs::create_directories(dir.parent_path());
        // The accepted cases are skipped here too, since their empty error is not linkInPath.
        if (!secure && c.error != linkInPath) {
            std::cout << c.name << ": this system keeps no security descriptors on files\n";
            continue;
        }
        if (!c.make()) {
            std::cout << c.name << ": cannot be made here\n";
            continue;
        }
        // In "ours, again" the folder was opened and let go in make(), so this call meets one that
        // openAt() itself created.
        auto folder = ProtectedFolder::openAt(dir.string());
        if (c.error.empty()) {
            ASSERT_TRUE(folder) << folder.error().text();
            EXPECT_EQ(folder->file("task.xml"), (dir / "task.xml").string());
        } else {
            ASSERT_FALSE(folder);
            // The error names the folder asked for, even when the link is its parent.
            EXPECT_EQ(folder.error().text(), dir.string() + c.error);
        }
        // Nothing was made where a link led.
        EXPECT_TRUE(fs::is_empty(real));
    }
}

// A folder made anew is for SYSTEM and the Administrators alone, and while it is held it
// cannot be moved aside.
TEST(ProtectedFolder, NewFolderIsAdministratorsOnlyAndHeld) {
    test::TempAppData env;
    if (!test::keepsFileSecurity(env.root())) GTEST_SKIP() << "this system keeps no security descriptors on files";
    fs::path dir = env.root() / "OrsanVPN";
    auto folder = ProtectedFolder::openAt(dir.string());
    ASSERT_TRUE(folder) << folder.error().text();
#ifdef _WIN32
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(dir.wstring().c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                    nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    ASSERT_NE(dacl, nullptr);
    std::vector<std::string> aces;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        // SidStart is only the first word of the SID stored in the entry, so its address serves as
        // the SID pointer.
        auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        wchar_t* text = nullptr;
        ConvertSidToStringSidW(reinterpret_cast<PSID>(&a->SidStart), &text);
        aces.push_back(win32::narrow(text ? text : L"?"));
        LocalFree(text);
        EXPECT_EQ(a->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    }
    LocalFree(sd);
    // The whole list is compared, so an additional entry or another order fails: S-1-5-18 is
    // SYSTEM and S-1-5-32-544 the Administrators.
    EXPECT_EQ(aces, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
    fs::path aside = env.root() / "aside";
    EXPECT_FALSE(MoveFileW(dir.wstring().c_str(), aside.wstring().c_str()));
    // Replacing the value with an error destroys the held folder. The same move then succeeds,
    // which shows that the hold was what blocked it.
    folder = Error("let go");
    EXPECT_TRUE(MoveFileW(dir.wstring().c_str(), aside.wstring().c_str()));
#else
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

}  // namespace
}  // namespace orsan::platform
