#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace orsan::proxy::tun {

enum class SniffStatus { found, needMore, mismatch };

struct SniffResult {
    SniffStatus Status = SniffStatus::mismatch;
    std::string Domain;    // lower case, without a port
    std::string Protocol;  // "http1" or "tls" when found
};

// The Host header of an HTTP/1 request.
SniffResult sniffHttp(std::span<const std::uint8_t> data);
// The server name of a TLS ClientHello.
SniffResult sniffTls(std::span<const std::uint8_t> data);
// The enabled sniffers over the first bytes of a flow: found as soon as one finds, need
// more while any could still find, mismatch when none can.
SniffResult sniff(std::span<const std::uint8_t> data, bool http, bool tls);

}  // namespace orsan::proxy::tun
