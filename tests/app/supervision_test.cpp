/*
 * Drives the controller's watchdog tick, its server-list pass and the two loops around them, with
 * a rig in place of the network, the engine and the clock. The rig writes outside calls, log lines
 * and statuses as text into one event list, so a test can check both what was done and in which
 * order. Most tests connect, clear that list, move the fake clock, run a tick and compare the
 * events. A tick takes the count of failed probes in a row and returns the new one, which the
 * caller must hand to the next tick. The loop tests also wrap single operations or the clock, to
 * step in at an exact moment.
 */
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "app/control_rig.h"

namespace orsan {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

const Events tearDown = {"stop", "teardown 192.0.2.1,192.0.2.2", "log отключено"};

class Watchdog : public ::testing::Test {
protected:
    // A live tunnel through 10.0.0.1 on interface 7; the events so far are dropped.
    void live() {
        ctl->connect(true);
        // A failed ASSERT returns from this helper alone, so the calling test would still run on,
        // with the connect's events not cleared.
        ASSERT_TRUE(ctl->state().curEngine);
        rig.clear();
    }
    // Moves the clock by 8 s, the watchdog loop's own interval, before the tick. The argument
    // stands for the count left by earlier ticks, the result is the count for the next one.
    int tick(int failures = 0) {
        rig.clock.advance(8s);
        return ctl->watchdogTick(failures);
    }

