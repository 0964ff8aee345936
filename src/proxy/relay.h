#pragma once
#include "proxy/asio.h"
#include "proxy/buffer_budget.h"
#include "proxy/packet.h"
#include "proxy/policy.h"
#include "proxy/stream.h"

namespace orsan::proxy {

// Copies both ways until both directions have ended or a limit fires, then closes both
// ends. Each direction holds at most level.BufferSize bytes: it reads again only after the
// previous write finished. Idle: ConnIdle while both directions run; once the client's
// direction ends the limit becomes DownlinkOnly, once the server's ends UplinkOnly. A limit
// T fires between T and 2T after the last byte. A direction's buffer starts small and grows
// only while the budget grants it (without one, always); it shrinks back after a read that
// waited long.
Task<void> relayStreams(Stream& client, Stream& server, const PolicyLevel& level,
                        BufferBudget* budget = nullptr);

// The same for a UDP flow; a datagram in either direction counts as activity.
Task<void> relayPackets(PacketSession& client, PacketSession& server, const PolicyLevel& level);

}  // namespace orsan::proxy
