/*
 * Finds out whether a loopback TCP port can be listened on by opening a listener and closing it at
 * once. The port is not reserved afterwards, so another program may take it before the caller
 * does.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/listen.h"

namespace orsan::platform {

std::optional<int> tryListenLoopback(int port) {
    static std::once_flag once;
    // Winsock must be started before the first socket call; once per process is enough.
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return std::nullopt;
    // Without it another program's listener on the same port could be shared.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<int> bound;
    int len = sizeof addr;
    // Port 0 lets the system choose, and getsockname then tells which port it was.
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 1) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        bound = ntohs(addr.sin_port);
    ::closesocket(s);
    return bound;
}

}  // namespace orsan::platform
