/*
 * Forwards each network query to the current implementation, looked up anew per call through one
 * process-wide atomic pointer.
 */
#include "platform/netroute.h"

#include <atomic>

namespace orsan::platform {

namespace {

// Null selects the system's network; the pointer does not own a fake, which must outlive its scope
// and any call using it.
std::atomic<NetworkSystem*> current{nullptr};

NetworkSystem& network() {
    NetworkSystem* n = current.load();
    return n ? *n : systemNetwork();
}

}  // namespace

ScopedNetwork::ScopedNetwork(NetworkSystem& network) : previous_(current.exchange(&network)) {}

// Nested scopes must end in reverse order.
ScopedNetwork::~ScopedNetwork() { current.store(previous_); }

std::uint32_t getIpForwardTable(std::uint8_t* buffer, std::uint32_t* size, bool sorted) {
    return network().getIpForwardTable(buffer, size, sorted);
}

std::uint32_t getBestRoute(std::array<std::uint8_t, 4> destination, std::uint32_t source,
                           std::array<std::uint8_t, forwardRowSize>& row) {
    return network().getBestRoute(destination, source, row);
}

std::vector<NetInterface> netInterfaces() { return network().netInterfaces(); }

}  // namespace orsan::platform
