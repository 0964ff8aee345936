/*
 * Checks how retry spaces its tries, on a fake clock, and that freePort keeps a preferred port
 * that is free.
 */
#include <gtest/gtest.h>

#include "app/probes.h"
#include "platform/listen.h"
#include "support/fake_clock.h"

namespace orsan {
namespace {

using namespace std::chrono_literals;

TEST(Probes, RetryPausesOnlyBetweenTries) {
    struct Case {
        int succeedAt;  // 0: never
        bool result;
        int tries, sleeps;
    } cases[] = {{1, true, 1, 0}, {3, true, 3, 2}, {4, true, 4, 3}, {0, false, 4, 3}};
    for (const auto& c : cases) {
        test::FakeClock clock;
        int tries = 0;
        // Success on the third try means two pauses, so the clock moves 4 s. Four failures mean
        // three pauses and 6 s, with none after the last.
        bool got = retry(4, 2s, [&] { return ++tries == c.succeedAt; }, clock);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(tries, c.tries);
        EXPECT_EQ(clock.sleeps(), c.sleeps);
        EXPECT_EQ(clock.now() - Clock::TimePoint{}, c.sleeps * 2s);
    }
}

TEST(Probes, FreePortPrefersTheGivenOne) {
    auto spare = platform::tryListenLoopback(0);
    ASSERT_TRUE(spare);
    EXPECT_EQ(freePort(*spare), *spare);
}

}  // namespace
}  // namespace orsan
