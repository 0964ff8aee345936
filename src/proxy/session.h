#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "base/ip.h"
#include "proxy/address.h"
#include "proxy/asio.h"

namespace orsan::proxy {

// One routed connection (TCP) or flow (UDP) as it travels from an inbound through the
// router to an outbound.
struct Session {
    std::uint32_t ID = 0;   // random, non-zero; shown in log lines of this connection
    std::string InboundTag;
    std::uint32_t InboundLevel = 0;  // policy level of the inbound (handshake limit)
    Network Net = Network::tcp;
    // What the outbound connects to. Sniffing may replace an address by a name here.
    Destination Target;
    // The address the client originally asked for; "ip" rules look only at this, so a
    // sniffed name never hides it, and a connection that only ever named a host has none.
    std::optional<IpAddress> OriginalIP;
    // Bypasses routing (observatory probes go through one outbound by tag).
    std::optional<std::string> ForcedOutbound;
    Executor Exec;  // the connection's executor

    // A new session for a target; an address target also becomes the original IP.
    static Session make(Executor exec, std::string inboundTag, Network net, Destination target);
};

std::uint32_t newSessionID();

}  // namespace orsan::proxy
