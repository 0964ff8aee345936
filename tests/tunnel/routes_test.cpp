#include "tunnel/routes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fake_runner.h"
#include "log_lines.h"
#include "support/fake_clock.h"
#include "support/fake_network.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

using test::FakeNetwork;
using Route = FakeNetwork::Route;
using Commands = std::vector<test::RecordingRunner::Command>;

// The index ties an adapter to the fourth field of a Route. A route whose index belongs to no
// Iface in the case cannot be chosen.
struct Iface {
    std::string name;
    std::uint32_t index;
    bool up;
};

// The order of routes is part of the case, because it decides between equal metrics. The fields of
// a route are destination, mask, next hop, interface index and metric.
struct GatewayCase {
    const char* name;
    std::vector<Route> routes;
    std::vector<Iface> interfaces;
    std::optional<GatewayRoute> want;  // none: "нет подключения к интернету"
};

TEST(DefaultGateway, ChoosesLowestMetricCandidate) {
    const std::vector<Iface> two = {{"Ethernet", 7, true}, {"Wi-Fi", 9, true}};
    // Metric 25 on interface 7 beats 35 on interface 9 although it is listed second. The largest
    // 32-bit metric disqualifies a row even when it is the sole one, while one less still counts.
    // The adapter is told by its name: index 12 is skipped when it is called OrsanVPN, yet wins
    // with metric 1 when the same index is called Ethernet 2.
    const GatewayCase cases[] = {
        {"lower metric wins", {{"0.0.0.0", "0.0.0.0", "10.0.0.1", 9, 35}, {"0.0.0.0", "0.0.0.0", "192.168.1.1", 7, 25}},
         two, GatewayRoute{"192.168.1.1", 7}},
        {"equal metrics keep table order", {{"0.0.0.0", "0.0.0.0", "10.0.0.1", 9, 25}, {"0.0.0.0", "0.0.0.0", "192.168.1.1", 7, 25}},
         two, GatewayRoute{"10.0.0.1", 9}},
        {"metric 4294967295 alone", {{"0.0.0.0", "0.0.0.0", "10.0.0.1", 9, 0xFFFFFFFF}}, two, std::nullopt},
        {"metric 4294967294 counts", {{"0.0.0.0", "0.0.0.0", "10.0.0.1", 9, 0xFFFFFFFE}}, two,
         GatewayRoute{"10.0.0.1", 9}},
        {"adapter route skipped despite lowest metric",
         {{"0.0.0.0", "0.0.0.0", "10.233.0.1", 12, 1}, {"0.0.0.0", "0.0.0.0", "192.168.1.1", 7, 50}},
         {{"Ethernet", 7, true}, {"OrsanVPN", 12, true}}, GatewayRoute{"192.168.1.1", 7}},
        {"same index without the adapter is not excluded",
         {{"0.0.0.0", "0.0.0.0", "10.233.0.1", 12, 1}, {"0.0.0.0", "0.0.0.0", "192.168.1.1", 7, 50}},
         {{"Ethernet", 7, true}, {"Ethernet 2", 12, true}}, GatewayRoute{"10.233.0.1", 12}},
        {"interface down", {{"0.0.0.0", "0.0.0.0", "10.0.0.1", 9, 5}, {"0.0.0.0", "0.0.0.0", "192.168.1.1", 7, 25}},
         {{"Ethernet", 7, true}, {"Wi-Fi", 9, false}}, GatewayRoute{"192.168.1.1", 7}},
        {"interface unknown", {{"0.0.0.0", "0.0.0.0", "10.0.0.1", 4, 5}}, two, std::nullopt},
        {"destination or mask non-zero",
         {{"10.0.0.0", "0.0.0.0", "10.0.0.1", 9, 1}, {"0.0.0.0", "128.0.0.0", "10.0.0.2", 9, 1},
          {"192.168.1.0", "255.255.255.0", "0.0.0.0", 7, 1}, {"0.0.0.0", "0.0.0.0", "192.168.1.1", 7, 90}},
         two, GatewayRoute{"192.168.1.1", 7}},
        {"no default route", {{"192.168.1.0", "255.255.255.0", "0.0.0.0", 7, 1}}, two, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new network for each case, so that rows and interfaces of one case cannot win in the
        // next.
        FakeNetwork net;
        for (const auto& i : c.interfaces) net.addInterface(i.name, i.index, i.up);
        for (const auto& r : c.routes) net.addRoute(r);
        platform::ScopedNetwork use(net);
        Result<GatewayRoute> got = defaultGateway();
        if (c.want) {
            // The message is evaluated only when the assertion fails, so error() is not asked of a
            // result that holds a value.
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            EXPECT_EQ(*got, *c.want) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().text(), "нет подключения к интернету") << c.name;
        }
    }
}

