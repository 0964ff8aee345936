#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "orsan/settings.h"
#include "proxy/address.h"

// The engine's typed configuration, read from the JSON document by loadConfig. Every
// member is checked there; kinds whose runtime lands later are read and checked too.
namespace orsan::proxy {

struct LogConfig {
    std::string Loglevel = "warning";  // debug, info, warning, error, none
    std::string Access;                // not written by this engine
    std::string Error;                 // error log file; empty or "none": no error log
};

struct SniffingConfig {
    bool Enabled = false;
    std::vector<std::string> DestOverride;  // lower case: http, tls, quic, fakedns
};

struct TunSettings {
    std::string Name;
    std::uint32_t MTU = 1500;
    std::uint32_t UserLevel = 0;
};

struct HttpInboundSettings {
    bool AllowTransparent = false;
    std::uint32_t UserLevel = 0;
};

struct InboundConfig {
    std::string Tag;
    std::string Protocol;  // lower case: "http", "tun"
    std::string Listen = "0.0.0.0";
    std::uint16_t Port = 0;
    SniffingConfig Sniffing;
    TunSettings Tun;
    HttpInboundSettings Http;
};

struct VlessUser {
    std::string ID;  // as written
    std::array<std::uint8_t, 16> UUID{};
    std::string Flow;  // "", "xtls-rprx-vision", "xtls-rprx-vision-udp443"
    std::string Encryption = "none";
    std::uint32_t Level = 0;
    std::string Email;
};

struct VlessSettings {
    std::string Address;
    std::uint16_t Port = 0;
    VlessUser User;
    // UDP: "" or "xudp" share one mux connection among all flows, "none" gives each flow
    // a connection of its own.
    std::string PacketEncoding;
};

struct RealitySettings {
    std::string ServerName;
    std::string Fingerprint = "chrome";  // or "hellochrome_120", the hello without ML-KEM
    std::string PublicKey;  // as written
    std::array<std::uint8_t, 32> PublicKeyBytes{};
    std::string ShortID;  // as written
    std::array<std::uint8_t, 8> ShortIDBytes{};  // zero-padded on the right
    std::string SpiderX = "/";
    // x.y.z that the session id announces: the build's setting unless a caller sets it.
    std::string Version{settings::realityVersion};
};

struct StreamSettings {
    std::string Network = "tcp";
    std::string Security = "none";  // "none" or "reality"
    RealitySettings Reality;
};

struct FreedomSettings {
    std::string DomainStrategy = "AsIs";
    std::uint32_t UserLevel = 0;
};

struct BlackholeSettings {
    bool HttpResponse = false;  // "response": {"type": "http"}
};

struct OutboundConfig {
    std::string Tag;
    std::string Protocol;  // lower case: "freedom", "blackhole", "vless"
    VlessSettings Vless;
    FreedomSettings Freedom;
    BlackholeSettings Blackhole;
    StreamSettings Stream;
};

// One entry of a rule's "ip" list: an address range, maybe inverted by a leading "!".
struct CidrRange {
    IpAddress Address;
    int Prefix = 0;
    bool Negated = false;

    // "a.b.c.d", "a.b.c.d/n", IPv6 and IPv6/n, optionally after "!".
    static std::optional<CidrRange> parse(std::string_view text);
    // IPv4-mapped IPv6 counts as IPv4 on both sides.
    bool contains(const IpAddress& ip) const;
};

struct RoutingRule {
    std::optional<std::vector<CidrRange>> IP;
    std::optional<std::vector<Network>> Networks;
    std::string OutboundTag;  // wins over BalancerTag when both are given
    std::string BalancerTag;
};

struct BalancerConfig {
    std::string Tag;
    std::vector<std::string> Selector;
    std::string Strategy = "random";  // lower case
    std::string FallbackTag;
};

struct RoutingConfig {
    std::string DomainStrategy = "AsIs";
    std::vector<RoutingRule> Rules;
    std::vector<BalancerConfig> Balancers;
};

struct PolicyLevelConfig {
    std::optional<std::chrono::milliseconds> Handshake;
    std::optional<std::chrono::milliseconds> ConnIdle;
    std::optional<std::chrono::milliseconds> UplinkOnly;
    std::optional<std::chrono::milliseconds> DownlinkOnly;
    std::optional<std::size_t> BufferSize;  // bytes
};

struct PolicyConfig {
    std::map<std::uint32_t, PolicyLevelConfig> Levels;
};

struct ObservatoryConfig {
    std::vector<std::string> SubjectSelector;
    std::string ProbeURL = "https://www.google.com/generate_204";
    std::chrono::milliseconds ProbeInterval{10000};
    bool EnableConcurrency = false;
};

struct Config {
    LogConfig Log;
    std::vector<InboundConfig> Inbounds;
    std::vector<OutboundConfig> Outbounds;
    RoutingConfig Routing;
    PolicyConfig Policy;
    std::optional<ObservatoryConfig> Observatory;
};

// Reads and checks the JSON document. Errors are short Russian texts naming the member.
Result<Config> loadConfig(std::string_view json);

}  // namespace orsan::proxy
