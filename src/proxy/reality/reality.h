#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proxy/tls/client.h"

// REALITY on top of the TLS 1.3 client: the sealed session id that lets the server know us,
// and the check of its temporary certificate that lets us know the server.
namespace orsan::reality {

using tls::ByteView;
using tls::Bytes;
using tls::X25519Key;

// The three version bytes the session id announces.
struct Version {
    std::uint8_t x = 0, y = 0, z = 0;
};
using ShortId = std::array<std::uint8_t, 8>;

// "x.y.z", each part 0..255.
Result<Version> parseVersion(std::string_view text);
// base64url without padding, exactly 32 bytes.
Result<X25519Key> parsePublicKey(std::string_view text);
// At most 16 hex digits, even count, left-aligned in 8 bytes.
Result<ShortId> parseShortId(std::string_view text);

// HKDF-SHA256(shared, salt = random[0..20), info "REALITY").
Bytes authKey(const X25519Key& shared, ByteView clientRandom);
std::array<std::uint8_t, 16> sessionIdPlaintext(Version version, std::uint32_t unixTime, const ShortId& shortId);
// AES-256-GCM under authKey, nonce random[20..32), AAD = the hello with bytes 39..70 zero;
// writes the 32 sealed bytes over the session id. helloMessage includes its 4-byte header.
void sealSessionId(Bytes& helloMessage, ByteView authKey, const std::array<std::uint8_t, 16>& plaintext);
// HMAC-SHA512(authKey, Ed25519 public key): what the server puts in place of the
// certificate's signature.
Bytes certificateHmac(ByteView authKey, ByteView publicKey);
// True when der is an Ed25519 certificate whose signature is that HMAC.
bool verifyTemporaryCertificate(ByteView der, ByteView authKey);

// Refuses a server key whose X25519 result is all zeros (RFC 7748 §6.1, a low-order point).
Failure checkServerKey(const X25519Key& publicKey);

struct Settings {
    std::string serverName;
    X25519Key publicKey{};
    ShortId shortId{};
    Version version;
    tls::HelloProfile profile = tls::HelloProfile::chrome133;
};

// Seconds since 1970; injectable for tests.
using UnixClock = std::function<std::uint32_t()>;
UnixClock systemUnixClock();

class Hooks : public tls::HandshakeHooks {
public:
    Hooks(Settings settings, UnixClock clock);
    ~Hooks() override;
    void sealClientHello(Bytes& message, const tls::ClientHello& hello) override;
    Failure checkCertificate(ByteView leafDer) override;
    Error foreignServer(Error tlsError) override;

    const Bytes& authKeyValue() const { return authKey_; }

private:
    Settings settings_;
    UnixClock clock_;
    Bytes authKey_;
    bool weakKey_ = false;
};

// A TLS client that speaks REALITY: start(), then feed receive() and drain output() as
// with tls::TlsClient. A server that does not prove our key ends the handshake with
// tls::texts::notReality; no second attempt is made.
class Client {
public:
    Client(Settings settings, tls::RandomSource& rnd, UnixClock clock = systemUnixClock());

    tls::TlsClient& tls() { return *tls_; }
    const Hooks& hooks() const { return hooks_; }

private:
    Hooks hooks_;
    std::unique_ptr<tls::TlsClient> tls_;
};

}  // namespace orsan::reality
