/*
 * Feeds JSON texts to `loadConfig` and checks either the parsed fields or the exact Russian error
 * text, then checks `CidrRange` on its own. A valid base document is assembled from string parts.
 * Tests swap a whole part or patch one substring, so a case differs from a loading document in a
 * known spot. Because the patches are plain text searches, the spelling, spacing and member order
 * of the base strings matter to the tests as much as their values do.
 */
#include <gtest/gtest.h>

#include <string>

#include "proxy/config.h"

namespace orsan::proxy {
namespace {

// Without padding, 43 base64 characters carry 258 bits: 32 whole bytes and two spare bits. The
// broken-document table also searches for this exact text in order to swap in a shorter key.
const char* kKey = "SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkMTI";  // 32 bytes, unpadded

// Both optional arguments are pasted in right after an existing member, `extraUser` after "level"
// in the user object and `reality` after "shortId". Non-empty text must therefore begin with a
// comma, or the result is not valid JSON.
std::string vlessOutbound(const std::string& tag, const std::string& extraUser = "",
                          const std::string& reality = "") {
    return R"({"tag":")" + tag + R"(","protocol":"vless","settings":{"vnext":[{"address":"203.0.113.5","port":443,"users":[{"id":"4f1c6a52-6c9e-4d8e-9c1b-3a2f1e0d9b7a","flow":"xtls-rprx-vision","encryption":"none","level":8)" +
           extraUser + R"(}]}]},"streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.example.com","fingerprint":"chrome","publicKey":")" +
           kKey + R"(","shortId":"0123abcd")" + reality + "}}}";
}

// The document the client renders, with or without bridges; parts can be replaced.
struct Doc {
    // In a raw string the doubled backslashes reach the parser as they are, and there they are
    // JSON escapes. The loaded path has single ones, as the first test checks.
    std::string log = R"({"loglevel":"warning","access":"none","error":"C:\\Users\\u\\AppData\\Roaming\\OrsanVPN\\log.txt"})";
    // Port 0 is accepted here because the inbound is a tun. The same value on the http inbound is
    // an error, which the "port zero" case checks.
    std::string tun = R"({"tag":"tun","port":0,"protocol":"tun","settings":{"name":"OrsanVPN","MTU":1500},"sniffing":{"enabled":true,"destOverride":["http","tls"]}})";
    std::string http = R"({"tag":"http","listen":"127.0.0.1","port":10809,"protocol":"http"})";
    std::string vless = vlessOutbound("direct-1");
    // Broken cases refer to the last rule as routing.rules[2], so a rule added before it changes
    // the expected texts. The "::/0" range covers IPv6 only. If it also matched IPv4, the drop
    // rule would cover the traffic meant for the last rule; the CidrRange test at the end pins
    // this down.
    std::string rules = R"([{"type":"field","ip":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","127.0.0.0/8","169.254.0.0/16","fc00::/7","fe80::/10","224.0.0.0/4","255.255.255.255/32","ff00::/8"],"outboundTag":"drop"},{"type":"field","ip":["::/0"],"outboundTag":"drop"},{"type":"field","network":"tcp,udp","outboundTag":"direct-1"}])";
    // Goes straight after the rules array inside the routing object, so a non-empty value brings
    // its own leading comma and member name. The observatory part differs: it is a bare value, and
    // `text()` adds the comma and the name.
    std::string balancers;
    // The key "8" is the level that the user in `vlessOutbound` carries.
    std::string policy = R"({"levels":{"8":{"handshake":4,"connIdle":300,"uplinkOnly":1,"downlinkOnly":1}}})";
    std::string observatory;

    // Joins the parts without checking them. "freedom" and "drop" follow whatever `vless` holds,
    // so that part must not be empty, and its length decides their indexes: with one VLESS
    // outbound they are outbounds[1] and outbounds[2], with two they move to 2 and 3.
    std::string text() const {
        std::string s = R"({"log":)" + log + R"(,"inbounds":[)" + tun + "," + http + R"(],"outbounds":[)" + vless +
                        R"(,{"tag":"freedom","protocol":"freedom"},{"tag":"drop","protocol":"blackhole"}],"routing":{"domainStrategy":"AsIs","rules":)" +
                        rules + balancers + R"(},"policy":)" + policy;
        if (!observatory.empty()) s += R"(,"observatory":)" + observatory;
        return s + "}";
    }
};

