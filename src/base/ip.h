#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orsan {

// An IP address literal. IPv4 takes the first four bytes.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};

    // Dotted IPv4 (four decimal parts 0-255, no leading zeros) or IPv6 in any standard
    // notation (compressed, embedded IPv4); zones ("%eth0") and anything else are rejected.
    static std::optional<IpAddress> parse(std::string_view text);

    // The IPv4 address itself, or the one inside an IPv4-mapped IPv6 address
    // (::ffff:0:0/96).
    std::optional<std::array<std::uint8_t, 4>> ipv4() const;

    // Canonical text: dotted IPv4, or RFC 5952 IPv6.
    std::string toString() const;

    bool operator==(const IpAddress&) const = default;
};

// Splits "host:port" and "[v6]:port". False when it has no port or a bare IPv6 with colons.
bool splitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace orsan
