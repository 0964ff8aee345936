/*
 * The per-user registry wrapper is tested by writing values and reading them back with their
 * types, and by opening a key with limited rights. Both tests first create the key through
 * createUserKey() and then work on handles from UserKey::open(), whose rights decide which calls
 * succeed.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <random>

#include "support/temp_env.h"

namespace orsan::platform {
namespace {

class Registry : public ::testing::Test {
protected:
    test::TempAppData appData;  // holds the store outside Windows
    // The fixture is built anew for each test, so each gets its own random key. The first test
    // relies on this, as it expects the key not to exist yet.
    std::string key = "Software\\OrsanVPNTest\\" + std::to_string(std::random_device{}());
};

TEST_F(Registry, ValuesRoundTripWithTheirTypes) {
    // Opening does not create the key, whatever rights are asked for.
    EXPECT_FALSE(UserKey::open(key, regQueryValue | regSetValue));
    ASSERT_TRUE(createUserKey(key));
    std::optional<UserKey> k = UserKey::open(key, regQueryValue | regSetValue);
    ASSERT_TRUE(k);
    EXPECT_TRUE(k->setString("text", "Орсан & co"));
    EXPECT_TRUE(k->setExpandString("expand", "%APPDATA%\\x"));
    EXPECT_TRUE(k->setDword("number", 0xFFFFFFFFu));
    EXPECT_TRUE(k->setString("empty", ""));

    std::optional<RegValue> v = k->get("text");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, RegType::string);
    EXPECT_EQ(v->text, "Орсан & co");
    v = k->get("expand");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, RegType::expandString);
    // The variable comes back as written, not expanded.
    EXPECT_EQ(v->text, "%APPDATA%\\x");
    v = k->get("number");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, RegType::dword);
    EXPECT_EQ(v->number, 0xFFFFFFFFu);
    v = k->get("empty");
    // An empty string is still a value, unlike a missing one, for which get() returns nothing.
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text, "");
    EXPECT_FALSE(k->get("missing"));

    // A value replaced with another type takes the new type.
    EXPECT_TRUE(k->setDword("text", 7));
    EXPECT_EQ(k->get("text")->type, RegType::dword);

    EXPECT_TRUE(k->remove("text"));
    EXPECT_FALSE(k->get("text"));
    EXPECT_FALSE(k->remove("text"));

    // A second handle sees what the first wrote.
    std::optional<UserKey> again = UserKey::open(key, regQueryValue);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get("number")->number, 0xFFFFFFFFu);
}

TEST_F(Registry, RightsLimitTheKey) {
    ASSERT_TRUE(createUserKey(key));
    {
        std::optional<UserKey> readOnly = UserKey::open(key, regQueryValue);
        ASSERT_TRUE(readOnly);
        EXPECT_FALSE(readOnly->setString("a", "b"));
        // The key can be queried, so the empty result shows that the refused write stored nothing.
        EXPECT_FALSE(readOnly->get("a"));
    }
    std::optional<UserKey> writeOnly = UserKey::open(key, regSetValue);
    ASSERT_TRUE(writeOnly);
    EXPECT_TRUE(writeOnly->setString("a", "b"));
    // Here the value does exist, and the missing query right is what hides it; the removal below
    // succeeds with the set right alone.
    EXPECT_FALSE(writeOnly->get("a"));
    EXPECT_TRUE(writeOnly->remove("a"));
}

}  // namespace
}  // namespace orsan::platform
