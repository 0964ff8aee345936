#include "proxy/config.h"

#include <gcrypt.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "base/base64.h"
#include "base/format.h"
#include "proxy/texts.h"

namespace orsan::proxy {
namespace {

using nlohmann::json;

// Used for a missing section, so that its reader reports what is required there. It is static
// because Node keeps only a pointer, and a temporary object would be gone before the reader used
// it.
const json& emptyObject() {
    static const json empty = json::object();
    return empty;
}

// Not derived from std::exception, so loadConfig has to catch it by its own type; the general
// handler there would let it through.
struct ConfigFailure {
    std::string path;
    std::string problem;
};

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is defined only for unsigned char values and EOF, so a byte above 127 must be cast
    // before the call.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The size test comes first, so names of different length are turned down without building two
// lower-case copies.
bool equalsFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

// A JSON value with its member path, for error texts.
class Node {
public:
    // Holds a pointer, not a copy: the JSON tree must outlive each Node made from it. loadConfig
    // keeps the root alive during the whole reading.
    Node(const json& value, std::string path) : v_(&value), path_(std::move(path)) {}

    [[noreturn]] void fail(std::string_view problem) const { throw ConfigFailure{path_, std::string(problem)}; }

    const std::string& path() const { return path_; }
    const json& raw() const { return *v_; }

    // A member by exact name, else by name ignoring case; null counts as absent.
    std::optional<Node> member(std::string_view name) const {
        // Asking a non-object for a member is an error in itself, so a reader that starts with a
        // member call, like sniffing, needs no object() call before it.
        if (!v_->is_object()) fail(texts::notObject);
        // The path takes the name asked for, not the spelling in the document: a key "Port" in the
        // first inbound is reported as inbounds[0].port.
        std::string p = path_.empty() ? std::string(name) : path_ + "." + std::string(name);
        auto it = v_->find(name);
        if (it == v_->end()) {
            // Reached only when the exact name is missing. With both "port" and "Port" present the
            // exact one is used, even when its value is null.
            for (auto i = v_->begin(); i != v_->end(); ++i) {
                if (equalsFold(i.key(), name)) {
                    it = i;
                    break;
                }
            }
        }
        if (it == v_->end() || it->is_null()) return std::nullopt;
        return Node(*it, p);
    }

    void object() const {
        if (!v_->is_object()) fail(texts::notObject);
    }

    std::vector<Node> array() const {
        if (!v_->is_array()) fail(texts::notArray);
        std::vector<Node> out;
        // A null element is kept, unlike a null member, and fails later in the type check of the
        // reader that gets it.
        for (std::size_t i = 0; i < v_->size(); ++i) out.emplace_back((*v_)[i], path_ + "[" + std::to_string(i) + "]");
        return out;
    }

    std::string str() const {
        if (!v_->is_string()) fail(texts::notString);
        return v_->get<std::string>();
    }

    bool boolean() const {
        if (!v_->is_boolean()) fail(texts::notBool);
        return v_->get<bool>();
    }

    // Accepts whole numbers from 0 to max, also when written as a float: 1500.0 gives 1500, while
    // 1.5 counts as no number and -1 as out of range.
    std::uint64_t number(std::uint64_t max) const {
        if (v_->is_number_unsigned()) {
            auto n = v_->get<std::uint64_t>();
            if (n > max) fail(texts::outOfRange);
            return n;
        }
        // The parser stores non-negative integers as unsigned, so an integer that gets this far is
        // negative.
        if (v_->is_number_integer()) fail(texts::outOfRange);
        if (v_->is_number_float()) {
            double d = v_->get<double>();
            if (d != std::floor(d)) fail(texts::notNumber);
            if (d < 0 || d > static_cast<double>(max)) fail(texts::outOfRange);
            return static_cast<std::uint64_t>(d);
        }
        fail(texts::notNumber);
    }