    test::ControlRig rig;
    // Declared after the rig because it is built from the rig's operations and sink. Members go in
    // reverse order, so the controller is destroyed while the rig still exists.
    std::unique_ptr<Controller> ctl = std::make_unique<Controller>(rig.ops(), rig.sink());
};

TEST_F(Watchdog, SwitchedOffOrAttemptingChangesNothing) {
    live();
    ctl->setEnabled(false);
    // The tunnel is still up here, since setEnabled alone does not tear it down. The tick must
    // leave it alone and drop the two failures it was given.
    EXPECT_EQ(tick(2), 0);
    EXPECT_EQ(rig.events(), Events{});
    ctl->setEnabled(true);
    ctl->disconnect();
    rig.clear();

    // A tick while another task's attempt holds the bring-up.
    Signal entered, release;
    // Parks the attempt inside its probe: entered tells the test that the bring-up has got this
    // far, release lets it go on.
    rig.probeTun = [&] {
        entered.fire();
        release.wait();
        return true;
    };
    std::thread attempt([&] { ctl->connect(true); });
    ASSERT_TRUE(entered.waitFor(10s));
    // The parked attempt has already written events, so the list cannot be compared with an empty
    // one. While that thread waits, a longer list could come from the tick alone.
    auto before = rig.events().size();
    EXPECT_EQ(tick(2), 0);
    EXPECT_EQ(rig.events().size(), before);
    // Must come before the join, as the attempt would otherwise wait in its probe for good and the
    // join with it.
    release.fire();
    attempt.join();
}

TEST_F(Watchdog, HoldOffAfterAFailedAttempt) {
    // After a failure with a gateway the next attempt waits out a hold-off of 60 s. Tick 7 comes
    // at 56 s and is too early, tick 8 at 64 s retries. Without a gateway there is no hold-off,
    // and the tick at 8 s retries.
    struct Case {
        const char* name;
        bool gateway;
        int firstRetryTick;
    } cases[] = {{"gateway", true, 8}, {"no gateway", false, 1}};
    for (const auto& c : cases) {
        test::ControlRig r;
        r.start = [] { return Error("не запустился"); };
        if (!c.gateway) r.gateway = Error("нет маршрута");
        Controller ctl(r.ops(), r.sink());
        ctl.connect(true);
        // Each attempt asks for the key once, even one that then finds no gateway, so "key" events
        // count attempts.
        ASSERT_EQ(r.count("key"), 1);
        int retriedAt = 0;
        for (int t = 1; t <= 10 && !retriedAt; ++t) {
            r.clock.advance(8s);
            // With no engine there is nothing to probe, so the count of 2 comes back unchanged,
            // also from the tick that retries and fails again.
            EXPECT_EQ(ctl.watchdogTick(2), 2) << c.name;
            if (r.count("key") > 1) retriedAt = t;
        }
        EXPECT_EQ(retriedAt, c.firstRetryTick) << c.name;
    }
}

TEST_F(Watchdog, EngineEndedByItself) {
    live();
    // Stands for the engine process ending without a stop from the controller. The tick must
    // notice this before it probes or looks at the network.
    ctl->state().curEngine->done.fire();
    EXPECT_EQ(tick(2), 0);
    auto all = rig.events();
    // The clean-up is compared event by event, up to the log line that ends it. The bring-up after
    // it is checked more loosely, by one "key" and the last status.
    Events head(all.begin(), all.begin() + 5);
    EXPECT_EQ(head, (Events{"log движок завершился сам, запускаю заново", "stop", "teardown 192.0.2.1,192.0.2.2",
                            "unguardDns", "log отключено"}));
    EXPECT_EQ(rig.count("key"), 1);
    EXPECT_EQ(all.back(), "status работает +");
    // The old engine's signal has fired, so an unfired one shows that the state now holds a new
    // engine.
    EXPECT_FALSE(ctl->state().curEngine->done.fired());
}

TEST_F(Watchdog, NoGatewayKeepsTheTunnel) {
    live();
    auto engineBefore = ctl->state().curEngine;
    rig.gateway = Error("нет маршрута");
    // Without a gateway a probe would say nothing about the tunnel. The tick therefore ends after
    // the query, returns 0 in place of the 2 it was given, and repeats the status each time.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(tick(2), 0);
    EXPECT_EQ(rig.events(), (Events{"gateway", "status нет интернета, включится сам, когда появится сеть", "gateway",
                                    "status нет интернета, включится сам, когда появится сеть"}));
    EXPECT_EQ(ctl->state().curEngine, engineBefore);
}

TEST_F(Watchdog, NetworkChangeMovesTheTunnel) {
    live();
    struct Case {
        GatewayRoute now;
        bool pinned;  // the host routes through the tunnel's gateway are all there
    } cases[] = {{{"10.0.0.9", 12}, true}, {{"10.0.0.9", 12}, true}, {{"10.0.0.9", 3}, true},
                 {{"10.0.0.1", 3}, true}, {{"10.0.0.1", 3}, false}, {{"10.0.0.1", 3}, true}};
    GatewayRoute was{"10.0.0.1", 7};
    for (const auto& c : cases) {
        rig.clear();
        rig.gateway = c.now;
        rig.routesPinned = c.pinned;
        // Starts from one failed probe. The probe after the route check succeeds, which sets the
        // count back to 0.
        EXPECT_EQ(tick(1), 0);
        Events expected{"gateway"};
        auto index = std::to_string(c.now.ifIndex);
        std::string pin = "setServerRoute " + c.now.gw + " " + index + " 192.0.2.1,192.0.2.2";
        if (!(c.now == was)) {
            // On a changed network the routes are not queried first, since they would belong to
            // the old gateway. The engine gets the new interface before the server routes are set.
            expected.insert(expected.end(), {"log сменилась сеть: шлюз " + c.now.gw + ", карта " + index, "write if " + index + "\n", pin});
        } else {
            expected.push_back("pinned " + was.gw + " " + std::to_string(was.ifIndex));
            // Same network, routes gone (the interface went down and came back): pinned
            // again, and the engine, bound to the same interface, is told nothing.
            if (!c.pinned)
                expected.insert(expected.end(), {"log маршруты к серверам пропали, прокладываю заново: шлюз " + c.now.gw + ", карта " + index, pin});
        }
        expected.insert(expected.end(), {"probeTun", "status работает +"});
        EXPECT_EQ(rig.events(), expected) << c.now.gw << " " << c.now.ifIndex << " " << c.pinned;
        // The stored tunnel must follow the move, because the next tick compares the gateway with
        // it. A stale value would make every later tick look like another change.
        EXPECT_EQ(ctl->state().curTunnel, (tunnelState{c.now.gw, c.now.ifIndex, {"192.0.2.1", "192.0.2.2"}}));
        was = c.now;
    }
}

TEST_F(Watchdog, ProbeFailures) {
    struct Case {
        const char* name;
        std::vector<bool> probes;  // of the ticks; later probes succeed
        bool reconnect;
    } cases[] = {{"twice, then good", {false, false, true}, false}, {"three times", {false, false, false}, true}};
    for (const auto& c : cases) {
        test::ControlRig r;
        Controller ctl(r.ops(), r.sink());
        ctl.connect(true);
        r.clear();
        // std::function copies its target, so the queue sits behind a shared pointer: copies of
        // the probe then use up the same results.
        auto results = std::make_shared<std::deque<bool>>(c.probes.begin(), c.probes.end());
        r.probeTun = [results] {
            // Once the listed results are used up the probe succeeds, so the reconnect after the
            // third failure can reach its working status.
            if (results->empty()) return true;
            bool ok = results->front();
            results->pop_front();
            return ok;
        };
        std::vector<int> counts;
        for (size_t i = 0; i < c.probes.size(); ++i) {
            r.clock.advance(8s);
            counts.push_back(ctl.watchdogTick(counts.empty() ? 0 : counts.back()));
        }
        // Both cases give 1, 2, 0, for different reasons: a good third probe clears the count, and
        // so does the reconnect after a third failure. The stop and key counts below tell them
        // apart.
        EXPECT_EQ(counts, (std::vector<int>{1, 2, 0})) << c.name;
        Events lost(2, "status связь пропала, переподключаюсь…");
        Events logs{"log нет связи через VPN (1)", "log нет связи через VPN (2)"};
        if (c.reconnect) {
            lost.push_back(lost[0]);
            logs.push_back("log нет связи через VPN (3)");
        }
        Events statuses = r.events("status ");
        // Compares just the first statuses, because a good probe or the reconnect adds more after
        // them.
        EXPECT_EQ(Events(statuses.begin(), statuses.begin() + lost.size()), lost) << c.name;
        EXPECT_EQ(r.events("log нет связи"), logs) << c.name;
        EXPECT_EQ(r.count("stop"), c.reconnect ? 1 : 0) << c.name;
        EXPECT_EQ(r.count("key"), c.reconnect ? 1 : 0) << c.name;
        EXPECT_EQ(statuses.back(), "status работает +") << c.name;
    }
}

TEST_F(Watchdog, CountingGoesOnAcrossTicksWithoutEngine) {
    rig.start = [] { return Error("нет"); };
    rig.gateway = Error("нет маршрута");
    // No connect has run, so the tick finds no engine to probe. It must hand back the 2 it got and
    // not start the count again.
    EXPECT_EQ(tick(2), 2);
}

// A click or another task's reconnect while the tick or the pass waits on the network:
// what the loop found then is not shown, logged or acted on.
TEST(Loops, AChangeDuringTheWaitHasTheLastWord) {
    enum Where { gatewayQuery, probe, fetch };
    struct Case {
        const char* name;
        Where where;
        bool probeThrough;
        // Passed to the tick as its count so far. With 2, a failed probe is the third in a row, at
        // which an undisturbed tick would reconnect.
        int failures;
        bool disable;  // else another task replaces the tunnel
    } cases[] = {
        {"probe through, disable", probe, true, 0, true},
        {"probe failed, disable", probe, false, 0, true},
        {"third failed probe, disable", probe, false, 2, true},
        {"third failed probe, replaced", probe, false, 2, false},
        {"no gateway, disable", gatewayQuery, true, 0, true},
        {"new list, disable", fetch, true, 0, true},
        {"new list, replaced", fetch, true, 0, false},
    };
    for (const auto& c : cases) {
        test::ControlRig r;
        auto ops = r.ops();
        std::unique_ptr<Controller> ctl;
        std::function<void()> during;
        // The number of events right after the change. A longer list at the end means the loop
        // still did or reported something on its outdated finding.
        size_t after = 0;
        // Runs the change once, at the loop's own call.
        auto changeNow = [&] {
            // Emptied before it is run, because a replacing change connects again and so passes
            // through these same hooks. Without this the change would start itself over. It is
            // also empty during the first connect, which therefore runs undisturbed.
            auto change = std::exchange(during, nullptr);
            if (!change) return false;
            change();
            after = r.events().size();
            return true;
        };
        // The init-capture copies the rig's function before the assignment replaces it, so base
        // calls the rig and not this lambda.
        ops.probeTun = [&, base = ops.probeTun] {
            bool ok = base();
            if (c.where == probe && changeNow()) return c.probeThrough;
            return ok;
        };
        ops.defaultGateway = [&, base = ops.defaultGateway]() -> Result<GatewayRoute> {
            auto gw = base();
            // The answer is the one found before the change, delivered after it. Just the call
            // that ran the change returns the error, and the others pass on the rig's gateway.
            if (c.where == gatewayQuery && changeNow()) return Error("нет маршрута");
            return gw;
        };
        ops.refreshServers = [&, base = ops.refreshServers] {
            base();
            changeNow();
            return true;
        };
        // Built after the three hooks are in place, so that the controller gets the wrapped
        // operations.
        ctl = std::make_unique<Controller>(ops, r.sink());
        ctl->connect(true);
        auto first = ctl->state().curEngine;
        ASSERT_TRUE(first) << c.name;
        during = [&] {
            if (c.disable) {
                ctl->setEnabled(false);
                ctl->disconnect();
                // The controller's disconnect does not report this status, so the test sends it as
                // the caller that switched the VPN off.
                r.sink()("выключен", false);
            } else {
                ctl->disconnect();
                ctl->connect(false);
            }
        };
        r.clock.advance(8s);
        if (c.where == fetch) {
            ctl->listRefresherPass();
        } else {
            EXPECT_EQ(ctl->watchdogTick(c.failures), 0) << c.name;
        }
        // Still set would mean that the loop never reached the hooked call, and the checks below
        // would prove nothing.
        EXPECT_FALSE(during) << c.name;
        EXPECT_EQ(r.events().size(), after) << c.name << ": " << r.events().back();
        auto s = ctl->state();
        if (c.disable) {
            EXPECT_EQ(r.events("status").back(), "status выключен") << c.name;
            EXPECT_FALSE(s.curEngine) << c.name;
        } else {
            EXPECT_EQ(r.events("status").back(), "status работает +") << c.name;
            // The engine must be the one the change started: neither the first one nor none, as a
            // tear-down by the loop would leave.
            EXPECT_TRUE(s.curEngine && s.curEngine != first) << c.name;
        }
    }
}

TEST(Loops, SleepFirst) {
    struct Case {
        const char* name;
        bool watchdog;
        Clock::Duration first;
    } cases[] = {{"watchdog", true, 8s}, {"list refresher", false, 600s}};
    for (const auto& c : cases) {
        test::ControlRig rig;
        Signal stop;
        std::vector<Clock::Duration> seen;
        auto ops = rig.ops();
        auto start = rig.clock.now();
        // Notes the fake time of a loop's first action and fires stop, so that the loop, which
        // runs on this thread, returns.
        auto record = [&] {
            seen.push_back(rig.clock.now() - start);
            stop.fire();
        };
        // No connect has run, so the watchdog's first tick starts an attempt, and asking for the
        // key is the sign of it.
        ops.keyForConnect = [&] { return record(), Result<std::string>(std::string("user-1")); };
        ops.refreshServers = [&] { return record(), false; };
        Controller ctl(ops, rig.sink());
        if (c.watchdog)
            ctl.watchdog(stop);
        else
            ctl.listRefresher(stop);
        ASSERT_FALSE(seen.empty()) << c.name;
        EXPECT_EQ(seen[0], c.first) << c.name;
    }
}

// The fake clock, with a call before every wait of the loop.
class HookedClock final : public Clock {
public:
    explicit HookedClock(test::FakeClock& base) : base_(base) {}
    TimePoint now() override { return base_.now(); }
    void sleep(Duration d) override { base_.sleep(d); }
    bool waitFor(const Signal& signal, Duration d) override {
        // Waits are numbered from 1. The hook runs before the real wait begins, so a signal fired
        // in it is already there when the wait looks.
        if (beforeWait) beforeWait(++waits);
        return base_.waitFor(signal, d);
    }
    std::function<void(int)> beforeWait;
    int waits = 0;

private:
    test::FakeClock& base_;
};

// A resume ends the sleep in progress, or the next one when it comes during a tick; the
// tick then runs at once and is the usual one. A resume while no tunnel is wanted or
// while the hold-off runs starts nothing.
TEST(Loops, AResumeRunsTheWatchdogsTickNow) {
    enum When { duringSleep, duringTick, never };
    struct Case {
        const char* name;
        When when;
        bool failedAttempt;  // no tunnel, a hold-off of 60 s from the start
        // Four ticks are recorded. With a resume the third has the same second as the second,
        // because the wait between them ends at once, and the fourth comes a full 8 s later.
        std::vector<int> tickAt;  // seconds of the fake clock at each tick
    } cases[] = {
        {"during the sleep", duringSleep, false, {8, 16, 16, 24}},
        {"during the tick", duringTick, false, {8, 16, 16, 24}},
        {"no resume", never, false, {8, 16, 24, 32}},
        {"hold-off", duringSleep, true, {8, 16, 16, 24}},
    };
    for (const auto& c : cases) {
        test::ControlRig rig;
        HookedClock clock(rig.clock);
        auto ops = rig.ops();
        ops.clock = &clock;
        if (c.failedAttempt) rig.start = [] { return Error("не запустился"); };
        Controller ctl(ops, rig.sink());
        ctl.connect(true);
        rig.clear();
        auto start = rig.clock.now();
        Signal stop;
        std::vector<int> tickAt;
        std::vector<Events> tickEvents;
        int probes = 0;
        rig.probeTun = [&] {
            // The rig's probe is set after the connect, so probes are counted from the first tick.
            // The second one belongs to the tick at 16 s, and the resume lands in the middle of
            // it.
            if (c.when == duringTick && ++probes == 2) ctl.resume();
            return true;
        };
        auto tickDone = [&] {
            tickAt.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(rig.clock.now() - start).count()));
            tickEvents.push_back(rig.events());
            rig.clear();
            // Ends the loop at its fifth wait, after four ticks.
            if (tickAt.size() == 4) stop.fire();
        };
        clock.beforeWait = [&](int n) {
            // Wait n comes after tick n - 1, so that tick is recorded here. Nothing has run before
            // the first wait.
            if (n > 1) tickDone();
            // Must follow tickDone, which clears the events: the resume then counts towards the
            // third tick and not the second.
            if (c.when == duringSleep && n == 3) ctl.resume();
        };
        ctl.watchdog(stop);
        EXPECT_EQ(tickAt, c.tickAt) << c.name;
        ASSERT_EQ(tickEvents.size(), 4u) << c.name;
        // The hold-off of 60 s is still running at 24 s, so after a failed attempt each tick, the
        // resumed one included, does nothing.
        Events usual = c.failedAttempt ? Events{} : Events{"gateway", "pinned 10.0.0.1 7", "probeTun", "status работает +"};
        size_t resumed = 0;
        for (size_t i = 0; i < tickEvents.size(); ++i) {
            Events got = tickEvents[i];
            // The wake-up line is taken out and counted, so the rest of each tick can be compared
            // with the usual one. Over the four ticks it must appear exactly once.
            resumed += std::erase(got, "log компьютер проснулся, проверяю связь");
            EXPECT_EQ(got, usual) << c.name << " tick " << i;
        }
        EXPECT_EQ(resumed, c.when == never ? 0u : 1u) << c.name;
        EXPECT_EQ(rig.count("key"), 0) << c.name;
    }
}

