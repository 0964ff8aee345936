#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/json.h"
#include "device/identity.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "support/temp_env.h"
#include "support/trusted_sites.h"
#include "winsys/system.h"

namespace orsan {
namespace {

using namespace std::chrono_literals;
using testing::answer;

constexpr const char* fallback = "11111111-2222-4333-8444-555555555555";

class Registration : public test::TrustedSites<test::Namespace::mountAndNetwork> {
protected:
    std::vector<std::string> urls() const { return {first->url("/api/register"), second->url("/api/register")}; }
    std::string key() { return text(keyForConnectWith(urls(), fallback, 2s)); }
    static std::string text(const Result<std::string>& key) { return key ? *key : "error: " + key.error().text(); }
    bool registeredOnDisk() { return std::get<1>(loadDevice()); }

    test::TempAppData appData;
    std::unique_ptr<testing::TestBackend> first = test::httpsSite(ca), second = test::httpsSite(ca);
    std::string id = std::get<0>(loadDevice());
};

TEST_F(Registration, RequestCarriesTheDeviceAndTheSystem) {
    first->script("/api/register", {answer{.status = 200, .body = R"({"ok":true,"more":1})"}});
    EXPECT_TRUE(registerDeviceAt(id, urls(), 2s));
    auto seen = first->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/register");
    EXPECT_EQ(seen[0].contentType, "application/json");
    // The whole body is compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(seen[0].body, R"({"android":"Windows )" + osVersion() + R"(","app":"win-1.6","id":")" + id +
                                R"(","model":"Windows PC"})");
}

TEST_F(Registration, AnswersAndWhatTheyMean) {
    struct Case {
        const char* name;
        answer firstAnswer;
        bool secondAsked;
        bool registered;  // with the second endpoint answering {"ok":true}
    };
    // Success needs status 200 and a first JSON value whose ok is the boolean true. Other answers
    // pass the question to the second endpoint, except 403, which ends the attempt even with ok
    // true in the body. The 10s delay runs past the 2s limit given to the call.
    const Case cases[] = {
        {"403 stops", answer{.status = 403, .body = R"({"ok":true})"}, false, false},
        {"ok false goes on", answer{.status = 200, .body = R"({"ok":false})"}, true, true},
        {"ok missing goes on", answer{.status = 200, .body = R"({})"}, true, true},
        {"ok as text goes on", answer{.status = 200, .body = R"({"ok":"true"})"}, true, true},
        {"201 is no success", answer{.status = 201, .body = R"({"ok":true})"}, true, true},
        {"500 goes on", answer{.status = 500, .body = R"({"ok":true})"}, true, true},
        {"not JSON goes on", answer{.status = 200, .body = "<html>"}, true, true},
        {"first value counts", answer{.status = 200, .body = R"({"ok":true} {"ok":false})"}, false, true},
        {"timeout goes on", answer{.status = 200, .body = R"({"ok":true})", .delay = 10s}, true, true},
    };
    for (const Case& c : cases) {
        // The request count keeps growing over the cases, so each one compares with the count
        // before it.
        auto before = second->requestCount("/api/register");
        first->script("/api/register", {c.firstAnswer});
        second->script("/api/register", {answer{.status = 200, .body = R"({"ok":true})"}});
        EXPECT_EQ(registerDeviceAt(id, urls(), 2s), c.registered) << c.name;
        EXPECT_EQ(second->requestCount("/api/register") - before, c.secondAsked ? 1 : 0) << c.name;
    }
}

TEST_F(Registration, UnregisteredDeviceFallsBackUntilItRegisters) {
    first->script("/api/register", {answer{.status = 403}});
    EXPECT_EQ(key(), fallback);
    EXPECT_FALSE(registeredOnDisk());
    EXPECT_EQ(second->requestCount("/api/register"), 0);

    // The next attempt registers again; the second endpoint accepts.
    first->script("/api/register", {answer{.status = 200, .body = R"({"ok":false})"}});
    second->script("/api/register", {answer{.status = 200, .body = R"({"ok":true})"}});
    EXPECT_EQ(key(), id);
    EXPECT_EQ(platform::readWholeFile(dataFile("device.json")), R"({"id":")" + id + R"(","registered":true})");
    struct stat st {};
    ASSERT_EQ(stat(dataFile("device.json").c_str(), &st), 0);
    // Only the owner may read or write the saved file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Registration, WithoutAFallbackIdTheDeviceIdIsUsed) {
    first->script("/api/register", {answer{.status = 403}});
    EXPECT_EQ(text(keyForConnectWith(urls(), "", 2s)), id);
    EXPECT_FALSE(registeredOnDisk());
}

TEST_F(Registration, RegisteredDeviceReRegistersInTheBackground) {
    saveDevice(id, true);
    // Both endpoints slow and refusing: the attempt does not wait, and nothing changes.
    first->script("/api/register", {answer{.status = 403, .delay = 1500ms}});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(key(), id);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    for (int i = 0; i < 100 && first->requestCount("/api/register") == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(first->requestCount("/api/register"), 1);
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(registeredOnDisk());
    EXPECT_EQ(second->requestCount("/api/register"), 0);

    // An unreachable backend changes nothing either.
    EXPECT_EQ(text(keyForConnectWith({"https://127.0.0.1:1/api/register"}, fallback, 2s)), id);
    EXPECT_TRUE(registeredOnDisk());
}

}  // namespace
}  // namespace orsan
