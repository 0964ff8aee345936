/*
 * Builds server lists, passes them through the config generator and inspects the JSON that comes
 * out. render runs engineConfig and parses its text, while keys and outboundTags reduce the result
 * to lists that compare in one step. One test varies the number and kind of servers, one compares
 * sections with literal JSON, and one feeds in characters that need escaping. Parsing into
 * ordered_json keeps keys in document order, so the order of the top-level sections is tested too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/engine_config.h"
#include "orsan/settings.h"

namespace orsan {
namespace {

using Json = nlohmann::ordered_json;

// Only the ID and the kind vary between servers; the fixed values return in the literal JSON of
// FixedParts, so both must change together.
server make(std::string id, std::string kind) {
    server s;
    s.ID = std::move(id);
    s.Kind = std::move(kind);
    s.Address = "192.0.2.1";
    s.Port = 8443;
    s.SNI = "www.example.test";
    s.PBK = "pbk";
    s.SID = "ab";
    return s;
}

// Parses with exceptions off, so malformed text gives a discarded value and a failure that prints
// the document instead of a throw. The EXPECT does not stop the test: the caller still gets the
// value back.
Json render(std::vector<server> servers, int port = 10809, std::string log = "/tmp/log.txt") {
    serverList list;
    list.Servers = std::move(servers);
    std::string doc = engineConfig("user-1", port, list, log);
    Json j = Json::parse(doc, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << doc;
    return j;
}

std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

std::vector<std::string> outboundTags(const Json& j) {
    std::vector<std::string> out;
    for (const auto& o : j["outbounds"]) out.push_back(o["tag"]);
    return out;
}

// A Kind of exactly "bridge" gives the tag br- plus the ID; the other kinds here give direct-.
// freedom and drop follow the servers. Without bridges the final rule names the first server's
// outbound. With a bridge it names the balancer, whose fallback is the first direct server or, if
// there is none, the first bridge: b as bridge before d as direct falls back to direct-d.
TEST(EngineConfig, ShapesByBridgeCount) {
    struct Case {
        const char* name;
        std::vector<server> servers;
        std::vector<std::string> tags;
        std::string finalTag;  // empty: the balancer
        std::string fallback;
    } cases[] = {
        {"one direct", {make("a", "direct")}, {"direct-a", "freedom", "drop"}, "direct-a", ""},
        {"one bridge", {make("b", "bridge")}, {"br-b", "freedom", "drop"}, "", "br-b"},
        {"bridge first", {make("b", "bridge"), make("d", "direct")},
         {"br-b", "direct-d", "freedom", "drop"}, "", "direct-d"},
        {"two direct", {make("x", "direct"), make("y", "direct")},
         {"direct-x", "direct-y", "freedom", "drop"}, "direct-x", ""},
        {"Bridge and empty are direct", {make("u", "Bridge"), make("v", "")},
         {"direct-u", "direct-v", "freedom", "drop"}, "direct-u", ""},
        {"two bridges", {make("p", "bridge"), make("q", "bridge")},
         {"br-p", "br-q", "freedom", "drop"}, "", "br-p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json j = render(c.servers);
        bool bridges = c.finalTag.empty();
        std::vector<std::string> top = {"log", "inbounds", "outbounds", "routing", "policy"};
        if (bridges) top.push_back("observatory");
        EXPECT_EQ(keys(j), top);
        EXPECT_EQ(outboundTags(j), c.tags);
        const Json& routing = j["routing"];
        EXPECT_EQ(routing.contains("balancers"), bridges);
        // Index 2 is the rule for all remaining traffic, after the two drop rules that FixedParts
        // checks.
        const Json& final = routing["rules"][2];
        EXPECT_EQ(final["network"], "tcp,udp");
        if (bridges) {
            EXPECT_EQ(final["balancerTag"], "auto");
            EXPECT_EQ(routing["balancers"][0]["fallbackTag"], c.fallback);
            EXPECT_EQ(routing["balancers"][0]["selector"], Json::array({"br-"}));
            EXPECT_EQ(j["observatory"]["probeURL"], std::string(settings::checkURL));
            EXPECT_EQ(j["observatory"]["subjectSelector"], Json::array({"br-"}));
        } else {
            EXPECT_EQ(final["outboundTag"], c.finalTag);
            EXPECT_FALSE(final.contains("balancerTag"));
        }
    }
}

TEST(EngineConfig, FixedParts) {
    // The port differs from render's default, so the inbound below must really take it from the
    // argument.
    Json j = render({make("a", "direct")}, 23456);
    EXPECT_EQ(j["log"], Json::parse(R"({"loglevel":"warning","access":"none","error":"/tmp/log.txt"})"));
    EXPECT_EQ(j["inbounds"][0], Json::parse(R"({"tag":"tun","port":0,"protocol":"tun",
        "settings":{"name":"OrsanVPN","MTU":1500},
        "sniffing":{"enabled":true,"destOverride":["http","tls"]}})"));
    EXPECT_EQ(j["inbounds"][1], Json::parse(R"({"tag":"http","listen":"127.0.0.1","port":23456,"protocol":"http"})"));
    EXPECT_EQ(j["outbounds"][0], Json::parse(R"({"tag":"direct-a","protocol":"vless",
        "settings":{"vnext":[{"address":"192.0.2.1","port":8443,
          "users":[{"id":"user-1","flow":"","encryption":"none","level":8}]}]},
        "streamSettings":{"network":"tcp","security":"reality",
          "realitySettings":{"serverName":"www.example.test","fingerprint":"chrome","publicKey":"pbk","shortId":"ab"}}})"));
    EXPECT_EQ(j["routing"]["rules"][0], Json::parse(R"({"type":"field","ip":["10.0.0.0/8","172.16.0.0/12",
        "192.168.0.0/16","127.0.0.0/8","169.254.0.0/16","fc00::/7","fe80::/10","224.0.0.0/4",
        "255.255.255.255/32","ff00::/8"],"outboundTag":"drop"})"));
    EXPECT_EQ(j["routing"]["rules"][1], Json::parse(R"({"type":"field","ip":["::/0"],"outboundTag":"drop"})"));
    EXPECT_EQ(j["policy"], Json::parse(R"({"levels":{"8":{"handshake":4,"connIdle":300,"uplinkOnly":1,"downlinkOnly":1}}})"));
    EXPECT_EQ(keys(j["routing"]["rules"][0]).front(), "type");
}

TEST(EngineConfig, TextsAlwaysStayJson) {
    // The ID mixes a quote, a backslash, control bytes and U+2028 (the bytes e2 80 a8). The last
    // hex escape ends before z because z is no hex digit.
    server s = make("q\"\\\x01\x7f\xe2\x80\xa8z", "direct");
    s.Address = "host\".test";
    s.Flow = "xtls-rprx-vision";
    std::string doc = engineConfig("id\n\"", 1, serverList{1, 2, {s}}, "C:\\Users\\Иван\\log.txt");
    // Searched in the raw text, since parsing would hide it: backslashes are doubled while
    // Cyrillic letters stay unescaped.
    EXPECT_NE(doc.find(R"("error":"C:\\Users\\Иван\\log.txt")"), std::string::npos);
    Json j = Json::parse(doc, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << doc;
    EXPECT_EQ(j["outbounds"][0]["tag"], "direct-q\"\\\x01\x7f\xe2\x80\xa8z");
    EXPECT_EQ(j["outbounds"][0]["settings"]["vnext"][0]["address"], "host\".test");
    EXPECT_EQ(j["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"], "id\n\"");
    EXPECT_EQ(quoteQ("plain ascii and кириллица"), "\"plain ascii and кириллица\"");
    EXPECT_EQ(quoteQ("a\x01"), "\"a\\u0001\"");
}

}  // namespace
}  // namespace orsan
