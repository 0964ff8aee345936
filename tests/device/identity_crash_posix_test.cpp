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
    test::expectOldOrNewAtEverySystemCall(
        {"crash-save-device", newID, "true"}, [&] { saveDevice(oldID, false); },
        [&](int step) {
            auto [id, registered, isNew] = loadDevice();
            EXPECT_FALSE(isNew) << "step " << step;
            if (id == oldID && !registered) return true;
            EXPECT_EQ(std::make_tuple(id, registered), std::make_tuple(newID, true)) << "step " << step;
            return false;
        });
}

}  // namespace
}  // namespace orsan
