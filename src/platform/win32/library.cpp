#include <windows.h>

#include "platform/library.h"
#include "platform/win32/util.h"

namespace orsan::platform {

Failure loadLibraryByPath(const std::string& path) {
    if (LoadLibraryW(win32::wide(path).c_str())) return std::nullopt;
    return Error(path + ": " + win32::systemErrorText(GetLastError()));
}

}  // namespace orsan::platform