// The outbounds and the rules have to change together. "direct-1" is gone here, and the default
// last rule would still name it, which the loader refuses as a missing outbound. "direct-b" has to
// exist for the same reason, as the balancer falls back to it. The balancer rule stays third, so
// the error path routing.rules[2] holds for this document too.
Doc withBridges() {
    Doc d;
    d.vless = vlessOutbound("br-a") + "," + vlessOutbound("direct-b");
    d.rules = R"([{"type":"field","ip":["10.0.0.0/8"],"outboundTag":"drop"},{"type":"field","ip":["::/0"],"outboundTag":"drop"},{"type":"field","network":"tcp,udp","balancerTag":"auto"}])";
    d.balancers = R"(,"balancers":[{"tag":"auto","selector":["br-"],"strategy":{"type":"leastPing"},"fallbackTag":"direct-b"}])";
    d.observatory = R"({"subjectSelector":["br-"],"probeURL":"https://check.example/generate_204","probeInterval":"30s","enableConcurrency":true})";
    return d;
}

TEST(LoadConfig, DocumentWithoutBridges) {
    auto c = loadConfig(Doc().text());
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(c->Log.Error, "C:\\Users\\u\\AppData\\Roaming\\OrsanVPN\\log.txt");
    ASSERT_EQ(c->Inbounds.size(), 2u);
    EXPECT_EQ(c->Inbounds[0].Tun.Name, "OrsanVPN");
    EXPECT_EQ(c->Inbounds[0].Tun.MTU, 1500u);  // "MTU" matches mtu ignoring case
    EXPECT_EQ(c->Inbounds[0].Sniffing.DestOverride, (std::vector<std::string>{"http", "tls"}));
    EXPECT_EQ(c->Inbounds[1].Listen, "127.0.0.1");
    EXPECT_EQ(c->Inbounds[1].Port, 10809);
    ASSERT_EQ(c->Outbounds.size(), 3u);
    const auto& v = c->Outbounds[0];
    EXPECT_EQ(v.Vless.Address, "203.0.113.5");
    // The first and the last byte pin the order: the text begins with "4f" and ends with "7a", and
    // the dashes take no place in the array.
    EXPECT_EQ(v.Vless.User.UUID[0], 0x4f);
    EXPECT_EQ(v.Vless.User.UUID[15], 0x7a);
    EXPECT_EQ(v.Vless.User.Level, 8u);
    EXPECT_EQ(v.Stream.Security, "reality");
    // "0123abcd" gives the bytes 01 23 ab cd at the front of the array. Index 3 is the last one
    // written, and index 4 shows that the rest is filled with zeros.
    EXPECT_EQ(v.Stream.Reality.ShortIDBytes[3], 0xcd);
    EXPECT_EQ(v.Stream.Reality.ShortIDBytes[4], 0x00);
    EXPECT_EQ(v.Stream.Reality.PublicKeyBytes[0], 'H');
    ASSERT_EQ(c->Routing.Rules.size(), 3u);
    EXPECT_EQ(c->Routing.Rules[0].IP->size(), 10u);
    // One string, "tcp,udp", is split at the comma into two networks.
    EXPECT_EQ(c->Routing.Rules[2].Networks->size(), 2u);
    EXPECT_EQ(c->Policy.Levels.at(8).Handshake, std::chrono::seconds(4));
    EXPECT_FALSE(c->Observatory.has_value());
}

