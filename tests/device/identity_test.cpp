#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "device/identity.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

// The layout is 8-4-4-4-12 hex digits, which puts hyphens at 8, 13, 18 and 23. Position 14 holds
// the version digit, and position 19 holds the variant, whose two top bits 10 allow only 8, 9, a
// or b.
TEST(NewUUID, VersionFourVariantOneAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = newUUID();
        ASSERT_EQ(id.size(), 36u) << id;
        for (size_t pos : {8, 13, 18, 23}) EXPECT_EQ(id[pos], '-') << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Members are built in order of declaration: appData must stay first so that the temporary
// directory is in place when path is worked out.
class Device : public ::testing::Test {
protected:
    test::TempAppData appData;
    std::string path = dataFile("device.json");
};

TEST_F(Device, FirstLoadCreatesAndSavesAnIdentity) {
    auto [id, registered, isNew] = loadDevice();
    EXPECT_TRUE(isNew);
    EXPECT_FALSE(registered);
    EXPECT_EQ(platform::readWholeFile(path), R"({"id":")" + id + R"(","registered":false})");
    auto [again, registeredAgain, isNewAgain] = loadDevice();
    EXPECT_EQ(again, id);
    EXPECT_FALSE(isNewAgain);
    EXPECT_FALSE(registeredAgain);
}

TEST_F(Device, KeepsAValidFileAndReplacesADamagedOne) {
    const std::string id = newUUID();
    saveDevice(id, true);
    EXPECT_EQ(platform::readWholeFile(path), R"({"id":")" + id + R"(","registered":true})");
    EXPECT_EQ(loadDevice(), std::make_tuple(id, true, false));
    const std::string upper = "0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D";
    // Unknown keys are ignored, a null flag reads as false and upper case is kept as written. The
    // object is 7 + 36 + 2 = 45 bytes long, so the padding brings the file to 4096.
    const std::string kept[] = {
        R"({"extra":[1],"registered":null,"id":")" + upper + R"("})",
        // Exactly the size limit.
        R"({"id":")" + upper + R"("})" + std::string(4096 - 45, ' '),
    };
    for (const std::string& text : kept) {
        // 384 is octal 0600, reading and writing for the owner only.
        ASSERT_TRUE(platform::writeWholeFile(path, text, 384));
        EXPECT_EQ(loadDevice(), std::make_tuple(upper, false, false)) << text.size();
    }

    // An id must have 36 characters with hyphens in the right places and hex digits elsewhere; a
    // wrong type in either field also condemns the file. The last object is 7 + 36 + 20 = 63 bytes
    // long, so the padding brings it to 4097.
    const std::string damaged[] = {
        R"({"registered":true})",
        R"({"id":"","registered":true})",
        "not json",
        R"({"id":")" + id + R"(","registered":"true"})",
        R"({"id":5})",
        "[]",
        "",
        R"({"id":"my-id","registered":true})",
        R"({"id":")" + id.substr(1) + R"(","registered":true})",
        R"({"id":")" + id + R"(0","registered":true})",
        R"({"id":"0a1b2c3d4e5f4a6b8c7d8e9f0a1b2c3d","registered":true})",
        R"({"id":"0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3g","registered":true})",
        R"({"id":"0a1b2c3d-4e5f4-a6b-8c7d-8e9f0a1b2c3d","registered":true})",
        // One byte over the limit.
        R"({"id":")" + id + R"(","registered":true})" + std::string(4097 - 63, ' '),
    };
    for (const std::string& text : damaged) {
        ASSERT_TRUE(platform::writeWholeFile(path, text, 384));
        auto [fresh, registered, isNew] = loadDevice();
        EXPECT_TRUE(isNew) << text;
        EXPECT_FALSE(registered) << text;
        EXPECT_NE(fresh, id) << text;
        EXPECT_EQ(fresh.size(), 36u) << text;
        EXPECT_EQ(platform::readWholeFile(path), R"({"id":")" + fresh + R"(","registered":false})") << text;
    }
}

// A device.json that is there but cannot be read is not replaced: its identity is still in
// it. A folder under the name stands for that here (a read fails on both systems).
TEST_F(Device, AnUnreadableFileKeepsItsIdentity) {
    std::filesystem::create_directory(path);
    EXPECT_EQ(loadDevice(), std::make_tuple(std::string(), false, false));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // The connection goes without the device's id, and nothing is written.
    auto key = keyForConnectWith({}, "11111111-2222-4333-8444-555555555555");
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, "11111111-2222-4333-8444-555555555555");
    // Without a fallback id the attempt has no user id, and says which file is at fault.
    key = keyForConnectWith({}, "");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), "нет идентификатора пользователя: не читается файл " + path);
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

}  // namespace
}  // namespace orsan
