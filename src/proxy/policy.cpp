/*
 * Overlays each configured level's set fields on the PolicyLevel defaults at construction, so a
 * lookup only copies a finished value and an unknown level gets the plain defaults.
 */
#include "proxy/policy.h"

#include "proxy/config.h"

namespace orsan::proxy {

Policies::Policies(const PolicyConfig& config) {
    for (const auto& [number, c] : config.Levels) {
        PolicyLevel level;
        if (c.Handshake) level.Handshake = *c.Handshake;
        if (c.ConnIdle) level.ConnIdle = *c.ConnIdle;
        if (c.UplinkOnly) level.UplinkOnly = *c.UplinkOnly;
        if (c.DownlinkOnly) level.DownlinkOnly = *c.DownlinkOnly;
        // A configured 0 counts as unset here, while the time limits take any value given.
        if (c.BufferSize && *c.BufferSize > 0) level.BufferSize = *c.BufferSize;
        levels_[number] = level;
    }
}

PolicyLevel Policies::forLevel(std::uint32_t level) const {
    auto it = levels_.find(level);
    return it == levels_.end() ? PolicyLevel{} : it->second;
}

}  // namespace orsan::proxy
