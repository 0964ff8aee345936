// The least-ping balancer and its observatory in a whole engine, against REALITY test
// servers on loopback: probes are real HTTPS requests of a local site through each bridge.
#include <gtest/gtest.h>

#include <atomic>

#include "base/format.h"
#include "loopback.h"
#include "proxy/config.h"
#include "support/reality_server.h"
#include "testbackend.h"

namespace orsan::proxy {
namespace {

using namespace std::chrono_literals;
using proxy::test::Client;
using proxy::test::TcpServer;
using proxy::test::tcp;

// Before any thread: the probes' verifying client trusts the test's CA only.
const bool entered = testing::enterTestNamespace(false);

const char* const kUser = "00112233-4455-6677-8899-aabbccddeeff";
// Upstream bytes that only a request of the test sends; a probe sends a few kilobytes.
constexpr std::size_t kRequestBytes = 64 * 1024;

// A TCP relay in front of a server: it tells which bridge carried a request, and a bridge
// that comes back may be a new server on another port.
class Relay {
public:
    explicit Relay(std::uint16_t upstream)
        : upstream_(upstream), server_([this](tcp::socket s) { return serve(std::move(s)); }) {}
    std::uint16_t port() const { return server_.port(); }
    void pointTo(std::uint16_t upstream) { upstream_ = upstream; }
    // Connections that carried a request of the test.
    int requests() const { return requests_; }

private:
    Task<void> serve(tcp::socket client) {
        using namespace asio::experimental::awaitable_operators;
        tcp::socket up(client.get_executor());
        auto [ec] = co_await up.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_), noThrow);
        if (ec) co_return;
        co_await (pump(client, up, true) || pump(up, client, false));
    }
    Task<void> pump(tcp::socket& from, tcp::socket& to, bool counted) {
        std::array<char, 16384> buf;
        std::size_t total = 0;
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), noThrow);
            if (ec) co_return;
            if (counted && total < kRequestBytes && total + n >= kRequestBytes) ++requests_;
            total += n;
            auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), noThrow);
            (void)w;
            if (wec) co_return;
        }
    }

    std::atomic<std::uint16_t> upstream_;
    std::atomic<int> requests_{0};
    TcpServer server_;
};

std::uint16_t unusedPort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

class LeastPingOnLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(entered) << "needs root for a mount namespace";
        ASSERT_TRUE(testing::trustOnly({ca_.certPem()}));
        keys_ = orsan::test::realityKeyPair();
        ASSERT_FALSE(keys_.PublicKey.empty());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::unique_ptr<orsan::test::RealityServer> startServer(std::vector<std::string> extra = {}) {
        std::vector<std::string> flags{"--private-key", keys_.PrivateKey, "--short-id", "ab", "--user", kUser,
                                       "--dest", sformat("127.0.0.1:%d", site_.port()), "--server-name",
                                       "www.example.com"};
        flags.insert(flags.end(), extra.begin(), extra.end());
        std::string error;
        auto s = orsan::test::RealityServer::start(flags, &error);
        EXPECT_TRUE(s) << error;
        return s;
    }

    std::string vless(const std::string& tag, std::uint16_t port) const {
        return sformat(
            R"({"tag":"%s","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":%d,)"
            R"("users":[{"id":"%s","flow":"","encryption":"none","level":8}]}]},"streamSettings":{"network":"tcp",)"
            R"("security":"reality","realitySettings":{"serverName":"www.example.com","fingerprint":"chrome",)"
            R"("publicKey":"%s","shortId":"ab"}}})",
            tag, port, kUser, keys_.PublicKey);
    }

    // A request through the engine: a CONNECT to the echo with enough bytes that the
    // relay in front of its bridge notices. The tag of the bridge that carried it, or
    // empty when it failed.
    std::string servedBy(std::uint16_t enginePort) {
        std::map<std::string, int> before;
        for (auto& [tag, relay] : relays_) before[tag] = relay->requests();
        Client c(enginePort);
        c.send(sformat("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", echo_.port()));
        std::string head = c.readUntil("\r\n\r\n");
        if (head.find(" 200 ") == std::string::npos) return "";
        c.clear();
        std::string payload(kRequestBytes, 'x');
        payload += "END";
        c.send(payload);
        if (c.readUntil("END") != payload) return "";
        for (auto& [tag, relay] : relays_)
            if (relay->requests() > before[tag]) return tag;
        return "?";
    }

    // Waits for requests to go to tag.
    bool movesTo(std::uint16_t enginePort, const std::string& tag, std::chrono::seconds limit = 40s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (servedBy(enginePort) == tag) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::string dir_ = proxy::test::tempDir();
    testing::TestCA ca_{"Observatory CA"};
    std::pair<std::string, std::string> siteKeys_ = ca_.issue({"127.0.0.1"});
    testing::TestBackend site_{siteKeys_.first, siteKeys_.second};
    TcpServer echo_{proxy::test::echo};
    orsan::test::RealityKeyPair keys_;
    std::map<std::string, std::unique_ptr<Relay>> relays_;
};

