#include <gtest/gtest.h>

#include <set>

#include "device/identity.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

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

TEST_F(Device, KeepsAReadableFileAndReplacesABadOne) {
    saveDevice("my-id", true);
    EXPECT_EQ(platform::readWholeFile(path), R"({"id":"my-id","registered":true})");
    EXPECT_EQ(loadDevice(), std::make_tuple(std::string("my-id"), true, false));
    ASSERT_TRUE(platform::writeWholeFile(path, R"({"extra":[1],"registered":null,"id":"x"})", 384));
    EXPECT_EQ(loadDevice(), std::make_tuple(std::string("x"), false, false));

    for (const char* bad : {R"({"registered":true})", R"({"id":"","registered":true})", "not json",
                            R"({"id":"x","registered":"true"})", R"({"id":5})", "[]", ""}) {
        ASSERT_TRUE(platform::writeWholeFile(path, bad, 384));
        auto [id, registered, isNew] = loadDevice();
        EXPECT_TRUE(isNew) << bad;
        EXPECT_FALSE(registered) << bad;
        EXPECT_EQ(id.size(), 36u) << bad;
        EXPECT_EQ(platform::readWholeFile(path), R"({"id":")" + id + R"(","registered":false})") << bad;
    }
}

}  // namespace
}  // namespace orsan
