#pragma once
#include <cstddef>
#include <system_error>

#include "proxy/address.h"
#include "proxy/asio.h"

namespace orsan::proxy {

struct Datagram {
    std::error_code Error;
    std::size_t Bytes = 0;
    Destination Peer;
};

// A UDP flow whose datagrams each carry their own peer ("full cone").
// Outbound side: send() goes to the peer, receive() yields a reply with its real source.
// Inbound side: receive() yields a client datagram with the destination it was sent to,
// send() delivers a reply to the client as coming from the peer.
// All calls come from the flow's executor; one send and one receive at a time.
class PacketSession {
public:
    virtual ~PacketSession() = default;
    virtual Task<std::error_code> send(const Destination& peer, asio::const_buffer data) = 0;
    virtual Task<Datagram> receive(asio::mutable_buffer buffer) = 0;
    // Ends the flow: pending and later calls fail. May be called again.
    virtual void close() = 0;
};

}  // namespace orsan::proxy
