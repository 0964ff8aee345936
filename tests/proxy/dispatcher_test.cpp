/*
 * Checks that opening a stream through the Dispatcher ends with a timeout error when the outbound
 * never connects. StallingOutbound waits on an hour-long timer, and the test measures how long
 * openStream takes to give up under a short ConnIdle.
 */
#include <gtest/gtest.h>

#include "loopback.h"
#include "proxy/dispatcher.h"
#include "proxy/error_log.h"
#include "proxy/policy.h"
#include "proxy/router.h"

namespace orsan::proxy::test {
namespace {

// An outbound whose dial never finishes on its own.
class StallingOutbound : public Outbound {
public:
    Task<Result<std::unique_ptr<Stream>>> dialStream(const Session& session) override {
        asio::steady_timer forever(session.Exec, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
        co_return std::unique_ptr<Stream>();
    }
    Task<Result<std::unique_ptr<PacketSession>>> openPackets(const Session& session) override {
        asio::steady_timer forever(session.Exec, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
        co_return std::unique_ptr<PacketSession>();
    }
};

TEST(Dispatcher, OutboundSetUpIsBoundedByTheIdleLimit) {
    PolicyConfig pc;
    pc.Levels[0].ConnIdle = 200ms;
    Policies policies(pc);
    ErrorLog log;
    // There are no routing rules, so the session can only go to the default tag, "slow".
    Router router(RoutingConfig{}, "slow", {});
    StallingOutbound slow;
    // The map holds plain pointers, so slow has to outlive the dispatcher.
    std::map<std::string, Outbound*> outbounds{{"slow", &slow}};
    Dispatcher dispatcher(router, outbounds, policies, log);

    asio::io_context io;
    std::optional<Error> error;
    auto start = Clock::now();
    std::chrono::steady_clock::duration took{};
    asio::co_spawn(io, [&]() -> Task<void> {
        Session s = Session::make(io.get_executor(), "http", Network::tcp, Destination::fromHost("a.example", 443));
        auto r = co_await dispatcher.openStream(s);
        took = Clock::now() - start;
        if (!r) error = r.error();
    }, swallow);
    // Returns as soon as the coroutine is done; the 10 seconds only cap a run in which the limit
    // does not work.
    io.run_for(10s);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text(), "время подключения к a.example:443 истекло");
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace orsan::proxy::test
