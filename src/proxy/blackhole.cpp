/*
 * Provides the "blackhole" outbound, which connects to nothing. Streams get either a canned HTTP
 * refusal or a null stream, depending on the configuration; datagrams go to a session that
 * discards them and reports the end once its idle timer runs out. The sessions run on the executor
 * of the connection that asked for them, and close ends their pending timer waits.
 */
#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>

#include "proxy/registry.h"

namespace orsan::proxy {
namespace {

// Swallows datagrams; the flow ends after a random 30-90 s without one.
class DrainPackets : public PacketSession {
public:
    explicit DrainPackets(Executor exec) : timer_(exec) { rearm(); }

    Task<std::error_code> send(const Destination&, asio::const_buffer) override {
        // Moving the expiry cancels the wait pending in receive, which then starts over with the
        // new time.
        rearm();
        co_return std::error_code{};
    }

    Task<Datagram> receive(asio::mutable_buffer) override {
        for (;;) {
            auto [ec] = co_await timer_.async_wait(noThrow);
            // A cancelled wait can come from rearm or from close, and only this flag tells them
            // apart: after close the flow is aborted, after rearm the loop waits again.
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
        // One generator per thread, so sessions on different threads share no state.
        thread_local std::mt19937 gen{std::random_device{}()};
        std::uniform_int_distribution<int> seconds(30, 90);
        timer_.expires_after(std::chrono::seconds(seconds(gen)));
    }

    asio::steady_timer timer_;
    bool closed_ = false;
};

// The "http" response: a fixed refusal, then the end a second later.
class RefusalStream : public Stream {
public:
    explicit RefusalStream(Executor exec) : timer_(exec) {}

    Task<IoResult> readSome(asio::mutable_buffer buffer) override {
        static constexpr std::string_view refusal =
            "HTTP/1.1 403 Forbidden\nConnection: close\nCache-Control: max-age=3600, public\nContent-Length: 0\n\n";
        if (sent_ < refusal.size()) {
            // A small buffer takes the text in pieces: with 10 bytes the first read returns 10 and
            // sent_ makes the next one continue there.
            std::size_t n = std::min(buffer.size(), refusal.size() - sent_);
            std::memcpy(buffer.data(), refusal.data() + sent_, n);
            sent_ += n;
            co_return IoResult{{}, n};
        }
        timer_.expires_after(std::chrono::seconds(1));
        // The result is ignored, so a close during the wait just brings the end sooner.
        co_await timer_.async_wait(noThrow);
        co_return IoResult{asio::error::eof, 0};
    }
    Task<std::error_code> write(asio::const_buffer) override { co_return std::error_code{}; }
    Task<void> shutdownWrite() override { co_return; }
    void close() override { timer_.cancel(); }

private:
    asio::steady_timer timer_;
    std::size_t sent_ = 0;
};

class Blackhole : public Outbound {
public:
    explicit Blackhole(bool httpResponse) : httpResponse_(httpResponse) {}

    Task<Result<std::unique_ptr<Stream>>> dialStream(const Session& session) override {
        if (httpResponse_) co_return std::unique_ptr<Stream>(new RefusalStream(session.Exec));
        // A success holding a null stream, not an error: callers must test the pointer before
        // using it.
        co_return std::unique_ptr<Stream>();
    }
    Task<Result<std::unique_ptr<PacketSession>>> openPackets(const Session& session) override {
        co_return std::unique_ptr<PacketSession>(new DrainPackets(session.Exec));
    }

private:
    bool httpResponse_;
};

}  // namespace

void registerBlackhole(Registry& registry) {
    registry.addOutbound("blackhole", [](const OutboundConfig& config, EngineContext&)
                                          -> Result<std::unique_ptr<Outbound>> {
        return std::unique_ptr<Outbound>(new Blackhole(config.Blackhole.HttpResponse));
    });
}

}  // namespace orsan::proxy
