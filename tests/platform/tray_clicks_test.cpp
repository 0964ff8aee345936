#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/tray_common.h"

namespace orsan::platform {
namespace {

using namespace std::chrono_literals;

// Offers until a waiting task takes the click.
void offerUntilTaken(ClickGate& gate, TrayItem item) {
    while (!gate.offer(item)) std::this_thread::sleep_for(1ms);
}

TEST(ClickGate, ClicksReachOnlyAWaitingTask) {
    ClickGate gate;
    EXPECT_FALSE(gate.offer(1));  // nobody waits: dropped
    auto got = std::async(std::launch::async, [&] { return gate.wait(); });
    offerUntilTaken(gate, 2);
    EXPECT_EQ(got.get(), 2);

    // The kept click waits for the next task.
    gate.offerKept(9);
    EXPECT_EQ(gate.wait(), 9);
}

TEST(ClickGate, CloseEndsEveryWait) {
    ClickGate gate;
    auto got = std::async(std::launch::async, [&] { return gate.wait(); });
    offerUntilTaken(gate, 3);
    EXPECT_EQ(got.get(), 3);
    auto after = std::async(std::launch::async, [&] { return gate.wait(); });
    gate.close();
    EXPECT_EQ(after.get(), std::nullopt);
    EXPECT_FALSE(gate.offer(4));
    gate.offerKept(5);
    EXPECT_EQ(gate.wait(), std::nullopt);
}

}  // namespace
}  // namespace orsan::platform
