/*
 * Checks that one fire releases four waiting threads and that the signal stays fired: firing again
 * changes nothing, and a later wait of zero seconds succeeds at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/signal.h"
#include "base/task.h"

namespace orsan {
namespace {

TEST(Signal, ManyWaitersSeeOneFire) {
    Signal s;
    EXPECT_FALSE(s.waitFor(std::chrono::milliseconds(1)));
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { s.wait(); ++woke; });
    startTask([&] { s.fire(); });
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke, 4);
    EXPECT_TRUE(s.fired());
    s.fire();
    EXPECT_TRUE(s.waitFor(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace orsan
