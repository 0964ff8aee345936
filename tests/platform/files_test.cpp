/*
 * Checks the file helpers that keep saved state whole: replacing a file, clearing temporary files
 * of a writer that died, and reading with a size limit. Each test works in a temporary application
 * data folder, so dataFile() and dataDir() point there. The last test runs a writer against three
 * readers, which share the path and a few atomic counters, to show that a replacement is seen
 * entirely or not at all.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/datadir.h"
#include "support/temp_env.h"

namespace orsan::platform {
namespace {

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    // The iteration order is unspecified, so callers that expect several names sort them first.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(ReplaceFile, CreatesAndReplacesWithoutLeavingAnythingBehind) {
    test::TempAppData appData;
    const std::string path = dataFile("state.json");
    ASSERT_TRUE(replaceFile(path, "first", 384));
    EXPECT_EQ(readWholeFile(path), "first");
    ASSERT_TRUE(replaceFile(path, "", 384));
    EXPECT_EQ(readWholeFile(path), "");
    ASSERT_TRUE(replaceFile(path, std::string(300000, 'z'), 384));
    EXPECT_EQ(readWholeFile(path), std::string(300000, 'z'));
    // The state file is the only name left, so none of the three replacements left a temporary
    // file.
    EXPECT_EQ(namesIn(dataDir()), std::vector<std::string>{"state.json"});
    // A folder that does not exist: nothing is made.
    EXPECT_FALSE(replaceFile(dataFile("none/state.json"), "x", 384));
}

TEST(ReplaceFile, LeftoversOfADeadWriterAreRemovedAndNothingElse) {
    test::TempAppData appData;
    // The first two names end in ".tmp-" and two numbers, and only they are removed. "notes.tmp-x"
    // and "device.json.tmp-" look similar but lack the numbers, so they stay.
    for (const char* name : {"device.json.tmp-4242-0", "servers.json.tmp-17-3", "device.json", "servers.json",
                             "notes.tmp-x", "device.json.tmp-", "log.txt"})
        ASSERT_TRUE(writeWholeFile(dataFile(name), "x", 384)) << name;
    removeReplaceLeftovers(dataDir());
    std::vector<std::string> left = namesIn(dataDir());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"device.json", "device.json.tmp-", "log.txt", "notes.tmp-x", "servers.json"}));
    // A folder that does not exist must be tolerated.
    removeReplaceLeftovers(dataFile("none"));
}

TEST(ReadFileAtMost, StatesAndTheLimit) {
    test::TempAppData appData;
    const std::string path = dataFile("f");
    EXPECT_EQ(readFileAtMost(path, 10).state, fileState::missing);
    EXPECT_EQ(readFileAtMost(dataFile("none/f"), 10).state, fileState::missing);
    ASSERT_TRUE(replaceFile(path, "0123456789", 384));
    fileContent whole = readFileAtMost(path, 10);
    EXPECT_EQ(whole.state, fileState::ok);
    EXPECT_EQ(whole.data, "0123456789");
    // The limit is inclusive: ten bytes pass with a limit of 10. With 9 the read fails as a whole
    // and returns no data, not the first nine bytes.
    fileContent over = readFileAtMost(path, 9);
    EXPECT_EQ(over.state, fileState::tooLarge);
    EXPECT_EQ(over.data, "");
    // There, but not readable as a file.
    EXPECT_EQ(readFileAtMost(dataDir(), 10).state, fileState::unreadable);
}

// Readers while the file is replaced again and again: each sees one whole version.
TEST(ReplaceFile, ReadersSeeTheOldOrTheNewContent) {
    test::TempAppData appData;
    const std::string path = dataFile("state.json");
    // The versions differ in both letter and length, so a mixture or a cut-off copy equals
    // neither.
    const std::string versions[] = {std::string(60000, 'a'), std::string(20000, 'b')};
    ASSERT_TRUE(replaceFile(path, versions[0], 384));
    std::atomic<bool> writing{true};
    std::atomic<int> written{0}, torn{0}, reads{0};
    std::thread writer([&] {
        // Odd rounds write the 'b' version and even rounds the 'a' version, so each round changes
        // the content that the file started with or was last given, as long as the writes succeed.
        for (int i = 1; i <= 200; ++i) written += replaceFile(path, versions[i % 2], 384) ? 1 : 0;
        writing = false;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (writing) {
                fileContent got = readFileAtMost(path, 1 << 20);
                ++reads;
                // A missing or unreadable file counts as torn too: the name must not vanish
                // between the two versions.
                if (got.state != fileState::ok || (got.data != versions[0] && got.data != versions[1])) ++torn;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // The writer is joined first, because the readers loop until it clears the flag.
    writer.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // On Windows a reader's open handle holds a rename up for a moment; nearly all get
    // through (all of them elsewhere).
    EXPECT_GT(written, 150);
}

}  // namespace
}  // namespace orsan::platform
