#include "config/engine_config.h"

#include <cstdio>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "config/texts.h"
#include "orsan/settings.h"
#include "proxy/reality/reality.h"

namespace orsan {

namespace {

// The caller passes a single UTF-16 unit, at most 0xffff, so four digits are enough and the six
// characters plus the ending zero fit the buffer.
void appendEscape(std::string& out, char32_t cp) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    out += buf;
}

// Escapes as JSON. With invisibleToo, characters that print nothing (C1 controls, the line
// and paragraph separators, BOM) are escaped as well.
std::string quote(std::string_view text, bool invisibleToo) {
    // The detour through UTF-16 replaces bad input bytes first, so the result is valid UTF-8 even
    // for a damaged text.
    std::u16string units = utf8ToUtf16(text);
    std::string out = "\"";
    for (size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        switch (u) {
            case u'"': out += "\\\""; continue;
            case u'\\': out += "\\\\"; continue;
            case u'\n': out += "\\n"; continue;
            case u'\r': out += "\\r"; continue;
            case u'\t': out += "\\t"; continue;
            case u'\b': out += "\\b"; continue;
            case u'\f': out += "\\f"; continue;
            default: break;
        }
        bool invisible = u == 0x7f || (u >= 0x80 && u <= 0x9f) || u == 0x2028 || u == 0x2029 ||
                         u == 0xfeff;
        if (u < 0x20 || (invisibleToo && invisible)) {
            appendEscape(out, u);
            continue;
        }
        // Both halves of a surrogate pair must be converted together, since each one alone would
        // become U+FFFD. U+1F600, for example, arrives here as D83D DE00.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size()) {
            out += utf16ToUtf8(units.substr(i, 2));
            ++i;
            continue;
        }
        out += utf16ToUtf8(std::u16string_view(&units[i], 1));
    }
    out += '"';
    return out;
}

// Any kind other than "bridge" counts as direct. ID "7" gives "br-7" or "direct-7", so a bridge
// and a direct server may share an ID without their tags clashing.
std::string tagOf(const server& s) {
    return (s.Kind == "bridge" ? "br-" : "direct-") + s.ID;
}

// The user level 8 refers to the policy entry "8" that engineConfig writes, so the two numbers
// must change together. The caller adds the separating comma.
std::string vlessOutbound(const server& s, const std::string& userID) {
    return "{\"tag\":" + quoteQ(tagOf(s)) +
           ",\"protocol\":\"vless\",\"settings\":{\"vnext\":[{\"address\":" + quoteJ(s.Address) +
           ",\"port\":" + std::to_string(s.Port) + ",\"users\":[{\"id\":" + quoteQ(userID) +
           ",\"flow\":" + quoteQ(s.Flow) +
           ",\"encryption\":\"none\",\"level\":8}]}]},\"streamSettings\":{\"network\":\"tcp\","
           "\"security\":\"reality\",\"realitySettings\":{\"serverName\":" +
           quoteJ(s.SNI) + ",\"fingerprint\":\"chrome\",\"publicKey\":" + quoteQ(s.PBK) +
           ",\"shortId\":" + quoteQ(s.SID) + "}}}";
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The engine reads 32 to 36 characters as a UUID (32 hex digits once the dashes are gone)
// and 1 to 30 characters as a name it derives one from.
bool engineReadsUserID(const std::string& id) {
    // Sizes are in bytes. The usual form of 36 characters loses 4 dashes and leaves 32 digits;
    // with only 3 dashes it would leave 33 and be refused. Where the dashes stand does not matter.
    if (id.size() >= 32 && id.size() <= 36) {
        std::string hex;
        for (char c : id)
            if (c != '-') hex += c;
        if (hex.size() != 32) return false;
        for (char c : hex)
            if (!isHex(c)) return false;
        return true;
    }
    // A length of 31, or one above 36, also ends up here and is refused.
    return !id.empty() && id.size() <= 30;
}

// An empty short id passes. Two digits make a byte, so "abc" is refused and "abcd" accepted.
bool engineReadsShortID(const std::string& sid) {
    if (sid.size() > 16 || sid.size() % 2 != 0) return false;
    for (char c : sid)
        if (!isHex(c)) return false;
    return true;
}

// The tag as the engine sees it: the renderer replaces invalid UTF-8, so two tags that
// differ only there are one.
std::string renderedTag(const server& s) { return utf16ToUtf8(utf8ToUtf16(tagOf(s))); }

// The tag is taken last: an entry left out for another reason leaves its tag free.
std::optional<std::string> refusal(const server& s, bool userOK, std::set<std::string>& tags) {
    namespace T = configTexts;
    if (s.Address.empty()) return std::string(T::emptyAddress);
    if (s.Port < 1 || s.Port > 65535) return sformat(T::badPort, s.Port);
    if (!userOK) return std::string(T::badUserID);
    if (!s.Flow.empty() && s.Flow != "xtls-rprx-vision" && s.Flow != "xtls-rprx-vision-udp443")
        return sformat(T::unknownFlow, s.Flow);
    // The engine's own checks: a low-order key would fail the whole instance at start.
    if (auto key = reality::parsePublicKey(s.PBK); !key || reality::checkServerKey(*key))
        return std::string(T::badPublicKey);
    if (!engineReadsShortID(s.SID)) return std::string(T::badShortID);
    if (!tags.insert(renderedTag(s)).second) return sformat(T::duplicateTag, tagOf(s));
    return std::nullopt;
}

}  // namespace

