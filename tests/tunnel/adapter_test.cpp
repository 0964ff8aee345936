/*
 * Checks the exact commands that setting up and removing the tunnel adapter issue, their order,
 * and which failures abort, get logged or pass silently. Each case builds a World whose fake
 * network, runner and clock stand in for the system, so adapters can come and go at a chosen look
 * and waiting is counted in sleeps. The two command lists are the reference: cases pick failing
 * commands by index into them, so reordering a list means renumbering the cases.
 */
#include "tunnel/adapter.h"

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "log_lines.h"
#include "support/fake_clock.h"
#include "support/fake_network.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

using test::FakeNetwork;
using Command = test::RecordingRunner::Command;
using Commands = std::vector<Command>;
using namespace std::chrono_literals;

Commands configureCommands() {
    return {
        {"netsh", "interface", "ipv4", "set", "address", "name=12", "source=static", "address=10.233.0.2",
         "mask=255.255.255.0"},
        {"netsh", "interface", "ipv4", "set", "dnsservers", "name=12", "source=static", "address=1.1.1.1",
         "register=none", "validate=no"},
        {"netsh", "interface", "ipv4", "add", "dnsservers", "name=12", "address=8.8.8.8", "index=2", "validate=no"},
        {"netsh", "interface", "ipv4", "set", "interface", "12", "metric=1"},
        {"netsh", "interface", "ipv4", "set", "subinterface", "12", "mtu=1500", "store=active"},
        {"netsh", "interface", "ipv4", "add", "route", "0.0.0.0/1", "interface=12", "nexthop=0.0.0.0", "metric=1",
         "store=active"},
        {"netsh", "interface", "ipv4", "add", "route", "128.0.0.0/1", "interface=12", "nexthop=0.0.0.0", "metric=1",
         "store=active"},
        {"netsh", "interface", "ipv6", "add", "address", "interface=12", "address=fdd1:4b0e:7a1c::2/64",
         "store=active"},
        {"netsh", "interface", "ipv6", "set", "interface", "12", "metric=1"},
        {"netsh", "interface", "ipv6", "add", "route", "::/1", "interface=12", "nexthop=::", "metric=1",
         "store=active"},
        {"netsh", "interface", "ipv6", "add", "route", "8000::/1", "interface=12", "nexthop=::", "metric=1",
         "store=active"},
        {"ipconfig", "/flushdns"},
    };
}

// Entries 0 and 1 are the IPv4 removals whose failures get logged; 2 to 4 fail silently. The
// adapter's address is not removed here.
Commands cleanupCommands() {
    return {
        {"netsh", "interface", "ipv4", "delete", "route", "0.0.0.0/1", "interface=12", "nexthop=0.0.0.0",
         "store=active"},
        {"netsh", "interface", "ipv4", "delete", "route", "128.0.0.0/1", "interface=12", "nexthop=0.0.0.0",
         "store=active"},
        {"netsh", "interface", "ipv6", "delete", "route", "::/1", "interface=12", "nexthop=::", "store=active"},
        {"netsh", "interface", "ipv6", "delete", "route", "8000::/1", "interface=12", "nexthop=::", "store=active"},
        {"netsh", "interface", "ipv4", "set", "dnsservers", "name=12", "source=dhcp"},
    };
}

// Leaves out the tool name at index 0, so callers put "netsh " in front: {"netsh", "interface",
// "ipv4"} gives "interface ipv4".
std::string joined(const Command& c) {
    std::string s;
    for (std::size_t i = 1; i < c.size(); ++i) s += (i > 1 ? " " : "") + c[i];
    return s;
}

// Member order matters: the scoped overrides come after the fakes they refer to, so they are
// destroyed first and never outlive them.
struct World {
    test::TempAppData env;
    FakeNetwork net;
    test::RecordingRunner runner;
    test::FakeClock clock;
    platform::ScopedNetwork useNet{net};
    ScopedRunner useRunner{runner};

    // An unrelated adapter is present from the start, so finding some interface is not enough.
    World() { net.addInterface("Ethernet", 7); }
    // The adapter shows up at this look (0 = the first).
    void adapterFrom(int look) {
        net.beforeInterfaces = [look](FakeNetwork& n, int call) {
            // Equality rather than >= adds the adapter once, not again at each later look.
            if (call == look) n.addInterface("OrsanVPN", 12, false);
        };
    }
    // Fails the commands whose argument at position index starts with text.
    void failWhere(std::function<bool(const Command&)> pred) {
        // The surrounding line breaks are deliberate: the tests expect error texts with just
        // "Element not found.", so the trimming is covered too.
        runner.fail = [pred](const Command& c) -> std::optional<std::string> {
            if (pred(c)) return "\r\nElement not found.\r\n\r\n";
            return std::nullopt;
        };
    }
};

