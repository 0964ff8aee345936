#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "platform/socket_options.h"
#include "platform/win32/util.h"

namespace orsan::platform {

Failure bindToInterface(RawSocket socket, std::uint32_t interfaceIndex) {
    // IP_UNICAST_IF (31) takes the index in network byte order for IPv4 sockets.
    std::uint32_t value = htonl(interfaceIndex);
    if (setsockopt(static_cast<SOCKET>(socket), IPPROTO_IP, 31, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0)
        return Error(win32::systemErrorText(static_cast<DWORD>(WSAGetLastError())));
    return std::nullopt;
}

}  // namespace orsan::platform
