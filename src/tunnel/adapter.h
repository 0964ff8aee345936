#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace orsan {

// The friendly name that the engine gives its TUN adapter.
inline constexpr const char* tunAdapterName = "OrsanVPN";

// The index of the interface with this friendly name, if the system lists one.
std::optional<std::uint32_t> interfaceIndex(const std::string& name);

// Waits for the adapter to appear, then gives it its addresses, DNS servers, metrics, MTU
// and split routes. The clock paces the wait (tests pass a fake one).
Failure configureTun(Clock& clock = systemClock());

// When the adapter stays after its engine ended, removes its split routes and gives its
// DNS servers back to DHCP.
void cleanupTun(Clock& clock = systemClock());

}  // namespace orsan
