#include <windows.h>

#include "base/format.h"
#include "platform/process.h"
#include "platform/program_copy.h"
#include "platform/win32/system_library.h"
#include "platform/win32/util.h"

namespace orsan::platform {

namespace {

using win32::narrow;
using win32::systemErrorText;
using win32::wide;

constexpr const char* notTheRunningImage = "%s: это не файл запущенной программы";

win32::SystemProc procNtAreMappedFilesTheSame{L"ntdll.dll", "NtAreMappedFilesTheSame"};
using AreMappedFilesTheSame = LONG NTAPI(PVOID image, PVOID file);

// Whether the open file is the one mapped as this process's image.
bool isRunningImage(HANDLE file) {
    auto* same = procNtAreMappedFilesTheSame.as<AreMappedFilesTheSame>();
    if (!same) return false;
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) return false;
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    bool ok = view && same(GetModuleHandleW(nullptr), view) == 0;
    if (view) UnmapViewOfFile(view);
    CloseHandle(mapping);
    return ok;
}

}  // namespace

Result<ProgramImage> readProgramImage() {
    Result<std::string> exe = executablePath();
    if (!exe) return exe.error();
    // Nobody may write, rename or delete it while it is read.
    HANDLE h = CreateFileW(wide(*exe).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error(*exe + ": " + systemErrorText(GetLastError()));
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{h};
    if (!isRunningImage(h)) return Error(sformat(notTheRunningImage, *exe));
    fileContent content = win32::readToEnd(h, SIZE_MAX);
    if (content.state != fileState::ok) return Error(*exe + ": " + systemErrorText(ERROR_READ_FAULT));
    std::wstring path = win32::finalPathOf(h);
    return ProgramImage{path.empty() ? *exe : narrow(path), std::move(content.data)};
}

}  // namespace orsan::platform
