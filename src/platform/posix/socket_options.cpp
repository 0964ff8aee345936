#include <netinet/in.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/tcp.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/socket_options.h"

#ifndef SO_BINDTOIFINDEX
// The Linux number, for system headers that don't define the option yet.
#define SO_BINDTOIFINDEX 62
#endif

namespace orsan::platform {

Failure bindToInterface(RawSocket socket, std::uint32_t interfaceIndex) {
    int index = static_cast<int>(interfaceIndex);
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0)
        return Error(std::strerror(errno));
    return std::nullopt;
}

std::uint64_t deliveredBytes(RawSocket socket) {
#if defined(__linux__)
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return info.tcpi_bytes_acked;
#endif
    (void)socket;
    return 0;
}

}  // namespace orsan::platform
