#include <random>

#include "proxy/registry.h"

namespace orsan::proxy {
namespace {

// Swallows datagrams; the flow ends after a random 30-90 s without one.
class DrainPackets : public PacketSession {
public:
    explicit DrainPackets(Executor exec) : timer_(exec) { rearm(); }

    Task<std::error_code> send(const Destination&, asio::const_buffer) override {
        rearm();
        co_return std::error_code{};
    }

    Task<Datagram> receive(asio::mutable_buffer) override {
        for (;;) {
            auto [ec] = co_await timer_.async_wait(noThrow);
            if (closed_) co_return Datagram{asio::error::operation_aborted, 0, {}};
            if (!ec) co_return Datagram{asio::error::eof, 0, {}};
        }
    }

    void close() override {
        closed_ = true;
        timer_.cancel();
    }

private:
    void rearm() {
        thread_local std::mt19937 gen{std::random_device{}()};
        std::uniform_int_distribution<int> seconds(30, 90);
        timer_.expires_after(std::chrono::seconds(seconds(gen)));
    }

    asio::steady_timer timer_;
    bool closed_ = false;
};

class Blackhole : public Outbound {
public:
    Task<Result<std::unique_ptr<Stream>>> dialStream(const Session&) override {
        co_return std::unique_ptr<Stream>();
    }
    Task<Result<std::unique_ptr<PacketSession>>> openPackets(const Session& session) override {
        co_return std::unique_ptr<PacketSession>(new DrainPackets(session.Exec));
    }
};

}  // namespace

void registerBlackhole(Registry& registry) {
    registry.addOutbound("blackhole", [](const OutboundConfig&, EngineContext&)
                                          -> Result<std::unique_ptr<Outbound>> {
        return std::unique_ptr<Outbound>(new Blackhole);
    });
}

}  // namespace orsan::proxy
