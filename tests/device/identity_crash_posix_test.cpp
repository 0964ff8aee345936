#include <gtest/gtest.h>

#include "device/identity.h"
#include "support/crash_posix.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

// The writer killed before each of its system calls in turn: the identity read afterwards
// is the old one or the new one, never a fresh one.
TEST(DeviceCrash, EveryStepOfASaveLeavesTheOldOrTheNewIdentity) {
    test::TempAppData appData;
    const std::string oldID = newUUID(), newID = newUUID();
    int oldSeen = 0, newSeen = 0;
    for (int step = 0;; ++step) {
        ASSERT_LT(step, 500) << "the save never finished";
        saveDevice(oldID, false);
        auto killed = test::killChildAtSystemCall({"crash-save-device", newID, "true"}, step);
        ASSERT_TRUE(killed.has_value()) << "step " << step;
        auto [id, registered, isNew] = loadDevice();
        EXPECT_FALSE(isNew) << "step " << step;
        if (id == oldID && !registered) {
            ++oldSeen;
        } else {
            EXPECT_EQ(std::make_tuple(id, registered), std::make_tuple(newID, true)) << "step " << step;
            ++newSeen;
        }
        if (!*killed) break;
    }
    EXPECT_GT(oldSeen, 0);
    EXPECT_GT(newSeen, 0);
}

}  // namespace
}  // namespace orsan