    std::vector<std::string> strings() const {
        std::vector<std::string> out;
        for (const auto& n : array()) out.push_back(n.str());
        return out;
    }

private:
    const json* v_;
    std::string path_;
};

// The fallback covers only an absent or null member. An empty string in the document is returned
// as it is, and a wrong type still fails.
std::string optString(const Node& parent, std::string_view name, std::string fallback = {}) {
    auto n = parent.member(name);
    return n ? n->str() : fallback;
}

bool optBool(const Node& parent, std::string_view name, bool fallback = false) {
    auto n = parent.member(name);
    return n ? n->boolean() : fallback;
}

std::uint32_t optU32(const Node& parent, std::string_view name, std::uint32_t fallback = 0) {
    auto n = parent.member(name);
    // The limit given to number() is the largest 32-bit value, so the cast cannot cut off bits.
    return n ? static_cast<std::uint32_t>(n->number(0xffffffffu)) : fallback;
}

std::uint16_t port(const Node& n) {
    if (!n.raw().is_number()) n.fail(texts::notNumber);
    // Negative values are picked out first because number() would call them merely out of range;
    // here the message can show the value itself, such as -1.
    if (n.raw().is_number_integer() && !n.raw().is_number_unsigned()) {
        n.fail(sformat(texts::badPort, n.raw().get<std::int64_t>()));
    }
    // No real upper limit is passed, so that 70000 gets through number() and is reported as a bad
    // port together with its value.
    std::uint64_t p = n.number(~0ull);
    if (p == 0 || p > 65535) n.fail(sformat(texts::badPort, p));
    return static_cast<std::uint16_t>(p);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length decides the form: 32 to 36 characters must be a written-out identifier, 1 to 30 are
// hashed into one, and 0, 31 or more than 36 give nothing. A mistyped identifier of 36 characters
// is therefore refused, not hashed as a name.
std::optional<std::array<std::uint8_t, 16>> parseUUID(const std::string& text) {
    std::array<std::uint8_t, 16> out{};
    if (text.size() >= 32 && text.size() <= 36) {
        std::string hex;
        // Dashes are dropped wherever they stand. The usual form has 36 characters with 4 dashes,
        // which leaves 32 digits for 16 bytes.
        for (char c : text) {
            if (c != '-') hex += c;
        }
        if (hex.size() != 32) return std::nullopt;
        for (int i = 0; i < 16; ++i) {
            int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        return out;
    }
    if (text.empty() || text.size() > 30) return std::nullopt;
    // A name-based identifier: SHA-1 over 16 zero bytes and the text, version 5.
    std::string input(16, '\0');
    input += text;
    // libgcrypt wants this call before its other functions, as it initialises the library.
    if (!gcry_check_version(nullptr)) return std::nullopt;
    unsigned char digest[20];
    gcry_md_hash_buffer(GCRY_MD_SHA1, digest, input.data(), input.size());
    std::copy(digest, digest + 16, out.begin());
    // Byte 6 gets the version in its high half and byte 8 the variant in its top two bits: 0xff
    // would become 0x5f in the first and 0xbf in the second.
    out[6] = static_cast<std::uint8_t>((out[6] & 0x0f) | 0x50);
    out[8] = static_cast<std::uint8_t>((out[8] & 0x3f) | 0x80);
    return out;
}


// Durations as "30s", "1m30s", "500ms", "1.5h".
std::optional<std::chrono::milliseconds> parseDuration(std::string_view s) {
    // A bare zero is the one value allowed without a unit; "5" ends up with an empty unit and is
    // refused further down.
    if (s == "0") return std::chrono::milliseconds(0);
    if (s.empty()) return std::nullopt;
    double total = 0;
    std::size_t i = 0;
    // Each pass takes one number with the unit after it and adds it to the sum: "1m30s" gives 1 *
    // 60000 + 30 * 1000 = 90000 ms. A sign is neither digit nor dot, so "-5s" is refused at once.
    while (i < s.size()) {
        std::size_t start = i;
        while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
        if (i == start) return std::nullopt;
        std::string number(s.substr(start, i - start));
        // stod would read "1.2.3" as 1.2 and throw on a lone dot, so both are refused before it is
        // called.
        if (std::count(number.begin(), number.end(), '.') > 1 || number == ".") return std::nullopt;
        double value = std::stod(number);
        std::size_t u = i;
        while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
        // The unit runs up to the next digit or dot and is compared whole, so "ms" cannot be
        // mistaken for "m".
        std::string_view unit = s.substr(u, i - u);
        double ms;
        if (unit == "ns") ms = 1e-6;
        else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") ms = 1e-3;
        else if (unit == "ms") ms = 1;
        else if (unit == "s") ms = 1000;
        else if (unit == "m") ms = 60000;
        else if (unit == "h") ms = 3600000;
        else return std::nullopt;
        total += value * ms;
    }
    // Keeps the sum well inside the range of the 64-bit cast that follows. The cast drops the
    // fraction, so "1500us" gives 1 ms.
    if (total > 1e15) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>(total));
}

SniffingConfig sniffing(const Node& n) {
    SniffingConfig s;
    s.Enabled = optBool(n, "enabled");
    if (auto d = n.member("destOverride")) {
        for (const auto& e : d->array()) {
            std::string v = lower(e.str());
            // Aliases are folded before the check, so DestOverride holds only the four names
            // tested here. Repeats stay: "https" and "tls" together give "tls" twice.
            if (v == "https" || v == "ssl") v = "tls";
            if (v == "fakedns+others") v = "fakedns";
            if (v != "http" && v != "tls" && v != "quic" && v != "fakedns") {
                e.fail(sformat(texts::unknownSniffer, e.str()));
            }
            s.DestOverride.push_back(v);
        }
    }
    return s;
}

InboundConfig inbound(const Node& n) {
    n.object();
    InboundConfig c;
    c.Tag = optString(n, "tag");
    auto protocol = n.member("protocol");
    c.Protocol = protocol ? lower(protocol->str()) : std::string();
    // The error points at the protocol member when there is one, and at the whole inbound when it
    // is missing. Other readers choose the place of their errors in the same way.
    if (c.Protocol != "http" && c.Protocol != "tun") {
        (protocol ? *protocol : n).fail(sformat(texts::unknownProtocol, protocol ? protocol->str() : ""));
    }
    if (auto s = n.member("sniffing")) c.Sniffing = sniffing(*s);
    auto settings = n.member("settings");
    if (settings) settings->object();
    if (c.Protocol == "tun") {
        if (settings) {
            c.Tun.Name = optString(*settings, "name");
            c.Tun.MTU = optU32(*settings, "mtu", 1500);
            c.Tun.UserLevel = optU32(*settings, "userLevel");
        }
        // A tun inbound is finished here: port and listen are not read, so Port stays 0 and Listen
        // keeps its default.
        return c;
    }
    auto p = n.member("port");
    if (!p) n.fail(texts::noPort);
    c.Port = port(*p);
    if (auto l = n.member("listen")) {
        std::string listen = l->str();
        // Only this exact spelling is turned into an address; other texts have to pass
        // IpAddress::parse as they stand.
        if (listen == "localhost") listen = "127.0.0.1";
        if (!IpAddress::parse(listen)) l->fail(texts::listenNotIP);
        c.Listen = listen;
    }
    if (settings) {
        // An empty list asks for nothing and is let through. Accounts have no place in the Config,
        // so a list with entries fails instead of being dropped unnoticed.
        if (auto a = settings->member("accounts"); a && !a->array().empty()) a->fail(texts::notSupported);
        c.Http.AllowTransparent = optBool(*settings, "allowTransparent");
        c.Http.UserLevel = optU32(*settings, "userLevel");
    }
    return c;
}

// Fills r in place, so a missing fingerprint, shortId or spiderX keeps the default from
// RealitySettings.
void reality(const Node& n, RealitySettings& r) {
    n.object();
    // The list forms fail even when empty, since only the single serverName and shortId are read
    // here.
    if (n.member("serverNames")) n.member("serverNames")->fail(texts::notSupported);
    if (n.member("shortIds")) n.member("shortIds")->fail(texts::notSupported);
    // The extra post-quantum certificate check is not built: a key given for it must not
    // be silently left unchecked.
    if (auto m = n.member("mldsa65Verify"); m && !m->str().empty()) m->fail(texts::notSupported);
    r.ServerName = optString(n, "serverName");
    if (auto f = n.member("fingerprint")) {
        std::string v = lower(f->str());
        if (v.empty()) v = "chrome";
        if (v != "chrome" && v != "hellochrome_120") f->fail(sformat(texts::unknownFingerprint, f->str()));
        r.Fingerprint = v;
    }
    // "password" is the newer name and wins when both are given.
    auto key = n.member("password");
    // An empty password counts as not given. If publicKey is missing too, key stays as it was, so
    // the error below names password when that was written and publicKey when neither was.
    if (!key || key->str().empty()) key = n.member("publicKey") ? n.member("publicKey") : key;
    Node keyNode = key ? *key : Node(n.raw(), n.path() + ".publicKey");
    r.PublicKey = key ? key->str() : std::string();
    auto bytes = base64UrlDecode(r.PublicKey);
    // The size must be exactly 32, because the copy that follows would otherwise overrun
    // PublicKeyBytes or fill only part of it.
    if (!bytes || bytes->size() != 32) keyNode.fail(texts::badPublicKey);
    std::copy(bytes->begin(), bytes->end(), r.PublicKeyBytes.begin());
    if (auto s = n.member("shortId")) {
        r.ShortID = s->str();
        // Two digits make one byte and ShortIDBytes has 8, hence at most 16 digits, in pairs.
        // "ab12" sets the first two bytes to 0xab and 0x12 and leaves the other six at zero.
        if (r.ShortID.size() > 16 || r.ShortID.size() % 2 != 0) s->fail(texts::badShortID);
        for (std::size_t i = 0; i < r.ShortID.size(); i += 2) {
            int hi = hexValue(r.ShortID[i]), lo = hexValue(r.ShortID[i + 1]);
            if (hi < 0 || lo < 0) s->fail(texts::badShortID);
            r.ShortIDBytes[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
    }
    if (auto s = n.member("spiderX")) {
        r.SpiderX = s->str();
        // Has to come before the next test, which then has a first character to look at.
        if (r.SpiderX.empty()) r.SpiderX = "/";
        if (r.SpiderX[0] != '/') s->fail(texts::badSpiderX);
    }
}

void vless(const Node& settings, VlessSettings& v) {
    auto vnext = settings.member("vnext");
    if (!vnext) settings.fail(texts::exactlyOne);
    auto servers = vnext->array();
    if (servers.size() != 1) vnext->fail(texts::exactlyOne);
    const Node& server = servers[0];
    server.object();
    v.Address = optString(server, "address");
    if (v.Address.empty()) server.fail(texts::emptyAddress);
    auto p = server.member("port");
    if (!p) server.fail(texts::noPort);
    v.Port = port(*p);
    auto users = server.member("users");
    if (!users) server.fail(texts::exactlyOne);
    auto list = users->array();
    if (list.size() != 1) users->fail(texts::exactlyOne);
    const Node& user = list[0];
    user.object();
    auto id = user.member("id");
    v.User.ID = id ? id->str() : std::string();
    auto uuid = parseUUID(v.User.ID);
    if (!uuid) (id ? *id : user).fail(texts::badUserID);
    v.User.UUID = *uuid;
    if (auto f = user.member("flow")) {
        v.User.Flow = f->str();
        if (!v.User.Flow.empty() && v.User.Flow != "xtls-rprx-vision" && v.User.Flow != "xtls-rprx-vision-udp443") {
            f->fail(sformat(texts::unknownFlow, v.User.Flow));
        }
    }
    auto enc = user.member("encryption");
    if (!enc || enc->str() != "none") (enc ? *enc : Node(user.raw(), user.path() + ".encryption")).fail(texts::onlyNone);
    v.User.Encryption = "none";
    v.User.Level = optU32(user, "level");
    v.User.Email = optString(user, "email");
    if (auto e = settings.member("packetEncoding")) {
        v.PacketEncoding = lower(e->str());
        if (!v.PacketEncoding.empty() && v.PacketEncoding != "none" && v.PacketEncoding != "xudp") {
            e->fail(sformat(texts::unknownPacketEncoding, e->str()));
        }
    }
}

void streamSettings(const Node& n, StreamSettings& s) {
    n.object();
    if (auto net = n.member("network")) {
        std::string v = lower(net->str());
        if (v == "raw") v = "tcp";
        if (v != "tcp") {
            // These names are answered as not supported and others as unknown, so a typing error
            // can be told from a transport that is recognised but refused.
            static const std::set<std::string> known = {"xhttp", "splithttp", "kcp", "mkcp", "grpc",
                                                        "ws", "websocket", "httpupgrade", "hysteria"};
            net->fail(known.count(v) ? std::string(texts::notSupported) : sformat(texts::unknownTransport, net->str()));
        }
        s.Network = v;
    }
    if (auto sec = n.member("security")) {
        std::string v = lower(sec->str());
        if (v.empty()) v = "none";
        if (v == "tls") sec->fail(texts::notSupported);
        if (v != "none" && v != "reality") sec->fail(sformat(texts::unknownSecurity, sec->str()));
        s.Security = v;
    }
    // realitySettings is read only when security asks for it. If it is missing, the empty object
    // makes reality fail on the key, with a path such as
    // outbounds[0].streamSettings.realitySettings.publicKey.
    if (s.Security == "reality") {
        auto r = n.member("realitySettings");
        reality(r ? *r : Node(emptyObject(), n.path() + ".realitySettings"), s.Reality);
    }
}

OutboundConfig outbound(const Node& n) {
    n.object();
    OutboundConfig c;
    c.Tag = optString(n, "tag");
    auto protocol = n.member("protocol");
    std::string p = protocol ? lower(protocol->str()) : std::string();
    // Both aliases are replaced before the check, so the code below and the stored Protocol deal
    // with three names only.
    if (p == "direct") p = "freedom";
    if (p == "block") p = "blackhole";
    if (p != "freedom" && p != "blackhole" && p != "vless") {
        (protocol ? *protocol : n).fail(sformat(texts::unknownProtocol, protocol ? protocol->str() : ""));
    }
    c.Protocol = p;
    auto settings = n.member("settings");
    if (settings) settings->object();
    if (p == "freedom" && settings) {
        if (auto d = settings->member("domainStrategy")) {
            c.Freedom.DomainStrategy = d->str();
            // The comparison ignores case but the text is stored as written: "asis" passes and
            // stays "asis".
            if (!c.Freedom.DomainStrategy.empty() && !equalsFold(c.Freedom.DomainStrategy, "AsIs")) {
                d->fail(texts::notSupported);
            }
        }
        c.Freedom.UserLevel = optU32(*settings, "userLevel");
    }
    if (p == "blackhole" && settings) {
        if (auto r = settings->member("response")) {
            r->object();
            std::string type = lower(optString(*r, "type"));
            if (type != "" && type != "none" && type != "http") r->fail(texts::notSupported);
            c.Blackhole.HttpResponse = type == "http";
        }
    }
    if (p == "vless") {
        // Without settings the empty object makes vless fail for want of vnext, at the path ending
        // in .settings.
        vless(settings ? *settings : Node(emptyObject(), n.path() + ".settings"), c.Vless);
        if (auto s = n.member("streamSettings")) streamSettings(*s, c.Stream);
    }
    return c;
}

RoutingRule rule(const Node& n, const std::set<std::string>& outboundTags, const std::set<std::string>& balancerTags) {
    n.object();
    static const char* unsupported[] = {"domain", "domains", "port", "sourcePort", "source", "sourceIP",
                                        "inboundTag", "protocol", "user", "attrs", "localIP", "localPort",
                                        "process", "vlessRoute"};
    // These conditions fail instead of being skipped, since a rule that lost one of its conditions
    // would match more traffic than it says.
    for (const char* name : unsupported) {
        if (auto m = n.member(name)) m->fail(texts::notSupported);
    }
    RoutingRule r;
    if (auto ip = n.member("ip")) {
        // Set before the loop, so an empty list is held as an empty vector and not as absent; it
        // still counts as a condition in the check further down.
        r.IP.emplace();
        for (const auto& e : ip->array()) {
            auto range = CidrRange::parse(e.str());
            if (!range) e.fail(sformat(texts::badCidr, e.str()));
            r.IP->push_back(*range);
        }
    }
    if (auto net = n.member("network")) {
        std::vector<std::string> parts;
        if (net->raw().is_array()) {
            parts = net->strings();
        } else {
            std::string s = net->str();
            std::size_t start = 0;
            // In "tcp,udp" the comma is at 3, which gives "tcp" and then the rest from 4. When no
            // comma is left, comma - start is a huge count that substr cuts at the end of the
            // text. Spaces are not trimmed, so "tcp, udp" fails on " udp".
            for (;;) {
                std::size_t comma = s.find(',', start);
                parts.push_back(s.substr(start, comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
        r.Networks.emplace();
        for (const auto& part : parts) {
            std::string v = lower(part);
            if (v == "tcp") r.Networks->push_back(Network::tcp);
            else if (v == "udp") r.Networks->push_back(Network::udp);
            else net->fail(sformat(texts::badNetwork, part));
        }
    }
    auto out = n.member("outboundTag");
    auto bal = n.member("balancerTag");
    if (out) r.OutboundTag = out->str();
    if (bal) r.BalancerTag = bal->str();
    if (r.OutboundTag.empty() && r.BalancerTag.empty()) n.fail(texts::noTarget);
    if (!r.IP && !r.Networks) n.fail(texts::noConditions);
    // With both tags set the balancer tag is not looked up at all. Each branch may use its
    // optional without a test, because a non-empty tag can only have come from that member.
    if (!r.OutboundTag.empty()) {
        if (!outboundTags.count(r.OutboundTag)) out->fail(sformat(texts::noSuchOutbound, r.OutboundTag));
    } else if (!balancerTags.count(r.BalancerTag)) {
        bal->fail(sformat(texts::noSuchBalancer, r.BalancerTag));
    }
    return r;
}

BalancerConfig balancer(const Node& n, const std::set<std::string>& outboundTags) {
    n.object();
    BalancerConfig b;
    auto tag = n.member("tag");
    b.Tag = tag ? tag->str() : std::string();
    if (b.Tag.empty()) (tag ? *tag : n).fail(texts::emptyTag);
    auto selector = n.member("selector");
    if (selector) b.Selector = selector->strings();
    // Checks only that the selector has entries; they are not compared with the outbound tags,
    // unlike fallbackTag below.
    if (b.Selector.empty()) (selector ? *selector : Node(n.raw(), n.path() + ".selector")).fail(texts::emptySelector);
    if (auto s = n.member("strategy")) {
        s->object();
        if (auto t = s->member("type")) {
            std::string v = lower(t->str());
            if (v.empty()) v = "random";
            if (v != "random" && v != "leastping" && v != "leastload" && v != "roundrobin") {
                t->fail(sformat(texts::unknownStrategy, t->str()));
            }
            b.Strategy = v;
        }
    }
    if (auto f = n.member("fallbackTag")) {
        b.FallbackTag = f->str();
        if (!b.FallbackTag.empty() && !outboundTags.count(b.FallbackTag)) {
            f->fail(sformat(texts::noSuchOutbound, b.FallbackTag));
        }
    }
    return b;
}

RoutingConfig routing(const Node& n, const std::set<std::string>& outboundTags) {
    n.object();
    RoutingConfig r;
    if (auto d = n.member("domainStrategy")) {
        r.DomainStrategy = d->str();
        if (!equalsFold(r.DomainStrategy, "AsIs")) d->fail(texts::notSupported);
    }
    std::set<std::string> balancerTags;
    if (auto b = n.member("balancers")) {
        for (const auto& e : b->array()) {
            BalancerConfig c = balancer(e, outboundTags);
            // insert reports false for a tag already in the set. The tag is copied into the set
            // before c is moved from.
            if (!balancerTags.insert(c.Tag).second) e.fail(sformat(texts::duplicateTag, c.Tag));
            r.Balancers.push_back(std::move(c));
        }
    }
    if (auto rules = n.member("rules")) {
        for (const auto& e : rules->array()) r.Rules.push_back(rule(e, outboundTags, balancerTags));
    }
    return r;
}

PolicyConfig policy(const Node& n) {
    n.object();
    PolicyConfig p;
    auto levels = n.member("levels");
    if (!levels) return p;
    levels->object();
    // Walks the raw object because the level numbers are its keys, which member() cannot list.
    for (auto it = levels->raw().begin(); it != levels->raw().end(); ++it) {
        Node level(it.value(), levels->path() + "." + it.key());
        const std::string& key = it.key();
        // The order matters: stoull sees only digits, and at most ten of them, so it can neither
        // throw nor overflow. The last test then limits the level to 4294967295. A bad key fails
        // even when its value is null.
        if (key.empty() || key.size() > 10 || !std::all_of(key.begin(), key.end(), ::isdigit) ||
            std::stoull(key) > 0xffffffffull) {
            level.fail(texts::outOfRange);
        }
        if (level.raw().is_null()) continue;
        level.object();
        PolicyLevelConfig c;
        // Reads whole seconds, so 4 is stored as 4000 ms; an absent member leaves the field unset.
        auto seconds = [&](std::string_view name, std::optional<std::chrono::milliseconds>& field) {
            if (auto v = level.member(name)) field = std::chrono::seconds(v->number(0xffffffffu));
        };
        seconds("handshake", c.Handshake);
        seconds("connIdle", c.ConnIdle);
        seconds("uplinkOnly", c.UplinkOnly);
        seconds("downlinkOnly", c.DownlinkOnly);
        // The document counts in units of 1024 bytes and the field in bytes: 512 becomes 524288.
        // The limit of 1048576 units caps it at 1 GiB.
        if (auto v = level.member("bufferSize")) c.BufferSize = v->number(1u << 20) * 1024;
        // Keys such as "1" and "01" give the same level, and the one visited later replaces the
        // whole entry.
        p.Levels[static_cast<std::uint32_t>(std::stoull(key))] = c;
    }
    return p;
}

ObservatoryConfig observatory(const Node& n) {
    n.object();
    ObservatoryConfig o;
    if (auto s = n.member("subjectSelector")) o.SubjectSelector = s->strings();
    if (auto u = n.member("probeURL")) {
        o.ProbeURL = u->str();
        std::string l = lower(o.ProbeURL);
        // Checks only the scheme, in upper or lower case, and that there is no space; the rest of
        // the URL is not examined.
        if ((l.rfind("http://", 0) != 0 && l.rfind("https://", 0) != 0) || o.ProbeURL.find(' ') != std::string::npos) {
            u->fail(sformat(texts::badURL, o.ProbeURL));
        }
    }
    if (auto i = n.member("probeInterval")) {
        // The interval is a text with a unit, such as "30s", unlike the policy times, which are
        // plain numbers of seconds.
        auto d = parseDuration(i->str());
        if (!d) i->fail(sformat(texts::badDuration, i->str()));
        o.ProbeInterval = *d;
    }
    o.EnableConcurrency = optBool(n, "enableConcurrency");
    return o;
}

Config document(const Node& root) {
    if (!root.raw().is_object()) root.fail(texts::notObject);
    Config c;
    if (auto t = root.member("transport")) t->fail(texts::notSupported);
    if (auto log = root.member("log")) {
        log->object();
        c.Log.Loglevel = lower(optString(*log, "loglevel", "warning"));
        c.Log.Access = optString(*log, "access");
        c.Log.Error = optString(*log, "error");
    }
    std::set<std::string> inboundTags;
    if (auto in = root.member("inbounds")) {
        for (const auto& e : in->array()) {
            InboundConfig ic = inbound(e);
            // Several inbounds may go without a tag; only tags that are written have to differ.
            if (!ic.Tag.empty() && !inboundTags.insert(ic.Tag).second) e.fail(sformat(texts::duplicateTag, ic.Tag));
            c.Inbounds.push_back(std::move(ic));
        }
    }
    std::set<std::string> outboundTags;
    auto out = root.member("outbounds");
    if (out) {
        for (const auto& e : out->array()) {
            OutboundConfig oc = outbound(e);
            // An empty tag is entered like any other, so at most one outbound can be without a
            // tag.
            if (!outboundTags.insert(oc.Tag).second) e.fail(sformat(texts::duplicateTag, oc.Tag));
            c.Outbounds.push_back(std::move(oc));
        }
    }
    // A missing member and an empty list end in the same error, under the path "outbounds".
    if (c.Outbounds.empty()) (out ? *out : Node(root.raw(), "outbounds")).fail(texts::noOutbounds);
    if (auto r = root.member("routing")) c.Routing = routing(*r, outboundTags);
    if (auto p = root.member("policy")) c.Policy = policy(*p);
    // Without the member Observatory stays unset, while an empty object sets it with the defaults.
    if (auto o = root.member("observatory")) c.Observatory = observatory(*o);
    return c;
}

}  // namespace

std::optional<CidrRange> CidrRange::parse(std::string_view text) {
    CidrRange r;
    if (!text.empty() && text[0] == '!') {
        r.Negated = true;
        text.remove_prefix(1);
    }
    std::string_view addr = text;
    std::optional<int> prefix;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        addr = text.substr(0, slash);
        std::string_view p = text.substr(slash + 1);
        // At most three digits, so stoi cannot overflow; the real limit depends on the address
        // family and is tested below.
        if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), ::isdigit)) return std::nullopt;
        prefix = std::stoi(std::string(p));
    }
    auto ip = IpAddress::parse(addr);
    if (!ip) return std::nullopt;
    // A mapped IPv4 address is the IPv4 address, its prefix counted in the last 32 bits.
    if (ip->v6 && ip->ipv4()) {
        auto v4 = *ip->ipv4();
        IpAddress plain;
        std::copy(v4.begin(), v4.end(), plain.bytes.begin());
        if (prefix) {
            if (*prefix < 96) return std::nullopt;
            *prefix -= 96;
        }
        ip = plain;
    }
    int max = ip->v6 ? 128 : 32;
    if (prefix && *prefix > max) return std::nullopt;
    r.Address = *ip;
    r.Prefix = prefix.value_or(max);
    return r;
}

// Tests the plain range and does not look at Negated, so a caller has to take the leading "!" into
// account itself.
bool CidrRange::contains(const IpAddress& ip) const {
    IpAddress target = ip;
    if (auto v4 = ip.ipv4(); v4 && ip.v6) {
        target = IpAddress{};
        std::copy(v4->begin(), v4->end(), target.bytes.begin());
    }
    if (target.v6 != Address.v6) return false;
    // Prefix 20 gives 2 full bytes and 4 bits, with the mask 0xff << 4 cut to 0xf0. Prefix 0
    // compares nothing, so each address of the same family matches. When rest is 0 the byte at
    // full is not read; for Prefix 128 it would lie past the end.
    int full = Prefix / 8, rest = Prefix % 8;
    for (int i = 0; i < full; ++i) {
        if (target.bytes[i] != Address.bytes[i]) return false;
    }
    if (rest) {
        auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
        if ((target.bytes[full] & mask) != (Address.bytes[full] & mask)) return false;
    }
    return true;
}

Result<Config> loadConfig(std::string_view text) {
    json root;
    try {
        // The last argument lets the parser skip comments in the text, and the one before it makes
        // errors arrive as exceptions.
        root = json::parse(text.begin(), text.end(), nullptr, true, true);
    } catch (const json::parse_error& e) {
        std::size_t offset = e.byte == 0 ? 0 : std::min<std::size_t>(e.byte - 1, text.size());
        int line = 1, column = 0;
        for (std::size_t i = 0; i < offset; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return Error(sformat(texts::badJson, line, column + 1));
    } catch (const std::exception&) {
        // These exceptions carry no byte position, so the start of the text is given.
        return Error(sformat(texts::badJson, 1, 1));
    }
    try {
        return document(Node(root, ""));
    } catch (const ConfigFailure& f) {
        return Error(sformat(texts::configError, f.path.empty() ? std::string("документ") : f.path, f.problem));
    } catch (const std::exception&) {
        // Other exceptions bring no member path with them, so the whole document is named.
        return Error(sformat(texts::configError, "документ", texts::notObject));
    }
}

}  // namespace orsan::proxy
