/*
 * Feeds arbitrary bytes to the config loader and traps when a refused document comes with an empty
 * error text.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = orsan::proxy::loadConfig(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!config.ok() && config.error().text().empty()) __builtin_trap();
    return 0;
}
