#pragma once
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace orsan::proxy {

// An inbound ("http", "tun"): accepts clients and hands each connection or flow to the
// dispatcher (EngineContext::Dispatch) as a Session with a Stream or PacketSession.
class Inbound {
public:
    virtual ~Inbound() = default;
    // Binds or creates what it listens on, synchronously, then serves on the engine's
    // threads. Errors are the ones the engine host reports.
    virtual Failure start() = 0;
    // Stops accepting and ends the connections it owns.
    virtual void close() = 0;
    // The bound port, for inbounds that listen on one.
    virtual std::optional<std::uint16_t> port() const { return std::nullopt; }
};

}  // namespace orsan::proxy
