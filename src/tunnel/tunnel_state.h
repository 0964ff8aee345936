#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace orsan {

// What the host routes of one tunnel were pinned through.
struct tunnelState {
    std::string gw;                // the physical gateway, dotted decimal
    std::uint32_t serverIf = 0;    // the physical interface; the engine binds its sockets to it
    std::vector<std::string> ips;  // server addresses whose host routes were requested, in order

    bool operator==(const tunnelState&) const = default;
};

}  // namespace orsan
