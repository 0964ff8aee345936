#include <windows.h>

#include <gtest/gtest.h>

#include <utility>

#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/held_file.h"
#include "support/temp_env.h"

namespace orsan::platform {
namespace {

// While held, nobody can write, replace or delete the file; reading still works.
TEST(HeldFileWin32, DeniesWritingAndDeletingWhileHeld) {
    test::TempAppData appData;
    std::string path = dataFile("task.xml");
    std::wstring wpath(path.begin(), path.end());
    auto held = HeldFile::create(path, "content", 384);
    ASSERT_TRUE(held);

    HANDLE w = CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE);
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    EXPECT_FALSE(DeleteFileW(wpath.c_str()));
    EXPECT_FALSE(MoveFileExW(wpath.c_str(), (wpath + L".old").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(writeWholeFile(path, "planted", 384));

    HANDLE r = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(r, INVALID_HANDLE_VALUE);
    if (r != INVALID_HANDLE_VALUE) CloseHandle(r);

    EXPECT_EQ(readWholeFile(path), "content");
    EXPECT_TRUE(held->remove());
    EXPECT_FALSE(fileSize(path));
}

// The hold goes with the object when it moves; a held file assigned over another lets
// the other go.
TEST(HeldFileWin32, TheHoldMovesWithTheObject) {
    test::TempAppData appData;
    std::string first = dataFile("first.xml"), second = dataFile("second.xml");
    auto a = HeldFile::create(first, "first", 384);
    auto b = HeldFile::create(second, "second", 384);
    ASSERT_TRUE(a && b);
    HeldFile held = std::move(*a);
    EXPECT_FALSE(writeWholeFile(first, "planted", 384));
    held = std::move(*b);
    EXPECT_EQ(held.path(), second);
    EXPECT_FALSE(writeWholeFile(second, "planted", 384));
    EXPECT_TRUE(writeWholeFile(first, "free again", 384));
    EXPECT_TRUE(held.remove());
    EXPECT_FALSE(fileSize(second));
}

// A writer that kept its handle open could change the file after the check: the reopen
// refuses to share with it.
TEST(HeldFileWin32, RefusesAFileSomeoneElseHasOpenForWriting) {
    test::TempAppData appData;
    std::string path = dataFile("task.xml");
    std::wstring wpath(path.begin(), path.end());
    ASSERT_TRUE(writeWholeFile(path, "old", 384));
    HANDLE w = CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(HeldFile::create(path, "content", 384));
    CloseHandle(w);
}

}  // namespace
}  // namespace orsan::platform
