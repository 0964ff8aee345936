#include "proxy/relay.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/splice.h"
#include "proxy/idle_watch.h"

namespace orsan::proxy {

// Cancelling the timer wakes run(), and changed_ tells it that a new limit came in. Without the
// flag, a cancelled wait with active_ clear would pass for a full idle period.
void IdleWatch::setLimit(std::chrono::milliseconds limit) {
    limit_ = limit;
    changed_ = true;
    timer_.cancel();
}

void IdleWatch::stop() {
    stopped_ = true;
    timer_.cancel();
}

Task<bool> IdleWatch::run() {
    std::uint64_t seen = progress_ ? progress_() : 0;
    for (;;) {
        if (stopped_) co_return false;
        if (limit_.count() <= 0) co_return true;
        timer_.expires_after(limit_);
        co_await timer_.async_wait(noThrow);
        if (stopped_) co_return false;
        const std::uint64_t now = progress_ ? progress_() : 0;
        const bool moved = now != seen;
        seen = now;
        if (changed_) {
            changed_ = false;
            active_ = false;
            continue;
        }
        if (!active_ && !moved) co_return true;
        active_ = false;
    }
}

namespace {

struct RelayState {
    IdleWatch watch;
    const PolicyLevel& level;
    BufferBudget* budget;
    // Directions still copying. The one that brings this to zero stops the watch.
    int running = 2;
};

// A read that waited this long found an idle connection: its grown buffer goes back.
constexpr auto idleRead = std::chrono::seconds(1);

void closeBoth(Stream& a, Stream& b) {
    a.close();
    b.close();
}

// Moves bytes between two plain sockets through a kernel pipe, never through our memory,
// until the end (eof) or a failure; nothing when the system cannot splice.
Task<std::optional<std::error_code>> splice(asio::ip::tcp::socket& in, asio::ip::tcp::socket& out,
                                            RelayState& st) {
    using Status = platform::SocketSplice::Status;
    auto pipe = platform::openSocketSplice();
    std::error_code ec;
    if (pipe) in.non_blocking(true, ec);
    if (pipe && !ec) out.non_blocking(true, ec);
    if (!pipe || ec) co_return std::nullopt;
    for (;;) {
        auto step = pipe->fill(static_cast<platform::RawSocket>(in.native_handle()));
        if (step.status == Status::again) {
            auto [wec] = co_await in.async_wait(asio::socket_base::wait_read, noThrow);
            if (wec) co_return wec;
            continue;
        }
        if (step.status == Status::end) co_return asio::error::eof;
        if (step.status == Status::failed) co_return std::error_code(step.error, std::system_category());
        st.watch.poke();
        while (pipe->held() > 0) {
            step = pipe->drain(static_cast<platform::RawSocket>(out.native_handle()));
            if (step.status == Status::again) {
                auto [wec] = co_await out.async_wait(asio::socket_base::wait_write, noThrow);
                if (wec) co_return wec;
            } else if (step.status == Status::failed) {
                co_return std::error_code(step.error, std::system_category());
            } else {
                st.watch.poke();
            }
        }
    }
}

Task<void> copy(Stream& from, Stream& to, Stream& client, Stream& server, RelayState& st,
                bool uplink) {
    // Idle connections keep a small buffer; one that fills it grows it up to the limit
    // while the budget grants the memory.
    const std::size_t limit = std::max<std::size_t>(st.level.BufferSize, 1);
    const std::size_t first = std::min<std::size_t>(16384, limit);
    std::vector<char> buffer(first);
    BudgetShare grown(st.budget);
    bool spliceTried = false;
    for (;;) {
        auto* in = from.plainSource();
        auto* out = in ? to.plainSink() : nullptr;
        if (out && !spliceTried) {
            spliceTried = true;
            if (auto end = co_await splice(*in, *out, st)) {
                if (*end == asio::error::eof) {
                    co_await to.shutdownWrite();
                } else {
                    closeBoth(client, server);
                }
                break;
            }
        }
        auto readFrom = std::chrono::steady_clock::now();
        IoResult r = co_await from.readSome(asio::buffer(buffer));
        bool waited = std::chrono::steady_clock::now() - readFrom >= idleRead;
        if (r.Bytes > 0) {
            st.watch.poke();
            std::error_code ec = co_await to.write(asio::buffer(buffer.data(), r.Bytes));
            if (ec) {
                closeBoth(client, server);
                break;
            }
            st.watch.poke();
            if (r.Bytes == buffer.size() && buffer.size() < limit) {
                std::size_t next = std::min(limit, buffer.size() * 2);
                if (grown.grow(next - buffer.size())) buffer.resize(next);
            } else if (waited && buffer.size() > first) {
                std::vector<char>(first).swap(buffer);
                grown.shrink(grown.held());
            }
            continue;
        }
        if (r.Error == asio::error::eof) {
            co_await to.shutdownWrite();
        } else {
            closeBoth(client, server);
        }
        break;
    }
    if (--st.running == 0) {
        st.watch.stop();
    } else {
        st.watch.setLimit(uplink ? st.level.DownlinkOnly : st.level.UplinkOnly);
    }
}

Task<void> watchdog(Stream& client, Stream& server, RelayState& st) {
    bool fired = co_await st.watch.run();
    if (fired) closeBoth(client, server);
}

}  // namespace

Task<void> relayStreams(Stream& client, Stream& server, const PolicyLevel& level, BufferBudget* budget) {
    using namespace asio::experimental::awaitable_operators;
    Executor exec = co_await asio::this_coro::executor;
    // A write that waits on a slow peer moves bytes all the same as the system drains them.
    RelayState st{IdleWatch(exec, level.ConnIdle, [&] { return client.delivered() + server.delivered(); }), level,
                  budget};
    try {
        co_await (copy(client, server, client, server, st, true) &&
                  copy(server, client, client, server, st, false) && watchdog(client, server, st));
    } catch (const std::exception&) {
    }
    closeBoth(client, server);
}

namespace {

struct PacketState {
    IdleWatch watch;
    const PolicyLevel& level;
};

void closeBoth(PacketSession& a, PacketSession& b) {
    a.close();
    b.close();
}

// Client datagrams go to their own destination; replies come back from their real source.
Task<void> forward(PacketSession& from, PacketSession& to, PacketSession& client,
                   PacketSession& server, PacketState& st) {
    // Large enough for any UDP datagram, so none is cut short.
    std::vector<char> buffer(65536);
    for (;;) {
        Datagram d = co_await from.receive(asio::buffer(buffer));
        if (d.Error) break;
        st.watch.poke();
        std::error_code ec = co_await to.send(d.Peer, asio::buffer(buffer.data(), d.Bytes));
        // A failed send loses that one datagram and the flow goes on, as UDP promises no delivery.
        // Only operation_aborted, the code of a closed or cancelled socket, ends the loop.
        if (ec && ec == asio::error::operation_aborted) break;
    }
    // Packets have no half-close: when one direction ends, both sessions close, which ends the
    // other forward(), and the stop lets the watchdog return.
    closeBoth(client, server);
    st.watch.stop();
}

Task<void> packetWatchdog(PacketSession& client, PacketSession& server, PacketState& st) {
    bool fired = co_await st.watch.run();
    if (fired) closeBoth(client, server);
}

}  // namespace

Task<void> relayPackets(PacketSession& client, PacketSession& server, const PolicyLevel& level) {
    using namespace asio::experimental::awaitable_operators;
    Executor exec = co_await asio::this_coro::executor;
    PacketState st{IdleWatch(exec, level.ConnIdle), level};
    try {
        co_await (forward(client, server, client, server, st) &&
                  forward(server, client, client, server, st) &&
                  packetWatchdog(client, server, st));
    } catch (const std::exception&) {
    }
    closeBoth(client, server);
}

}  // namespace orsan::proxy
