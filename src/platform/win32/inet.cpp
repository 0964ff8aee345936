#include <windows.h>

#include <cstdint>

namespace orsan::platform {

void systemInternetSetOption(std::uint32_t option) {
    using Fn = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);
    static Fn fn = [] {
        HMODULE lib = LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return lib ? reinterpret_cast<Fn>(
                         reinterpret_cast<void*>(GetProcAddress(lib, "InternetSetOptionW")))
                   : nullptr;
    }();
    if (fn) fn(nullptr, option, nullptr, 0);
}

}  // namespace orsan::platform
