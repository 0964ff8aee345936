#include "platform/system.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32/system_library.h"
#include "platform/win32/util.h"

extern "C" NTSYSAPI LONG NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW info);

namespace orsan::platform {

using win32::wide;

void restrictLibrarySearch() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

InstanceGuard createInstanceGuard(const std::string& name) {
    // The first process keeps the handle open for its life; the system drops it at the end.
    HANDLE h = CreateMutexW(nullptr, FALSE, wide(name).c_str());
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        if (h) CloseHandle(h);
        return InstanceGuard::alreadyHeld;
    }
    return h ? InstanceGuard::acquired : InstanceGuard::failed;
}

void showMessageBox(const std::string& text, const std::string& caption, unsigned style) {
    using Fn = int WINAPI(HWND, LPCWSTR, LPCWSTR, UINT);
    if (auto fn = win32::procMessageBoxW.as<Fn>()) fn(nullptr, wide(text).c_str(), wide(caption).c_str(), style);
}

void shellOpen(const std::string& target) {
    // The shell may hand the request to extensions that are COM objects: the calling
    // thread joins a single-threaded apartment once and stays in it.
    thread_local bool apartment = [] {
        using Fn = HRESULT WINAPI(LPVOID, DWORD);
        auto init = win32::procCoInitializeEx.as<Fn>();
        return init && SUCCEEDED(init(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    }();
    (void)apartment;
    ShellExecuteW(nullptr, L"open", wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

std::optional<OsVersion> osVersionNumbers() {
    RTL_OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = 284;
    static_assert(sizeof info == 284);
    if (RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)) != 0) return std::nullopt;
    return OsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

void writeConsoleLine(std::string_view text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!out || out == INVALID_HANDLE_VALUE) return;
    std::string line(text);
    line += '\n';
    DWORD n = 0;
    WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
}

}  // namespace orsan::platform