TEST(DefaultGateway, TableQueryFailures) {
    struct Case {
        const char* name;
        // The size the first call claims to need. It steers how much room the caller allocates for
        // the second call.
        std::optional<std::uint32_t> reportedSize;
        // The code the second call returns. A non-zero one must show up in the error text, as 87
        // does.
        std::uint32_t tableCode;
        std::string want;
    } cases[] = {
        {"size query reports 0", 0u, 0, "нет подключения к интернету"},
        {"second call fails", std::nullopt, 87, "таблица маршрутов недоступна (код 87)"},
        // The table grew past the slack between the two calls.
        {"table outgrew the slack", 4u, 0, "таблица маршрутов недоступна (код 122)"},
    };
    for (const auto& c : cases) {
        FakeNetwork net;
        net.addInterface("Ethernet", 7);
        // Thirty rows take 4 + 56 * 30 = 1,684 bytes. With a reported size of 4 the caller offers
        // 4 + 1,024 = 1,028 bytes, which is too little, so the second call fails with 122.
        for (int i = 0; i < 30; ++i) net.addDefaultRoute("192.168.1.1", 7, 25);
        net.reportedSize = c.reportedSize;
        net.tableCode = c.tableCode;
        platform::ScopedNetwork use(net);
        Result<GatewayRoute> got = defaultGateway();
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
}

// Fills every byte of the buffer it is given with default-route rows of falling metric
// and claims a row count far larger than fits.
class FloodingNetwork final : public FakeNetwork {
public:
    // Follows the two-call protocol: a null buffer asks for the size, and the next call passes the
    // room it really has in size.
    std::uint32_t getIpForwardTable(std::uint8_t* buffer, std::uint32_t* size, bool) override {
        if (!buffer) {
            *size = 4 + 56 * 3;
            return platform::errorInsufficientBuffer;
        }
        length = *size;
        // For 1,196 bytes this is 1,192 / 56 = 21 whole rows plus one, so 22. The last row has
        // just 16 of its 56 bytes inside the buffer.
        std::uint32_t rows = (length - 4) / 56 + 1;  // one more than fits: a partial row
        std::vector<Route> routes;
        // The metric falls with i, so every further row beats the ones before it. A walk that took
        // the partial row would therefore pick a different gateway than one that stops at the last
        // whole row.
        for (std::uint32_t i = 0; i < rows; ++i)
            routes.push_back({"0.0.0.0", "0.0.0.0", "10.0.0." + std::to_string(i % 250), 7, 1000 - i});
        std::vector<std::uint8_t> bytes = tableBytes(routes);
        // Copies what fits, not the whole table: 22 rows need 1,236 bytes, so there is enough to
        // read, and the buffer is filled exactly to its end.
        std::memcpy(buffer, bytes.data(), length);
        std::uint32_t count = 0xFFFFFFFF;
        // Written after the rows, because the copy above also covers the first four bytes, where
        // the count is.
        std::memcpy(buffer, &count, 4);
        return 0;
    }
    // Keeps the room offered by the last filling call, from which the test works out the expected
    // row.
    std::uint32_t length = 0;
};

TEST(DefaultGateway, RowWalkStopsAtBufferEnd) {
    FloodingNetwork net;
    net.addInterface("Ethernet", 7);
    platform::ScopedNetwork use(net);
    Result<GatewayRoute> got = defaultGateway();
    ASSERT_TRUE(got) << got.error().text();
    // The reported size plus the 1,024 bytes of slack; the last whole row is chosen.
    ASSERT_EQ(net.length, 4u + 56 * 3 + 1024);
    // With 1,196 bytes this is 21 - 1 = 20, so the expected gateway is 10.0.0.20.
    std::uint32_t lastWhole = (net.length - 4) / 56 - 1;
    EXPECT_EQ(got->gw, "10.0.0." + std::to_string(lastWhole % 250));
}

TEST(DefaultGateway, RowCountBeyondRealRows) {
    FakeNetwork net;
    net.addInterface("Ethernet", 7);
    net.addDefaultRoute("192.168.1.1", 7, 25);
    // One real row, but a count of 1,000, which would need 56,004 bytes. The walk has to stay
    // inside the buffer, and the space behind the real row must not yield a candidate.
    net.rowCount = 1000;
    platform::ScopedNetwork use(net);
    Result<GatewayRoute> got = defaultGateway();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (GatewayRoute{"192.168.1.1", 7}));
}

