#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "tunnel/tunnel_state.h"

namespace orsan {

// A gateway and the interface that reaches it.
struct GatewayRoute {
    std::string gw;  // dotted decimal
    std::uint32_t ifIndex = 0;

    bool operator==(const GatewayRoute&) const = default;
};

// The default route with the lowest metric on an interface that is up, leaving out the
// tunnel adapter. Also the system's test for a usable network.
Result<GatewayRoute> defaultGateway();

// Whether every server address of the tunnel still has its host route through the
// tunnel's gateway and interface (the system drops them when the interface goes down).
bool serverRoutesPinned(const tunnelState& ts);

// The route the system would take to one IPv4 address.
Result<GatewayRoute> bestRoute(const std::string& address);

// Replaces the host route of every address with one through gw on ifIndex. Failures are
// logged, never returned.
tunnelState setServerRoute(const std::string& gw, std::uint32_t ifIndex,
                           const std::vector<std::string>& ips);

// Finds the physical gateway (the default route, else the best route to the first
// address) and pins the host routes through it.
Result<tunnelState> prepareServerRoute(const std::vector<std::string>& ips);

// Cleans up a left-over adapter, removes the host routes and flushes the DNS cache.
// The clock paces the wait for the adapter (tests pass a fake one).
void teardownRoutes(const std::vector<std::string>& ips, Clock& clock = systemClock());

}  // namespace orsan
