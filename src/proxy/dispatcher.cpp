#include "proxy/dispatcher.h"

#include "base/format.h"
#include "proxy/relay.h"
#include "proxy/texts.h"

namespace orsan::proxy {

Dispatcher::Dispatcher(const Router& router, const std::map<std::string, Outbound*>& outbounds,
                       const Policies& policies, const ErrorLog& log, BufferBudget* budget)
    : router_(router), outbounds_(outbounds), policies_(policies), log_(log), budget_(budget) {}

// A forced outbound skips the router; whether its tag exists is only checked by the lookup in
// find().
std::string Dispatcher::route(const Session& session) const {
    return session.ForcedOutbound ? *session.ForcedOutbound : router_.route(session);
}

PolicyLevel Dispatcher::outboundLevel(const std::string& tag) const {
    auto it = outbounds_.find(tag);
    // A tag with no outbound falls back to policy level 0, so the caller still gets usable limits.
    return policies_.forLevel(it == outbounds_.end() ? 0 : it->second->userLevel());
}

// Sets tag before the lookup, so callers can name it in their error text even when the result is
// null. The missing outbound is logged here, which is why the dispatch methods add no record for
// null.
Outbound* Dispatcher::find(const Session& session, std::string& tag) const {
    tag = route(session);
    auto it = outbounds_.find(tag);
    if (it != outbounds_.end()) return it->second;
    log_.warning(session.ID, sformat(texts::noOutboundTag, tag));
    return nullptr;
}

namespace {

// The dial, bounded by the idle limit; the timer cancels the dial's coroutine.
Task<Result<std::unique_ptr<Stream>>> dialBounded(Outbound& outbound, const Session& session,
                                                  std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(session.Exec, limit);
    try {
        // The dial is the first operand, so index 0 means it finished in time and index 1 means
        // the limit passed. The || operator cancels the loser and waits for it to end, so the dial
        // cannot outlive the references it uses.
        auto r = co_await (outbound.dialStream(session) || timer.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::move(std::get<0>(r));
    } catch (const std::exception& e) {
        co_return Error(e.what());
    }
    co_return Error(sformat(texts::dialTimeout, session.Target.toString()));
}

Task<Result<std::unique_ptr<PacketSession>>> openBounded(Outbound& outbound, const Session& session,
                                                         std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(session.Exec, limit);
    try {
        auto r = co_await (outbound.openPackets(session) || timer.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::move(std::get<0>(r));
    } catch (const std::exception& e) {
        co_return Error(e.what());
    }
    co_return Error(sformat(texts::dialTimeout, session.Target.toString()));
}

}  // namespace

Task<Result<std::unique_ptr<Stream>>> Dispatcher::openStream(const Session& session) {
    std::string tag;
    Outbound* outbound = find(session, tag);
    if (!outbound) co_return Error(sformat(texts::noOutboundTag, tag));
    auto level = policies_.forLevel(outbound->userLevel());
    auto r = co_await dialBounded(*outbound, session, level.ConnIdle);
    if (!r) log_.info(session.ID, sformat(texts::connectionFailed, session.Target.toString(), tag, r.error()));
    co_return r;
}

Task<void> Dispatcher::dispatchStream(Session session, std::unique_ptr<Stream> client) {
    std::string tag;
    Outbound* outbound = find(session, tag);
    if (outbound) {
        auto level = policies_.forLevel(outbound->userLevel());
        auto server = co_await dialBounded(*outbound, session, level.ConnIdle);
        if (!server) {
            log_.info(session.ID, sformat(texts::connectionFailed, session.Target.toString(), tag, server.error()));
        } else if (*server) {
            co_await relayStreams(*client, **server, level, budget_);
            // The relay ends quietly either way; a server that broke the connection is named.
            if (Failure f = (*server)->failure()) {
                log_.warning(session.ID, sformat(texts::connectionFailed, session.Target.toString(), tag, *f));
            }
        }
    }
    client->close();
}

Task<void> Dispatcher::dispatchPackets(Session session, std::unique_ptr<PacketSession> client) {
    std::string tag;
    Outbound* outbound = find(session, tag);
    if (outbound) {
        auto level = policies_.forLevel(outbound->userLevel());
        auto server = co_await openBounded(*outbound, session, level.ConnIdle);
        if (!server) {
            log_.info(session.ID, sformat(texts::connectionFailed, session.Target.toString(), tag, server.error()));
        } else if (*server) {
            co_await relayPackets(*client, **server, level);
        }
    }
    client->close();
}

}  // namespace orsan::proxy
