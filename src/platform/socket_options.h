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

}  // namespace orsan::platform
