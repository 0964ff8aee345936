/*
 * Ties a socket to one network interface by its index, and returns the system's error text if that
 * fails.
 */
#include <sys/socket.h>

#include <cerrno>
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

}  // namespace orsan::platform