// The watchdog pins the routes again when one of them is gone or goes another way; a
// table it cannot read is no reason to.
TEST(ServerRoutesPinned, EveryAddressNeedsItsHostRouteThroughTheTunnelsGateway) {
    const tunnelState ts{"192.168.1.1", 7, {"203.0.113.1", "203.0.113.2"}};
    const Route one{"203.0.113.1", "255.255.255.255", "192.168.1.1", 7, 1};
    const Route two{"203.0.113.2", "255.255.255.255", "192.168.1.1", 7, 1};
    struct Case {
        const char* name;
        std::vector<Route> routes;
        std::uint32_t tableCode;
        bool want;
    } cases[] = {
        {"both", {one, two}, 0, true},
        {"one gone", {one}, 0, false},
        {"none (the interface went down)", {}, 0, false},
        {"through another gateway", {one, {"203.0.113.2", "255.255.255.255", "192.168.1.254", 7, 1}}, 0, false},
        {"on another interface", {one, {"203.0.113.2", "255.255.255.255", "192.168.1.1", 9, 1}}, 0, false},
        {"a wider route only", {one, {"203.0.113.0", "255.255.255.0", "192.168.1.1", 7, 1}}, 0, false},
        {"table unreadable", {}, 87, true},
    };
    for (const auto& c : cases) {
        FakeNetwork net;
        net.addInterface("Ethernet", 7);
        net.addDefaultRoute("192.168.1.1", 7, 25);
        for (const auto& r : c.routes) net.addRoute(r);
        net.tableCode = c.tableCode;
        platform::ScopedNetwork use(net);
        EXPECT_EQ(serverRoutesPinned(ts), c.want) << c.name;
    }
    FakeNetwork empty;
    platform::ScopedNetwork use(empty);
    EXPECT_TRUE(serverRoutesPinned(tunnelState{"192.168.1.1", 7, {}})) << "no addresses";
}

TEST(BestRoute, AnswersAndErrors) {
    FakeNetwork net;
    platform::ScopedNetwork use(net);
    net.setBestRoute("172.16.0.1", 5);
    // An IPv4 address in its IPv6-mapped form is accepted and reaches the system call as plain
    // 203.0.113.5.
    Result<GatewayRoute> got = bestRoute("::ffff:203.0.113.5");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (GatewayRoute{"172.16.0.1", 5}));
    EXPECT_EQ(net.bestRouteQueries(), std::vector<std::string>{"203.0.113.5"});

    net.failBestRoute(1231);
    got = bestRoute("203.0.113.5");
    ASSERT_FALSE(got);
    // Here the system's code is part of the text, unlike the plain message of defaultGateway.
    EXPECT_EQ(got.error().text(), "нет подключения к интернету (код 1231)");

    EXPECT_FALSE(bestRoute("2001:db8::1"));
    EXPECT_FALSE(bestRoute("server.test"));
    // The two queries are those made above. An IPv6 address and a host name are refused before the
    // system is asked.
    EXPECT_EQ(net.bestRouteQueries().size(), 2u);
}

Commands hostRouteCommands(const std::vector<std::string>& ips, const std::string& gw, const std::string& ifIndex) {
    Commands want;
    for (const auto& ip : ips) {
        want.push_back({"route", "delete", ip, "mask", "255.255.255.255"});
        want.push_back({"netsh", "interface", "ipv4", "add", "route", ip + "/32", "interface=" + ifIndex,
                        "nexthop=" + gw, "metric=1", "store=active"});
    }
    return want;
}

