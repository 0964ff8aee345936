#include <gtest/gtest.h>

#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/inet.h"
#include "support/temp_env.h"
#include "winsys/proxy_restore.h"

namespace orsan {
namespace {

// Outside Windows the settings key exists only once created: here it never was.
TEST(ProxyRestorePosix, AKeyThatCannotBeOpenedLeavesTheFileForTheNextStart) {
    test::TempAppData appData;
    int calls = 0;
    platform::ScopedInetOption inet{[&](std::uint32_t) { ++calls; }};
    ASSERT_TRUE(platform::writeWholeFile(backupPath(), R"({"enable":1})", 384));
    restoreSystemProxy();
    EXPECT_EQ(platform::readWholeFile(backupPath()), R"({"enable":1})");
    EXPECT_EQ(calls, 0);
}

TEST(ProxyRestorePosix, WithoutABackupNothingIsTouched) {
    test::TempAppData appData;
    int calls = 0;
    platform::ScopedInetOption inet{[&](std::uint32_t) { ++calls; }};
    restoreSystemProxy();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(platform::fileSize(dataFile("registry.json")));
}

}  // namespace
}  // namespace orsan