TEST(LoadConfig, DocumentWithBridges) {
    auto c = loadConfig(withBridges().text());
    ASSERT_TRUE(c.ok()) << c.error().text();
    ASSERT_EQ(c->Routing.Balancers.size(), 1u);
    // The document says "leastPing"; the loader keeps the name in lower case, so code that
    // compares strategies has to use that form.
    EXPECT_EQ(c->Routing.Balancers[0].Strategy, "leastping");
    EXPECT_EQ(c->Routing.Balancers[0].FallbackTag, "direct-b");
    ASSERT_TRUE(c->Observatory.has_value());
    EXPECT_EQ(c->Observatory->ProbeInterval, std::chrono::seconds(30));
    EXPECT_TRUE(c->Observatory->EnableConcurrency);
}

// Unknown members of array and object type are skipped, "protocol" may come before "tag", and
// "log" may come last. The text also shows that a C-style comment is accepted, that inbounds may
// be absent and that an empty error path is no error.
TEST(LoadConfig, MembersInAnyOrderAndExtrasIgnored) {
    auto c = loadConfig(R"({"extra":[1,2],"outbounds":[{"protocol":"freedom","tag":"f","weird":{}}],
        "routing":{"rules":[{"outboundTag":"f","network":"udp","type":"field"}]}, /* comment */ "log":{"error":""}})");
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(c->Outbounds[0].Protocol, "freedom");
}

// `text` is a complete document, and `error` is the whole message rather than a part of it, so a
// change of wording in the loader has to be repeated in the table.
struct Broken {
    const char* name;
    std::string text;
    std::string error;
};

