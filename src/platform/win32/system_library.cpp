#include "platform/win32/system_library.h"

#include <delayimp.h>

#include <string>

namespace orsan::platform::win32 {

HMODULE loadSystemLibrary(const wchar_t* name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

FARPROC SystemProc::address() {
    std::call_once(once_, [this] {
        if (HMODULE lib = loadSystemLibrary(library_)) address_ = GetProcAddress(lib, name_);
    });
    return address_;
}

namespace {

// The libraries imported at their first call (see cmake/delayload.cmake) come from the
// system directory alone.
FARPROC WINAPI delayLoadHook(unsigned note, PDelayLoadInfo info) {
    if (note != dliNotePreLoadLibrary || !info || !info->szDll) return nullptr;
    std::wstring name;
    for (const char* c = info->szDll; *c; ++c) name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return reinterpret_cast<FARPROC>(loadSystemLibrary(name.c_str()));
}

}  // namespace

SystemProc procGetBestRoute{L"iphlpapi.dll", "GetBestRoute"};
SystemProc procGetIpForwardTable{L"iphlpapi.dll", "GetIpForwardTable"};
SystemProc procInternetSetOptionW{L"wininet.dll", "InternetSetOptionW"};
SystemProc procMessageBoxW{L"user32.dll", "MessageBoxW"};
SystemProc procGetDpiForWindow{L"user32.dll", "GetDpiForWindow"};
SystemProc procGetSystemMetricsForDpi{L"user32.dll", "GetSystemMetricsForDpi"};
SystemProc procCoInitializeEx{L"ole32.dll", "CoInitializeEx"};

}  // namespace orsan::platform::win32

// The delay-load helper's notification hook; its name is fixed by the toolchain.
PfnDliHook __pfnDliNotifyHook2 = orsan::platform::win32::delayLoadHook;