TEST(SetServerRoute, CommandsAndLoggedFailures) {
    test::TempAppData env;
    test::RecordingRunner runner;
    // A returned text makes the command fail with that output, and none lets it succeed. The size
    // check comes first because the route commands have only three parts, so c[5] does not exist
    // for them.
    runner.fail = [](const test::RecordingRunner::Command& c) -> std::optional<std::string> {
        if (c[0] == "route") return "\r\nThe route deletion failed: Element not found.\r\n\r\n";
        if (c.size() > 5 && c[5] == "2001:db8::1/32")
            return "\r\nThe parameter is incorrect.\r\n\r\n";
        return std::nullopt;
    };
    ScopedRunner use(runner);
    const std::vector<std::string> ips = {"203.0.113.5", "2001:db8::1", "198.51.100.7"};
    tunnelState st = setServerRoute("192.168.1.1", 7, ips);
    // The state still lists all three addresses, although the add for the second one failed. One
    // failure neither stops the loop nor shortens the list.
    EXPECT_EQ(st, (tunnelState{"192.168.1.1", 7, ips}));
    EXPECT_EQ(runner.commands(), hostRouteCommands(ips, "192.168.1.1", "7"));
    // Three deletes and one add failed, but just the add is logged, since a delete fails whenever
    // there was no old route. The tool's output is logged without its blank lines.
    EXPECT_EQ(test::logMessages(),
              std::vector<std::string>{"маршрут к серверу: netsh interface ipv4 add route 2001:db8::1/32 "
                                       "interface=7 nexthop=192.168.1.1 metric=1 store=active: "
                                       "The parameter is incorrect."});
}

TEST(PrepareServerRoute, Fallbacks) {
    struct Case {
        const char* name;
        bool defaultRoute;
        bool best;
        std::vector<std::string> ips;
        std::optional<tunnelState> want;  // none: the error of defaultGateway
        // The addresses for which the best route is asked. A default route makes the question
        // needless, and without one the first address alone is asked about.
        std::vector<std::string> bestQueries;
    } cases[] = {
        {"default route", true, true, {"203.0.113.5", "198.51.100.7"},
         tunnelState{"192.168.1.1", 7, {"203.0.113.5", "198.51.100.7"}}, {}},
        {"best route for the first address", false, true, {"203.0.113.5", "198.51.100.7"},
         tunnelState{"172.16.0.1", 5, {"203.0.113.5", "198.51.100.7"}}, {"203.0.113.5"}},
        {"neither", false, false, {"203.0.113.5"}, std::nullopt, {"203.0.113.5"}},
        {"empty list, no default route", false, true, {}, std::nullopt, {}},
        {"empty list, default route", true, true, {}, tunnelState{"192.168.1.1", 7, {}}, {}},
    };
    for (const auto& c : cases) {
        test::TempAppData env;
        FakeNetwork net;
        // The interface exists in every case, so a missing default route is the one reason for
        // defaultGateway to fail here.
        net.addInterface("Ethernet", 7);
        if (c.defaultRoute) net.addDefaultRoute("192.168.1.1", 7, 25);
        if (c.best) net.setBestRoute("172.16.0.1", 5);
        else net.failBestRoute(1231);
        test::RecordingRunner runner;
        platform::ScopedNetwork useNet(net);
        ScopedRunner useRunner(runner);

        Result<tunnelState> got = prepareServerRoute(c.ips);
        EXPECT_EQ(net.bestRouteQueries(), c.bestQueries) << c.name;
        if (c.want) {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(*got, *c.want) << c.name;
            EXPECT_EQ(runner.commands(), hostRouteCommands(c.ips, c.want->gw, std::to_string(c.want->serverIf)))
                << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            // When both ways fail, the error of defaultGateway is the one reported: the text lacks
            // the code 1231 of the failed best-route query.
            EXPECT_EQ(got.error().text(), "нет подключения к интернету") << c.name;
            // The gateway must be known before anything is changed, so a failure leaves the
            // existing routes alone.
            EXPECT_TRUE(runner.commands().empty()) << c.name;
        }
    }
}

TEST(TeardownRoutes, RemovesHostRoutesAndFlushesIgnoringFailures) {
    test::TempAppData env;
    FakeNetwork net;
    test::RecordingRunner runner;
    runner.fail = [](const auto&) { return std::optional<std::string>("failed"); };
    platform::ScopedNetwork useNet(net);
    ScopedRunner useRunner(runner);
    test::FakeClock clock;
    teardownRoutes({"203.0.113.5", "198.51.100.7"}, clock);
    EXPECT_EQ(runner.commands(), (Commands{{"route", "delete", "203.0.113.5", "mask", "255.255.255.255"},
                                           {"route", "delete", "198.51.100.7", "mask", "255.255.255.255"},
                                           {"ipconfig", "/flushdns"}}));
    EXPECT_TRUE(test::logMessages().empty());
}

}  // namespace
}  // namespace orsan
