/*
 * Checks routing at two levels. The Router tests build a Router from JSON rules and ask it for an
 * outbound tag, with FixedStrategy supplying the balancer's choice. The EngineRouting tests send
 * real traffic over loopback and watch what the client, the echo server and HookLog see. HookLog
 * is one shared object, so a test that reads its calls resets it before any traffic starts. The
 * EngineInstance tests check whether a configuration is refused at creation or at start, and with
 * which text.
 */
#include <gtest/gtest.h>

#include <regex>

#include "loopback.h"
#include "proxy/dialer.h"
#include "proxy/error_log.h"
#include "proxy/policy.h"
#include "proxy/registry.h"
#include "proxy/router.h"

namespace orsan::proxy::test {
namespace {

Session at(const char* host, Network net = Network::tcp) {
    return Session::make({}, "in", net, Destination::fromHost(host, 443));
}

// A session whose target was sniffed to a name; the original address stays.
Session sniffed(const char* ip, const char* name) {
    Session s = at(ip);
    s.Target = Destination::fromHost(name, 443);
    return s;
}

// Answers with a preset tag and keeps the candidate list it was last given. An empty answer means
// no pick and sends the balancer to its fallback.
class FixedStrategy : public BalancingStrategy {
public:
    explicit FixedStrategy(std::string pick) : pick_(std::move(pick)) {}
    std::string pick(const std::vector<std::string>& candidates) override {
        seen = candidates;
        return pick_;
    }
    std::vector<std::string> seen;

private:
    std::string pick_;
};

// Goes through loadConfig, so the rules are read as they would be from a user's document. The
// first tag is the default outbound. In the default list br-b stands before br-a, which lets a
// test notice whether candidates are sorted.
Router routerFor(const std::string& rules, const std::string& balancers, std::unique_ptr<BalancingStrategy> strategy,
                 const std::vector<std::string>& tags = {"first", "drop", "br-b", "br-a", "other"}) {
    std::string outbounds = "[";
    for (const auto& t : tags) outbounds += (outbounds.size() > 1 ? "," : "") + std::string(R"({"protocol":"freedom","tag":")") + t + "\"}";
    outbounds += "]";
    auto config = loadConfig(R"({"outbounds":)" + outbounds + R"(,"routing":{"rules":)" + rules +
                             R"(,"balancers":)" + balancers + "}}");
    EXPECT_TRUE(config.ok()) << config.error().text();
    std::map<std::string, std::unique_ptr<Balancer>> made;
    for (const auto& b : config->Routing.Balancers) {
        // The strategy is moved into the balancer, so the document passed in may declare at most
        // one.
        made[b.Tag] = std::make_unique<Balancer>(b, tags, std::move(strategy));
    }
    return Router(config->Routing, tags.front(), std::move(made));
}

TEST(Router, RulesInOrderOnTheOriginalAddress) {
    const std::string rules = R"([
        {"ip":["10.0.0.0/8","fc00::/7"],"outboundTag":"drop"},
        {"ip":["::/0"],"outboundTag":"drop"},
        {"network":"udp","outboundTag":"other"},
        {"network":"tcp","balancerTag":"auto"}])";
    const std::string balancers = R"([{"tag":"auto","selector":["br-"],"fallbackTag":"other"}])";
    struct Case {
        const char* name;
        Session session;
        std::string picked;  // what the strategy answers
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"cidr", at("10.1.2.3"), "br-a", "drop"},
        {"cidr after sniffing", sniffed("10.1.2.3", "a.example"), "br-a", "drop"},
        {"ipv6 without name", at("2001:db8::1"), "br-a", "drop"},
        {"ipv6 sniffed", sniffed("2001:db8::1", "a.example"), "br-a", "drop"},
        {"mapped ipv4 is ipv4", at("::ffff:10.1.2.3", Network::udp), "br-a", "drop"},
        {"mapped public ipv4 is not ipv6", at("::ffff:8.8.8.8", Network::udp), "br-a", "other"},
        {"only ever a name", at("10.example"), "br-a", "br-a"},
        {"udp", at("8.8.8.8", Network::udp), "br-a", "other"},
        {"balancer", at("8.8.8.8"), "br-b", "br-b"},
        {"balancer empty: fallback", at("8.8.8.8"), "", "other"},
    };
    for (const auto& c : cases) {
        // Each case needs a new router, because the strategy with its preset answer is handed over
        // for good.
        Router router = routerFor(rules, balancers, std::make_unique<FixedStrategy>(c.picked));
        EXPECT_EQ(router.route(c.session), c.expected) << c.name;
    }
}

