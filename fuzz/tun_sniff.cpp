/*
 * Runs the sniffer on arbitrary bytes with both flags set and traps when it reports found with an
 * empty domain.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "proxy/tun/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    auto r = orsan::proxy::tun::sniff(bytes, true, true);
    if (r.Status == orsan::proxy::tun::SniffStatus::found && r.Domain.empty()) __builtin_trap();
    return 0;
}
