#include <windows.h>

#include <gtest/gtest.h>

#include "platform/data_folder.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/log.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

bool isFolder(const std::string& path) {
    DWORD a = GetFileAttributesA(path.c_str());
    // The invalid value has all bits set, so testing the directory bit alone would take a missing
    // path for a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Folder redirection puts APPDATA on a share: only the folders below the share are made.
// Wine serves \\server\share from the prefix's dosdevices\unc\server\share.
TEST(DataDir, OnANetworkShare) {
    std::string prefix = platform::getEnv("WINEPREFIX");
    if (prefix.empty()) GTEST_SKIP() << "needs a share; under Wine the prefix provides one";
    std::string share = "Z:" + prefix + "\\dosdevices\\unc\\orsanhost\\share";
    for (char& c : share)
        if (c == '/') c = '\\';
    ASSERT_TRUE(platform::makeDirectories(share, 448));
    const char* const parents[] = {"\\\\orsanhost\\share\\profiles\\u\\AppData\\Roaming",
                                   "//orsanhost/share/profiles/v/AppData/Roaming",
                                   "\\\\?\\UNC\\orsanhost\\share\\profiles\\w\\AppData\\Roaming"};
    for (const char* parent : parents) {
        test::ScopedEnv appData("APPDATA", parent);
        std::string dir = dataDir();
        EXPECT_EQ(dir, std::string(parent) + "\\OrsanVPN");
        EXPECT_TRUE(isFolder(dir)) << parent;
        logf("запуск");
        EXPECT_TRUE(platform::fileSize(logPath())) << parent;
        // Held, it is reached from the share's root down.
        Failure held = holdDataDir();
        EXPECT_FALSE(held) << held->text();
        logf("из удержанной папки");
        EXPECT_NE(platform::readWholeFile(logPath()).value_or("").find("из удержанной папки"), std::string::npos)
            << parent;
        platform::letGoOfDataDir();
    }
}

}  // namespace
}  // namespace orsan
