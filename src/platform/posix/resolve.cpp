/*
 * Looks up a host name with the system resolver and returns its IPv4 and IPv6 addresses without
 * duplicates, in the resolver's order.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/resolve.h"

namespace orsan::platform {

std::optional<std::vector<IpAddress>> resolveHost(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // Failure gives nullopt; a lookup that succeeds with other address families only gives an
    // empty list.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return std::nullopt;
    std::vector<IpAddress> out;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        IpAddress a;
        if (ai->ai_family == AF_INET) {
            // IPv4 fills just the first 4 bytes and leaves v6 at its default.
            std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
            a.v6 = true;
            std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    freeaddrinfo(result);
    return out;
}

}  // namespace orsan::platform
