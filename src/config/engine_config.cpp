#include "config/engine_config.h"

#include <cstdio>

#include "base/text.h"
#include "orsan/settings.h"

namespace orsan {

namespace {

void appendEscape(std::string& out, char32_t cp) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    out += buf;
}

// Escapes as JSON. With invisibleToo, characters that print nothing (C1 controls, the line
// and paragraph separators, BOM) are escaped as well.
std::string quote(std::string_view text, bool invisibleToo) {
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

std::string tagOf(const server& s) {
    return (s.Kind == "bridge" ? "br-" : "direct-") + s.ID;
}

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

}  // namespace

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
            defaultTag = tagOf(s);
        }
        outbounds += vlessOutbound(s, userID) + ",";
    }
    if (defaultTag.empty() && !list.Servers.empty()) defaultTag = "br-" + list.Servers.front().ID;

    std::string finalRule = bridges == 0
        ? "{\"type\":\"field\",\"network\":\"tcp,udp\",\"outboundTag\":" + quoteQ(defaultTag) + "}"
        : std::string("{\"type\":\"field\",\"network\":\"tcp,udp\",\"balancerTag\":\"auto\"}");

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
    doc += "},\"policy\":{\"levels\":{\"8\":{\"handshake\":4,\"connIdle\":300,\"uplinkOnly\":1,"
           "\"downlinkOnly\":1}}}";
    if (bridges > 0)
        doc += ",\"observatory\":{\"subjectSelector\":[\"br-\"],\"probeURL\":" +
               quoteJ(std::string(settings::checkURL)) +
               ",\"probeInterval\":\"30s\",\"enableConcurrency\":true}";
    doc += "}";
    return doc;
}

}  // namespace orsan
