#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "options.h"
#include "relay.h"

namespace rs {

// Whether the bytes that came with a mux request header open a UDP session 0: the test a
// stock server applies to a Vision user that asks for mux without the flow.
bool looksLikeXudp(std::string_view first);

// The target side of a mux request (command 3) with UDP sub-sessions: writes take the
// client's frames, each New session gets an unconnected UDP socket that sends every
// datagram to its own destination, and reads give the replies as Keep frames with their
// source. A New frame with a non-zero global id takes over the socket that id had, also
// from another connection, for about a minute after that one ended. A TCP session, bad
// metadata or an oversize datagram end the connection. fd() is an epoll descriptor over
// the sessions' sockets.
std::unique_ptr<Side> muxSide(const Options& options);

}  // namespace rs
