/*
 * Tests the download of the server list from local HTTPS sites into the cache. Each test scripts
 * the answers, calls refreshServersFrom with the site URLs in order, and then looks at the return
 * value, the cache bytes and the request counts. The return value tells whether the servers
 * changed, which is not the same as whether the cache was written. The last test compares the
 * built-in URL lists without contacting them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "platform/files.h"
#include "servers/list.h"
#include "servers/list_support.h"
#include "support/temp_env.h"
#include "support/trusted_sites.h"

namespace orsan {
namespace {

using namespace std::chrono_literals;
using test::signWithTestKey;
using test::usableServer;
using testing::answer;

// Members are built in the order they are declared, and that order matters: the temporary data
// folder must exist before currentServers looks for a cache, and builtIn must be set before newer
// and newest take their time stamps from it.
class Refresh : public test::TrustedSites<test::Namespace::mountAndNetwork> {
protected:
    std::vector<std::string> urls() const { return {first->url("/api/servers"), second->url("/api/servers")}; }
    // Returns the raw file, so tests compare exact bytes and not just an equal list.
    std::optional<std::string> cached() const { return platform::readWholeFile(cachePath()); }

    test::TempAppData appData;
    std::unique_ptr<testing::TestBackend> first = test::httpsSite(ca), second = test::httpsSite(ca);
    serverList builtIn = currentServers();
    std::string newer = signWithTestKey(serverList{1, builtIn.TS + 5, {usableServer("n1"), usableServer("n2")}});
    std::string newest = signWithTestKey(serverList{1, builtIn.TS + 9, {usableServer("n3")}});
};

TEST_F(Refresh, FirstNewerListWinsAndIsCachedAsSent) {
    // Members in another order and blanks: the cache keeps the bytes, not a re-encoding.
    std::string bytes = "  " + newer + "\n";
    // Both answers are usable and the second is even newer, yet the first one ends the search: the
    // second site must see no request.
    first->script("/api/servers", {answer{.status = 200, .body = bytes}});
    second->script("/api/servers", {answer{.status = 200, .body = newest}});
    EXPECT_TRUE(refreshServersFrom(urls()));
    EXPECT_EQ(cached(), bytes);
    EXPECT_EQ(second->requestCount("/api/servers"), 0);
    struct stat st {};
    ASSERT_EQ(stat(cachePath().c_str(), &st), 0);
    // The cache must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(currentServers().TS, builtIn.TS + 5);
}

TEST_F(Refresh, UnusableAnswersGoOnToTheNextEndpoint) {
    std::string older = signWithTestKey(serverList{1, builtIn.TS - 1, {usableServer("old")}});
    // The blanks alone fill the 1048576 bytes allowed, so a body cut at the limit holds no list at
    // all.
    std::string oversize = std::string(1048576, ' ') + newest;  // verifies only when read whole
    std::string foreign = *listsign::signList(listsign::generateKey().seed,
                                              encodeServerList({1, builtIn.TS + 9, {usableServer("f")}}));
    struct Case {
        const char* name;
        answer firstAnswer;
    };
    const Case cases[] = {
        {"older list", answer{.status = 200, .body = older}},
        {"oversize body", answer{.status = 200, .body = oversize}},
        {"wrong key", answer{.status = 200, .body = foreign}},
        {"not a list", answer{.status = 200, .body = "<html></html>"}},
        {"empty 500", answer{.status = 500}},
    };
    for (const Case& c : cases) {
        first->script("/api/servers", {c.firstAnswer});
        second->script("/api/servers", {answer{.status = 200, .body = newer}});
        // Without this the cache would still hold newer from the case before, and the refresh
        // would report no change.
        platform::removeFile(cachePath());
        EXPECT_TRUE(refreshServersFrom(urls())) << c.name;
        EXPECT_EQ(cached(), newer) << c.name;
    }
    // One request for each of the five cases: the count runs on when a new script is set.
    EXPECT_EQ(second->requestCount("/api/servers"), 5);
}

// The signed body decides, not the status. A 404, 500 or 302 that carries a good list is used like
// a 200, and the second site is not asked.
TEST_F(Refresh, AnyStatusIsAccepted) {
    for (int status : {404, 500, 302}) {
        first->script("/api/servers", {answer{.status = status, .body = newer}});
        platform::removeFile(cachePath());
        EXPECT_TRUE(refreshServersFrom(urls())) << status;
        EXPECT_EQ(cached(), newer) << status;
    }
    EXPECT_EQ(second->requestCount("/api/servers"), 0);
}

TEST_F(Refresh, EqualTimeStamps) {
    // The same servers again: cached anew, nothing changed.
    std::string same = signWithTestKey(serverList{2, builtIn.TS, builtIn.Servers});
    // V differs, so the bytes are new, but the servers match the current ones. The result is false
    // although the cache has been written.
    first->script("/api/servers", {answer{.status = 200, .body = same}});
    EXPECT_FALSE(refreshServersFrom(urls()));
    EXPECT_EQ(cached(), same);
    // The same bytes once more: the file is left as it is, not replaced.
    struct stat before {}, after {};
    ASSERT_EQ(stat(cachePath().c_str(), &before), 0);
    EXPECT_FALSE(refreshServersFrom(urls()));
    ASSERT_EQ(stat(cachePath().c_str(), &after), 0);
    // The same inode means the file was not swapped for a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Only a name differs: a change.
    serverList renamed = builtIn;
    // The time stamp stays equal to the current one, so a list with an equal stamp is accepted and
    // its changed name counts as a change.
    renamed.Servers[0].Name += " 2";
    std::string renamedBytes = signWithTestKey(renamed);
    first->script("/api/servers", {answer{.status = 200, .body = renamedBytes}});
    EXPECT_TRUE(refreshServersFrom(urls()));
    EXPECT_EQ(cached(), renamedBytes);
    EXPECT_EQ(currentServers(), renamed);
}

// A refresh that finds no list must return false and leave the earlier cache byte for byte.
TEST_F(Refresh, NothingUsableLeavesTheCacheAlone) {
    std::string kept = signWithTestKey(serverList{1, builtIn.TS + 1, {usableServer("kept")}});
    ASSERT_TRUE(platform::writeWholeFile(cachePath(), kept, 384));
    first->script("/api/servers", {answer{.status = 200, .body = newer.substr(0, 40)}});
    second->script("/api/servers", {answer{.status = 200, .body = "{}"}});
    EXPECT_FALSE(refreshServersFrom(urls()));
    // An endpoint that refuses connections, one whose certificate is not trusted, one that
    // does not answer in time.
    testing::TestCA other{"Other CA"};
    // This site and the slow one below serve a list that would be accepted, so only the failed
    // connection keeps it out of the cache.
    auto untrusted = test::httpsSite(other);
    untrusted->script("/api/servers", {answer{.status = 200, .body = newest}});
    // The 5 s delay is well past the 1 s limit given to the refresh.
    first->script("/api/servers", {answer{.status = 200, .body = newest, .delay = 5s}});
    EXPECT_FALSE(refreshServersFrom({"https://127.0.0.1:1/api/servers", untrusted->url("/api/servers"),
                                     first->url("/api/servers")},
                                    1s));
    EXPECT_EQ(cached(), kept);
}

TEST_F(Refresh, ConcurrentRefreshesAndReadsOfAnUnchangedList) {
    // Two encodings of the same newer list, served in turn, so every refresh rewrites the
    // cache while others read it.
    const serverList list{1, builtIn.TS + 5, {usableServer("c1"), usableServer("c2")}};
    // Only V differs, which sameServers ignores. The bytes alternate while the servers stay equal,
    // so no refresh may report a change.
    serverList other = list;
    other.V = 2;
    const std::string encodings[] = {signWithTestKey(list), signWithTestKey(other)};
    std::vector<answer> answers;
    // 200 answers are more than the 4 * 18 = 72 requests made below, so the alternation does not
    // run out.
    for (int i = 0; i < 200; ++i) answers.push_back(answer{.status = 200, .body = encodings[i % 2]});
    first->script("/api/servers", answers);
    // Put in place before the threads start; otherwise early reads would rightly get the
    // compiled-in list and the first refresh would report a change.
    ASSERT_TRUE(platform::writeWholeFile(cachePath(), encodings[0], 384));

    constexpr int refreshers = 4, refreshesEach = 18, readers = 4, readsEach = 900;
    std::atomic<int> changes{0}, compiledIn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < refreshers; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < refreshesEach; ++i) changes += refreshServersFrom({first->url("/api/servers")}) ? 1 : 0;
        });
    }
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&] {
            // Counts each read that does not give the expected servers. A reader that met a
            // missing or half-written cache would fall back to the compiled-in list and be
            // counted.
            for (int i = 0; i < readsEach; ++i) compiledIn += sameServers(currentServers(), list) ? 0 : 1;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(compiledIn, 0) << "of " << readers * readsEach << " reads";
    EXPECT_EQ(changes, 0) << "of " << refreshers * refreshesEach << " refreshes";
    EXPECT_EQ(first->requestCount("/api/servers"), refreshers * refreshesEach);
}

TEST(BackendURLs, BothEndpointsUseTheSameHostsInOrder) {
    auto list = listURLs();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list, backendURLs("/api/servers"));
    auto reg = backendURLs("/api/register");
    ASSERT_EQ(reg.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Cuts off the paths, 12 characters for "/api/servers" and 13 for "/api/register", and
        // compares what is left, so the hosts must match at each position.
        EXPECT_EQ(list[i].substr(0, list[i].size() - 12), reg[i].substr(0, reg[i].size() - 13));
        EXPECT_TRUE(list[i].starts_with("https://")) << list[i];
    }
    EXPECT_NE(list[0], list[1]);
}

}  // namespace
}  // namespace orsan
