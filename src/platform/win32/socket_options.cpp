#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "base/text.h"
#include "platform/socket_options.h"

namespace orsan::platform {

namespace {

std::string systemErrorText(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n && buffer) {
        std::wstring w(buffer, n);
        text = std::string(trimSpace(utf16ToUtf8(std::u16string(w.begin(), w.end()))));
    }
    if (buffer) LocalFree(buffer);
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

}  // namespace

Failure bindToInterface(RawSocket socket, std::uint32_t interfaceIndex) {
    // IP_UNICAST_IF (31) takes the index in network byte order for IPv4 sockets.
    std::uint32_t value = htonl(interfaceIndex);
    if (setsockopt(static_cast<SOCKET>(socket), IPPROTO_IP, 31, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0)
        return Error(systemErrorText(static_cast<DWORD>(WSAGetLastError())));
    return std::nullopt;
}

}  // namespace orsan::platform
