#include "platform/protected_folder.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cwctype>

#include "base/format.h"
#include "platform/win32/security.h"
#include "platform/win32/util.h"

namespace orsan::platform {

namespace {

using win32::narrow;
using win32::systemErrorText;
using win32::wide;

constexpr const char* linkInPath = "%s: в пути папки есть ссылка или точка повторной обработки";
constexpr const char* notAdminsOnly = "%s: папку может изменить не только администратор";

// Rights that change the folder or what is in it.
constexpr DWORD changeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                               FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                               GENERIC_ALL | MAXIMUM_ALLOWED;

bool administrative(PSID sid) {
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

std::wstring lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

std::wstring fullPath(const std::wstring& path) {
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring out(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
    out.resize(n);
    while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
    return out;
}

std::wstring longPath(const std::wstring& path) {
    DWORD n = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (n == 0) return path;
    std::wstring out(n, L'\0');
    n = GetLongPathNameW(path.c_str(), out.data(), n);
    out.resize(n);
    return out;
}

// Owned by SYSTEM or the Administrators, and nobody else may change it.
bool adminsOnly(HANDLE h) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool ok = win32::administratorsOnly(sd);
    LocalFree(sd);
    return ok;
}

}  // namespace

bool win32::administratorsOnly(PSECURITY_DESCRIPTOR sd) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    if (!sd || !GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !owner || !administrative(owner)) return false;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) return false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return false;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & changeRights) && !administrative(reinterpret_cast<PSID>(&allowed->SidStart))) return false;
    }
    return true;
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

    // SYSTEM and the Administrators: full control, for the folder and what it will hold;
    // nothing inherited from above. The owner is the Administrators, not the user's own
    // account, which its unelevated programs share.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                              SDDL_REVISION_1, &sd, nullptr))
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
    if (!adminsOnly(h)) return Error(sformat(notAdminsOnly, shown));
    return folder;
}

}  // namespace orsan::platform
