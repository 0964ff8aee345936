/*
 * Checks how a balancer picks a bridge from probe results, and how the observatory gathers those
 * results. The picking test feeds fixed statuses to the least-ping strategy, with no probing. The
 * observatory tests run the real schedule with a scripted prober and a fake clock, so intervals of
 * 30 seconds pass without real waiting. One test joins the two halves and lets the balancer pick
 * from what the observatory recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/signal.h"
#include "proxy/balancer.h"
#include "proxy/observatory_probe.h"
#include "support/fake_clock.h"

namespace orsan::proxy {
namespace {

using namespace std::chrono_literals;

// An observatory whose results are whatever the test last set. Order matters, since the strategy
// settles ties by position in the list.
class FixedObservatory final : public Observatory {
public:
    Failure start() override { return std::nullopt; }
    void close() override {}
    std::vector<OutboundStatus> statuses() const override {
        std::lock_guard lock(mu);
        return list;
    }
    void set(std::vector<OutboundStatus> s) {
        std::lock_guard lock(mu);
        list = std::move(s);
    }
    // Mutable because the const statuses() has to lock it too.
    mutable std::mutex mu;
    std::vector<OutboundStatus> list;
};

TEST(LeastPing, ChoosesTheFastestLiveBridgeAndFallsBack) {
    FixedObservatory watch;
    BalancerConfig config;
    config.Tag = "auto";
    config.Selector = {"br-"};
    config.Strategy = "leastping";
    config.FallbackTag = "direct-d";
    struct Case {
        const char* name;
        std::vector<OutboundStatus> statuses;
        std::string pick;
    } cases[] = {
        {"before the first results", {}, "direct-d"},
        {"fastest alive", {{"br-a", true, 80ms}, {"br-b", true, 20ms}, {"br-c", true, 50ms}}, "br-b"},
        {"dead never chosen", {{"br-a", true, 80ms}, {"br-b", false, 1ms}}, "br-a"},
        {"all dead", {{"br-a", false, 80ms}, {"br-b", false, 20ms}}, "direct-d"},
        {"tie goes to the first result", {{"br-c", true, 30ms}, {"br-a", true, 30ms}}, "br-c"},
        {"not a candidate", {{"direct-d", true, 1ms}, {"br-a", true, 9ms}}, "br-a"},
        {"recovered comes back", {{"br-a", true, 80ms}, {"br-b", true, 10ms}}, "br-b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        watch.set(c.statuses);
        // The selector leaves three candidates of these five tags. That is why direct-d at 1ms
        // loses to br-a at 9ms, and is picked only as the fallback when no candidate is alive.
        Balancer b(config, {"br-a", "br-b", "br-c", "direct-d", "freedom"}, makeLeastPing(&watch));
        EXPECT_EQ(b.pick(), c.pick);
    }
}

TEST(Observatory, ScheduleOnAFakeClock) {
    test::FakeClock clock;
    std::mutex mu;
    std::map<std::string, int> probes;
    Prober prober = [&](const std::string& tag) {
        std::lock_guard lock(mu);
        ++probes[tag];
        // br-dead reports the same 20ms as br-fast, so only the alive flag sets them apart.
        return OutboundStatus{tag, tag != "br-dead", tag == "br-slow" ? 300ms : 20ms};
    };
    ObservatoryConfig config;
    config.SubjectSelector = {"br-"};
    config.ProbeInterval = 30s;
    config.EnableConcurrency = true;
    ProbingObservatory watch(config, {"direct-x", "br-slow", "br-fast", "br-dead", "freedom"}, prober, clock);
    // start() returns an optional failure, so false means it started.
    ASSERT_FALSE(watch.start());
    while (watch.rounds() < 3) std::this_thread::sleep_for(1ms);
    watch.close();
    // The prober writes the map under this lock from the observatory's side, so the reads here
    // take it as well.
    std::lock_guard lock(mu);
    EXPECT_EQ(probes.count("direct-x"), 0u);
    EXPECT_EQ(probes.count("freedom"), 0u);
    // At least 3, not exactly: another round may begin between the wait above and close().
    EXPECT_GE(probes["br-fast"], 3);
    // Equal counts show that no round left out one of the two.
    EXPECT_EQ(probes["br-fast"], probes["br-slow"]);
    auto st = watch.statuses();
    ASSERT_EQ(st.size(), 3u);
    for (const auto& s : st) EXPECT_EQ(s.Alive, s.Tag != "br-dead") << s.Tag;
    // Rounds are a probe interval apart.
    EXPECT_GE(clock.now() - Clock::TimePoint{}, 3 * 30s - 30s);
}

// A result counts once it is in, not when the probes sorted before it are done; ties then
// go to the bridge that answered first.
TEST(Observatory, ResultsCountAsTheyArrive) {
    test::FakeClock clock;
    Signal release;
    Prober prober = [&](const std::string& tag) {
        // Holds br-a back until the test fires the signal. The limit of 10 seconds lets the test
        // end even if that never happens.
        if (tag == "br-a") release.waitFor(10s);
        return OutboundStatus{tag, true, 40ms};
    };
    ObservatoryConfig config;
    config.SubjectSelector = {"br-"};
    config.ProbeInterval = 30s;
    config.EnableConcurrency = true;
    ProbingObservatory watch(config, {"br-a", "br-b"}, prober, clock);
    ASSERT_FALSE(watch.start());
    // A real-time deadline, so that an observatory that publishes nothing fails the checks below
    // instead of hanging the loop.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (watch.statuses().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    // The copy must be taken before the release, after which br-a's result may join the list.
    auto early = watch.statuses();
    release.fire();
    while (watch.rounds() < 1) std::this_thread::sleep_for(1ms);
    watch.close();
    ASSERT_EQ(early.size(), 1u) << "br-b waited for the stalled br-a";
    EXPECT_EQ(early[0].Tag, "br-b");
    BalancerConfig bc;
    bc.Tag = "auto";
    bc.Selector = {"br-"};
    // Both bridges report 40ms, so the order of arrival decides. Going by tag order would give
    // br-a.
    EXPECT_EQ(Balancer(bc, {"br-a", "br-b"}, makeLeastPing(&watch)).pick(), "br-b");
}

TEST(Observatory, NoSubjectsNoProbes) {
    test::FakeClock clock;
    std::atomic<int> probes{0};
    ObservatoryConfig config;
    config.SubjectSelector = {"br-"};
    // Neither tag starts with the selector's prefix, so there is nothing to watch.
    ProbingObservatory watch(config, {"direct-a", "freedom"}, [&](const std::string& tag) {
        ++probes;
        return OutboundStatus{tag, true, 1ms};
    }, clock);
    ASSERT_FALSE(watch.start());
    // Leaves real time for an unwanted probe to show up before the count is checked.
    std::this_thread::sleep_for(50ms);
    watch.close();
    EXPECT_EQ(probes, 0);
    EXPECT_TRUE(watch.statuses().empty());
}

}  // namespace
}  // namespace orsan::proxy
