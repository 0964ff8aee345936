#include "platform/held_file.h"

#include <gtest/gtest.h>

#include "platform/datadir.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace orsan::platform {
namespace {

TEST(HeldFile, HoldsWhatWasWrittenUntilRemoved) {
    test::TempAppData appData;
    std::string path = dataFile("held.bin");
    std::string data("\xFF\xFE<\0x\0", 6);
    {
        std::optional<HeldFile> held = HeldFile::create(path, data, 384);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->path(), path);
        // Readers by path still get in.
        EXPECT_EQ(readWholeFile(path), data);
        EXPECT_TRUE(held->remove());
        EXPECT_FALSE(fileSize(path));
    }
    {
        // Letting go leaves the file where it is.
        std::optional<HeldFile> held = HeldFile::create(path, "kept", 384);
        ASSERT_TRUE(held);
    }
    EXPECT_EQ(readWholeFile(path), "kept");
}

TEST(HeldFile, FailsWhenTheFileCannotBeWritten) {
    test::TempAppData appData;
    EXPECT_FALSE(HeldFile::create(dataFile("no-such-folder/x"), "data", 384));
}

}  // namespace
}  // namespace orsan::platform
