#pragma once
#include <string>
#include <vector>

#include "servers/server_list.h"

namespace orsan {

// The address texts for the servers' host routes: literals as written, host names as their
// IPv4 addresses in the resolver's order, each text once in order of first appearance.
// Names that do not resolve are skipped.
std::vector<std::string> serverIPs(const serverList& list);

}  // namespace orsan
