#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "proxy/tls/crypto.h"

// The TLS 1.3 key schedule and record protection (RFC 8446 sections 5 and 7).
namespace orsan::tls {

struct CipherSuite {
    std::uint16_t id;
    HashAlg hash;
    AeadAlg aead;
};

// The three TLS 1.3 suites; nullptr for any other id.
const CipherSuite* findSuite(std::uint16_t id);

Bytes hkdfExpandLabel(HashAlg alg, ByteView secret, std::string_view label, ByteView context,
                      std::size_t length);
Bytes deriveSecret(HashAlg alg, ByteView secret, std::string_view label, ByteView transcriptHash);

struct HandshakeSecrets {
    Bytes handshakeSecret;
    Bytes clientHandshake;
    Bytes serverHandshake;
};

struct ApplicationSecrets {
    Bytes masterSecret;
    Bytes clientApplication;
    Bytes serverApplication;
};

// helloHash = Transcript-Hash(ClientHello..ServerHello).
HandshakeSecrets handshakeSecrets(const CipherSuite& suite, ByteView sharedSecret, ByteView helloHash);
// finishedHash = Transcript-Hash(ClientHello..server Finished).
ApplicationSecrets applicationSecrets(const CipherSuite& suite, ByteView handshakeSecret,
                                      ByteView finishedHash);

Bytes finishedVerifyData(const CipherSuite& suite, ByteView trafficSecret, ByteView transcriptHash);
Bytes nextTrafficSecret(const CipherSuite& suite, ByteView trafficSecret);

constexpr std::size_t recordHeaderLength = 5;
constexpr std::size_t maxPlaintext = 16384;
constexpr std::size_t maxInnerPlaintext = maxPlaintext + 1;
constexpr std::size_t maxCiphertext = maxPlaintext + 256;

enum ContentType : std::uint8_t {
    changeCipherSpec = 20,
    alert = 21,
    handshake = 22,
    applicationData = 23,
};

// Protection of one direction under one traffic secret; the sequence number starts at 0.
class RecordProtection {
public:
    RecordProtection(const CipherSuite& suite, ByteView trafficSecret);
    ~RecordProtection();

    // Appends one protected record carrying content (at most maxPlaintext bytes).
    void seal(ContentType type, ByteView content, Bytes& out) { sealInto(type, content, grow(out, content)); }
    void seal(ContentType type, ByteView content, RecordBytes& out) { sealInto(type, content, grow(out, content)); }
    // Opens the record at record[0..length) (header included) in place. On success type is
    // the inner content type and the plaintext starts at record + recordHeaderLength.
    bool open(std::uint8_t* record, std::size_t length, ContentType& type, std::size_t& plainLength);
    // The same into out, and what of the inner plaintext does not fit there into spare
    // (which has room for it): the content is out[0..plainLength) if it fits, else that
    // much of out and the rest at spare.
    bool open(const std::uint8_t* record, std::size_t length, std::span<std::uint8_t> out, std::uint8_t* spare,
              ContentType& type, std::size_t& plainLength);

    const Bytes& key() const { return key_; }
    const Bytes& iv() const { return iv_; }

private:
    // The room for one record at the end of out.
    template <class Out>
    static std::uint8_t* grow(Out& out, ByteView content) {
        std::size_t start = out.size();
        out.resize(start + recordHeaderLength + content.size() + 1 + aeadTagLength);
        return out.data() + start;
    }
    void sealInto(ContentType type, ByteView content, std::uint8_t* rec);

    void nonce(std::uint8_t out[aeadNonceLength]) const;

    Bytes key_;
    Bytes iv_;
    std::unique_ptr<Aead> aead_;
    std::uint64_t sequence_ = 0;
};

}  // namespace orsan::tls
