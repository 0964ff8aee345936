#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The system's IPv4 routing table, best-route query and interface list. Both halves
// deliver the routing table in the Windows row layout so that one parser reads it.
namespace orsan::platform {

// One row of the routing table: fourteen 32-bit fields, no gaps.
constexpr std::uint32_t forwardRowSize = 56;

// Field offsets within a row. Addresses and masks hold their bytes in network order,
// every other field is little-endian.
namespace forwardRow {
constexpr std::uint32_t dest = 0, mask = 4, policy = 8, nextHop = 12, ifIndex = 16, type = 20,
                        proto = 24, age = 28, nextHopAS = 32, metric1 = 36, metric2 = 40,
                        metric3 = 44, metric4 = 48, metric5 = 52;
}

// Windows' code for a buffer that is too small; the Linux half reports it the same way.
constexpr std::uint32_t errorInsufficientBuffer = 122;

// The calls below go through the current NetworkSystem: the system's own, or a fake that
// a test installs with ScopedNetwork.
struct NetInterface {
    std::string name;  // the friendly name (Windows), the device name (Linux)
    std::uint32_t index = 0;
    bool up = false;   // operational state up
};

class NetworkSystem {
public:
    virtual ~NetworkSystem() = default;
    virtual std::uint32_t getIpForwardTable(std::uint8_t* buffer, std::uint32_t* size,
                                            bool sorted) = 0;
    virtual std::uint32_t getBestRoute(std::array<std::uint8_t, 4> destination,
                                       std::uint32_t source,
                                       std::array<std::uint8_t, forwardRowSize>& row) = 0;
    virtual std::vector<NetInterface> netInterfaces() = 0;
};

NetworkSystem& systemNetwork();

// Replaces the network used by the calls below for its lifetime (tests only).
class ScopedNetwork {
public:
    explicit ScopedNetwork(NetworkSystem& network);
    ~ScopedNetwork();
    ScopedNetwork(const ScopedNetwork&) = delete;
    ScopedNetwork& operator=(const ScopedNetwork&) = delete;

private:
    NetworkSystem* previous_;
};

// GetIpForwardTable: a 4-byte row count followed by the rows. *size is the buffer's
// length on entry; when it is too small (or buffer is null) the call sets *size to the
// length needed and returns errorInsufficientBuffer. sorted asks for destination order.
std::uint32_t getIpForwardTable(std::uint8_t* buffer, std::uint32_t* size, bool sorted);

// GetBestRoute: the route the system would use for destination (network byte order)
// from source, as one row. 0 on success, otherwise the system's error code.
std::uint32_t getBestRoute(std::array<std::uint8_t, 4> destination, std::uint32_t source,
                           std::array<std::uint8_t, forwardRowSize>& row);

// The system's network interfaces; empty when the list cannot be read.
std::vector<NetInterface> netInterfaces();

}  // namespace orsan::platform
