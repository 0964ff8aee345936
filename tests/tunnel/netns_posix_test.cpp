// Against the real kernel: each scenario runs in a child of this test binary inside a
// network namespace that the test makes and removes, with the netsh, route and ipconfig
// stand-ins first on PATH. The test process itself never leaves its own namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "log_lines.h"
#include "platform/files.h"
#include "platform/netroute.h"
#include "tunnel/adapter.h"
#include "tunnel/routes.h"

namespace orsan {
namespace {

namespace fs = std::filesystem;

const char* const childVariable = "ORSAN_NETNS_CHILD";

std::string quoted(const std::string& s) { return "'" + s + "'"; }

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// The command's standard output, in the child's own namespace.
std::string output(const std::string& command) {
    fs::path file = fs::path(platform::getEnv("APPDATA")) / "out.txt";
    std::system((command + " >" + quoted(file.string()) + " 2>&1").c_str());
    return platform::readWholeFile(file.string()).value_or("");
}

std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
}

std::vector<std::string> linesStarting(const std::string& text, const std::string& start) {
    std::vector<std::string> found;
    for (const auto& line : linesWith(text, start))
        if (line.rfind(start, 0) == 0) found.push_back(line);
    return found;
}

bool inChild() { return !platform::getEnv(childVariable).empty(); }

// A namespace with a physical-looking link (a veth pair, so its state is really up) and
// a default route through it; optionally a second link and the TUN adapter.
class Namespace {
public:
    explicit Namespace(bool withTun) {
        std::random_device rd;
        name_ = "orsan-netcfg-" + std::to_string(rd() % 1000000000);
        dir_ = fs::temp_directory_path() / name_;
        fs::create_directories(dir_);
        if (!sh("ip netns add " + name_ + " 2>/dev/null")) return;
        created_ = true;
        std::string ip = "ip -n " + name_ + " ";
        std::vector<std::string> steps = {
            "link set lo up",
            "link add wan0 type veth peer name wan0p",
            "link set wan0p up",
            "link set wan0 up",
            "addr add 192.0.2.2/24 dev wan0",
            "route add default via 192.0.2.1 dev wan0 metric 10",
            "link add wan1 type veth peer name wan1p",
            "link set wan1p up",
            "link set wan1 up",
            "addr add 198.51.100.2/24 dev wan1",
            "route add default via 198.51.100.1 dev wan1 metric 20",
        };
        if (withTun) {
            steps.push_back("tuntap add dev OrsanVPN mode tun");
            steps.push_back("link set OrsanVPN mtu 1400 up");
        }
        ready_ = true;
        for (const auto& s : steps) ready_ = ready_ && sh(ip + s);
    }

