/*
 * Connects sessions straight to their targets, over TCP or UDP, through sockets that the shared
 * Dialer opens. A stream dial retries with growing pauses and wraps the connected socket in a
 * SocketStream. A packet session keeps one UDP socket and resolves the destination of each
 * datagram by itself, converting addresses between the IPv4 and IPv6 families where the socket
 * needs it. registerFreedom() makes the outbound available under its config name.
 */
#include <chrono>
#include <map>
#include <random>

#include "base/format.h"
#include "proxy/dialer.h"
#include "proxy/registry.h"
#include "proxy/socket_stream.h"
#include "proxy/texts.h"

namespace orsan::proxy {
namespace {

using asio::ip::udp;

asio::ip::address toAsio(const IpAddress& ip) {
    if (auto v4 = ip.ipv4()) return asio::ip::address_v4(*v4);
    return asio::ip::address_v6(ip.bytes);
}

// One unconnected socket per flow; each datagram goes to its own destination.
class FreedomPackets : public PacketSession {
public:
    explicit FreedomPackets(udp::socket socket) : socket_(std::move(socket)) {}

    Task<std::error_code> send(const Destination& peer, asio::const_buffer data) override {
        auto to = co_await resolve(peer);
        if (!to) co_return asio::error::host_not_found;
        auto [ec, n] = co_await socket_.async_send_to(data, *to, noThrow);
        (void)n;
        co_return ec;
    }

    Task<Datagram> receive(asio::mutable_buffer buffer) override {
        udp::endpoint from;
        auto [ec, n] = co_await socket_.async_receive_from(buffer, from, noThrow);
        Datagram d{ec, n, {}};
        if (!ec) {
            auto a = from.address();
            // An IPv6 socket reports an IPv4 sender as a mapped address. Turning it back undoes
            // the mapping in resolve(), so the peer looks the same as the one the caller sent to.
            if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
            d.Peer = Destination::fromIP(fromAsio(a), from.port());
        }
        co_return d;
    }

    void close() override {
        std::error_code ec;
        socket_.close(ec);
    }

private:
    // Gives the endpoint in the socket's own family, or null when there is none; send() reports
    // null as host_not_found.
    Task<std::optional<udp::endpoint>> resolve(const Destination& peer) {
        bool v6 = socket_.local_endpoint().address().is_v6();
        if (peer.IP) {
            auto a = toAsio(*peer.IP);
            // An IPv6 socket reaches an IPv4 peer through its mapped form; an IPv4 socket has no
            // such form for an IPv6 peer, so that case fails below.
            if (a.is_v4() && v6) a = asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
            if (a.is_v6() && !v6) co_return std::nullopt;
            co_return udp::endpoint(a, peer.Port);
        }
        // The first address found for a name is kept as long as the session lives, so later
        // datagrams skip the lookup and go to the same host. The port is not part of the entry and
        // comes from each peer.
        auto it = names_.find(peer.Domain);
        if (it != names_.end()) co_return udp::endpoint(it->second, peer.Port);
        udp::resolver resolver(socket_.get_executor());
        auto [ec, results] = co_await resolver.async_resolve(
            v6 ? udp::v6() : udp::v4(), peer.Domain, std::to_string(peer.Port), noThrow);
        if (ec || results.empty()) co_return std::nullopt;
        auto a = results.begin()->endpoint().address();
        names_[peer.Domain] = a;
        co_return udp::endpoint(a, peer.Port);
    }

    udp::socket socket_;
    std::map<std::string, asio::ip::address> names_;
};

class Freedom : public Outbound {
public:
    Freedom(const OutboundConfig& config, const Dialer& dialer)
        : level_(config.Freedom.UserLevel), dialer_(dialer) {}

    // Up to five attempts, 0, 100, 200, 300 and 400 ms apart after failures.
    Task<Result<std::unique_ptr<Stream>>> dialStream(const Session& session) override {
        std::optional<Error> last;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0) {
                // The pause grows with the attempt number; four pauses add up to 1000 ms at most,
                // besides the time the dials take.
                asio::steady_timer pause(session.Exec, std::chrono::milliseconds(100 * attempt));
                co_await pause.async_wait(noThrow);
            }
            auto socket = co_await dialer_.dialTcp(session.Exec, session.Target, session.ID);
            if (socket) co_return std::unique_ptr<Stream>(new SocketStream(std::move(*socket)));
            last = socket.error();
            // When the dispatcher's time limit cancels this coroutine, the failed dial must not be
            // followed by another attempt.
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) break;
        }
        // last is set by now: the loop runs at least once, and each pass either returns a stream
        // or stores its error.
        co_return *last;
    }

    Task<Result<std::unique_ptr<PacketSession>>> openPackets(const Session& session) override {
        // Only a literal IPv6 target gets an IPv6 socket. A domain target gets an IPv4 one, and
        // resolve() then looks names up for IPv4 only.
        bool v6 = session.Target.IP && !session.Target.IP->ipv4();
        auto socket = dialer_.openUdp(session.Exec, v6, session.ID);
        if (!socket) co_return socket.error();
        co_return std::unique_ptr<PacketSession>(new FreedomPackets(std::move(*socket)));
    }

    std::uint32_t userLevel() const override { return level_; }

private:
    std::uint32_t level_;
    const Dialer& dialer_;
};

}  // namespace

void registerFreedom(Registry& registry) {
    registry.addOutbound("freedom", [](const OutboundConfig& config, EngineContext& ctx)
                                        -> Result<std::unique_ptr<Outbound>> {
        return std::unique_ptr<Outbound>(new Freedom(config, ctx.Dial));
    });
}

}  // namespace orsan::proxy