TEST(Router, BalancerCandidatesAndDefaults) {
    auto strategy = std::make_unique<FixedStrategy>("");
    // Taken before the move. The router owns the strategy from then on, so this pointer is valid
    // only while router lives.
    FixedStrategy* seen = strategy.get();
    Router router = routerFor(R"([{"network":"tcp","balancerTag":"auto"},{"network":"tcp","outboundTag":"other"}])",
                              R"([{"tag":"auto","selector":["br-"]}])", std::move(strategy));
    // No pick and no fallback: the first outbound, later rules not tried.
    EXPECT_EQ(router.route(at("8.8.8.8")), "first");
    // The candidates are the tags that start with br-, in sorted order and not in the order of the
    // outbounds.
    EXPECT_EQ(seen->seen, (std::vector<std::string>{"br-a", "br-b"}));
    // No rule matches: the first outbound.
    EXPECT_EQ(router.route(at("8.8.8.8", Network::udp)), "first");
}

// freedom comes first and is therefore the outbound for connections that match no rule.
const std::string twoOutbounds = R"([{"tag":"freedom","protocol":"freedom"},{"tag":"drop","protocol":"blackhole"}])";

TEST(EngineRouting, BlackholeAndRulesChooseAsConfigured) {
    TcpServer echoServer(echo);
    HookLog::get().reset();
    Engine engine(twoOutbounds, R"([{"ip":["127.0.0.0/8"],"outboundTag":"drop"}])");
    std::string port = std::to_string(echoServer.port());

    Client blocked(engine.port());
    // ping travels in the same write as the request. The tunnel is confirmed with 200 even though
    // the outbound is a blackhole, then closed without an echo.
    blocked.send("CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\nping");
    EXPECT_EQ(blocked.readToClose(), "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_TRUE(blocked.closed());

    Client plainBlocked(engine.port());
    plainBlocked.send("GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\n\r\n");
    // A plain request has no tunnel to confirm, so here the client sees the refusal as a 503.
    EXPECT_EQ(plainBlocked.readToClose().substr(0, 13), "HTTP/1.1 503 ");
    // No hook call and no accepted connection show that nothing was dialed. Both checks must come
    // before the localhost request below, which does open a socket.
    EXPECT_TRUE(HookLog::get().calls().empty());
    EXPECT_EQ(echoServer.accepted(), 0);

    // A host name never matches an "ip" rule: it goes to the first outbound.
    Client named(engine.port());
    named.send("CONNECT localhost:" + port + " HTTP/1.1\r\n\r\nping");
    EXPECT_EQ(named.readUntil("ping"), "HTTP/1.1 200 Connection established\r\n\r\nping");
    auto calls = HookLog::get().calls();
    ASSERT_FALSE(calls.empty());
    // localhost may resolve to either family first, so both forms are accepted.
    EXPECT_TRUE(calls[0].address == "127.0.0.1:" + port || calls[0].address == "[::1]:" + port) << calls[0].address;
}

TEST(EngineRouting, BlackholeWithHttpResponseRefusesThenCloses) {
    Engine engine(R"([{"tag":"drop","protocol":"blackhole","settings":{"response":{"type":"http"}}}])");
    Client c(engine.port());
    // Started before the request is sent, so the measured time covers the whole exchange. The 403
    // arrives inside the confirmed tunnel, and the lower bound of 900 ms shows that the connection
    // is held for a while before it closes.
    auto start = Clock::now();
    c.send("CONNECT a.example:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readToClose(), "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 403 Forbidden\nConnection: close\n"
                               "Cache-Control: max-age=3600, public\nContent-Length: 0\n\n");
    EXPECT_TRUE(c.closed());
    EXPECT_GE(Clock::now() - start, 900ms);
}

TEST(EngineRouting, HookErrorIsLoggedAndTheConnectionGoesOn) {
    TcpServer echoServer(echo);
    // Makes the hook report this text as its error. The echo must still arrive, so a hook error is
    // logged and does not stop the dial.
    HookLog::get().reset("no such interface");
    Engine engine;
    Client c(engine.port());
    c.send("CONNECT 127.0.0.1:" + std::to_string(echoServer.port()) + " HTTP/1.1\r\n\r\nping");
    EXPECT_EQ(c.readUntil("ping"), "HTTP/1.1 200 Connection established\r\n\r\nping");
    // Clears the error from the shared object, which would otherwise remain for later tests.
    HookLog::get().reset();
    std::string log = engine.log();
    std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d прокси: \[\d+\] обработчик сокета tcp4 127\.0\.0\.1:\d+: no such interface\r\n)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d прокси: запущен\r\n)"))) << log;
}