TEST(Loops, RefresherReconnectsOnlyForANewListWhileLive) {
    struct Case {
        bool newList, live, enabled, reconnect;
    } cases[] = {
        {true, true, true, true},    {false, true, true, false}, {true, false, true, false},
        {true, true, false, false},  {false, false, false, false},
    };
    for (const auto& c : cases) {
        test::ControlRig r;
        Controller ctl(r.ops(), r.sink());
        if (c.live) ctl.connect(true);
        // Set after the connect, which gives the case of a live tunnel with the VPN switched off.
        // A new list must not restart that one.
        ctl.setEnabled(c.enabled);
        r.clear();
        r.refresh = [&] { return c.newList; };
        ctl.listRefresherPass();
        Events expected{"refresh"};
        if (c.reconnect) {
            expected.insert(expected.end(), {"status обновился список серверов, переподключаюсь…", "stop",
                                             "teardown 192.0.2.1,192.0.2.2", "unguardDns", "log отключено",
                                             "status подключается…",
                                             "key"});
        }
        auto all = r.events();
        // A reconnect goes on after "key", so just the beginning is compared. The min keeps the
        // range inside the list when there are fewer events than expected, and the comparison then
        // fails normally.
        EXPECT_EQ(Events(all.begin(), all.begin() + std::min(all.size(), expected.size())), expected)
            << c.newList << c.live << c.enabled;
        if (!c.reconnect) {
            EXPECT_EQ(all.size(), 1u);
        }
        // The pass keeps things as they were: a live tunnel is still up or replaced by a new one,
        // and a missing one is not started.
        EXPECT_EQ(ctl.state().curEngine != nullptr, c.live) << c.newList << c.live << c.enabled;
    }
}

}  // namespace
}  // namespace orsan
