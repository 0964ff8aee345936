/*
 * Checks the program's log against real files: how a line is formatted and appended, when the log
 * is dropped or started anew, and where it goes when no settings folder is known. Most tests write
 * or log through the code under test, then read the file back whole and compare it byte for byte
 * or by size. Each test makes its TempAppData before the first path is asked for.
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

// The match covers the whole file, so two calls must give exactly two stamped lines. The line feed
// inside the error text stays, and CR LF still follows it.
TEST(Log, LinesAreAppendedWithStampAndCrLf) {
    test::TempAppData env;
    logf("запуск, версия %s, Windows %s", "1.6", "10.0.19045");
    logf("%v", Error("сбой\n"));
    auto text = platform::readWholeFile(logPath());
    ASSERT_TRUE(text);
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} запуск, версия 1\.6, Windows 10\.0\.19045\r\n)"
                    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} сбой\n\r\n)");
    EXPECT_TRUE(std::regex_match(*text, line)) << *text;
}

TEST(Log, TrimBoundary) {
    test::TempAppData env;
    // The limit is inclusive: 1048576 bytes stay, while one byte more removes the whole file
    // rather than shortening it.
    struct Case {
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

// While the program runs, a line that would take the log past 1 MiB starts it anew; the
// engine child's log goes through the same append.
TEST(Log, StaysWithinItsLimitWhileRunning) {
    test::TempAppData env;
    const std::string line = "2027/01/04 12:00:00 строка\r\n";
    // The gap is the room left below the limit. With all of line.size() free the file ends at
    // exactly 1048576 bytes; with one byte less it would reach 1048577, so it restarts with a
    // notice before the line.
    for (size_t gap : {line.size(), line.size() - 1}) {
        ASSERT_TRUE(platform::writeWholeFile(logPath(), std::string(1048576 - gap, 'x'), 384));
        appendLogLine(logPath(), line);
        auto text = platform::readWholeFile(logPath());
        ASSERT_TRUE(text);
        if (gap == line.size()) {
            EXPECT_EQ(text->size(), 1048576u);
            EXPECT_TRUE(text->ends_with("x" + line));
        } else {
            // The line doubles as a pattern here, so it must hold no characters special to a
            // regex.
            std::regex restarted(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} журнал дорос до 1 МиБ и начат заново\r\n)" + line);
            EXPECT_TRUE(std::regex_match(*text, restarted)) << text->substr(0, 200);
        }
    }
    // At over 100 bytes a line this writes about 3 MB, enough for several restarts; the latest
    // notice must still be in the file.
    for (int i = 0; i < 30000; ++i) logf("строка %d, которой хватает, чтобы журнал рос быстро", i);
    auto size = platform::fileSize(logPath());
    ASSERT_TRUE(size);
    EXPECT_LE(*size, 1048576u);
    auto text = platform::readWholeFile(logPath());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("начат заново"), std::string::npos);
    EXPECT_TRUE(text->ends_with("строка 29999, которой хватает, чтобы журнал рос быстро\r\n"));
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
    // The path is relative, so the folder appears under the working directory.
    EXPECT_TRUE(std::filesystem::is_directory(env.cwd() / "OrsanVPN"));
}

}  // namespace
}  // namespace orsan
