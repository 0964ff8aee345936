#include <windows.h>

#include "base/text.h"
#include "platform/library.h"

namespace orsan::platform {

Failure loadLibraryByPath(const std::string& path) {
    std::u16string wide = utf8ToUtf16(path);
    std::wstring w(wide.begin(), wide.end());
    if (LoadLibraryW(w.c_str())) return std::nullopt;
    DWORD code = GetLastError();
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string reason = "error " + std::to_string(code);
    if (n && buffer) {
        std::wstring text(buffer, n);
        reason = std::string(trimSpace(utf16ToUtf8(std::u16string(text.begin(), text.end()))));
    }
    if (buffer) LocalFree(buffer);
    return Error(path + ": " + reason);
}

}  // namespace orsan::platform
