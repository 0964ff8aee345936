#include "platform/protected_folder.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cwctype>

#include "base/format.h"
#include "platform/texts.h"
#include "platform/win32/security.h"
#include "platform/win32/util.h"

namespace orsan::platform {

namespace {

using win32::fullPath;
using win32::narrow;
using win32::systemErrorText;
using win32::wide;

using texts::linkInPath;
using texts::notAdminsOnly;

// Rights that change the folder or what is in it.
constexpr DWORD changeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                               FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                               GENERIC_ALL | MAXIMUM_ALLOWED;

bool administrative(PSID sid) {
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// The system's installer service, which owns what the system itself put in program files.
bool trustedInstaller(PSID sid) {
    PSID ti = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &ti)) return false;
    bool same = EqualSid(sid, ti);
    LocalFree(ti);
    return same;
}

std::wstring lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

std::wstring longPath(const std::wstring& path) {
    DWORD n = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (n == 0) return path;
    std::wstring out(n, L'\0');
    n = GetLongPathNameW(path.c_str(), out.data(), n);
    out.resize(n);
    return out;
}

win32::folderVerdict judge(HANDLE h) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return win32::folderVerdict::refuse;
    win32::folderVerdict verdict = win32::judgeFolder(sd);
    LocalFree(sd);
    return verdict;
}

// Gives the held folder the protected descriptor, through a second handle of the same
// object: no path is looked up again.
bool protect(HANDLE h) {
    HANDLE w = ReOpenFile(h, WRITE_DAC | WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_BACKUP_SEMANTICS |
                          FILE_FLAG_OPEN_REPARSE_POINT);
    if (w == INVALID_HANDLE_VALUE) return false;
    PSECURITY_DESCRIPTOR sd = nullptr;
    bool ok = false;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::protectedFolderSddl, SDDL_REVISION_1, &sd,
                                                             nullptr)) {
        PSID owner = nullptr;
        PACL dacl = nullptr;
        BOOL present = FALSE, defaulted = FALSE;
        ok = GetSecurityDescriptorOwner(sd, &owner, &defaulted) &&
             GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
             SetSecurityInfo(w, SE_FILE_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                 PROTECTED_DACL_SECURITY_INFORMATION,
                             owner, nullptr, dacl, nullptr) == ERROR_SUCCESS;
        LocalFree(sd);
    }
    CloseHandle(w);
    return ok;
}

}  // namespace

namespace {

// Whether someone other than SYSTEM and the Administrators may change the object or what it
// holds. With lenient, entries that only pass to what is made inside (creators own what
// they make there, but only who may write here can make anything) and the installer
// service's do not count.
bool othersMayChange(PSECURITY_DESCRIPTOR sd, bool lenient) {
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) return true;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return true;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        auto* sid = reinterpret_cast<PSID>(&allowed->SidStart);
        if (!(allowed->Mask & changeRights) || administrative(sid)) continue;
        if (lenient && ((header->AceFlags & INHERIT_ONLY_ACE) || trustedInstaller(sid))) continue;
        return true;
    }
    return false;
}

PSID ownerOf(PSECURITY_DESCRIPTOR sd) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!sd || !GetSecurityDescriptorOwner(sd, &owner, &defaulted)) return nullptr;
    return owner;
}

}  // namespace

bool win32::administratorsOnly(PSECURITY_DESCRIPTOR sd) {
    PSID owner = ownerOf(sd);
    return owner && administrative(owner) && !othersMayChange(sd, false);
}

win32::folderVerdict win32::judgeFolder(PSECURITY_DESCRIPTOR sd) {
    if (administratorsOnly(sd)) return folderVerdict::keep;
    PSID owner = ownerOf(sd);
    if (!owner || !(administrative(owner) || trustedInstaller(owner))) return folderVerdict::refuse;
    return othersMayChange(sd, true) ? folderVerdict::refuse : folderVerdict::protect;
}

Result<ProtectedFolder> ProtectedFolder::open() {
    PWSTR base = nullptr;
    // Program Files rather than ProgramData: users may create folders in ProgramData, so one
    // could make this folder first, own it, and keep the driver from ever being saved.
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramFiles, KF_FLAG_DEFAULT, nullptr, &base);
    if (FAILED(hr) || !base) {
        if (base) CoTaskMemFree(base);
        return Error(sformat("SHGetKnownFolderPath: %s", systemErrorText(static_cast<DWORD>(hr))));
    }
    std::wstring dir = std::wstring(base) + L"\\OrsanVPN";
    CoTaskMemFree(base);
    return openAt(narrow(dir));
}

Result<ProtectedFolder> ProtectedFolder::openAt(const std::string& path) {
    std::wstring w = fullPath(wide(path));
    std::string shown = narrow(w);
    // Every folder on the way that exists must be a plain one.
    for (size_t i = w.find_first_of(L"\\/", 3); i <= w.size(); i = w.find_first_of(L"\\/", i + 1)) {
        std::wstring part = w.substr(0, i == std::wstring::npos ? w.size() : i);
        DWORD a = GetFileAttributesW(part.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) return Error(sformat(linkInPath, shown));
        if (i == std::wstring::npos) break;
    }

    // The owner is the Administrators, not the user's own account, which its unelevated
    // programs share.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::protectedFolderSddl, SDDL_REVISION_1, &sd,
                                                              nullptr))
        return Error(sformat("%s: %s", shown, systemErrorText(GetLastError())));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    BOOL created = CreateDirectoryW(w.c_str(), &sa);
    DWORD createError = GetLastError();
    LocalFree(sd);
    if (!created && createError != ERROR_ALREADY_EXISTS)
        return Error(sformat("%s: %s", shown, systemErrorText(createError)));

    // Held without sharing deletion: nobody can rename or delete the folder meanwhile. The
    // file system weighs a handle's sharing only when it holds data access (listing, here).
    HANDLE h = CreateFileW(w.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error(sformat("%s: %s", shown, systemErrorText(GetLastError())));
    ProtectedFolder folder(shown, reinterpret_cast<std::intptr_t>(h));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return Error(sformat("%s: %s", shown, systemErrorText(GetLastError())));
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return Error(sformat("%s: %s", shown, systemErrorText(ERROR_DIRECTORY)));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Error(sformat(linkInPath, shown));
    // What was opened is what the path names now, with no junction on the way.
    if (lower(longPath(win32::finalPathOf(h))) != lower(longPath(w))) return Error(sformat(linkInPath, shown));
    win32::folderVerdict verdict = judge(h);
    if (verdict == win32::folderVerdict::protect && protect(h)) verdict = judge(h);
    if (verdict != win32::folderVerdict::keep) return Error(sformat(notAdminsOnly, shown));
    return folder;
}

}  // namespace orsan::platform
