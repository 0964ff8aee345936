#include "platform/held_file.h"

#include <windows.h>

#include "platform/win32/util.h"

namespace orsan::platform {

namespace {

using win32::narrow;
using win32::systemErrorText;
using win32::wide;

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// A file on disk of this one name: no reparse point, no folder, no further hard links.
bool plainFile(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) return false;
    return !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
           info.nNumberOfLinks == 1;
}

bool readsBack(HANDLE h, std::string_view expected) {
    fileContent got = win32::readToEnd(h, expected.size());
    return got.state == fileState::ok && got.data == expected;
}

// Readers may share it; nobody may write, delete or rename it while we hold it. An open
// that conflicts with a writer's handle fails.
HANDLE openHeld(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

Error failure(const std::string& path, DWORD code) { return Error(path + ": " + systemErrorText(code)); }

}  // namespace

Result<HeldFile> HeldFile::create(const std::string& path, std::string_view data, int permissionBits) {
    std::wstring w = wide(path);
    // Whatever stands at the name goes, a link itself and not what it points at.
    HANDLE old = CreateFileW(w.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (old != INVALID_HANDLE_VALUE) {
        FILE_DISPOSITION_INFO disposition{TRUE};
        // The result is not checked: if the old file stays, CREATE_NEW below fails and reports the
        // error.
        SetFileInformationByHandle(old, FileDispositionInfo, &disposition, sizeof disposition);
        CloseHandle(old);
    }
    DWORD attributes = (permissionBits & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return failure(path, GetLastError());
    DWORD written = 0;
    BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
    // Taken before CloseHandle and DeleteFileW, which may overwrite the thread's last error.
    DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    if (!ok) {
        DeleteFileW(w.c_str());
        return failure(path, code == ERROR_SUCCESS ? ERROR_WRITE_FAULT : code);
    }
    // openHeld does not share writing, so the writing handle had to be closed first.
    h = openHeld(w);
    if (h == INVALID_HANDLE_VALUE) {
        code = GetLastError();
        DeleteFileW(w.c_str());
        return failure(path, code);
    }
    // Another process could have touched the file between the close and the reopening, so its kind
    // and content are checked again under the hold.
    if (!plainFile(h) || !readsBack(h, data)) {
        CloseHandle(h);
        DeleteFileW(w.c_str());
        return failure(path, ERROR_FILE_CORRUPT);
    }
    return HeldFile(path, reinterpret_cast<std::intptr_t>(h));
}

// Writes nothing; a missing, write-opened, linked or differing file gives nullopt.
std::optional<HeldFile> HeldFile::holdIfSame(const std::string& path, std::string_view data) {
    HANDLE h = openHeld(wide(path));
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    if (!plainFile(h) || !readsBack(h, data)) {
        CloseHandle(h);
        return std::nullopt;
    }
    return HeldFile(path, reinterpret_cast<std::intptr_t>(h));
}

std::string HeldFile::finalPath() const {
    std::wstring path = handle_.isOpen() ? win32::finalPathOf(handleOf(handle_.get())) : std::wstring();
    return path.empty() ? path_ : narrow(path);
}

}  // namespace orsan::platform
