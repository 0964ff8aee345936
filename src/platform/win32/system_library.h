#pragma once
#include <windows.h>

#include <mutex>

// Procedures of system libraries bound by name at their first call. The library is
// loaded from the system directory only, never from the application's or the current
// directory, where a planted copy could be waiting.
namespace orsan::platform::win32 {

HMODULE loadSystemLibrary(const wchar_t* name);

class SystemProc {
public:
    constexpr SystemProc(const wchar_t* library, const char* name) : library_(library), name_(name) {}
    SystemProc(const SystemProc&) = delete;
    SystemProc& operator=(const SystemProc&) = delete;

    // Null when the library or the procedure is missing.
    FARPROC address();

    template <class Fn>
    Fn* as() {
        return reinterpret_cast<Fn*>(reinterpret_cast<void (*)()>(address()));
    }

private:
    const wchar_t* library_;
    const char* name_;
    std::once_flag once_;
    FARPROC address_ = nullptr;
};

// The procedures this program calls by name.
extern SystemProc procGetBestRoute;        // iphlpapi.dll
extern SystemProc procGetIpForwardTable;   // iphlpapi.dll
extern SystemProc procInternetSetOptionW;  // wininet.dll
extern SystemProc procMessageBoxW;         // user32.dll
// Windows 10 1607 and later.
extern SystemProc procGetDpiForWindow;         // user32.dll
extern SystemProc procGetSystemMetricsForDpi;  // user32.dll
extern SystemProc procCoInitializeEx;          // ole32.dll

}  // namespace orsan::platform::win32
