/*
 * Runs the connection probes against local HTTPS sites and proxies inside the fixture's own
 * network. Sites are scripted path by path, and a probe is judged both by its result and by the
 * requests and proxy connections that were counted.
 */
#include <gtest/gtest.h>

#include "app/probes.h"
#include "support/temp_env.h"
#include "support/trusted_sites.h"

namespace orsan {
namespace {

using namespace std::chrono_literals;
using testing::answer;

// A trust store of the test's own and a network with only loopback.
class Probe : public test::TrustedSites<test::Namespace::mountAndNetwork> {
protected:
    std::unique_ptr<testing::TestBackend> site = test::httpsSite(ca);
};

// Success is not tied to status 204: 200 passes, and a redirect counts by where it ends. The path
// /missing has no script and must fail.
TEST_F(Probe, StatusBelow400AfterRedirects) {
    site->script("/generate_204", {answer{.status = 204}});
    site->script("/ok", {answer{.status = 200, .body = "page"}});
    site->script("/moved", {answer{.status = 302, .location = "/ok"}});
    site->script("/gone", {answer{.status = 302, .location = "/missing"}});
    site->script("/error", {answer{.status = 500}});
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {{"/generate_204", true}, {"/ok", true}, {"/moved", true},
                 {"/missing", false},     {"/gone", false}, {"/error", false}};
    for (const auto& c : cases) EXPECT_EQ(get204("", site->url(c.path)), c.ok) << c.path;
    // One request came directly and one through the redirect from /moved.
    EXPECT_EQ(site->requestCount("/ok"), 2);
}

// The limit must hold for a stalled server as well as for a site that answers only after 30 s. The
// lower bound leaves 100 ms of slack under the 1500 ms limit.
TEST_F(Probe, SilentServerFailsAfterTheLimit) {
    testing::StallServer stall;
    site->script("/slow", {answer{.status = 204, .delay = 30s}});
    for (std::string url : {"https://127.0.0.1:" + std::to_string(stall.port()) + "/", site->url("/slow")}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(get204("", url, 1500ms)) << url;
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 1400ms) << url;
        EXPECT_LT(took, 6s) << url;
    }
}

TEST_F(Probe, TunFallsBackToTheSecondSite) {
    site->script("/generate_204", {answer{.status = 204}});
    site->script("/", {answer{.status = 200}});
    auto dead = site->url("/broken");
    EXPECT_TRUE(probeTunFor(site->url("/generate_204"), dead));
    // The first site answered, so the second was not asked.
    EXPECT_EQ(site->requestCount("/broken"), 0);
    EXPECT_TRUE(probeTunFor(dead, site->url("/")));
    EXPECT_FALSE(probeTunFor(dead, dead));
}

TEST_F(Probe, OnlyTheGivenProxyIsUsed) {
    site->script("/generate_204", {answer{.status = 204}});
    testing::ConnectProxy envProxy, engineProxy;
    // Both spellings of the variables are set, and the exemption lists are emptied so that they
    // cannot hide a use of the proxy.
    test::ScopedEnv a("https_proxy", envProxy.url()), b("HTTPS_PROXY", envProxy.url()), c("all_proxy", envProxy.url()),
        d("ALL_PROXY", envProxy.url()), e("http_proxy", envProxy.url()), f("no_proxy", ""), g("NO_PROXY", "");

    EXPECT_TRUE(probeTunFor(site->url("/generate_204"), site->url("/generate_204")));
    EXPECT_EQ(envProxy.connects(), 0);

    EXPECT_TRUE(probeServerFor(engineProxy.port(), site->url("/generate_204")));
    EXPECT_EQ(engineProxy.connects(), 1);
    EXPECT_EQ(envProxy.connects(), 0);
    // One request from the tunnel probe and one from the server probe.
    EXPECT_EQ(site->requestCount("/generate_204"), 2);

    // A proxy that is not there is a failure, never a way around it.
    int closedPort = engineProxy.port();
    { testing::ConnectProxy gone; closedPort = gone.port(); }
    // The proxy that held this port was destroyed at the end of its block, so nothing of the test
    // listens there now.
    EXPECT_FALSE(probeServerFor(closedPort, site->url("/generate_204")));
    EXPECT_EQ(envProxy.connects(), 0);
}

TEST_F(Probe, FreePortAvoidsATakenPort) {
    // The running site holds this port, so freePort has to choose another.
    int taken = site->port();
    int chosen = freePort(taken);
    EXPECT_NE(chosen, taken);
    EXPECT_GT(chosen, 0);
}

}  // namespace
}  // namespace orsan