TEST(EngineRouting, FreedomUdpGoesThroughTheHookAndReturnsTheRealSource) {
    HookLog::get().reset();
    asio::io_context io;
    // Port 0 lets the system choose a free port, which is read back for the destination.
    asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t peerPort = peer.local_endpoint().port();
    std::thread echoThread([&] {
        std::array<char, 100> buf;
        asio::ip::udp::endpoint from;
        std::size_t n = peer.receive_from(asio::buffer(buf), from);
        peer.send_to(asio::buffer(buf.data(), n), from);
    });

    ErrorLog log;
    Dialer dialer(log);
    Policies policies;
    Config config;
    OutboundConfig freedomConfig;
    freedomConfig.Protocol = "freedom";
    EngineContext ctx{io, dialer, log, policies, nullptr, nullptr, config};
    auto outbound = Registry::global().outbound("freedom")(freedomConfig, ctx);
    ASSERT_TRUE(outbound.ok());
    Session s = Session::make(io.get_executor(), "tun", Network::udp,
                              Destination::fromHost("127.0.0.1", peerPort));
    std::string reply;
    Destination source;
    asio::co_spawn(io, [&]() -> Task<void> {
        auto flow = co_await (*outbound)->openPackets(s);
        if (!flow) co_return;
        // The temporary string lives until the end of this full expression, and that includes the
        // suspension, so the buffer stays valid during the send. Starting the send here and
        // awaiting it in a later statement would leave it dangling.
        std::error_code ec = co_await (*flow)->send(s.Target, asio::buffer(std::string("dns?")));
        EXPECT_FALSE(ec);
        std::array<char, 100> buf;
        Datagram d = co_await (*flow)->receive(asio::buffer(buf));
        reply.assign(buf.data(), d.Bytes);
        source = d.Peer;
        (*flow)->close();
    }, swallow);
    // Runs the coroutine on this thread and returns early once no work is left; ten seconds is the
    // upper limit. The locals captured by reference are still alive during that time.
    io.run_for(10s);
    echoThread.join();
    EXPECT_EQ(reply, "dns?");
    EXPECT_EQ(source, Destination::fromHost("127.0.0.1", peerPort));
    auto calls = HookLog::get().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].network, "udp4");
    // The hook sees the local wildcard address and not the peer, since the socket is opened before
    // any datagram names a destination.
    EXPECT_EQ(calls[0].address, "0.0.0.0:0");
}

TEST(EngineInstance, KindsNotYetAvailableAndBadLogPathFailCreation) {
    const std::string vless =
        R"({"tag":"p","protocol":"vless","settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"u","encryption":"none"}]}]}})";
    struct Case {
        const char* name;
        std::string document;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"tun", R"({"inbounds":[{"tag":"tun","protocol":"tun"}],"outbounds":[{"protocol":"freedom"}]})",
         "прокси: «tun» пока не поддерживается"},
        {"vless", R"({"outbounds":[)" + vless + "]}", "прокси: «vless» пока не поддерживается"},
        {"leastPing", R"({"outbounds":[{"tag":"br-a","protocol":"freedom"}],"routing":{"balancers":[{"tag":"b","selector":["br-"],"strategy":{"type":"leastPing"}}]}})",
         "прокси: «leastping» пока не поддерживается"},
        {"log folder missing", R"({"log":{"error":"/nonexistent-orsan/x/log.txt"},"outbounds":[{"protocol":"freedom"}]})",
         "прокси: не удалось открыть журнал /nonexistent-orsan/x/log.txt"},
    };
    for (const auto& c : cases) {
        auto config = loadConfig(c.document);
        // Loading must succeed in each case, so that the error can be laid to createInstance.
        ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().text();
        bool registered = (c.name == std::string("tun") && Registry::global().inbound("tun")) ||
                          (c.name == std::string("vless") && Registry::global().outbound("vless")) ||
                          (c.name == std::string("leastPing") && Registry::global().strategy("leastping"));
        // Skips a row once its kind is registered, because the expected error no longer applies
        // then.
        if (registered) continue;  // that kind has landed
        auto instance = createInstance(*config);
        ASSERT_FALSE(instance.ok()) << c.name;
        EXPECT_EQ(instance.error().text(), c.error) << c.name;
    }
}

TEST(EngineInstance, PortInUseFailsStart) {
    TcpServer taken(echo);
    auto config = loadConfig(Engine::document("", twoOutbounds, "[]"));
    ASSERT_TRUE(config.ok());
    // Points the inbound at a port that the echo server already holds. Creation still succeeds, as
    // the port is bound in start.
    config->Inbounds[0].Port = taken.port();
    config->Log.Error = "";
    auto instance = createInstance(*config);
    ASSERT_TRUE(instance.ok());
    Failure f = (*instance)->start();
    ASSERT_TRUE(f);
    // rfind with position 0 tests for a prefix. The system's own error text follows it and varies
    // by platform, so it is not compared.
    EXPECT_EQ(f->text().rfind("прокси: не удалось слушать 127.0.0.1:" + std::to_string(taken.port()) + ": ", 0), 0u)
        << f->text();
    (*instance)->close();
}

}  // namespace
}  // namespace orsan::proxy::test
