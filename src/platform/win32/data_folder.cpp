/*
 * Reaches a folder through handles: the walk starts at a given base folder or at the volume, opens
 * or creates one path part at a time relative to the folder before it, and refuses reparse points
 * on the way. The result is a raw handle kept in an integer, which the caller owns. Listing works
 * from such a handle too, so it does not resolve the path again.
 */
#include "platform/data_folder.h"

#include <windows.h>
#include <shlobj.h>

#include <cwctype>
#include <vector>

#include "base/format.h"
#include "platform/texts.h"
#include "platform/win32/nt_open.h"
#include "platform/win32/util.h"

namespace orsan::platform {

namespace {

using win32::fullPath;
using win32::narrow;
using win32::systemErrorText;
using win32::wide;

// True only for a path strictly below the folder, compared without regard to case. The backslash
// test keeps C:\database from counting as below C:\data, so the folder must come without a
// trailing backslash.
bool startsWithFolder(const std::wstring& path, const std::wstring& folder) {
    if (folder.empty() || path.size() <= folder.size() || path[folder.size()] != L'\\') return false;
    return CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                                static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

// The part of a full path that is the volume: "C:\", "\\server\share\", "\\?\C:\".
size_t rootEnd(const std::wstring& w) {
    if (w.size() >= 3 && w[1] == L':') return 3;
    size_t at = 2;
    if (w.rfind(L"\\\\?\\UNC\\", 0) == 0) at = 8;
    else if (w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0) return w.size() >= 7 ? 7 : w.size();
    // Steps over server and share: in \\server\share\data it moves from 2 to 9 and then to 15,
    // where data starts.
    for (int parts = 0; parts < 2 && at < w.size(); ++parts) {
        size_t next = w.find(L'\\', at);
        at = next == std::wstring::npos ? w.size() : next + 1;
    }
    return at;
}

}  // namespace

std::string userProfileDir() {
    PWSTR dir = nullptr;
    std::string out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &dir)) && dir) out = narrow(dir);
    if (dir) CoTaskMemFree(dir);
    return out;
}

Result<std::intptr_t> openFolderBelow(const std::string& base, const std::string& given) {
    std::wstring path = fullPath(wide(given));
    std::string shown = narrow(path);
    std::wstring profile = base.empty() ? std::wstring() : fullPath(wide(base));
    size_t restAt = startsWithFolder(path, profile) ? profile.size() + 1 : rootEnd(path);
    std::wstring start = path.substr(0, restAt);
    // The start may itself be reached through links: they are the system's layout.
    HANDLE h = CreateFileW(start.c_str(), FILE_TRAVERSE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                           FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error(sformat("%s: %s", shown, systemErrorText(GetLastError())));
    std::wstring rest = path.substr(std::min(restAt, path.size()));
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find(L'\\', at);
        if (end == std::wstring::npos) end = rest.size();
        std::wstring part = rest.substr(at, end - at);
        at = end + 1;
        if (part.empty()) continue;
        bool last = at >= rest.size();
        // The data folder itself is held without sharing deletion: it can be neither
        // renamed nor deleted meanwhile.
        ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | (last ? 0 : FILE_SHARE_DELETE);
        HANDLE next = win32::openRelative(h, part, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, share,
                                          FILE_OPEN_IF, FILE_DIRECTORY_FILE);
        // Saved first, since CloseHandle may change the last error.
        DWORD error = GetLastError();
        CloseHandle(h);
        if (next == INVALID_HANDLE_VALUE) return Error(sformat("%s: %s", shown, systemErrorText(error)));
        h = next;
        BY_HANDLE_FILE_INFORMATION info{};
        // The attributes come from the handle just opened, so the folder checked is the one the
        // next part is opened in. A failed query counts as a link.
        if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            CloseHandle(h);
            return Error(sformat(texts::linkInPath, shown));
        }
    }
    return reinterpret_cast<std::intptr_t>(h);
}

// A folder that cannot be opened gives an empty list; an error midway ends the list as its end
// does.
std::vector<std::string> namesIn(std::intptr_t folder) {
    std::vector<std::string> names;
    // A handle of its own: listing moves a position in it.
    HANDLE h = ReOpenFile(reinterpret_cast<HANDLE>(folder), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) return names;
    alignas(8) unsigned char buf[16384];
    while (GetFileInformationByHandleEx(h, FileIdBothDirectoryInfo, buf, sizeof buf)) {
        for (auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf);;
             e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<unsigned char*>(e) + e->NextEntryOffset)) {
            std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") names.push_back(narrow(name));
            // Zero marks the last record of this buffer, not of the folder; the outer call then
            // fetches more.
            if (e->NextEntryOffset == 0) break;
        }
    }
    CloseHandle(h);
    return names;
}

}  // namespace orsan::platform
