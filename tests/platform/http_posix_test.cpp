#include <gtest/gtest.h>

#include "platform/http.h"
#include "support/temp_env.h"
#include "testbackend.h"

namespace orsan::platform {
namespace {

using namespace std::chrono_literals;
using testing::answer;

// Before any thread: the trust store becomes the test's own.
const bool entered = testing::enterTestNamespace(false);

class Http : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(entered) << "needs root for a mount namespace";
        ASSERT_TRUE(testing::trustOnly({ca.certPem()}));
    }

    static std::unique_ptr<testing::TestBackend> serverOf(const testing::TestCA& issuer) {
        auto [cert, key] = issuer.issue({"127.0.0.1", "localhost"});
        return std::make_unique<testing::TestBackend>(cert, key);
    }

    testing::TestCA ca{"Orsan Test CA"};
    std::unique_ptr<testing::TestBackend> site = serverOf(ca);
};

TEST_F(Http, GetAndPostOverVerifiedTls) {
    site->script("/get", {answer{.status = 404, .body = "not here"}});
    site->script("/post", {answer{.status = 200, .body = R"({"ok":true})"}});
    HttpClient client({.timeout = 10s});
    auto got = client.get(site->url("/get"), 1000);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 404);
    EXPECT_EQ(got->body, "not here");

    auto posted = client.post(site->url("/post"), "application/json", R"({"id":"x"})", 1000);
    ASSERT_TRUE(posted) << posted.error().text();
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(posted->body, R"({"ok":true})");
    auto seen = site->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].contentType, "application/json");
    EXPECT_EQ(seen[1].body, R"({"id":"x"})");
}

TEST_F(Http, RefusesCertificatesTheSystemDoesNotTrust) {
    testing::TestCA other{"Other CA"};
    auto foreign = serverOf(other);
    foreign->script("/", {answer{.status = 200, .body = "x"}});
    HttpClient client({.timeout = 10s});
    EXPECT_FALSE(client.get(foreign->url("/"), 100));
    // A certificate for another name.
    auto [cert, key] = ca.issue({"other.test"});
    testing::TestBackend misnamed(cert, key);
    misnamed.script("/", {answer{.status = 200, .body = "x"}});
    EXPECT_FALSE(client.get(misnamed.url("/"), 100));
    EXPECT_EQ(misnamed.requestCount("/"), 0);
}

TEST_F(Http, BodyIsCutAtTheLimit) {
    site->script("/big", {answer{.status = 200, .body = std::string(300000, 'a') + "END"}});
    HttpClient client({.timeout = 10s});
    auto got = client.get(site->url("/big"), 300000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, std::string(300000, 'a'));
    auto status = client.status(site->url("/big"));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 200);
}

TEST_F(Http, FollowsAtMostTenRedirects) {
    for (int i = 0; i < 12; ++i) {
        site->script("/r" + std::to_string(i), {answer{.status = 302, .location = "/r" + std::to_string(i + 1)}});
    }
    site->script("/r10", {answer{.status = 204}});
    site->script("/r12", {answer{.status = 200}});
    HttpClient client({.timeout = 10s});
    auto ten = client.status(site->url("/r0"));
    ASSERT_TRUE(ten) << ten.error().text();
    EXPECT_EQ(*ten, 204);
    site->script("/r10", {answer{.status = 302, .location = "/r11"}});
    EXPECT_FALSE(client.status(site->url("/r0")));
}

TEST_F(Http, UsesOnlyTheGivenProxy) {
    site->script("/", {answer{.status = 200, .body = "hi"}});
    testing::ConnectProxy envProxy, givenProxy;
    test::ScopedEnv a("https_proxy", envProxy.url()), b("HTTPS_PROXY", envProxy.url()), c("all_proxy", envProxy.url()),
        d("no_proxy", "127.0.0.1,localhost");
    auto direct = HttpClient({.timeout = 10s}).get(site->url("/"), 100);
    ASSERT_TRUE(direct) << direct.error().text();
    EXPECT_EQ(envProxy.connects(), 0);

    auto proxied = HttpClient({.timeout = 10s, .proxy = givenProxy.url(), .keepAlive = false}).get(site->url("/"), 100);
    ASSERT_TRUE(proxied) << proxied.error().text();
    EXPECT_EQ(proxied->body, "hi");
    EXPECT_EQ(givenProxy.connects(), 1);
    EXPECT_EQ(envProxy.connects(), 0);
}

TEST_F(Http, WholeRequestLimit) {
    testing::StallServer stall;
    testing::SilentNameServer dns("127.0.0.77");
    ASSERT_TRUE(dns.ready());
    ASSERT_TRUE(testing::askNameServer("127.0.0.77"));
    site->script("/slow", {answer{.status = 200, .delay = 30s}});
    site->script("/trickle", {answer{.status = 200, .body = std::string(100, 'x'), .trickle = 200ms}});
    HttpClient client({.timeout = 1500ms});
    struct Case {
        const char* name;
        std::string url;
        bool headArrives;
    };
    const Case cases[] = {
        {"no TLS answer", "https://127.0.0.1:" + std::to_string(stall.port()) + "/", false},
        {"no HTTP answer", site->url("/slow"), false},
        {"slow body", site->url("/trickle"), true},
        {"no name answer", "https://silent.orsan.test/", false},
    };
    for (const Case& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto got = client.get(c.url, 1000);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 1400ms) << c.name;
        EXPECT_LT(took, 5s) << c.name;
        // A body cut by the limit keeps what arrived.
        ASSERT_EQ(got.ok(), c.headArrives) << c.name;
        if (got) {
            EXPECT_EQ(got->status, 200);
            EXPECT_GT(got->body.size(), 0u);
            EXPECT_LT(got->body.size(), 100u);
        }
    }
    testing::askNameServer("");
}

}  // namespace
}  // namespace orsan::platform
