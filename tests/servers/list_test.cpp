/*
 * Tests how a signed server list is verified, compared and chosen. Most inputs are built in
 * memory: a list is encoded to JSON, signed with the test key and wrapped in an envelope of two
 * base64 texts, then handed to verifyList, which must give back the usable entries or an error.
 * The CurrentServers tests write such envelopes to the cache path and expect currentServers to
 * return either the cached list or the compiled-in one, depending on signature, timestamp and
 * size.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/files.h"
#include "servers/list.h"
#include "servers/list_support.h"
#include "servers/texts.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

using test::signWithTestKey;
using test::usableServer;

// Takes both members as finished text and does no base64 itself, so a test can pair data with a
// signature that is damaged, cut short or made for other bytes.
std::string envelope(std::string_view data, std::string_view sig) {
    return encodeSignedList(signedList{std::string(data), std::string(sig)});
}

// Signs exactly the bytes given. The failure table uses it on the base64 text to show that a
// signature has to cover the decoded JSON instead.
std::string signatureOf(std::string_view message) {
    return base64Encode(*listsign::sign(*base64Decode(test::listPrivateKey), message));
}

TEST(VerifyList, KeepsUsableEntriesInOrder) {
    serverList list{1, 77, {usableServer("a"), usableServer("port0"), usableServer("b"), usableServer("neg"),
                            usableServer("noaddr"), usableServer("nopbk"), usableServer("c")}};
    // Entries 1, 3, 4 and 5 are each spoiled in one member, so each is dropped for that reason
    // alone, and 0, 2 and 6 remain in their order.
    list.Servers[1].Port = 0;
    list.Servers[3].Port = -443;
    list.Servers[4].Address = "";
    list.Servers[5].PBK = "";
    list.Servers[6].Port = 70000;  // no upper bound
    auto got = verifyList(signWithTestKey(list));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->V, 1);
    EXPECT_EQ(got->TS, 77);
    EXPECT_EQ(got->Servers, (std::vector<server>{list.Servers[0], list.Servers[2], list.Servers[6]}));
}

TEST(VerifyList, ReadsMembersByTheRules) {
    // Unknown members are skipped at both levels, a null or absent text member becomes empty, and
    // the null in servers yields no entry, so two array elements give one server.
    std::string data =
        R"({"v":1,"ts":5,"extra":{"x":[1]},"servers":[{"id":"a","name":null,"address":"h.test","port":1,)"
        R"("pbk":"k","unknown":true},null]})";
    auto got = verifyList(signWithTestKey(data));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->Servers.size(), 1u);
    EXPECT_EQ(got->Servers[0], (server{"a", "", "", "h.test", 1, "", "k", "", ""}));
}

TEST(VerifyList, Failures) {
    std::string good = encodeServerList(serverList{1, 2, {usableServer("a")}});
    // The length of good must not be a multiple of 3. Otherwise its base64 has no '=', find gives
    // npos, and the case without padding would carry the complete data and verify.
    std::string goodData = base64Encode(good);
    std::string sig = *listsign::sign(*base64Decode(test::listPrivateKey), good);
    auto otherKey = listsign::generateKey();
    // Address and port are usable and only PBK is empty, so a correctly signed list still ends
    // with no entries.
    const std::string noPbk = encodeServerList(serverList{1, 2, {server{"a", "", "", "192.0.2.1", 1, "", "", "", ""}}});

    struct Case {
        const char* name;
        std::string bytes;
        const char* want;  // nullptr: the JSON reader's error
    };
    // Cutting one character makes the base64 length 4n - 1. The space added in "changed data"
    // leaves the JSON valid, but the bytes are no longer those that were signed. The cases from
    // "port as text" on are correctly signed, so only the inner JSON can be at fault.
    const Case cases[] = {
        {"data not base64", envelope(goodData.substr(1), base64Encode(sig)), errListSignature},
        {"data without padding", envelope(goodData.substr(0, goodData.find('=')), base64Encode(sig)),
         errListSignature},
        {"sig not base64", envelope(goodData, "!" + base64Encode(sig)), errListSignature},
        {"signature over the base64 text", envelope(goodData, signatureOf(goodData)), errListSignature},
        {"63-byte signature", envelope(goodData, base64Encode(sig.substr(0, 63))), errListSignature},
        {"65-byte signature", envelope(goodData, base64Encode(sig + '\0')), errListSignature},
        {"other key", *listsign::signList(otherKey.seed, good), errListSignature},
        {"changed data", envelope(base64Encode(good + " "), base64Encode(sig)), errListSignature},
        {"null members", R"({"data":null,"sig":null})", errListSignature},
        {"empty object", "{}", errListSignature},
        {"all entries unusable", signWithTestKey(noPbk), errListEmpty},
        {"no servers", signWithTestKey(R"({"v":1,"ts":3})"), errListEmpty},
        {"not JSON", "<html>", nullptr},
        {"trailing text", *listsign::signList(*base64Decode(test::listPrivateKey), good) + "x", nullptr},
        {"data as number", R"({"data":5,"sig":""})", nullptr},
        {"envelope is an array", "[]", nullptr},
        {"port as text", signWithTestKey(R"({"servers":[{"address":"a","port":"443","pbk":"k"}]})"), nullptr},
        {"fractional port", signWithTestKey(R"({"servers":[{"address":"a","port":443.0,"pbk":"k"}]})"), nullptr},
        {"exponent ts", signWithTestKey(R"({"ts":1e3,"servers":[]})"), nullptr},
        {"servers as object", signWithTestKey(R"({"servers":{}})"), nullptr},
        {"entry as text", signWithTestKey(R"({"servers":["a"]})"), nullptr},
        {"signed data not JSON", signWithTestKey("not json"), nullptr},
    };
    for (const Case& c : cases) {
        auto got = verifyList(c.bytes);
        ASSERT_FALSE(got) << c.name;
        if (c.want) {
            EXPECT_EQ(got.error().text(), c.want) << c.name;
        } else {
            // The wording of the JSON reader's error is left open; it must only differ from the
            // two fixed messages.
            EXPECT_NE(got.error().text(), errListSignature) << c.name;
            EXPECT_NE(got.error().text(), errListEmpty) << c.name;
        }
    }
}

// libgcrypt aborts the process for an S-expression value of 64 KiB or more; lists are
// checked well past that, signed, tampered and unsigned.
TEST(VerifyList, ListsOfAnySizeUpToTheDownloadLimit) {
    for (size_t target : {size_t{70} * 1024, size_t{700} * 1024}) {
        serverList list{1, 9, {}};
        // The encoding of one entry includes two brackets; taking off 1 leaves the entry plus its
        // comma. Ids from 10000 up keep five digits, so every entry has this size. With n entries
        // the array takes n * entry + 1 characters, so the loop can stop by count without encoding
        // the list each time.
        const size_t entry = encodeServers({usableServer("10000")}).size() - 1;  // a comma, not []
        while (list.Servers.size() * entry < target) list.Servers.push_back(usableServer(std::to_string(10000 + list.Servers.size())));
        ASSERT_GE(encodeServerList(list).size(), target);
        const std::string json = encodeServerList(list);
        const std::string sig = *listsign::sign(*base64Decode(test::listPrivateKey), json);
        auto got = verifyList(envelope(base64Encode(json), base64Encode(sig)));
        ASSERT_TRUE(got) << target << ": " << got.error().text();
        EXPECT_EQ(got->Servers.size(), list.Servers.size());
        EXPECT_EQ(got->Servers.back(), list.Servers.back());

        std::string tampered = json;
        // Flips one bit and keeps the length. The result is encoded to base64 afresh, so decoding
        // succeeds and the signature check has to catch the change.
        tampered[json.size() - 20] ^= 1;
        // 64 bytes is the proper signature length, so the refusal cannot come from the length.
        const std::string unsigned64(64, '\0');
        for (const std::string& bytes : {envelope(base64Encode(tampered), base64Encode(sig)),
                                         envelope(base64Encode(json), base64Encode(unsigned64)),
                                         envelope(base64Encode(json), "")}) {
            auto refused = verifyList(bytes);
            ASSERT_FALSE(refused) << target;
            EXPECT_EQ(refused.error().text(), errListSignature) << target;
        }
    }
}

TEST(VerifyList, DevelopmentListVerifiesWithTheDevelopmentKey) {
    auto bytes = platform::readWholeFile(ORSAN_DEV_LIST_FILE);
    ASSERT_TRUE(bytes);
    // The key is passed in here, while verifyList takes none. The expectations below follow the
    // content and order of the development list file and must change with it.
    auto got = verifyListWith(*bytes, ORSAN_DEV_LIST_KEY);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->V, 1);
    ASSERT_EQ(got->Servers.size(), 2u);
    EXPECT_EQ(got->Servers[0].Kind, "bridge");
    EXPECT_EQ(got->Servers[1].Kind, "direct");
    EXPECT_EQ(got->Servers[0].Port, 8443);
    EXPECT_EQ(got->Servers[1].Port, 8443);
}

TEST(SameServers, ComparesEveryFieldInOrderButNotVersionOrTime) {
    serverList a{1, 10, {usableServer("a"), usableServer("b")}};
    serverList b = a;
    // Only V and TS differ from a at this point, and the lists still count as the same.
    b.V = 2;
    b.TS = 99;
    EXPECT_TRUE(sameServers(a, b));
    serverList swapped{1, 10, {usableServer("b"), usableServer("a")}};
    EXPECT_FALSE(sameServers(a, swapped));
    serverList renamed = a;
    renamed.Servers[1].Name = "other";
    EXPECT_FALSE(sameServers(a, renamed));
    serverList shorter{1, 10, {usableServer("a")}};
    EXPECT_FALSE(sameServers(a, shorter));
}

// The TS of builtIn is the point from which the tests set the cache's time: TS - 1 loses, while TS
// and TS + 1 win.
class CurrentServers : public ::testing::Test {
protected:
    test::TempAppData appData;
    serverList builtIn = *verifyList(defaultList());

    // When the write fails, ASSERT_TRUE leaves only this helper: the failure is recorded, but the
    // calling test goes on with its next line.
    void cache(const std::string& bytes) { ASSERT_TRUE(platform::writeWholeFile(cachePath(), bytes, 384)); }
};

TEST_F(CurrentServers, CompiledInListWithoutCache) {
    EXPECT_GE(builtIn.Servers.size(), 1u);
    EXPECT_EQ(currentServers(), builtIn);
}

TEST_F(CurrentServers, CacheWinsWhenNotOlder) {
    // An equal TS is enough for the cache to win.
    serverList same{7, builtIn.TS, {usableServer("tie")}};
    cache(signWithTestKey(same));
    EXPECT_EQ(currentServers(), same);
    serverList newer{7, builtIn.TS + 1, {usableServer("newer")}};
    cache(signWithTestKey(newer));
    EXPECT_EQ(currentServers(), newer);
}

TEST_F(CurrentServers, CacheUpToTheDownloadLimit) {
    serverList newer{1, builtIn.TS + 1, {usableServer("x")}};
    std::string bytes = signWithTestKey(newer);
    // JSON allows trailing spaces, so they can bring the file to exactly 1048576 bytes, which is
    // still read. With one byte more the cache is ignored although its TS is newer. The envelope
    // itself must be smaller than the limit, or the subtraction wraps around.
    cache(bytes + std::string(1048576 - bytes.size(), ' '));
    EXPECT_EQ(currentServers(), newer);
    cache(bytes + std::string(1048577 - bytes.size(), ' '));
    EXPECT_EQ(currentServers(), builtIn);
}

TEST_F(CurrentServers, IgnoresOlderOrDamagedCache) {
    // This one is correctly signed and loses by its time alone. The cut list and the one signed
    // with another key carry TS + 1, so getting builtIn back shows that they were refused and not
    // merely outdated.
    const std::string older = signWithTestKey(serverList{1, builtIn.TS - 1, {usableServer("old")}});
    const std::string newer = signWithTestKey(serverList{1, builtIn.TS + 1, {usableServer("x")}});
    for (const std::string& bytes : {older, newer.substr(0, newer.size() / 2), std::string("{}"),
                                     *listsign::signList(listsign::generateKey().seed,
                                                         encodeServerList({1, builtIn.TS + 1, {usableServer("f")}}))}) {
        cache(bytes);
        EXPECT_EQ(currentServers(), builtIn);
    }
}

}  // namespace
}  // namespace orsan
