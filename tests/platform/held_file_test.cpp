/*
 * Checks the object that writes a file and keeps hold of it. The tests cover creating, removing
 * and letting go of a file, the error when it cannot be written, and links planted at its name.
 * Each test uses a temporary application data folder and looks at the result by path, through the
 * ordinary file helpers, to compare it with what the object reports.
 */
#include "platform/held_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>

#include "platform/datadir.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace orsan::platform {
namespace {

TEST(HeldFile, HoldsWhatWasWrittenUntilRemoved) {
    test::TempAppData appData;
    std::string path = dataFile("held.bin");
    // The explicit length keeps both zero bytes; without it the string would end after "<", at
    // three bytes instead of six.
    std::string data("\xFF\xFE<\0x\0", 6);
    {
        auto held = HeldFile::create(path, data, 384);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->path(), path);
        // Readers by path still get in.
        EXPECT_EQ(readWholeFile(path), data);
        EXPECT_TRUE(held->remove());
        // fileSize() gives no value once the file is gone.
        EXPECT_FALSE(fileSize(path));
    }
    {
        // Letting go leaves the file where it is.
        auto held = HeldFile::create(path, "kept", 384);
        ASSERT_TRUE(held);
    }
    // The object was destroyed at the end of the block without remove(), so the file must still be
    // there.
    EXPECT_EQ(readWholeFile(path), "kept");
}

TEST(HeldFile, FailsWhenTheFileCannotBeWritten) {
    test::TempAppData appData;
    std::string path = dataFile("no-such-folder/x");
    auto held = HeldFile::create(path, "data", 384);
    ASSERT_FALSE(held);
    // The path and the system's reason.
    EXPECT_EQ(held.error().text().rfind(path + ": ", 0), 0u) << held.error().text();
    // Longer than the path and ": " together, so some reason follows them.
    EXPECT_GT(held.error().text().size(), path.size() + 2);
}

// Links at the name are replaced, never written through, and never held as the file.
TEST(HeldFile, LinksAreNeitherFollowedNorHeld) {
    test::TempAppData appData;
    namespace fs = std::filesystem;
    std::string path = dataFile("wintun.dll");
    std::string other = dataFile("elsewhere.dll");
    struct Case {
        const char* name;
        std::function<bool()> plant;  // false: this system cannot make it
    } cases[] = {
        {"hard link", [&] {
             std::error_code ec;
             fs::create_hard_link(other, path, ec);
             return !ec;
         }},
        {"symbolic link", [&] {
             std::error_code ec;
             fs::create_symlink(other, path, ec);
             return !ec;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the link or file from the previous case, so that planting the next link does not
        // fail because the name is taken.
        fs::remove(path);
        ASSERT_TRUE(writeWholeFile(other, "image", 384));
        if (!c.plant()) {
            std::cout << c.name << ": cannot be made here\n";
            continue;
        }
        // The content seen through the link does match, so it can only be the link itself that
        // makes this fail.
        EXPECT_FALSE(HeldFile::holdIfSame(path, "image"));
        auto held = HeldFile::create(path, "new image", 384);
        ASSERT_TRUE(held) << held.error().text();
        EXPECT_EQ(readWholeFile(path), "new image");
        // If create() had written through the link, this file would hold the new image as well.
        EXPECT_EQ(readWholeFile(other), "image");
        // The held file has to be the one now at the name, not the former target of the link.
        EXPECT_TRUE(fs::equivalent(fs::u8path(held->finalPath()), fs::u8path(path)));
    }
}

}  // namespace
}  // namespace orsan::platform
