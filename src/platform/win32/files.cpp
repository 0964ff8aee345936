/*
 * Wraps Win32 file calls behind narrow-string paths, which are widened before they reach the
 * system. Writes come in two kinds: in place through one shared helper, or as a finished temporary
 * file renamed over the target. Reads open a handle, hand it to win32::readToEnd and close it
 * again. NoFollowFile instead keeps one handle from open through read to remove, so its steps all
 * concern the same file even if the path would lead elsewhere later.
 */
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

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

// The attributes from perms count only when the call creates or overwrites the file; OPEN_ALWAYS
// on an existing file leaves them alone.
bool openAndWrite(const std::string& path, std::string_view data, DWORD access, DWORD disposition,
                  int perms) {
    HANDLE h = CreateFileW(wide(path).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, attributesFor(perms), nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(h);
    // A short write counts as failure; empty data succeeds with zero bytes written.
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

// The temporary file sits beside the target, so the rename stays on one volume. Until the rename
// succeeds the target keeps its old content.
bool replaceFile(const std::string& path, std::string_view data, int permissionBits) {
    // Shared by all threads, so with the process id each try gets its own name: process 42 at
    // count 7 writes "a.txt.tmp-42-7".
    static std::atomic<unsigned> counter{0};
    const std::wstring target = wide(path);
    // A name of its own per write, created exclusively: two writers never share a file, and a
    // link planted under the name is not followed.
    std::wstring temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    // A leftover file of the same name costs one try; any other error ends the call at once.
    for (int i = 0; i < 16 && h == INVALID_HANDLE_VALUE; ++i) {
        temp = target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
        h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributesFor(permissionBits), nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    while (ok && !data.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        // Success with zero bytes must end the loop, or it would repeat forever.
        ok = WriteFile(h, data.data(), chunk, &written, nullptr) && written > 0;
        data.remove_prefix(written);
    }
    // Flushed before the rename, so the target's name does not come to stand for data still in the
    // cache.
    ok = ok && FlushFileBuffers(h);
    // CloseHandle stands first so that it runs even after a failed write. The handle shares
    // nothing, so the rename needs it closed.
    ok = CloseHandle(h) && ok;
    // A reader's open handle keeps the old file from being replaced; readers are brief.
    for (int i = 0; ok; ++i) {
        if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        DWORD e = GetLastError();
        // Only a target in use is worth waiting for. That allows 21 attempts with 20 pauses of 10
        // ms, about 200 ms in all.
        if (i == 20 || (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION)) break;
        Sleep(10);
    }
    DeleteFileW(temp.c_str());
    return false;
}

fileContent readFileAtMost(const std::string& path, std::size_t maxBytes) {
    // Sharing deletion lets a replaceFile rename over the file while it is being read.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        // A missing folder on the way counts as a missing file; every other error is reported as
        // unreadable.
        bool missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
        return {missing ? fileState::missing : fileState::unreadable, {}};
    }
    fileContent out = win32::readToEnd(h, maxBytes);
    CloseHandle(h);
    return out;
}

// Does not share deletion, so a replaceFile on the same path has to retry until this read closes
// its handle.
std::optional<std::string> readWholeFile(const std::string& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    fileContent got = win32::readToEnd(h, SIZE_MAX);
    CloseHandle(h);
    if (got.state != fileState::ok) return std::nullopt;
    return std::move(got.data);
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    // Joins two 32-bit halves: high 1 and low 5 give 4294967301.
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool removeFile(const std::string& path) { return DeleteFileW(wide(path).c_str()) != 0; }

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

// DELETE access is asked for now so that remove can work on this handle. Sharing only reads keeps
// others from writing, renaming or deleting the file meanwhile. A link is opened itself, not its
// target.
std::optional<NoFollowFile> NoFollowFile::open(const std::string& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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

// Deletes through the handle, not the path. The name goes once the handle closes, which happens
// here whether or not the marking worked, so a second call returns false.
bool NoFollowFile::remove() {
    if (!handle_.isOpen()) return false;
    FILE_DISPOSITION_INFO disposition{TRUE};
    bool ok = SetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_.get()), FileDispositionInfo, &disposition,
                                         sizeof disposition) != 0;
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
