#pragma once
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "proxy/asio.h"
#include "proxy/packet.h"
#include "proxy/session.h"
#include "proxy/stream.h"

namespace orsan::proxy {

// An outbound handler ("freedom", "blackhole", "vless", ...). The dispatcher bounds a
// dial by the outbound level's idle limit by cancelling the coroutine, so a dial must
// stop at cancellation (plain Asio operations inside the coroutine do).
class Outbound {
public:
    virtual ~Outbound() = default;
    // A byte stream to session.Target, created on session.Exec. A null stream means the
    // connection is refused on purpose: the client side is closed at once.
    virtual Task<Result<std::unique_ptr<Stream>>> dialStream(const Session& session) = 0;
    // A UDP flow starting at session.Target; later datagrams may go elsewhere.
    virtual Task<Result<std::unique_ptr<PacketSession>>> openPackets(const Session& session) = 0;
    // The policy level whose idle limits apply to connections through this outbound.
    virtual std::uint32_t userLevel() const { return 0; }
    // Called by Instance::start and close, for outbounds with work of their own.
    virtual Failure start() { return {}; }
    virtual void close() {}
};

}  // namespace orsan::proxy