// Replaces the first occurrence only, so `from` must be long enough to hit the intended member. A
// text that is not found is reported with EXPECT, since ASSERT cannot be used in a function that
// returns a value. The unchanged document is then returned.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Indexes in the messages count from zero, while lines and positions in the syntax error count
// from one: in the first case the second line is ` {"error": }`, whose closing brace is the 12th
// character. Of two equal tags the later one is reported, so renaming "freedom" to "drop" puts the
// error on outbounds[2].
TEST(LoadConfig, BrokenDocumentsNameTheMember) {
    const std::string doc = Doc().text();
    const std::string bridged = withBridges().text();
    // Spaces after the comma in a network list are not trimmed, which is why that message quotes «
    // udp» with its space. The bad password is refused although a good publicKey stands beside it:
    // a non-empty password gets no fallback. With two servers the count is what gets reported, not
    // the empty user list of the inserted one.
    const std::vector<Broken> cases = {
        {"syntax", "{\"log\":\n {\"error\": }", "конфигурация: неверный JSON в строке 2, позиции 12"},
        {"not an object", "[]", "конфигурация: документ: ожидается объект"},
        {"unknown outbound protocol", replaced(doc, R"("protocol":"blackhole")", R"("protocol":"vlesss")"),
         "конфигурация: outbounds[2].protocol: неизвестный протокол «vlesss»"},
        {"unknown inbound protocol", replaced(doc, R"("protocol":"http")", R"("protocol":"socks5")"),
         "конфигурация: inbounds[1].protocol: неизвестный протокол «socks5»"},
        {"port as text", replaced(doc, R"("port":10809)", R"("port":"x")"),
         "конфигурация: inbounds[1].port: ожидается целое число"},
        {"port too large", replaced(doc, R"("port":10809)", R"("port":70000)"),
         "конфигурация: inbounds[1].port: неверный порт 70000"},
        {"port zero", replaced(doc, R"("port":10809)", R"("port":0)"),
         "конфигурация: inbounds[1].port: неверный порт 0"},
        {"no port", replaced(doc, R"("port":10809,)", ""), "конфигурация: inbounds[1]: не указан порт"},
        {"listen on a name", replaced(doc, R"("127.0.0.1")", R"("proxy.example")"),
         "конфигурация: inbounds[1].listen: слушать можно только на IP-адресе"},
        {"bad cidr", replaced(doc, R"("172.16.0.0/12")", R"("172.16.0.0/33")"),
         "конфигурация: routing.rules[0].ip[1]: неверный диапазон адресов «172.16.0.0/33»"},
        {"rule to a missing outbound", replaced(doc, R"("outboundTag":"direct-1")", R"("outboundTag":"direct-9")"),
         "конфигурация: routing.rules[2].outboundTag: нет исходящего с тегом «direct-9»"},
        {"rule to a missing balancer", replaced(bridged, R"("balancerTag":"auto")", R"("balancerTag":"auto2")"),
         "конфигурация: routing.rules[2].balancerTag: нет балансировщика с тегом «auto2»"},
        {"rule without target", replaced(doc, R"(,"outboundTag":"direct-1")", ""),
         "конфигурация: routing.rules[2]: нет ни outboundTag, ни balancerTag"},
        {"rule without condition", replaced(doc, R"("network":"tcp,udp",)", ""),
         "конфигурация: routing.rules[2]: в правиле нет условий"},
        {"bad network", replaced(doc, R"("tcp,udp")", R"("tcp, udp")"),
         "конфигурация: routing.rules[2].network: неизвестная сеть « udp»"},
        {"duplicate outbound tag", replaced(doc, R"("tag":"freedom")", R"("tag":"drop")"),
         "конфигурация: outbounds[2]: тег «drop» уже занят"},
        {"duplicate inbound tag", replaced(doc, R"("tag":"http")", R"("tag":"tun")"),
         "конфигурация: inbounds[1]: тег «tun» уже занят"},
        {"unknown strategy", replaced(bridged, R"("leastPing")", R"("fastest")"),
         "конфигурация: routing.balancers[0].strategy.type: неизвестная стратегия «fastest»"},
        {"empty selector", replaced(bridged, R"("selector":["br-"])", R"("selector":[])"),
         "конфигурация: routing.balancers[0].selector: пустой список"},
        {"fallback to a missing outbound", replaced(bridged, R"("fallbackTag":"direct-b")", R"("fallbackTag":"x")"),
         "конфигурация: routing.balancers[0].fallbackTag: нет исходящего с тегом «x»"},
        {"bad interval", replaced(bridged, R"("30s")", R"("30")"),
         "конфигурация: observatory.probeInterval: неверная длительность «30»"},
        {"interval as number", replaced(bridged, R"("30s")", "30"),
         "конфигурация: observatory.probeInterval: ожидается строка"},
        {"bad sniffer", replaced(doc, R"(["http","tls"])", R"(["http","bittorrent"])"),
         "конфигурация: inbounds[0].sniffing.destOverride[1]: неизвестный вид распознавания «bittorrent»"},
        {"bad uuid", replaced(doc, "4f1c6a52-6c9e-4d8e-9c1b-3a2f1e0d9b7a", "4f1c6a52-6c9e-4d8e-9c1b-3a2f1e0d9bzz"),
         "конфигурация: outbounds[0].settings.vnext[0].users[0].id: неверный идентификатор пользователя"},
        {"bad flow", replaced(doc, "xtls-rprx-vision", "xtls-rprx-direct"),
         "конфигурация: outbounds[0].settings.vnext[0].users[0].flow: неизвестный flow «xtls-rprx-direct»"},
        {"packet encoding the servers lack", replaced(doc, R"("settings":{"vnext")", R"("settings":{"packetEncoding":"packetaddr","vnext")"),
         "конфигурация: outbounds[0].settings.packetEncoding: packetEncoding «packetaddr» не поддерживается (есть «none» и «xudp»)"},
        {"encryption", replaced(doc, R"("encryption":"none")", R"("encryption":"aes")"),
         "конфигурация: outbounds[0].settings.vnext[0].users[0].encryption: поддерживается только «none»"},
        {"short public key", replaced(doc, kKey, "SGVsbG8"),
         "конфигурация: outbounds[0].streamSettings.realitySettings.publicKey: неверный открытый ключ"},
        {"ML-DSA-65 key", replaced(doc, R"("shortId")", R"("mldsa65Verify":"AAAA","shortId")"),
         "конфигурация: outbounds[0].streamSettings.realitySettings.mldsa65Verify: не поддерживается"},
        {"bad password beside a good publicKey", replaced(doc, R"("shortId")", R"("password":"SGVsbG8","shortId")"),
         "конфигурация: outbounds[0].streamSettings.realitySettings.password: неверный открытый ключ"},
        {"odd short id", replaced(doc, "0123abcd", "0123abc"),
         "конфигурация: outbounds[0].streamSettings.realitySettings.shortId: неверный shortId"},
        {"unknown security", replaced(doc, R"("security":"reality")", R"("security":"xtls2")"),
         "конфигурация: outbounds[0].streamSettings.security: неизвестная защита «xtls2»"},
        {"unknown transport", replaced(doc, R"("network":"tcp")", R"("network":"quic2")"),
         "конфигурация: outbounds[0].streamSettings.network: неизвестный транспорт «quic2»"},
        {"fingerprint", replaced(doc, R"("chrome")", R"("netscape")"),
         "конфигурация: outbounds[0].streamSettings.realitySettings.fingerprint: неизвестный отпечаток «netscape»"},
        {"fingerprint of a hello we do not build", replaced(doc, R"("chrome")", R"("hellochrome_133")"),
         "конфигурация: outbounds[0].streamSettings.realitySettings.fingerprint: неизвестный отпечаток «hellochrome_133»"},
        {"level as text", replaced(doc, R"("handshake":4)", R"("handshake":"4")"),
         "конфигурация: policy.levels.8.handshake: ожидается целое число"},
        {"negative level value", replaced(doc, R"("connIdle":300)", R"("connIdle":-1)"),
         "конфигурация: policy.levels.8.connIdle: число вне допустимых пределов"},
        {"sniffing flag as text", replaced(doc, R"("enabled":true)", R"("enabled":"yes")"),
         "конфигурация: inbounds[0].sniffing.enabled: ожидается true или false"},
        {"two servers", replaced(doc, R"("vnext":[{)", R"("vnext":[{"address":"a","port":1,"users":[]},{)"),
         "конфигурация: outbounds[0].settings.vnext: нужен ровно один элемент"},
        {"no outbounds", R"({"outbounds":[]})", "конфигурация: outbounds: нет ни одного исходящего"},
    };
    for (const auto& c : cases) {
        auto r = loadConfig(c.text);
        // ASSERT stops the whole test at the first document that loads by mistake, because there
        // would be no error to read on the next line. A wrong message only fails its own case and
        // the loop goes on.
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
}

// The newer name wins when both are given; an empty one counts as not given.
TEST(LoadConfig, PasswordBeforePublicKey) {
    // Contains "-" and "_", so it also shows that the URL-safe base64 alphabet is accepted.
    const std::string other = "eaYx7t4b-cmPEgMs3q3Q56B5OY_HhriMyEbsia-FpRo";
    struct Case {
        const char* name;
        // Inserted in front of "shortId", so non-empty text ends with a comma.
        std::string extra;
        std::string key;
    } cases[] = {
        {"both", R"("password":")" + other + R"(",)", other},
        {"empty password", R"("password":"",)", kKey},
        {"publicKey only", "", kKey},
    };
    for (const auto& c : cases) {
        Doc d;
        d.vless = replaced(d.vless, R"("shortId")", c.extra + R"("shortId")");
        auto r = loadConfig(d.text());
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
        // Whichever member supplied the key, it ends up in `PublicKey`; readers of the config need
        // not look at the password.
        EXPECT_EQ(r->Outbounds[0].Stream.Reality.PublicKey, c.key) << c.name;
    }
}

// "chrome" and the empty name are today's Chrome; the Chrome 120 hello keeps its own name.
TEST(LoadConfig, Fingerprints) {
    // Names are matched without regard to case and kept in lower case, so "Chrome" becomes
    // "chrome". The empty name is replaced by the default here, not kept empty.
    const struct {
        const char* written;
        const char* kept;
    } cases[] = {{"chrome", "chrome"}, {"", "chrome"}, {"Chrome", "chrome"}, {"hellochrome_120", "hellochrome_120"}};
    for (const auto& c : cases) {
        Doc d;
        // The explicit std::string is needed because a literal and a `const char*` cannot be added
        // to each other.
        d.vless = replaced(d.vless, R"("fingerprint":"chrome")", std::string(R"("fingerprint":")") + c.written + "\"");
        auto r = loadConfig(d.text());
        ASSERT_TRUE(r.ok()) << c.written << ": " << r.error().text();
        EXPECT_EQ(r->Outbounds[0].Stream.Reality.Fingerprint, c.kept);
    }
}

// The document the tray renders names none: UDP then shares the mux connection.
TEST(LoadConfig, PacketEncodings) {
    // Unlike the fingerprint, a missing encoding stays empty and is not turned into "none", so
    // later code can tell the two apart. "XUDP" is folded to lower case. The member text brings
    // its own trailing comma.
    const struct {
        const char* member;
        const char* kept;
    } cases[] = {{"", ""}, {R"("packetEncoding":"none",)", "none"}, {R"("packetEncoding":"XUDP",)", "xudp"}};
    for (const auto& c : cases) {
        Doc d;
        // The pattern includes "vnext" so that it can only match the settings of a VLESS outbound.
        d.vless = replaced(d.vless, R"("settings":{"vnext")", std::string(R"("settings":{)") + c.member + R"("vnext")");
        auto r = loadConfig(d.text());
        ASSERT_TRUE(r.ok()) << c.member << ": " << r.error().text();
        EXPECT_EQ(r->Outbounds[0].Vless.PacketEncoding, c.kept);
    }
}

// An id that is not a UUID, such as "user", is turned into one. This does not rescue a mistyped
// UUID: the "bad uuid" case has the usual length and dashes but ends in "zz", and it is refused.
TEST(LoadConfig, NameBasedUserID) {
    Doc d;
    d.vless = replaced(d.vless, "4f1c6a52-6c9e-4d8e-9c1b-3a2f1e0d9b7a", "user");
    auto c = loadConfig(d.text());
    ASSERT_TRUE(c.ok()) << c.error().text();
    const auto& id = c->Outbounds[0].Vless.User.UUID;
    // The high half of byte 6 holds the UUID version, 5 for one made from a name by hashing. The
    // top two bits of byte 8 are the variant and must be 10, so that byte lies between 0x80 and
    // 0xbf.
    EXPECT_EQ(id[6] >> 4, 5);
    EXPECT_EQ(id[8] & 0xc0, 0x80);
}

TEST(CidrRange, MatchesLikeTheRules) {
    struct Case {
        const char* range;
        const char* ip;
        bool match;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.1.2.3", true},     {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true}, {"::/0", "10.1.2.3", false},
        {"::/0", "::ffff:10.1.2.3", false},   {"::/0", "2001:db8::1", true},
        {"fe80::/10", "febf::1", true},       {"fe80::/10", "fec0::1", false},
        {"255.255.255.255/32", "255.255.255.255", true}, {"172.16.0.0/12", "172.32.0.1", false},
        {"192.168.1.1", "192.168.1.1", true}, {"::ffff:10.0.0.0/104", "10.9.9.9", true},
    };
    for (const auto& c : cases) {
        auto r = CidrRange::parse(c.range);
        ASSERT_TRUE(r) << c.range;
        // The address is dereferenced without a check, so the `ip` column may hold only valid
        // addresses.
        EXPECT_EQ(r->contains(*IpAddress::parse(c.ip)), c.match) << c.range << " " << c.ip;
    }
    // Refused forms: a slash with no length after it, an address of three parts, a named set,
    // lengths beyond 128 or below zero, and empty text.
    for (const char* bad : {"10.0.0.0/", "10.0.0/8", "geoip:cn", "::/129", "1.2.3.4/-1", ""}) {
        EXPECT_FALSE(CidrRange::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace orsan::proxy
