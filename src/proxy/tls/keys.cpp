#include "proxy/tls/keys.h"

namespace orsan::tls {

const CipherSuite* findSuite(std::uint16_t id) {
    static const CipherSuite suites[] = {
        {0x1301, HashAlg::sha256, AeadAlg::aes128gcm},
        {0x1302, HashAlg::sha384, AeadAlg::aes256gcm},
        {0x1303, HashAlg::sha256, AeadAlg::chacha20poly1305},
    };
    for (const auto& s : suites) {
        if (s.id == id) {
            return &s;
        }
    }
    return nullptr;
}

// Builds the HkdfLabel structure and expands with it: two bytes of output length, then label and
// context, each behind a one-byte length. For label "key" and length 16 that is 00 10, 09, "tls13
// key", 00. The prefix counts for 6, so a label may have at most 249 characters and a context at
// most 255 bytes.
Bytes hkdfExpandLabel(HashAlg alg, ByteView secret, std::string_view label, ByteView context,
                      std::size_t length) {
    Bytes info;
    info.push_back(static_cast<std::uint8_t>(length >> 8));
    info.push_back(static_cast<std::uint8_t>(length));
    info.push_back(static_cast<std::uint8_t>(6 + label.size()));
    for (char c : std::string_view("tls13 ")) {
        info.push_back(static_cast<std::uint8_t>(c));
    }
    for (char c : label) {
        info.push_back(static_cast<std::uint8_t>(c));
    }
    info.push_back(static_cast<std::uint8_t>(context.size()));
    info.insert(info.end(), context.begin(), context.end());
    return hkdfExpand(alg, secret, info, length);
}

// transcriptHash is already a digest and is not hashed again here; the result is as long as the
// hash, 32 bytes for SHA-256 and 48 for SHA-384.
Bytes deriveSecret(HashAlg alg, ByteView secret, std::string_view label, ByteView transcriptHash) {
    return hkdfExpandLabel(alg, secret, label, transcriptHash, hashLength(alg));
}

HandshakeSecrets handshakeSecrets(const CipherSuite& suite, ByteView sharedSecret, ByteView helloHash) {
    HashAlg h = suite.hash;
    Bytes zeros(hashLength(h), 0);
    // No pre-shared key is in use, so zeros of hash length stand in for it.
    Bytes early = hkdfExtract(h, zeros, zeros);
    // This step between two extracts takes the hash of an empty transcript as its context, not
    // helloHash.
    Bytes derived = deriveSecret(h, early, "derived", hash(h, {}));
    HandshakeSecrets s;
    s.handshakeSecret = hkdfExtract(h, derived, sharedSecret);
    s.clientHandshake = deriveSecret(h, s.handshakeSecret, "c hs traffic", helloHash);
    s.serverHandshake = deriveSecret(h, s.handshakeSecret, "s hs traffic", helloHash);
    return s;
}

ApplicationSecrets applicationSecrets(const CipherSuite& suite, ByteView handshakeSecret,
                                      ByteView finishedHash) {
    HashAlg h = suite.hash;
    Bytes zeros(hashLength(h), 0);
    Bytes derived = deriveSecret(h, handshakeSecret, "derived", hash(h, {}));
    ApplicationSecrets s;
    // No new key exchange enters at this stage, so the input is zeros and all the secrecy comes
    // from the handshake secret in the salt.
    s.masterSecret = hkdfExtract(h, derived, zeros);
    s.clientApplication = deriveSecret(h, s.masterSecret, "c ap traffic", finishedHash);
    s.serverApplication = deriveSecret(h, s.masterSecret, "s ap traffic", finishedHash);
    return s;
}

// The Finished key comes from the traffic secret of the side that sends the message, so checking
// the peer's Finished takes the peer's secret.
Bytes finishedVerifyData(const CipherSuite& suite, ByteView trafficSecret, ByteView transcriptHash) {
    Bytes key = hkdfExpandLabel(suite.hash, trafficSecret, "finished", {}, hashLength(suite.hash));
    return hmac(suite.hash, key, transcriptHash);
}

// Only computes the secret that follows; a new RecordProtection has to be built from it, which
// also restarts the sequence number at 0.
Bytes nextTrafficSecret(const CipherSuite& suite, ByteView trafficSecret) {
    return hkdfExpandLabel(suite.hash, trafficSecret, "traffic upd", {}, hashLength(suite.hash));
}

RecordProtection::~RecordProtection() {
    wipe(key_);
    wipe(iv_);
}

// aead_ is built from key_, so key_ must stay declared before it in the class.
RecordProtection::RecordProtection(const CipherSuite& suite, ByteView trafficSecret)
    : key_(hkdfExpandLabel(suite.hash, trafficSecret, "key", {}, aeadKeyLength(suite.aead))),
      iv_(hkdfExpandLabel(suite.hash, trafficSecret, "iv", {}, aeadNonceLength)),
      aead_(std::make_unique<Aead>(suite.aead, key_)) {}

// XORs the sequence number, big-endian, into the last 8 of the 12 IV bytes. For sequence 258
// (0x0102), out[11] is changed by 02 and out[10] by 01. A nonce must not repeat under one key,
// hence the counter steps after every sealed record.
void RecordProtection::nonce(std::uint8_t out[aeadNonceLength]) const {
    for (std::size_t i = 0; i < aeadNonceLength; ++i) {
        out[i] = iv_[i];
    }
    for (int i = 0; i < 8; ++i) {
        out[aeadNonceLength - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
    }
}

void RecordProtection::sealInto(ContentType type, ByteView content, std::uint8_t* rec) {
    std::size_t length = content.size() + 1 + aeadTagLength;
    rec[0] = applicationData;
    rec[1] = 0x03;
    rec[2] = 0x03;
    rec[3] = static_cast<std::uint8_t>(length >> 8);
    rec[4] = static_cast<std::uint8_t>(length);
    const std::uint8_t innerType = type;
    std::uint8_t n[aeadNonceLength];
    nonce(n);
    aead_->seal(ByteView(n, aeadNonceLength), ByteView(rec, recordHeaderLength), content, ByteView(&innerType, 1),
                rec + recordHeaderLength);
    ++sequence_;
}

// The length test comes first because the subtraction would wrap for records under 21 bytes. out
// covers the whole inner plaintext, so spare is never touched and may be null.
bool RecordProtection::open(std::uint8_t* record, std::size_t length, ContentType& type, std::size_t& plainLength) {
    return length >= recordHeaderLength + aeadTagLength &&
           open(record, length, {record + recordHeaderLength, length - recordHeaderLength - aeadTagLength}, nullptr,
                type, plainLength);
}

// length must be at least 21 here, as the in-place overload ensures.
bool RecordProtection::open(const std::uint8_t* record, std::size_t length, std::span<std::uint8_t> out,
                            std::uint8_t* spare, ContentType& type, std::size_t& plainLength) {
    std::uint8_t n[aeadNonceLength];
    nonce(n);
    if (!aead_->open(ByteView(n, aeadNonceLength), ByteView(record, recordHeaderLength), record + recordHeaderLength,
                     length - recordHeaderLength, out, spare)) {
        return false;
    }
    // A record with a wrong tag does not advance the counter; one that decrypts does, even if it
    // is rejected below as all padding.
    ++sequence_;
    // Reads the inner plaintext as one run across both buffers: with 10 bytes in out, index 12 is
    // spare[2].
    auto at = [&](std::size_t i) { return i < out.size() ? out[i] : spare[i - out.size()]; };
    std::size_t inner = length - recordHeaderLength - aeadTagLength;
    // Padding is zeros after the content type, so the last non-zero byte is the type. For 'h' 'i'
    // 17 00 00 (hex 17), inner drops from 5 to 3, type is 23 and plainLength is 2.
    while (inner > 0 && at(inner - 1) == 0) {
        --inner;
    }
    if (inner == 0) {
        // All padding and no content type.
        return false;
    }
    type = static_cast<ContentType>(at(inner - 1));
    plainLength = inner - 1;
    return true;
}

}  // namespace orsan::tls
