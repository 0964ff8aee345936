#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

namespace orsan::proxy {

struct PolicyConfig;

// The time limits of one user level, already merged with the defaults.
struct PolicyLevel {
    // An inbound's wait for the client's request header.
    std::chrono::milliseconds Handshake{60000};
    // Inactivity limit of a relayed connection; also bounds an outbound's set-up.
    std::chrono::milliseconds ConnIdle{300000};
    // Limit for the client's direction once the server's direction has ended.
    std::chrono::milliseconds UplinkOnly{1000};
    // Limit for the server's direction once the client's direction has ended.
    std::chrono::milliseconds DownlinkOnly{1000};
    // Largest relay buffer per direction, so a connection never holds more than this in
    // flight; a relay starts at 16 KiB and grows while reads fill its buffer.
    std::size_t BufferSize = 131072;
};

class Policies {
public:
    Policies() = default;
    explicit Policies(const PolicyConfig& config);
    // The level's values, field by field over the defaults.
    PolicyLevel forLevel(std::uint32_t level) const;

private:
    std::map<std::uint32_t, PolicyLevel> levels_;
};

}  // namespace orsan::proxy
