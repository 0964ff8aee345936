/*
 * The log is exercised through real files here: the exact bytes of appended lines, the size at
 * which trimming removes the file, and a log path that cannot be opened. The last test empties the
 * environment variables that locate the data folder and checks the relative path used instead.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/log.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

TEST(Log, LinesAreAppendedWithStampAndCrLf) {
    test::TempAppData env;
    logf("запуск, версия %s, Windows %s", "1.6", "10.0.19045");
    // The line break inside the error text is kept, so this entry ends in "\n\r\n".
    logf("%v", Error("сбой\n"));
    auto text = platform::readWholeFile(logPath());
    ASSERT_TRUE(text);
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} запуск, версия 1\.6, Windows 10\.0\.19045\r\n)"
                    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} сбой\n\r\n)");
    // regex_match has to cover the whole text, so a stray byte or a third line fails too.
    EXPECT_TRUE(std::regex_match(*text, line)) << *text;
}

TEST(Log, TrimBoundary) {
    test::TempAppData env;
    struct Case {
        // Exactly 1 MiB (1048576 bytes) stays, and one byte more makes trimLog() remove the whole
        // file.
        size_t size;
        bool kept;
    } cases[] = {{1048576, true}, {1048577, false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(platform::writeWholeFile(logPath(), std::string(c.size, 'x'), 384));
        trimLog();
        EXPECT_EQ(platform::fileSize(logPath()).has_value(), c.kept) << c.size;
    }
    trimLog();  // no file: nothing happens
    EXPECT_FALSE(platform::fileSize(logPath()));
}

TEST(Log, UnopenableFileIsSilent) {
    test::TempAppData env;
    // A folder where the log file should be makes every open fail.
    std::filesystem::create_directories(logPath());
    logf("lost");
    EXPECT_TRUE(std::filesystem::is_directory(logPath()));
}

TEST(DataDir, RelativeFallbackWithoutAppDataOrConfigFolder) {
    test::TempAppData env;
    test::ScopedEnv noAppData("APPDATA", "");
    test::ScopedEnv noXdg("XDG_CONFIG_HOME", "");
    test::ScopedEnv noHome("HOME", "");
#ifndef _WIN32
    EXPECT_EQ(dataDir(), "OrsanVPN");
    EXPECT_EQ(logPath(), "OrsanVPN/log.txt");
#else
    EXPECT_EQ(logPath(), "OrsanVPN\\log.txt");
#endif
    // Nothing is logged in this test, yet the folder must already exist under the working
    // directory.
    EXPECT_TRUE(std::filesystem::is_directory(env.cwd() / "OrsanVPN"));
}

}  // namespace
}  // namespace orsan
