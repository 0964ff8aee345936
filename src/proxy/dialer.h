#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "platform/socket_options.h"
#include "proxy/address.h"
#include "proxy/asio.h"

namespace orsan::proxy {

class ErrorLog;

using RawSocket = platform::RawSocket;

// Access to a new socket's system handle (SOCKET on Windows, a descriptor elsewhere).
class RawConn {
public:
    virtual ~RawConn() = default;
    // Runs fn with the handle; fails only when the handle is not available.
    virtual Failure control(const std::function<void(RawSocket)>& fn) const = 0;
};

// Called for every outgoing socket after it exists and before it connects or sends.
// network: "tcp4", "tcp6", "udp4", "udp6". address: the remote "ip:port" for TCP (IPv6 in
// brackets), the local bind address "0.0.0.0:0" (or "[::]:0") for an unconnected UDP
// socket. An error is written to the error log; the socket is used anyway.
using DialerControl =
    std::function<Failure(std::string_view network, std::string_view address, const RawConn& conn)>;

// Process-wide, append-only: every engine instance's sockets pass every control.
Failure registerDialerController(DialerControl control);

// The physical network changed (the host's interface update): a long-lived connection
// dialled before it may lead nowhere now (another address, another gateway), so the next
// use dials anew. Any thread.
void networkChanged();
// How many changes there have been; a connection keeps the count of its dial.
std::uint64_t networkGeneration();

// One TCP connect may take 16 s, as the reference engine allows. The security handshake
// after it has a limit of its own: a server that goes silent after our hello (a censor
// dropping the flow) should cost a page seconds, not the idle limit.
inline constexpr std::chrono::seconds connectLimit{16};
inline constexpr std::chrono::seconds handshakeLimit{12};

struct DialLimits {
    std::chrono::milliseconds Connect = connectLimit;
    std::chrono::milliseconds Handshake = handshakeLimit;
};

// Opens every outgoing socket of the engine, so that each one passes the controls.
class Dialer {
public:
    explicit Dialer(const ErrorLog& log, DialLimits limits = {}) : log_(log), limits_(limits) {}

    const DialLimits& limits() const { return limits_; }

    // System name resolution, then each address in turn until one connects, each within
    // the connect limit.
    Task<Result<asio::ip::tcp::socket>> dialTcp(Executor exec, Destination to,
                                                std::uint32_t sessionID) const;
    // An unconnected UDP socket on the wildcard address of the family.
    Result<asio::ip::udp::socket> openUdp(Executor exec, bool v6, std::uint32_t sessionID) const;

    // Runs the controls on an open socket (the dialer's own sockets do this already).
    void control(std::string_view network, std::string_view address, RawSocket handle,
                 std::uint32_t sessionID) const;

private:
    const ErrorLog& log_;
    DialLimits limits_;
};

}  // namespace orsan::proxy
