#include <windows.h>

#include "platform/library.h"
#include "platform/win32/util.h"

namespace orsan::platform {

Failure loadLibraryByPath(const std::string& path) {
    // The library's own imports come from the system directory, not from beside it.
    if (LoadLibraryExW(win32::wide(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return std::nullopt;
    return Error(path + ": " + win32::systemErrorText(GetLastError()));
}

}  // namespace orsan::platform
