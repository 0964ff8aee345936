#include "platform/win32/system_library.h"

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

SystemProc procGetBestRoute{L"iphlpapi.dll", "GetBestRoute"};
SystemProc procGetIpForwardTable{L"iphlpapi.dll", "GetIpForwardTable"};
SystemProc procInternetSetOptionW{L"wininet.dll", "InternetSetOptionW"};
SystemProc procMessageBoxW{L"user32.dll", "MessageBoxW"};
SystemProc procGetDpiForWindow{L"user32.dll", "GetDpiForWindow"};
SystemProc procGetSystemMetricsForDpi{L"user32.dll", "GetSystemMetricsForDpi"};
SystemProc procCoInitializeEx{L"ole32.dll", "CoInitializeEx"};

}  // namespace orsan::platform::win32
