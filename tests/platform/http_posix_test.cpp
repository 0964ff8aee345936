/*
 * Runs the HTTP client against local servers whose certificates come from a test CA that the
 * fixture makes the system trust. Each test scripts a server's answers by path, sends requests
 * through a client, then compares both the result and what the server recorded. The server's side
 * matters most where a request must be refused, as it shows whether anything was sent. The tests
 * cover certificate checks, size and time limits, redirects and the choice of proxy.
 */
#include <gtest/gtest.h>

#include "platform/http.h"
#include "support/temp_env.h"
#include "support/trusted_sites.h"

namespace orsan::platform {
namespace {

using namespace std::chrono_literals;
using testing::answer;

// The trust store becomes the test's own.
class Http : public test::TrustedSites<test::Namespace::mount> {
protected:
    // Built from the base class's CA, which exists by the time this member is initialised.
    std::unique_ptr<testing::TestBackend> site = test::httpsSite(ca);
};

TEST_F(Http, GetAndPostOverVerifiedTls) {
    site->script("/get", {answer{.status = 404, .body = "not here"}});
    site->script("/post", {answer{.status = 200, .body = R"({"ok":true})"}});
    HttpClient client({.timeout = 10s});
    auto got = client.get(site->url("/get"), 1000);
    // An error status such as 404 is still an answer: the result is good and carries the status.
    // Failure is kept for requests that got no usable answer.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 404);
    EXPECT_EQ(got->body, "not here");

    auto posted = client.post(site->url("/post"), "application/json", R"({"id":"x"})", 1000);
    ASSERT_TRUE(posted) << posted.error().text();
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(posted->body, R"({"ok":true})");
    auto seen = site->requests();
    // Requests are recorded in the order they arrived, so the GET is at index 0 and the POST at
    // index 1.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].contentType, "application/json");
    EXPECT_EQ(seen[1].body, R"({"id":"x"})");
}

TEST_F(Http, RefusesCertificatesTheSystemDoesNotTrust) {
    // A CA of the same kind that was not put into the trust store, so only the missing trust can
    // make the request fail.
    testing::TestCA other{"Other CA"};
    auto foreign = test::httpsSite(other);
    foreign->script("/", {answer{.status = 200, .body = "x"}});
    HttpClient client({.timeout = 10s});
    EXPECT_FALSE(client.get(foreign->url("/"), 100));
    // A certificate for another name.
    auto misnamed = test::httpsSite(ca, {"other.test"});
    misnamed->script("/", {answer{.status = 200, .body = "x"}});
    EXPECT_FALSE(client.get(misnamed->url("/"), 100));
    // The client gave up during the handshake, before it sent the request.
    EXPECT_EQ(misnamed->requestCount("/"), 0);
}

TEST_F(Http, BodyIsCutAtTheLimit) {
    // The body is 300003 bytes long, so a limit of 300000 cuts exactly the "END". Reaching the
    // limit is a success with a shortened body, not an error.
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
    // Builds a chain in which each path redirects to the next, from /r0 up to /r12.
    for (int i = 0; i < 12; ++i) {
        site->script("/r" + std::to_string(i), {answer{.status = 302, .location = "/r" + std::to_string(i + 1)}});
    }
    // Replaces the redirect at /r10, so /r0 to /r9 make exactly ten redirects and the request ends
    // here with 204.
    site->script("/r10", {answer{.status = 204}});
    site->script("/r12", {answer{.status = 200}});
    HttpClient client({.timeout = 10s});
    auto ten = client.status(site->url("/r0"));
    ASSERT_TRUE(ten) << ten.error().text();
    EXPECT_EQ(*ten, 204);
    // /r10 redirects again, which makes an eleventh redirect, and the client must fail. The chain
    // does end in a 200 at /r12, so a client with a higher limit would succeed and be noticed.
    site->script("/r10", {answer{.status = 302, .location = "/r11"}});
    EXPECT_FALSE(client.status(site->url("/r0")));
}

// A request over TLS never leaves TLS by a redirect; a plain one may go either way.
TEST_F(Http, RedirectsFromHttpsStayOnHttps) {
    testing::TestBackend plain("", "");
    auto secureAgain = test::httpsSite(ca);
    struct Case {
        const char* name;
        bool fromTls;
        std::string to;  // the target, answering 200 "arrived"
        int status;
        bool post;
        bool followed;
    };
    const std::string plainTo = plain.url("/to"), secureTo = secureAgain->url("/to");
    std::string upperPlain = plainTo;
    upperPlain.replace(0, 4, "HTTP");
    const Case cases[] = {
        {"https to https", true, secureTo, 302, false, true},
        {"https to http, 301", true, plainTo, 301, false, false},
        {"https to http, 302", true, plainTo, 302, false, false},
        {"https to http, 303", true, plainTo, 303, false, false},
        {"https to http, 307 of a POST", true, plainTo, 307, true, false},
        {"https to http, 308 of a POST", true, plainTo, 308, true, false},
        {"https to HTTP", true, upperPlain, 302, false, false},
        {"http to http", false, plainTo, 302, false, true},
        {"http to https", false, secureTo, 307, true, true},
    };
    for (const Case& c : cases) {
        testing::TestBackend& from = c.fromTls ? *site : plain;
        from.script("/from", {answer{.status = c.status, .body = "moved", .location = c.to}});
        plain.script("/to", {answer{.status = 200, .body = "arrived"}});
        secureAgain->script("/to", {answer{.status = 200, .body = "arrived"}});
        // The counters go on growing from case to case, so each case compares with the count taken
        // before its request.
        int before = plain.requestCount("/to") + secureAgain->requestCount("/to");
        HttpClient client({.timeout = 10s});
        auto got = c.post ? client.post(from.url("/from"), "application/json", R"({"id":"x"})", 1000)
                          : client.get(from.url("/from"), 1000);
        int arrived = plain.requestCount("/to") + secureAgain->requestCount("/to") - before;
        if (c.followed) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            EXPECT_EQ(got->status, 200) << c.name;
            EXPECT_EQ(got->body, "arrived") << c.name;
            EXPECT_EQ(arrived, 1) << c.name;
        } else {
            EXPECT_FALSE(got) << c.name;
            // An error alone is not enough: the target must not have seen the request, or it would
            // already have left TLS.
            EXPECT_EQ(arrived, 0) << c.name;
        }
    }
}

TEST_F(Http, UsesOnlyTheGivenProxy) {
    site->script("/", {answer{.status = 200, .body = "hi"}});
    testing::ConnectProxy envProxy, givenProxy;
    // These variables would send a client that reads the environment to envProxy. no_proxy names
    // loopback, which must not keep a request away from the proxy given in the options.
    test::ScopedEnv a("https_proxy", envProxy.url()), b("HTTPS_PROXY", envProxy.url()), c("all_proxy", envProxy.url()),
        d("no_proxy", "127.0.0.1,localhost");
    auto direct = HttpClient({.timeout = 10s}).get(site->url("/"), 100);
    ASSERT_TRUE(direct) << direct.error().text();
    EXPECT_EQ(envProxy.connects(), 0);

    auto proxied = HttpClient({.timeout = 10s, .proxy = givenProxy.url(), .keepAlive = false}).get(site->url("/"), 100);
    ASSERT_TRUE(proxied) << proxied.error().text();
    EXPECT_EQ(proxied->body, "hi");
    // The given proxy was really used; a correct body alone could also have come over a direct
    // connection.
    EXPECT_EQ(givenProxy.connects(), 1);
    EXPECT_EQ(envProxy.connects(), 0);
}

TEST_F(Http, WholeRequestLimit) {
    testing::StallServer stall;
    testing::SilentNameServer dns("127.0.0.77");
    ASSERT_TRUE(dns.ready());
    // Points name lookups at the silent server, so that the last case hangs while resolving its
    // name. The call at the end of the test is made only after all requests are done.
    ASSERT_TRUE(testing::askNameServer("127.0.0.77"));
    site->script("/slow", {answer{.status = 200, .delay = 30s}});
    site->script("/trickle", {answer{.status = 200, .body = std::string(100, 'x'), .trickle = 200ms}});
    HttpClient client({.timeout = 1500ms});
    struct Case {
        const char* name;
        std::string url;
        bool headArrives;
    };
    // Each case stalls in a different phase: name lookup, TLS handshake, waiting for the head, and
    // reading the body. One limit has to cover them all.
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
        // The lower bound shows that the request ended by the 1.5 s limit and not by some early
        // error; 100 ms are allowed for timer inaccuracy.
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
