#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip.h"

namespace orsan::proxy {

enum class Network { tcp, udp };

std::string_view networkName(Network network);

// Where a connection goes: a host name or an IP address, and a port.
struct Destination {
    std::string Domain;           // set when the host is a name
    std::optional<IpAddress> IP;  // set when the host is an address
    std::uint16_t Port = 0;

    // An IP literal becomes an address, anything else a (lower-cased) name.
    static Destination fromHost(std::string_view host, std::uint16_t port);
    static Destination fromIP(const IpAddress& ip, std::uint16_t port);

    bool isDomain() const { return !IP.has_value(); }
    // The name or the address text.
    std::string host() const;
    // "host:port", an IPv6 address in brackets.
    std::string toString() const;

    bool operator==(const Destination&) const = default;
};

}  // namespace orsan::proxy
