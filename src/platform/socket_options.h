#pragma once
#include <cstdint>

#include "base/error.h"

namespace orsan::platform {

// A socket as the system knows it (SOCKET on Windows, a descriptor elsewhere).
using RawSocket = std::uintptr_t;

// Makes the socket send through the interface with this index: IP_UNICAST_IF on Windows
// (the index in network byte order), SO_BINDTOIFINDEX on Linux. The error carries the
// system's own text.
Failure bindToInterface(RawSocket socket, std::uint32_t interfaceIndex);

// How far the peer has taken what was written to a connected TCP socket: a count that
// grows as the system's send queue drains (Linux: the bytes acknowledged; Windows: the
// bytes sent less those in flight). 0 where the system does not tell.
std::uint64_t deliveredBytes(RawSocket socket);

}  // namespace orsan::platform