TEST(ConfigureTun, LateAdapterGetsEveryCommand) {
    World w;
    w.adapterFrom(12);  // 3 seconds late
    EXPECT_EQ(configureTun(w.clock), std::nullopt);
    // Looks 0 to 11 find nothing and each is followed by a sleep; look 12 succeeds without
    // another.
    EXPECT_EQ(w.clock.sleeps(), 12);
    EXPECT_EQ(w.runner.commands(), configureCommands());
}

TEST(ConfigureTun, NoAdapterAfterSixtyLooks) {
    World w;
    auto start = w.clock.now();
    Failure err = configureTun(w.clock);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "виртуальный адаптер не появился");
    EXPECT_EQ(w.net.interfaceCalls(), 60);
    // 60 looks at 250 ms make 15 s, so the last unsuccessful look is followed by a wait as well.
    EXPECT_EQ(w.clock.now() - start, 15s);
    EXPECT_TRUE(w.runner.commands().empty());
}

TEST(ConfigureTun, AbortAndIgnoreRules) {
    const Commands all = configureCommands();
    struct Case {
        const char* name;
        std::vector<std::size_t> failing;  // indexes into all
        std::size_t ran;                   // commands run
        std::optional<std::size_t> error;  // the command whose error is returned
    } cases[] = {
        {"address fails", {0}, 1, 0},
        {"first split route fails", {5}, 6, 5},
        {"second split route fails", {6}, 7, 6},
        {"every other step fails", {1, 2, 3, 4, 7, 8, 9, 10, 11}, all.size(), std::nullopt},
    };
    for (const auto& c : cases) {
        World w;
        w.adapterFrom(0);
        std::vector<Command> failing;
        for (auto i : c.failing) failing.push_back(all[i]);
        // Matches the whole command, tool included, so a failure hits one exact entry wherever it
        // is issued.
        w.failWhere([failing](const Command& cmd) {
            return std::find(failing.begin(), failing.end(), cmd) != failing.end();
        });
        Failure err = configureTun(w.clock);
        // Compares with the first ran entries of the full list, which proves both the order and
        // the stopping point.
        EXPECT_EQ(w.runner.commands(), Commands(all.begin(), all.begin() + c.ran)) << c.name;
        if (c.error) {
            ASSERT_TRUE(err) << c.name;
            EXPECT_EQ(err->text(), "netsh " + joined(all[*c.error]) + ": Element not found.") << c.name;
        } else {
            EXPECT_EQ(err, std::nullopt) << c.name;
        }
        // Ignored failures leave no trace in the log, and a returned error is not logged here
        // either.
        EXPECT_TRUE(test::logMessages().empty()) << c.name;
    }
}

TEST(CleanupTun, AdapterGoneOrGoing) {
    struct Case {
        const char* name;
        std::optional<int> removedAt;  // look at which the adapter is gone; none: never there
        int sleeps;
    } cases[] = {{"no adapter", std::nullopt, 0}, {"disappears during the wait", 3, 3}};
    for (const auto& c : cases) {
        World w;
        if (c.removedAt) {
            w.net.addInterface("OrsanVPN", 12);
            w.net.beforeInterfaces = [at = *c.removedAt](FakeNetwork& n, int call) {
                if (call == at) n.removeInterface("OrsanVPN");
            };
        }
        cleanupTun(w.clock);
        EXPECT_EQ(w.clock.sleeps(), c.sleeps) << c.name;
        // Once the adapter is gone there is nothing to undo, so no command may run.
        EXPECT_TRUE(w.runner.commands().empty()) << c.name;
        EXPECT_TRUE(test::logMessages().empty()) << c.name;
    }
}

TEST(CleanupTun, StayingAdapter) {
    const std::string stayed = "адаптер остался после остановки, снимаю маршруты";
    const Commands all = cleanupCommands();
    struct Case {
        const char* name;
        std::vector<std::size_t> failing;
        std::vector<std::string> log;
    } cases[] = {
        {"all succeed", {}, {stayed}},
        {"IPv4 removals fail, each logged",
         {0, 1},
         {stayed, "netsh " + joined(all[0]) + ": Element not found.", "netsh " + joined(all[1]) + ": Element not found."}},
        {"IPv6 and DNS failures ignored", {2, 3, 4}, {stayed}},
    };
    for (const auto& c : cases) {
        // A new World per case gives each its own data directory, which the exact log comparison
        // below depends on.
        World w;
        w.net.addInterface("OrsanVPN", 12);
        std::vector<Command> failing;
        for (auto i : c.failing) failing.push_back(all[i]);
        w.failWhere([failing](const Command& cmd) {
            return std::find(failing.begin(), failing.end(), cmd) != failing.end();
        });
        cleanupTun(w.clock);
        // The wait is bounded: after 8 sleeps with the adapter still present, removal starts.
        EXPECT_EQ(w.clock.sleeps(), 8) << c.name;
        // Unlike setup, cleanup runs the full list whatever fails.
        EXPECT_EQ(w.runner.commands(), all) << c.name;
        EXPECT_EQ(test::logMessages(), c.log) << c.name;
    }
}

}  // namespace
}  // namespace orsan
