/*
 * Checks how Controller brings a tunnel up, rolls it back, reports the outcome and copes with
 * simultaneous calls. A ControlRig supplies fake operations and a status sink and records their
 * calls as lines of text, which the tests compare along with the published state. Some threaded
 * tests hold a step at a Gate to fix the moment at which another call arrives; others leave the
 * timing to chance and check what must hold for any schedule.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/control_rig.h"
#include "base/format.h"

namespace orsan {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// The record of a bring-up that succeeds as far as the first proxy probe. Cases slice it by
// position: begin() + 3 starts at "ips" and end() - 1 drops the probe, so a step added here shifts
// those cases too.
const Events bringUp = {
    "key", "refresh", "servers", "ips", "prepare 192.0.2.1,192.0.2.2",
    "log подключаюсь: серверов 2, шлюз 10.0.0.1, карта 7", "freePort 10809", "config user-1 10809 2 orsan.log",
    "start 7", "probeServer 10809"};

Events plus(Events a, const Events& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Control : public ::testing::Test {
protected:
    // Declared before ctl and therefore destroyed after it, since the controller works on
    // operations taken from the rig. Tests change the rig's fields after ctl exists and expect the
    // change to count at the next call.
    test::ControlRig rig;
    std::unique_ptr<Controller> ctl = std::make_unique<Controller>(rig.ops(), rig.sink());
};

// In the failing cases the undoing has to match what had been built: nothing when no gateway was
// found, a teardown without a stop when the engine did not start, a stop and then a teardown once
// it ran.
TEST_F(Control, BringUpRollsBackWhatItBuilt) {
    struct Case {
        const char* name;
        std::function<void(test::ControlRig&)> arrange;
        Failure error;
        Events events;
        Clock::Duration slept;
    };
    // A probe that fails n times and then succeeds: failing(2) gives false, false, true. The count
    // is shared because std::function may copy the lambda, and a copy with its own count would
    // start again.
    auto failing = [](int n) {
        return [n, calls = std::make_shared<int>(0)] { return ++*calls > n; };
    };
    const Events tunUp = {"configureTun", "probeTun", "guardDns"};
    // The expected waiting time follows from the number of probes. Four probes without an answer
    // take 6s, which is three pauses of 2s and none after the last; the "third proxy probe" case
    // succeeds after two pauses, 4s.
    const Case cases[] = {
        {"success", [](auto&) {}, std::nullopt, plus(bringUp, tunUp), 0s},
        {"empty list", [](auto& r) { r.list.Servers.clear(); }, Error("нет списка серверов"),
         {"key", "refresh", "servers"}, 0s},
        {"no gateway", [](auto& r) { r.prepared = Error("нет шлюза"); }, Error("нет шлюза"),
         {"key", "refresh", "servers", "ips", "prepare 192.0.2.1,192.0.2.2"}, 0s},
        {"driver", [](auto& r) { r.start = [] { return Error::driver(Error("wintun: нет")); }; },
         Error::driver(Error("wintun: нет")),
         plus(Events(bringUp.begin(), bringUp.end() - 1), {"teardown 192.0.2.1,192.0.2.2"}), 0s},
        {"servers silent", [](auto& r) { r.probeServer = [] { return false; }; }, Error("сервер не отвечает"),
         plus(bringUp, {"probeServer 10809", "probeServer 10809", "probeServer 10809", "stop",
                        "teardown 192.0.2.1,192.0.2.2"}),
         6s},
        {"adapter", [](auto& r) { r.configureTun = [] { return Failure(Error("netsh: нет")); }; },
         Error("netsh: нет"), plus(bringUp, {"configureTun", "stop", "teardown 192.0.2.1,192.0.2.2"}), 0s},
        {"no traffic", [](auto& r) { r.probeTun = [] { return false; }; },
         Error("сервер отвечает, но трафик через адаптер не идёт"),
         plus(bringUp, {"configureTun", "probeTun", "probeTun", "probeTun", "probeTun", "stop",
                        "teardown 192.0.2.1,192.0.2.2"}),
         6s},
        {"bad entries left out",
         [](auto& r) {
             server bad = r.list.Servers[1];
             bad.Port = 70000;
             server twin = r.list.Servers[0];
             twin.Address = "192.0.2.9";
             // The refused copy of b comes before the good one and must not claim its tag: a and b
             // both survive, so from "ips" on the record equals a normal bring-up with two
             // servers.
             r.list.Servers = {r.list.Servers[0], bad, twin, r.list.Servers[1]};
         },
         std::nullopt,
         plus({"key", "refresh", "servers", "log сервер «b» пропущен: неверный порт 70000",
               "log сервер «a» пропущен: тег «direct-a» уже занят"},
              plus(Events(bringUp.begin() + 3, bringUp.end()), tunUp)),
         0s},
        {"every entry left out", [](auto& r) { for (auto& s : r.list.Servers) s.Flow = "xtls"; },
         Error("нет списка серверов"),
         {"key", "refresh", "servers", "log сервер «a» пропущен: неизвестный flow «xtls»",
          "log сервер «b» пропущен: неизвестный flow «xtls»"},
         0s},
        {"no user id", [](auto& r) { r.key = Error("нет идентификатора пользователя: не читается файл d.json"); },
         Error("нет идентификатора пользователя: не читается файл d.json"), {"key"}, 0s},
        {"unroutable address left out", [](auto& r) { r.unroutable = {"192.0.2.1"}; }, std::nullopt,
         plus({"key", "refresh", "servers", "ips", "log сервер «a» пропущен: недопустимый адрес 192.0.2.1",
               "prepare 192.0.2.2", "log подключаюсь: серверов 1, шлюз 10.0.0.1, карта 7", "freePort 10809",
               "config user-1 10809 1 orsan.log", "start 7", "probeServer 10809"},
              tunUp),
         0s},
        {"every address unroutable", [](auto& r) { r.unroutable = {"192.0.2.1", "192.0.2.2"}; },
         Error("нет списка серверов"),
         {"key", "refresh", "servers", "ips", "log сервер «a» пропущен: недопустимый адрес 192.0.2.1",
          "log сервер «b» пропущен: недопустимый адрес 192.0.2.2"},
         0s},
        {"third proxy probe", [&](auto& r) { r.probeServer = failing(2); }, std::nullopt,
         plus(bringUp, {"probeServer 10809", "probeServer 10809", "configureTun", "probeTun", "guardDns"}), 4s},
    };
    for (const Case& c : cases) {
        test::ControlRig r;
        c.arrange(r);
        Controller ctl(r.ops(), r.sink());
        auto before = r.clock.now();
        Failure err = ctl.startTunnel();
        EXPECT_EQ(err, c.error) << c.name;
        if (err && c.error) {
            EXPECT_EQ(err->isDriver(), c.error->isDriver()) << c.name;
        }
        EXPECT_EQ(r.events(), c.events) << c.name;
        EXPECT_EQ(r.clock.now() - before, c.slept) << c.name;
        // Only a success publishes the tunnel.
        auto s = ctl.state();
        EXPECT_EQ(s.curEngine != nullptr, !c.error) << c.name;
        if (!c.error) {
            EXPECT_EQ(s.curTunnel, r.prepared.value()) << c.name;
        }
    }
}

// A list whose entries are refused must not write its lines at every attempt: they are
// told once per list time stamp, and a list longer than the bound is cut with one line.
TEST_F(Control, LeftOutEntriesAreToldOncePerList) {
    // The server never answers, so each attempt rolls back and the next call goes through the
    // whole list again on the same controller.
    rig.probeServer = [] { return false; };
    server bad = rig.list.Servers[1];
    bad.ID = "bad";
    bad.Port = 70000;
    rig.list.Servers.push_back(bad);
    rig.unroutable = {"192.0.2.2"};
    // The port line comes first although b stands earlier in the list, because ports are checked
    // before addresses are resolved.
    const Events told = {"log сервер «bad» пропущен: неверный порт 70000",
                         "log сервер «b» пропущен: недопустимый адрес 192.0.2.2"};
    auto attempt = [&] {
        rig.clear();
        EXPECT_EQ(ctl->startTunnel(), Error("сервер не отвечает"));
        return rig.events("log сервер");
    };
    EXPECT_EQ(attempt(), told);
    EXPECT_EQ(attempt(), Events{});
    // The entries stay the same; the new time stamp alone makes the lines due again.
    rig.list.TS = 5;
    EXPECT_EQ(attempt(), told);
    EXPECT_EQ(attempt(), Events{});

    rig.list.TS = 6;
    rig.unroutable.clear();
    rig.list.Servers.clear();
    for (int i = 0; i < 300; ++i) {
        server s = bad;
        s.ID = sformat("s%d", i);
        // The bad ports sit on both sides of the bound of 256: index 255 is the last entry taken
        // and is told, index 256 is cut off and gets no line. The configuration is left with 256 -
        // 1 = 255 servers.
        s.Port = i == 255 || i == 256 ? 70000 : 443;
        rig.list.Servers.push_back(s);
    }
    rig.clear();
    EXPECT_EQ(ctl->startTunnel(), Error("сервер не отвечает"));
    EXPECT_EQ(rig.events("log в списке"), Events{"log в списке серверов 300, взяты первые 256"});
    EXPECT_EQ(rig.events("log сервер"), Events{"log сервер «s255» пропущен: неверный порт 70000"});
    EXPECT_EQ(rig.events("config"), Events{"config user-1 10809 255 orsan.log"});
    rig.clear();
    EXPECT_EQ(ctl->startTunnel(), Error("сервер не отвечает"));
    EXPECT_EQ(rig.events("log в списке"), Events{});
}

TEST_F(Control, BringUpUsesThePortItWasGiven) {
    rig.port = 41234;
    ASSERT_FALSE(ctl->startTunnel());
    // The trailing blank keeps "configureTun" out of the match.
    EXPECT_EQ(rig.events("config "), Events{"config user-1 41234 2 orsan.log"});
    EXPECT_EQ(rig.events("probeServer"), Events{"probeServer 41234"});
}

TEST_F(Control, NothingToDoWithALiveTunnelOrSwitchedOff) {
    ASSERT_FALSE(ctl->startTunnel());
    rig.clear();
    EXPECT_FALSE(ctl->startTunnel());
    ctl->connect(true);
    EXPECT_EQ(rig.events(), Events{});

    // The tunnel has to be gone first, or the live engine and not the switch would explain the
    // empty record.
    ctl->disconnect();
    ctl->setEnabled(false);
    rig.clear();
    EXPECT_FALSE(ctl->startTunnel());
    ctl->connect(true);
    EXPECT_EQ(rig.events(), Events{});
}

TEST_F(Control, AttemptOutcomes) {
    const std::string seventy(70, 'x');
    // 71 characters but 73 bytes, because the two Cyrillic letters take two bytes each in UTF-8.
    // The expected cut keeps 69 x and one letter, which shows that the limit counts characters; a
    // cut after 70 bytes would split a letter.
    const std::string seventyOne = std::string(69, 'x') + "яю";
    struct Case {
        const char* name;
        Failure error;  // of the engine start; none: success
        bool gateway;
        bool userInitiated;
        Events told;  // statuses, message boxes and log lines
        // Whether the next try is put off by 60s. That is expected for a failure while a gateway
        // exists, not when the network itself is missing.
        bool holdOff;
    };
    // The message box is expected for a driver failure in an attempt the user started, with or
    // without a gateway. An automatic attempt or another kind of error stays with the status and
    // the log.
    const Case cases[] = {
        {"success", std::nullopt, true, true, {"status подключается…", "log подключено", "status работает +"}, false},
        {"gateway", Error("сломалось"), true, true,
         {"status подключается…", "log не подключился: сломалось",
          "status не подключён, интернет идёт без VPN (сломалось)"},
         true},
        {"no gateway", Error("сломалось"), false, true,
         {"status подключается…", "log не подключился: сломалось",
          "status нет интернета, включится сам, когда появится сеть"},
         false},
        {"70 shown whole", Error(seventy), true, false,
         {"status подключается…", "log не подключился: " + seventy,
          "status не подключён, интернет идёт без VPN (" + seventy + ")"},
         true},
        {"71 cut, box whole", Error::driver(Error(seventyOne)), true, true,
         {"status подключается…", "log не подключился: " + seventyOne,
          "status не подключён, интернет идёт без VPN (" + std::string(69, 'x') + "я…)",
          "box Не удалось подключить VPN:\n" + seventyOne},
         true},
        {"driver, automatic", Error::driver(Error("нет драйвера")), true, false,
         {"status подключается…", "log не подключился: нет драйвера",
          "status не подключён, интернет идёт без VPN (нет драйвера)"},
         true},
        {"driver, no gateway", Error::driver(Error("нет драйвера")), false, true,
         {"status подключается…", "log не подключился: нет драйвера",
          "status нет интернета, включится сам, когда появится сеть", "box Не удалось подключить VPN:\nнет драйвера"},
         false},
        {"not a driver failure", Error("нет драйвера"), true, true,
         {"status подключается…", "log не подключился: нет драйвера",
          "status не подключён, интернет идёт без VPN (нет драйвера)"},
         true},
    };
    for (const Case& c : cases) {
        test::ControlRig r;
        if (c.error) r.start = [e = *c.error] { return e; };
        if (!c.gateway) r.gateway = Error("нет маршрута");
        r.clock.advance(1h);
        Controller ctl(r.ops(), r.sink());
        ctl.connect(c.userInitiated);
        Events told;
        for (auto& e : r.events())
            if (e.rfind("status", 0) == 0 || e.rfind("box", 0) == 0 ||
                (e.rfind("log", 0) == 0 && e.rfind("log подключаюсь", 0) != 0))
                told.push_back(e);
        EXPECT_EQ(told, c.told) << c.name;
        auto s = ctl.state();
        EXPECT_FALSE(s.connecting) << c.name;
        EXPECT_EQ(s.curEngine != nullptr, !c.error) << c.name;
        // The time can be compared exactly because nothing moves the rig's clock between the
        // failure and this line. TimePoint::min() means that no wait is set.
        EXPECT_EQ(s.retryAt, c.holdOff ? r.clock.now() + 60s : Clock::TimePoint::min()) << c.name;
    }
}

TEST_F(Control, DisconnectStopsThenRemovesRoutes) {
    ctl->connect(true);
    rig.clear();
    ctl->disconnect();
    // The engine stops before its host routes go, and the DNS guard is lifted after both.
    EXPECT_EQ(rig.events(), (Events{"stop", "teardown 192.0.2.1,192.0.2.2", "unguardDns", "log отключено"}));
    EXPECT_FALSE(ctl->state().curEngine);
    rig.clear();
    ctl->disconnect();
    EXPECT_EQ(rig.events(), Events{});
}

// A fake step that holds the bring-up until the test lets it go.
struct Gate {
    Signal entered, release;
    std::function<bool()> hold(bool result) {
        // The lambda refers to this Gate, which must outlive the calls into it.
        return [this, result] {
            entered.fire();
            release.wait();
            return result;
        };
    }
};

TEST_F(Control, AGuardThatFailsLeavesTheTunnelUp) {
    rig.guardDns = [] { return Failure(Error("nft: нет")); };
    ctl->connect(true);
    auto all = rig.events();
    Events tail(all.end() - 4, all.end());
    EXPECT_EQ(tail, (Events{"guardDns", "log защита от утечек DNS не включена: nft: нет", "log подключено",
                            "status работает +"}));
    EXPECT_TRUE(ctl->state().curEngine);
    rig.clear();
    ctl->disconnect();
    // The guard is lifted even though turning it on failed.
    EXPECT_EQ(rig.count("unguardDns"), 1);
}

TEST_F(Control, OneOfTwoAttemptsRuns) {
    Gate gate;
    rig.probeTun = gate.hold(true);
    std::thread first([&] { ctl->connect(true); });
    ASSERT_TRUE(gate.entered.waitFor(10s));
    std::thread second([&] { ctl->connect(true); });
    // Returning while the first is still held proves that the second attempt gave up at once and
    // did not queue.
    second.join();
    EXPECT_TRUE(ctl->state().connecting);
    gate.release.fire();
    first.join();
    EXPECT_EQ(rig.count("key"), 1);
    EXPECT_EQ(rig.events("status"), (Events{"status подключается…", "status работает +"}));
    EXPECT_FALSE(ctl->state().connecting);
}

TEST_F(Control, ManyAttemptsAtOnceAdmitOne) {
    std::vector<std::thread> tasks;
    for (int i = 0; i < 8; ++i) tasks.emplace_back([&] { ctl->connect(false); });
    for (auto& t : tasks) t.join();
    // Holds for any schedule: a later task meets either the running attempt or the live tunnel,
    // and both turn it away before the key is read.
    EXPECT_EQ(rig.count("key"), 1);
    EXPECT_EQ(rig.count("status подключается…"), 1);
    EXPECT_TRUE(ctl->state().curEngine);
}

TEST_F(Control, DisconnectWaitsForTheBringUpThenRemovesIt) {
    Gate gate;
    rig.probeTun = gate.hold(true);
    std::thread attempt([&] { ctl->connect(true); });
    ASSERT_TRUE(gate.entered.waitFor(10s));
    Signal tornDown;
    std::thread teardown([&] {
        ctl->disconnect();
        tornDown.fire();
    });
    // A wait meant to run out: the tear-down must still be blocked while the bring-up is held.
    EXPECT_FALSE(tornDown.waitFor(200ms));
    gate.release.fire();
    ASSERT_TRUE(tornDown.waitFor(10s));
    teardown.join();
    attempt.join();
    auto all = rig.events();
    auto published = std::find(all.begin(), all.end(), "probeTun");
    auto stopped = std::find(all.begin(), all.end(), "stop");
    // This would also hold with no stop in the record, as find then gives the end; the count below
    // rules that out.
    EXPECT_LT(published, stopped);
    EXPECT_EQ(rig.count("stop"), 1);
    EXPECT_EQ(rig.count("log отключено"), 1);
    EXPECT_FALSE(ctl->state().curEngine);
}

TEST_F(Control, SwitchOffDuringASuccessfulBringUp) {
    Gate gate;
    rig.probeTun = gate.hold(true);
    std::thread attempt([&] { ctl->connect(true); });
    ASSERT_TRUE(gate.entered.waitFor(10s));
    // The disable click: enabled off, then a tear-down task and its status.
    ctl->setEnabled(false);
    // The switch is already off before this task starts and before the gate opens, so the attempt
    // finds it off once its probe returns.
    std::thread disable([&] { ctl->disconnect(); });
    gate.release.fire();
    attempt.join();
    disable.join();
    auto s = ctl->state();
    EXPECT_FALSE(s.curEngine);
    EXPECT_FALSE(s.connecting);
    EXPECT_EQ(rig.events("status").back(), "status выключен");
    EXPECT_EQ(rig.count("stop"), 1);
    EXPECT_EQ(rig.count("teardown 192.0.2.1,192.0.2.2"), 1);
    EXPECT_EQ(rig.count("log подключено"), 0);
}

// The disable click comes while the attempt probes; its tear-down waits for the roll-back
// and shows "выключен" before the attempt tells its failure.
TEST_F(Control, SwitchOffDuringAFailingAttempt) {
    for (bool gateway : {true, false}) {
        test::ControlRig r;
        Gate gate;
        r.probeTun = gate.hold(false);
        if (!gateway) r.gateway = Error("нет маршрута");
        Signal disabled;
        auto ops = r.ops();
        // Holds back the attempt's failure line until the disable task is done, which fixes the
        // order of the statuses. base is a copy of the original log, made before the assignment
        // replaces it.
        ops.log = [&, base = ops.log](const std::string& line) {
            if (line.rfind("не подключился", 0) == 0) disabled.wait();
            base(line);
        };
        Controller c(ops, r.sink());
        std::thread attempt([&] { c.connect(true); });
        ASSERT_TRUE(gate.entered.waitFor(10s));
        c.setEnabled(false);
        std::thread disable([&] {
            c.disconnect();
            // disconnect gives no status of its own, so the test sends the one that follows a
            // click. The second "выключен" expected below is therefore the attempt's.
            r.sink()("выключен", false);
            disabled.fire();
        });
        gate.release.fire();
        attempt.join();
        disable.join();
        auto s = c.state();
        EXPECT_FALSE(s.curEngine) << gateway;
        EXPECT_FALSE(s.connecting) << gateway;
        EXPECT_EQ(r.events("status"), (Events{"status подключается…", "status выключен", "status выключен"}))
            << gateway;
        EXPECT_EQ(r.count("log не подключился: сервер отвечает, но трафик через адаптер не идёт"), 1) << gateway;
    }
}

TEST_F(Control, ConnectingStaysSetWhileTheMessageBoxIsOpen) {
    Gate gate;
    rig.start = [] { return Error::driver(Error("нет драйвера")); };
    auto ops = rig.ops();
    ops.messageBox = [&](const std::string&) { gate.hold(true)(); };
    // A controller of its own, since the fixture's was built from operations without the blocking
    // box.
    Controller boxed(ops, rig.sink());
    std::thread attempt([&] { boxed.connect(true); });
    ASSERT_TRUE(gate.entered.waitFor(10s));
    EXPECT_TRUE(boxed.state().connecting);
    // Called on the test's thread while the box is open: it has to return without a new attempt,
    // which would read the key again.
    boxed.connect(true);
    EXPECT_EQ(rig.count("key"), 1);
    gate.release.fire();
    attempt.join();
    EXPECT_FALSE(boxed.state().connecting);
}

}  // namespace
}  // namespace orsan

namespace orsan {
namespace {

// Menu clicks, the watchdog and tear-downs all at once: every engine that was started is
// stopped or is the live one, and nothing is left attempting.
TEST(ControlStress, NoEngineIsLost) {
    test::ControlRig rig;
    Controller ctl(rig.ops(), rig.sink());
    std::vector<std::thread> tasks;
    for (int t = 0; t < 4; ++t) {
        tasks.emplace_back([&, t] {
            int failures = 0;
            for (int i = 0; i < 200; ++i) {
                // Adding t shifts the cycle, so the four threads begin with different actions.
                switch ((i + t) % 4) {
                    case 0: ctl.connect(t % 2 == 0); break;
                    case 1: ctl.setEnabled(i % 3 != 0); break;
                    case 2: failures = ctl.watchdogTick(failures); break;
                    case 3: ctl.disconnect(); break;
                }
            }
        });
    }
    for (auto& t : tasks) t.join();
    auto s = ctl.state();
    EXPECT_FALSE(s.connecting);
    // Whatever the order was, starts and stops balance except for a live engine: 37 starts and 36
    // stops are right if one is still running.
    EXPECT_EQ(rig.events("start ").size(), rig.events("stop").size() + (s.curEngine ? 1 : 0));
    ctl.disconnect();
    EXPECT_EQ(rig.events("start ").size(), rig.events("stop").size());
}

}  // namespace
}  // namespace orsan
