// SIO_TCP_INFO and TCP_INFO_v0 came with Windows 10 1703; older systems fail the call.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <mstcpip.h>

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

std::uint64_t deliveredBytes(RawSocket socket) {
    DWORD version = 0, got = 0;
    TCP_INFO_v0 info{};
    if (WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got,
                 nullptr, nullptr) != 0)
        return 0;
    return info.BytesOut - info.BytesInFlight;
}

}  // namespace orsan::platform
