/*
 * Builds destinations from text or an address and prints them back; a set IP takes precedence over
 * Domain in both host and toString.
 */
#include "proxy/address.h"

#include <cctype>

namespace orsan::proxy {

std::string_view networkName(Network network) {
    return network == Network::tcp ? "tcp" : "udp";
}

Destination Destination::fromHost(std::string_view host, std::uint16_t port) {
    Destination d;
    d.Port = port;
    if (auto ip = IpAddress::parse(host)) {
        d.IP = *ip;
        return d;
    }
    d.Domain.reserve(host.size());
    // The cast matters: tolower is undefined for negative char values.
    for (char c : host) d.Domain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return d;
}

Destination Destination::fromIP(const IpAddress& ip, std::uint16_t port) {
    Destination d;
    d.IP = ip;
    d.Port = port;
    return d;
}

std::string Destination::host() const {
    return IP ? IP->toString() : Domain;
}

std::string Destination::toString() const {
    std::string h = host();
    // Brackets keep the port apart: ::1 with port 443 gives [::1]:443.
    if (IP && IP->v6) h = "[" + h + "]";
    return h + ":" + std::to_string(Port);
}

}  // namespace orsan::proxy
