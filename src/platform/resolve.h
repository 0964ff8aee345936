#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"

namespace orsan::platform {

// Every address of a host name, in the order the system's resolver gives them (IPv4 and
// IPv6, duplicates dropped); none when the name does not resolve. No time limit of its own.
std::optional<std::vector<IpAddress>> resolveHost(const std::string& name);

}  // namespace orsan::platform
