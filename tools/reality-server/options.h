#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rs {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using ShortId = std::array<std::uint8_t, 8>;
using Uuid = std::array<std::uint8_t, 16>;

// The one non-empty flow that parseUser accepts, compared exactly and with case.
inline constexpr const char* kVisionFlow = "xtls-rprx-vision";

struct User {
    // parseUserId fills this from a UUID or from a short text, and afterwards the two cannot be
    // told apart.
    Uuid ID{};
    std::string Flow;
};

enum class KeyUpdate { Off, NotRequested, Requested };
enum class Damage { None, Corrupt, Truncate };
enum class HybridShare { Honest, Short, Corrupt };
enum class AlertAt { None, Hello, Handshake, Request };
enum class MuxFault { None, BadFrame, Close, Silence, EndSession };

struct Options {
    std::string Listen = "127.0.0.1:0";
    std::optional<Key32> PrivateKey;
    std::vector<ShortId> ShortIds;
    std::vector<User> Users;
    std::uint32_t MinClientVersion = (26u << 16) | (3u << 8) | 27u;
    std::optional<std::uint32_t> MaxClientVersion;
    std::uint64_t MaxTimeDiffMs = 0;
    std::string Dest;
    std::set<std::string> ServerNames;
    std::string Cipher;
    bool X25519Only = false;
    bool PlainCertificate = false;
    KeyUpdate SendKeyUpdate = KeyUpdate::Off;
    Damage DamageRecord = Damage::None;
    HybridShare HybridShareMode = HybridShare::Honest;
    // Misbehaviour: see usageText().
    std::optional<long long> SplitFirstFlight;
    bool EmptyRecordAfterFinished = false;
    bool SilentAfterHello = false;
    bool CloseAfterRequest = false;
    AlertAt Alert = AlertAt::None;
    bool OversizedRecord = false;
    bool GarbageAfterServerHello = false;
    bool BadResponseVersion = false;
    MuxFault Mux = MuxFault::None;
    int DelayMs = 0;
    int Tickets = 0;
    std::optional<Key32> CertificateSeed;
    int IdleSeconds = 300;
    int LingerMs = 1000;
    bool Verbose = false;
    bool GenerateKey = false;
    bool Help = false;
};

// Fills options from argv (and from --config files named there); false with a message
// on a bad flag or value.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);
// Checks what the server needs to run; false with a message.
bool checkOptions(const Options& options, std::string& error);
std::string usageText();

// Strict: padding and non-zero leftover bits are refused.
std::optional<Bytes> base64UrlDecode(const std::string& text);
std::string base64UrlEncode(const std::uint8_t* data, std::size_t size);
std::optional<ShortId> parseShortId(const std::string& text);
std::optional<Uuid> parseUserId(const std::string& text);
std::optional<std::uint32_t> parseVersion(const std::string& text);
std::string versionText(std::uint32_t v);
std::string hexText(const std::uint8_t* data, std::size_t size);

}  // namespace rs
