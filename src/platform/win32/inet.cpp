/*
 * Calls InternetSetOptionW with a null handle and no data, or does nothing if the procedure cannot
 * be bound.
 */
#include <windows.h>

#include <cstdint>

#include "platform/win32/system_library.h"

namespace orsan::platform {

void systemInternetSetOption(std::uint32_t option) {
    using Fn = BOOL WINAPI(void*, DWORD, void*, DWORD);
    if (auto fn = win32::procInternetSetOptionW.as<Fn>()) fn(nullptr, option, nullptr, 0);
}

}  // namespace orsan::platform