TEST_F(LeastPingOnLoopback, FollowsTheDelaysAndLeavesDeadBridges) {
    // The first round's answers come late: until then the fallback carries everything.
    site_.script("/generate_204", {testing::answer{.status = 204, .delay = 3s},
                                   testing::answer{.status = 204, .delay = 3s}, testing::answer{.status = 204}});
    auto fast = startServer();
    auto slow = startServer({"--delay", "600"});
    auto direct = startServer();
    ASSERT_TRUE(fast && slow && direct);
    relays_["br-fast"] = std::make_unique<Relay>(fast->port());
    relays_["br-slow"] = std::make_unique<Relay>(slow->port());
    relays_["direct-d"] = std::make_unique<Relay>(direct->port());
    // Accepts and never answers: its probe has to give up for rounds to go on.
    testing::StallServer stall;

    auto log = platform::joinPath(dir_, "log.txt");
    std::string doc = sformat(
        R"({"log":{"loglevel":"warning","access":"none","error":"%s"},)"
        R"("inbounds":[{"tag":"http","listen":"127.0.0.1","port":1,"protocol":"http"}],)"
        R"("outbounds":[%s,%s,%s,%s,%s],)"
        R"("routing":{"domainStrategy":"AsIs","rules":[{"type":"field","network":"tcp,udp","balancerTag":"auto"}],)"
        R"("balancers":[{"tag":"auto","selector":["br-"],"strategy":{"type":"leastPing"},"fallbackTag":"direct-d"}]},)"
        R"("observatory":{"subjectSelector":["br-"],"probeURL":"%s","probeInterval":"1s","enableConcurrency":true}})",
        log, vless("direct-d", relays_["direct-d"]->port()), vless("br-dead", unusedPort()),
        vless("br-fast", relays_["br-fast"]->port()), vless("br-slow", relays_["br-slow"]->port()),
        vless("br-stall", static_cast<std::uint16_t>(stall.port())), site_.url("/generate_204"));
    auto config = loadConfig(doc);
    ASSERT_TRUE(config) << config.error().text();
    config->Inbounds[0].Port = 0;
    auto instance = createInstance(*config);
    ASSERT_TRUE(instance) << instance.error().text();
    ASSERT_FALSE((*instance)->start());
    const std::uint16_t port = *(*instance)->inboundPort("http");

    EXPECT_EQ(servedBy(port), "direct-d") << "before the first round";
    ASSERT_TRUE(movesTo(port, "br-fast"));
    // Neither the slower bridge nor the dead and stalled ones (which would fail the request).
    for (int i = 0; i < 5; ++i) EXPECT_EQ(servedBy(port), "br-fast");

    fast->stop();
    EXPECT_TRUE(movesTo(port, "br-slow"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(servedBy(port), "br-slow");

    slow->stop();
    EXPECT_TRUE(movesTo(port, "direct-d")) << "all bridges dead";

    auto back = startServer();
    ASSERT_TRUE(back);
    relays_["br-fast"]->pointTo(back->port());
    EXPECT_TRUE(movesTo(port, "br-fast")) << "a bridge that comes back";
    (*instance)->close();
}

}  // namespace
}  // namespace orsan::proxy
