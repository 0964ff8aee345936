#include <gtest/gtest.h>

#include <filesystem>

#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/inet.h"
#include "platform/registry.h"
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

// A link in place of the backup: what it points at is neither read nor deleted; the link
// itself goes, and the all-empty record is applied.
TEST(ProxyRestorePosix, ALinkIsNeverFollowed) {
    test::TempAppData appData;
    ASSERT_TRUE(platform::createUserKey("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"));
    std::string target = (appData.root() / "target.json").string();
    ASSERT_TRUE(platform::writeWholeFile(target, R"({"enable":1,"server":"secret:1"})", 384));
    std::filesystem::create_symlink(target, backupPath());
    restoreSystemProxy();
    auto key = platform::UserKey::open("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                       platform::regQueryValue);
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->get("ProxyServer"));
    EXPECT_EQ(key->get("ProxyEnable")->number, 0u);
    EXPECT_FALSE(std::filesystem::is_symlink(backupPath()));
    EXPECT_EQ(platform::readWholeFile(target), R"({"enable":1,"server":"secret:1"})");
}

}  // namespace
}  // namespace orsan