std::vector<leftOutServer> leaveOutRefused(const std::string& userID, serverList& list) {
    bool userOK = engineReadsUserID(userID);
    std::set<std::string> tags;
    std::vector<leftOutServer> out;
    // The set of tags grows from entry to entry, so of two equal tags the earlier entry stays. The
    // ID is copied into the report before the erase can move a later entry over this one.
    std::erase_if(list.Servers, [&](const server& s) {
        auto why = refusal(s, userOK, tags);
        if (why) out.push_back({s.ID, *why});
        return why.has_value();
    });
    return out;
}

std::string quoteQ(std::string_view text) { return quote(text, true); }

std::string quoteJ(std::string_view text) { return quote(text, false); }

std::string engineConfig(const std::string& userID, int proxyPort, const serverList& list,
                         const std::string& logPath) {
    std::string logJ = quoteJ(logPath);
    std::string outbounds;
    std::string defaultTag;
    int bridges = 0;
    for (const server& s : list.Servers) {
        if (s.Kind == "bridge") {
            ++bridges;
        } else if (defaultTag.empty()) {
            // The first direct server becomes the default. Its tag has a prefix and so is never
            // empty, which lets an empty defaultTag mean that none was found yet.
            defaultTag = tagOf(s);
        }
        // The trailing comma is valid because the fixed outbounds follow in the document.
        outbounds += vlessOutbound(s, userID) + ",";
    }
    // Only a list made up of bridges gets here, so this spelling has to match what tagOf gives for
    // the first entry.
    if (defaultTag.empty() && !list.Servers.empty()) defaultTag = "br-" + list.Servers.front().ID;

    // With direct "a" and bridges "b" and "c", bridges is 2: the rule names the balancer, which
    // picks between br-b and br-c, and direct-a is the fallback. Without bridges all traffic goes
    // to the first direct server.
    std::string finalRule = bridges == 0
        ? "{\"type\":\"field\",\"network\":\"tcp,udp\",\"outboundTag\":" + quoteQ(defaultTag) + "}"
        : std::string("{\"type\":\"field\",\"network\":\"tcp,udp\",\"balancerTag\":\"auto\"}");

    // Rules apply from the top, so the drops for local ranges and for IPv6 must stand before
    // finalRule, which matches all TCP and UDP. The text ends with the routing object still open,
    // to take the balancers.
    std::string doc = "{\"log\":{\"loglevel\":\"warning\",\"access\":\"none\",\"error\":" + logJ +
        "},\"inbounds\":[{\"tag\":\"tun\",\"port\":0,\"protocol\":\"tun\",\"settings\":{\"name\":"
        "\"OrsanVPN\",\"MTU\":1500},\"sniffing\":{\"enabled\":true,\"destOverride\":[\"http\","
        "\"tls\"]}},{\"tag\":\"http\",\"listen\":\"127.0.0.1\",\"port\":" +
        std::to_string(proxyPort) + ",\"protocol\":\"http\"}],\"outbounds\":[" + outbounds +
        "{\"tag\":\"freedom\",\"protocol\":\"freedom\"},{\"tag\":\"drop\",\"protocol\":"
        "\"blackhole\"}],\"routing\":{\"domainStrategy\":\"AsIs\",\"rules\":[{\"type\":\"field\","
        "\"ip\":[\"10.0.0.0/8\",\"172.16.0.0/12\",\"192.168.0.0/16\",\"127.0.0.0/8\","
        "\"169.254.0.0/16\",\"fc00::/7\",\"fe80::/10\",\"224.0.0.0/4\",\"255.255.255.255/32\","
        "\"ff00::/8\"],\"outboundTag\":\"drop\"},{\"type\":\"field\",\"ip\":[\"::/0\"],"
        "\"outboundTag\":\"drop\"}," + finalRule + "]";
    if (bridges > 0)
        doc += ",\"balancers\":[{\"tag\":\"auto\",\"selector\":[\"br-\"],\"strategy\":{\"type\":"
               "\"leastPing\"},\"fallbackTag\":" + quoteQ(defaultTag) + "}]";
    // The first brace closes routing, with or without balancers.
    doc += "},\"policy\":{\"levels\":{\"8\":{\"handshake\":4,\"connIdle\":300,\"uplinkOnly\":1,"
           "\"downlinkOnly\":1}}}";
    // The leastPing strategy chooses by the delays measured here, so both blocks depend on the
    // same condition and the same selector.
    if (bridges > 0)
        doc += ",\"observatory\":{\"subjectSelector\":[\"br-\"],\"probeURL\":" +
               quoteJ(std::string(settings::checkURL)) +
               ",\"probeInterval\":\"30s\",\"enableConcurrency\":true}";
    doc += "}";
    return doc;
}

}  // namespace orsan
