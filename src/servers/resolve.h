#pragma once
#include <string>
#include <vector>

#include "servers/server_list.h"

namespace orsan {

struct serverAddresses {
    std::vector<std::string> ips;
    std::vector<leftOutServer> leftOut;
};

// The address texts for the servers' host routes: IPv4 literals as written, host names as
// their IPv4 addresses in the resolver's order, each text once in order of first
// appearance. Only global unicast addresses outside the tunnel's own subnet are taken: a
// host route to any other would take over the machine's own routes. An entry whose literal
// address, or every IPv4 address of whose name, is such an address is taken out of the
// list and given back; names without any IPv4 answer stay (the engine resolves them again).
serverAddresses serverIPs(serverList& list);

}  // namespace orsan
