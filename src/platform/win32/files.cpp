#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/data_folder.h"
#include "platform/win32/nt_open.h"
#include "platform/win32/util.h"

namespace orsan::platform {

namespace {

using win32::narrow;
using win32::wide;

// Only the read-only attribute follows from permission bits on Windows.
DWORD attributesFor(int permissionBits) {
    // Tests the owner's write bit: 0644 gives a normal file, 0444 a read-only one.
    return (permissionBits & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// A name in the held data directory is opened relative to the held folder, with no link at
// the name followed and never as a folder; any other path as it is.
HANDLE openPath(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
    DataDirEntry e = dataDirEntry(path);
    if (!e.inHeld) return CreateFileW(wide(path).c_str(), access, share, nullptr, disposition, attributes, nullptr);
    if (e.folder < 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    ULONG nt = disposition == CREATE_NEW      ? FILE_CREATE
               : disposition == CREATE_ALWAYS ? FILE_OVERWRITE_IF
               : disposition == OPEN_ALWAYS   ? FILE_OPEN_IF
                                              : FILE_OPEN;
    ULONG fileAttributes = attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL);
    return win32::openRelative(reinterpret_cast<HANDLE>(e.folder), wide(e.name), access, share, nt,
                               FILE_NON_DIRECTORY_FILE, fileAttributes ? fileAttributes : FILE_ATTRIBUTE_NORMAL);
}

bool setDisposition(HANDLE h) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Renames the open file to a name in the held data directory, relative to the folder. The
// system call itself: the library function may take the name for a path of the working
// folder (Wine's does).
bool renameInHeld(HANDLE h, const DataDirEntry& e) {
    if (e.folder < 0) return false;
    std::wstring name = wide(e.name);
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = reinterpret_cast<HANDLE>(e.folder);
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtSetInformationFile(h, &io, info, static_cast<ULONG>(buf.size()), FileRenameInformation);
    if (status < 0) SetLastError(RtlNtStatusToDosError(status));
    return status >= 0;
}

bool openAndWrite(const std::string& path, std::string_view data, DWORD access, DWORD disposition,
                  int perms) {
    HANDLE h = openPath(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                        attributesFor(perms));
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == data.size();
}

}  // namespace

bool appendToFile(const std::string& path, std::string_view data, int permissionBits) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the current end.
    return openAndWrite(path, data, FILE_APPEND_DATA, OPEN_ALWAYS, permissionBits);
}

// Truncates first and fills in place, so a concurrent reader can see the file empty or half
// written. replaceFile avoids that.
bool writeWholeFile(const std::string& path, std::string_view data, int permissionBits) {
    return openAndWrite(path, data, GENERIC_WRITE, CREATE_ALWAYS, permissionBits);
}

bool replaceFile(const std::string& path, std::string_view data, int permissionBits) {
    static std::atomic<unsigned> counter{0};
    // A name of its own per write, created exclusively: two writers never share a file, and a
    // link planted under the name is not followed.
    std::string temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 16 && h == INVALID_HANDLE_VALUE; ++i) {
        temp = path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
        h = openPath(temp, GENERIC_WRITE | DELETE, 0, CREATE_NEW, attributesFor(permissionBits));
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    while (ok && !data.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        ok = WriteFile(h, data.data(), chunk, &written, nullptr) && written > 0;
        data.remove_prefix(written);
    }
    ok = ok && FlushFileBuffers(h);
    DataDirEntry held = dataDirEntry(path);
    if (!held.inHeld) {
        ok = CloseHandle(h) && ok;
        h = INVALID_HANDLE_VALUE;
    }
    // In the held data directory through the file's own handle, relative to the folder.
    // A reader's open handle keeps the old file from being replaced; readers are brief.
    const std::wstring target = wide(path), from = wide(temp);
    for (int i = 0; ok; ++i) {
        if (held.inHeld ? renameInHeld(h, held)
                        : MoveFileExW(from.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            return true;
        }
        DWORD e = GetLastError();
        if (i == 20 || (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION)) break;
        Sleep(10);
    }
    if (h != INVALID_HANDLE_VALUE) {
        setDisposition(h);
        CloseHandle(h);
    } else {
        DeleteFileW(from.c_str());
    }
    return false;
}

fileContent readFileAtMost(const std::string& path, std::size_t maxBytes) {
    // Sharing deletion lets a replaceFile rename over the file while it is being read.
    HANDLE h = openPath(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        bool missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
        return {missing ? fileState::missing : fileState::unreadable, {}};
    }
    fileContent out = win32::readToEnd(h, maxBytes);
    CloseHandle(h);
    return out;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    HANDLE h = openPath(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    fileContent got = win32::readToEnd(h, SIZE_MAX);
    CloseHandle(h);
    if (got.state != fileState::ok) return std::nullopt;
    return std::move(got.data);
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
    if (dataDirEntry(path).inHeld) {
        HANDLE h = openPath(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            OPEN_EXISTING, 0);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        LARGE_INTEGER size{};
        BOOL ok = GetFileSizeEx(h, &size);
        CloseHandle(h);
        if (!ok) return std::nullopt;
        return static_cast<std::uint64_t>(size.QuadPart);
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool removeFile(const std::string& path) {
    if (!dataDirEntry(path).inHeld) return DeleteFileW(wide(path).c_str()) != 0;
    // The name itself goes, a link too and never what it points at.
    HANDLE h = openPath(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = setDisposition(h);
    CloseHandle(h);
    return ok;
}

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The length of the part of a path that no folder creation can make: the drive ("C:"), or
// the server and share of a network path (\\server\share, \\?\UNC\server\share).
size_t rootLength(const std::wstring& w) {
    if (w.size() >= 2 && w[1] == L':') return 2;
    // Relative paths and those with a single leading separator have no root to skip.
    if (w.size() < 2 || !isSeparator(w[0]) || !isSeparator(w[1])) return 0;
    size_t at = 2;
    if (w.size() >= 4 && (w[2] == L'?' || w[2] == L'.') && isSeparator(w[3])) {
        // In "\\?\C:\x" the drive's colon is at index 5, so the root is the first 6 characters.
        if (w.size() >= 6 && w[5] == L':') return 6;
        if (w.size() >= 8 && CompareStringOrdinal(w.c_str() + 4, 3, L"UNC", 3, TRUE) == CSTR_EQUAL &&
            isSeparator(w[7]))
            at = 8;
    }
    // Steps over server and share: "\\srv\share\a" gives 11, the index of the separator after the
    // share.
    for (int parts = 0; parts < 2 && at < w.size(); ++parts) {
        while (at < w.size() && !isSeparator(w[at])) ++at;
        if (parts == 0 && at < w.size()) ++at;
    }
    return at;
}

}  // namespace

// Creates the outermost folder first, since CreateDirectoryW makes one level at a time. "C:\a\b"
// has root 2 and creates "C:\a" at i = 4, then "C:\a\b" at i = 6. The permission argument is
// ignored.
bool makeDirectories(const std::string& path, int) {
    std::wstring w = wide(path);
    size_t root = rootLength(w);
    for (size_t i = root; i <= w.size(); ++i) {
        if (i != w.size() && !isSeparator(w[i])) continue;
        if (i == root) continue;
        if (!CreateDirectoryW(w.substr(0, i).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return true;
}

std::optional<NoFollowFile> NoFollowFile::open(const std::string& path) {
    HANDLE h = openPath(path, GENERIC_READ | DELETE, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return std::nullopt;
    }
    return NoFollowFile(path, reinterpret_cast<std::intptr_t>(h));
}

std::optional<std::string> NoFollowFile::read(std::size_t limit) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_.get());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle_.isOpen() || GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) return std::nullopt;
    // open lets a link through, so it is refused here; remove can still delete the link itself.
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // A second hard link means the same content is reachable under another name, so such a file is
    // not read.
    if (info.nNumberOfLinks != 1 || size > limit) return std::nullopt;
    fileContent got = win32::readToEnd(h, limit);
    if (got.state != fileState::ok) return std::nullopt;
    return std::move(got.data);
}

bool NoFollowFile::remove() {
    if (!handle_.isOpen()) return false;
    bool ok = setDisposition(reinterpret_cast<HANDLE>(handle_.get()));
    handle_.close();
    return ok;
}

std::string getEnv(const std::string& name) {
    std::wstring wname = wide(name);
    // The sizing call counts the terminating null and the second call does not: "abc" gives 4,
    // then 3, and the resize drops the null. Unset and empty variables both come back empty.
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

std::optional<std::string> userConfigDir() {
    // The roaming application-data folder is what the system names by APPDATA.
    std::string appData = getEnv("APPDATA");
    if (appData.empty()) return std::nullopt;
    return appData;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    // Without this an empty folder would turn "x" into "\x", a path at the drive's root.
    if (folder.empty()) return name;
    char last = folder.back();
    if (last == '\\' || last == '/') return folder + name;
    return folder + "\\" + name;
}

}  // namespace orsan::platform
