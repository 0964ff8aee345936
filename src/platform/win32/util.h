#pragma once
#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/files.h"

// Helpers of the Windows half only.
namespace orsan::platform::win32 {

inline std::wstring wide(std::string_view text) {
    std::u16string w = utf8ToUtf16(text);
    return std::wstring(w.begin(), w.end());
}

inline std::string narrow(const std::wstring& text) {
    return utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

// Bytes in a code page as UTF-8; a code page the system does not know leaves them as they are.
inline std::string codePageToUtf8(const std::string& bytes, UINT codePage) {
    if (bytes.empty() || codePage == CP_UTF8) return bytes;
    int n = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return bytes;
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
    return narrow(w);
}

// The system's message for an error code, without the trailing line break.
inline std::string systemErrorText(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "error " + std::to_string(code);
    return narrow(text);
}

// The full form of a path, without trailing separators past the root.
inline std::wstring fullPath(const std::wstring& path) {
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring out(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
    out.resize(n);
    while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
    return out;
}

// The path as the system names an opened object (no links, no short names), without the
// "\\?\" of a drive path; empty when the system cannot tell.
inline std::wstring finalPathOf(HANDLE h) {
    DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    std::wstring out(n, L'\0');
    n = GetFinalPathNameByHandleW(h, out.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    out.resize(n);
    if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + out.substr(8);
    if (out.rfind(L"\\\\?\\", 0) == 0) return out.substr(4);
    return out;
}

// Reads to the end: unreadable on an error, tooLarge once more than limit bytes have come.
inline fileContent readToEnd(HANDLE h, std::size_t limit) {
    fileContent out{fileState::ok, {}};
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return {fileState::unreadable, {}};
        if (n == 0) return out;
        out.data.append(buf, n);
        if (out.data.size() > limit) return {fileState::tooLarge, {}};
    }
}

}  // namespace orsan::platform::win32