    ~Namespace() {
        if (created_) sh("ip netns del " + name_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    bool created() const { return created_; }
    bool ready() const { return ready_; }

    // Runs one NetnsChild test inside; its output goes to out.
    bool run(const std::string& scenario, std::string& out) {
        fs::path self = fs::read_symlink("/proc/self/exe");
        fs::path log = dir_ / "child.txt";
        std::string command =
            "ip netns exec " + name_ + " env " + childVariable + "=1" +
            " PATH=" + quoted(std::string(ORSAN_NETCMD_STANDIN) + ":" + platform::getEnv("PATH")) +
            " APPDATA=" + quoted(dir_.string()) +
            " ORSAN_RESOLV_CONF=" + quoted((dir_ / "resolv.conf").string()) + " " +
            quoted(self.string()) + " --gtest_color=no --gtest_filter=NetnsChild." + scenario +
            " >" + quoted(log.string()) + " 2>&1";
        bool ok = sh(command);
        out = platform::readWholeFile(log.string()).value_or("");
        return ok && out.find("[  PASSED  ] 1 test") != std::string::npos &&
               out.find("[  SKIPPED ]") == std::string::npos;
    }

private:
    std::string name_;
    fs::path dir_;
    bool created_ = false;
    bool ready_ = false;
};

void runScenario(const std::string& scenario, bool withTun) {
    Namespace ns(withTun);
    if (!ns.created()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    ASSERT_TRUE(ns.ready());
    std::string out;
    EXPECT_TRUE(ns.run(scenario, out)) << out;
}

TEST(Netns, ConfigureAndCleanUpAdapter) { runScenario("Adapter", true); }
TEST(Netns, ServerRoutesAndGateway) { runScenario("ServerRoutes", false); }

std::uint32_t indexOf(const std::string& name) {
    auto i = interfaceIndex(name);
    return i ? *i : 0;
}

std::string resolver() {
    return platform::readWholeFile(platform::getEnv("ORSAN_RESOLV_CONF")).value_or("<none>");
}

TEST(NetnsChild, Adapter) {
    if (!inChild()) GTEST_SKIP() << "runs inside a test namespace only";
    // Operational state as the kernel reports it: the TUN without a reader has no carrier.
    for (const auto& i : platform::netInterfaces()) {
        bool wantUp = i.name != "OrsanVPN";
        EXPECT_EQ(i.up, wantUp) << i.name;
    }

    ASSERT_EQ(configureTun(), std::nullopt);
    EXPECT_EQ(linesWith(output("ip -o -4 addr show dev OrsanVPN"), "inet 10.233.0.2/24").size(), 1u);
    EXPECT_EQ(linesWith(output("ip -o -6 addr show dev OrsanVPN"), "inet6 fdd1:4b0e:7a1c::2/64").size(), 1u);
    EXPECT_EQ(linesWith(output("ip -o link show dev OrsanVPN"), " mtu 1500 ").size(), 1u);
    std::string v4 = output("ip -4 route show dev OrsanVPN");
    EXPECT_EQ(linesStarting(v4, "0.0.0.0/1 scope link metric 1").size(), 1u) << v4;
    EXPECT_EQ(linesStarting(v4, "128.0.0.0/1 scope link metric 1").size(), 1u) << v4;
    std::string v6 = output("ip -6 route show dev OrsanVPN");
    EXPECT_EQ(linesStarting(v6, "::/1 metric 1").size(), 1u) << v6;
    EXPECT_EQ(linesStarting(v6, "8000::/1 metric 1").size(), 1u) << v6;
    EXPECT_EQ(resolver(), "nameserver 1.1.1.1\nnameserver 8.8.8.8\n");
    EXPECT_TRUE(test::logMessages().empty());

    // The split routes are no default routes: the physical gateway stays the answer.
    Result<GatewayRoute> gw = defaultGateway();
    ASSERT_TRUE(gw) << gw.error().text();
    EXPECT_EQ(*gw, (GatewayRoute{"192.0.2.1", indexOf("wan0")}));

    const std::string stayed = "адаптер остался после остановки, снимаю маршруты";
    cleanupTun();
    v4 = output("ip -4 route show dev OrsanVPN");
    v6 = output("ip -6 route show dev OrsanVPN");
    EXPECT_TRUE(linesWith(v4, "/1 ").empty()) << v4;
    EXPECT_TRUE(linesWith(v6, "/1 ").empty()) << v6;
    EXPECT_EQ(linesWith(output("ip -o -4 addr show dev OrsanVPN"), "inet 10.233.0.2/24").size(), 1u);
    EXPECT_EQ(resolver(), "");
    EXPECT_EQ(test::logMessages(), std::vector<std::string>{stayed});

    // Again: nothing left to remove, so each IPv4 removal is logged with the tool's words.
    cleanupTun();
    std::string n = std::to_string(indexOf("OrsanVPN"));
    EXPECT_EQ(test::logMessages(),
              (std::vector<std::string>{
                  stayed, stayed,
                  "netsh interface ipv4 delete route 0.0.0.0/1 interface=" + n +
                      " nexthop=0.0.0.0 store=active: Element not found.",
                  "netsh interface ipv4 delete route 128.0.0.0/1 interface=" + n +
                      " nexthop=0.0.0.0 store=active: Element not found."}));
}

TEST(NetnsChild, ServerRoutes) {
    if (!inChild()) GTEST_SKIP() << "runs inside a test namespace only";
    const std::uint32_t wan0 = indexOf("wan0"), wan1 = indexOf("wan1");
    ASSERT_NE(wan0, 0u);
    ASSERT_NE(wan1, 0u);
    Result<GatewayRoute> gw = defaultGateway();
    ASSERT_TRUE(gw) << gw.error().text();
    EXPECT_EQ(*gw, (GatewayRoute{"192.0.2.1", wan0}));
    Result<GatewayRoute> best = bestRoute("203.0.113.5");
    ASSERT_TRUE(best) << best.error().text();
    EXPECT_EQ(*best, (GatewayRoute{"192.0.2.1", wan0}));

    const std::vector<std::string> v4 = {"203.0.113.5", "203.0.113.9"};
    std::vector<std::string> ips = v4;
    ips.push_back("2001:db8::1");
    auto hostRoutes = [](const std::string& ip) {
        return linesWith(output("ip -4 route show to exact " + ip + "/32"), ip);
    };

    Result<tunnelState> st = prepareServerRoute(ips);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(*st, (tunnelState{"192.0.2.1", wan0, ips}));
    for (const auto& ip : v4)
        EXPECT_EQ(hostRoutes(ip), std::vector<std::string>{ip + " via 192.0.2.1 dev wan0 metric 1 "});
    std::vector<std::string> log = test::logMessages();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("маршрут к серверу: netsh interface ipv4 add route 2001:db8::1/32 interface=", 0), 0u)
        << log[0];

    // The gateway changed: the old host routes give way to the new ones.
    EXPECT_EQ(setServerRoute("198.51.100.1", wan1, ips), (tunnelState{"198.51.100.1", wan1, ips}));
    for (const auto& ip : v4)
        EXPECT_EQ(hostRoutes(ip), std::vector<std::string>{ip + " via 198.51.100.1 dev wan1 metric 1 "});

    teardownRoutes(ips);
    for (const auto& ip : v4) EXPECT_TRUE(hostRoutes(ip).empty()) << ip;

    // An address that is also a network's destination: only its host route comes and goes
    // (a bare route delete takes the subnet's route too, as on Windows).
    const std::string table = output("ip -4 route show");
    ASSERT_NE(table.find("192.0.2.0/24 dev wan0"), std::string::npos) << table;
    setServerRoute("198.51.100.1", wan1, {"192.0.2.0"});
    EXPECT_EQ(hostRoutes("192.0.2.0"), std::vector<std::string>{"192.0.2.0 via 198.51.100.1 dev wan1 metric 1 "});
    setServerRoute("192.0.2.1", wan0, {"192.0.2.0"});
    teardownRoutes({"192.0.2.0"});
    EXPECT_TRUE(hostRoutes("192.0.2.0").empty());
    EXPECT_EQ(output("ip -4 route show"), table);

    // The link under the lower metric loses its carrier: its route stays in the table,
    // but the interface is no longer up.
    ASSERT_TRUE(sh("ip link set wan0p down"));
    for (const auto& i : platform::netInterfaces())
        if (i.name == "wan0") {
            EXPECT_FALSE(i.up);
        }
    gw = defaultGateway();
    ASSERT_TRUE(gw) << gw.error().text();
    EXPECT_EQ(*gw, (GatewayRoute{"198.51.100.1", wan1}));

    // Without any default route the best-route fallback finds nothing either.
    ASSERT_TRUE(sh("ip route del default dev wan0 && ip route del default dev wan1"));
    for (const auto& r : {defaultGateway().error(), prepareServerRoute(ips).error()})
        EXPECT_EQ(r.text(), "нет подключения к интернету");
    for (const auto& ip : v4) EXPECT_TRUE(hostRoutes(ip).empty()) << ip;
}

}  // namespace
}  // namespace orsan
