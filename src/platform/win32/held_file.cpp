#include "platform/held_file.h"

#include <windows.h>

#include "base/text.h"
#include "platform/win32/util.h"
#include "platform/files.h"

namespace orsan::platform {

namespace {

using win32::wide;

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

bool readsBack(HANDLE h, std::string_view expected) {
    if (GetFileType(h) != FILE_TYPE_DISK) return false;
    std::string got;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return false;
        if (n == 0) break;
        got.append(buf, n);
        if (got.size() > expected.size()) return false;
    }
    return got == expected;
}

}  // namespace


void HeldFile::close() {
    if (handle_ != -1) CloseHandle(handleOf(handle_));
    handle_ = -1;
}

std::optional<HeldFile> HeldFile::create(const std::string& path, std::string_view data,
                                         int permissionBits) {
    if (!writeWholeFile(path, data, permissionBits)) return std::nullopt;
    // Readers may share it; nobody may write, delete or rename it while we hold it. An
    // open that conflicts with a writer's handle fails here.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    if (!readsBack(h, data)) {
        CloseHandle(h);
        removeFile(path);
        return std::nullopt;
    }
    return HeldFile(path, reinterpret_cast<std::intptr_t>(h));
}

std::optional<HeldFile> HeldFile::holdIfSame(const std::string& path, std::string_view data) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    if (!readsBack(h, data)) {
        CloseHandle(h);
        return std::nullopt;
    }
    return HeldFile(path, reinterpret_cast<std::intptr_t>(h));
}

}  // namespace orsan::platform
