#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "proxy/tls/crypto.h"

// TLS 1.3 handshake messages: the ClientHello we send and the server's messages we parse.
namespace orsan::tls {

enum HandshakeType : std::uint8_t {
    clientHello = 1,
    serverHello = 2,
    newSessionTicket = 4,
    encryptedExtensions = 8,
    certificate = 11,
    certificateRequest = 13,
    certificateVerify = 15,
    finished = 20,
    keyUpdate = 24,
    compressedCertificate = 25,
};

// Bounds-checked reading of big-endian fields; once a read runs past the end, every
// further read fails and ok() stays false.
class Reader {
public:
    explicit Reader(ByteView data) : data_(data) {}
    bool ok() const { return ok_; }
    bool empty() const { return pos_ == data_.size(); }
    std::size_t remaining() const { return data_.size() - pos_; }
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u24();
    ByteView bytes(std::size_t n);
    ByteView vector8() { return bytes(u8()); }
    ByteView vector16() { return bytes(u16()); }
    ByteView vector24() { return bytes(u24()); }

private:
    ByteView data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// The session id occupies bytes 39..70 of the ClientHello handshake message.
constexpr std::size_t sessionIdOffset = 39;
constexpr std::size_t sessionIdLength = 32;

// The browser hellos we can send. chrome133 is today's Chrome: an X25519MLKEM768 share
// besides the X25519 one. chrome120 is the newest Chrome with X25519 alone.
enum class HelloProfile { chrome133, chrome120 };

struct ClientHello {
    ClientHello() = default;
    ClientHello(const ClientHello&) = default;
    ClientHello& operator=(const ClientHello&) = default;
    ClientHello(ClientHello&&) = default;
    ClientHello& operator=(ClientHello&&) = default;
    ~ClientHello() { wipeSecrets(); }
    // Once the shared secret is known the private keys are of no more use.
    void wipeSecrets();

    Bytes message;  // handshake message with its 4-byte header; session id all zero
    std::array<std::uint8_t, 32> random{};
    // The stand-alone X25519 share; REALITY's auth key comes from it.
    X25519Key privateKey{};
    X25519Key publicKey{};
    // The private halves of the X25519MLKEM768 share (chrome133 only; dk empty otherwise).
    Bytes mlkemDecapsulationKey;
    X25519Key hybridPrivateKey{};
};

// The Chrome ClientHello of a profile. GREASE values, the extension order (all but the
// first and last GREASE entries are shuffled) and the GREASE ECH contents are drawn from
// rnd, in this order: random (32), X25519 private key (32), for chrome133 the ML-KEM seeds
// d and z (64) and the hybrid share's X25519 private key (32), five GREASE bytes (cipher,
// group, first extension, last extension, version), the shuffle (4 bytes big-endian per
// draw, one draw per shuffled entry but one), for chrome120 the ECH AEAD (1; chrome133
// always names AES-128-GCM), config id (1), enc private key (32), payload length choice
// (1), payload. No padding extension, as in both profiles.
// serverName goes into SNI unless it is empty or an IP literal; a trailing dot is dropped.
ClientHello buildClientHello(std::string_view serverName, RandomSource& rnd,
                             HelloProfile profile = HelloProfile::chrome133);

struct ServerHello {
    std::array<std::uint8_t, 32> random{};
    Bytes sessionIdEcho;
    std::uint16_t cipherSuite = 0;
    std::uint16_t version = 0x0303;  // from supported_versions when present
    std::uint16_t keyShareGroup = 0;
    Bytes keyShare;
    bool helloRetryRequest = false;
};

// Structural parse of a ServerHello body (without the 4-byte header); false on malformed
// input. Semantic checks are the caller's.
bool parseServerHello(ByteView body, ServerHello& out);

// Well-formed extension block of EncryptedExtensions (contents are not used).
bool parseEncryptedExtensions(ByteView body);

// The first (leaf) certificate's DER of a Certificate message body.
bool parseCertificate(ByteView body, ByteView& leaf);

struct CertificateVerifyMessage {
    std::uint16_t scheme = 0;
    ByteView signature;
};
bool parseCertificateVerify(ByteView body, CertificateVerifyMessage& out);

// The parts of an X.509 certificate the REALITY check needs.
struct CertificateFields {
    bool ed25519 = false;    // SubjectPublicKeyInfo algorithm is Ed25519
    ByteView publicKey;      // subjectPublicKey bits (32 bytes for Ed25519)
    ByteView signature;      // signatureValue bits
};
bool parseCertificateDer(ByteView der, CertificateFields& out);

}  // namespace orsan::tls
