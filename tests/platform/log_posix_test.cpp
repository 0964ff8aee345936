/*
 * These tests look at the log and its folder from the outside, reading back what ended up on disk.
 * One starts two child processes that write to the same log at once, waits for both and then
 * parses the whole file line by line. The other logs a single line and compares the permission
 * bits of the folder and the file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>

#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

// A failed stat is reported without stopping the test, and the zeroed struct then makes the result
// 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Each line is one open-append-write-close, so two processes writing at once lose none.
// Native only: Wine emulates append by seeking to the end, which two processes race on;
// Windows itself appends atomically.
TEST(Log, TwoProcessesLoseNoLine) {
    test::TempAppData env;
    const int perProcess = 1000;
    std::vector<std::unique_ptr<platform::Child>> children;
    for (const char* tag : {"A", "B"}) {
        auto c = platform::Child::start({test::testChildPath(), {"log", std::to_string(perProcess), tag}});
        ASSERT_TRUE(c) << c.error().text();
        children.push_back(std::move(c).value());
    }
    // Waiting begins only once both children are running, so their writes can overlap.
    for (auto& c : children) EXPECT_EQ(c->wait(), 0);
    auto text = platform::readWholeFile(logPath());
    ASSERT_TRUE(text);
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([AB]) (\d+))");
    // The sets drop repeated numbers, so the total of 2000 lines together with 1000 distinct
    // numbers per tag rules out both lost and doubled lines.
    std::map<std::string, std::set<int>> seen;
    size_t start = 0, lines = 0;
    while (start < text->size()) {
        size_t end = text->find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "unterminated tail";
        std::string l = text->substr(start, end - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        seen[m[1]].insert(std::stoi(m[2]));
        start = end + 2;
        ++lines;
    }
    EXPECT_EQ(lines, 2u * perProcess);
    EXPECT_EQ(seen["A"].size(), size_t(perProcess));
    EXPECT_EQ(seen["B"].size(), size_t(perProcess));
}

TEST(DataDir, PermissionBits) {
    test::TempAppData env;
    // With no umask the bits seen are those the code asked for; a umask of 077 would make even
    // 0666 look like 0600.
    mode_t old = ::umask(0);
    logf("x");
    ::umask(old);
    // 448 is octal 0700 and 384 is octal 0600: access for the owner alone.
    EXPECT_EQ(modeOf(dataDir()), 448u);
    EXPECT_EQ(modeOf(logPath()), 384u);
}

}  // namespace
}  // namespace orsan
