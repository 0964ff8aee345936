/*
 * Decides whether a client's first message comes from an accepted REALITY client. The message is
 * parsed strictly into its fields, then the client's X25519 share and the server's private key
 * give a shared secret, from which HKDF derives the key that opens the sealed session id. The
 * version, time and short id found inside are checked against the options. Parsing must come
 * first, and the buffer it was given must outlive the result, because the seal is checked over the
 * original message bytes through a view.
 */
#include "hello.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace rs {
namespace {

// Bounds-checked reader over a byte range.
class Reader {
public:
    // Reads consume from the front of the view and copy nothing, so what comes out points into the
    // caller's buffer. A failed read of a vector may already have consumed its length prefix; the
    // parsers give up at the first failure instead of trying again.
    explicit Reader(std::string_view d) : d_(d) {}
    bool u8(unsigned& v) {
        if (d_.size() < 1) return false;
        v = static_cast<std::uint8_t>(d_[0]);
        d_.remove_prefix(1);
        return true;
    }
    bool u16(unsigned& v) {
        if (d_.size() < 2) return false;
        v = (static_cast<std::uint8_t>(d_[0]) << 8) | static_cast<std::uint8_t>(d_[1]);
        d_.remove_prefix(2);
        return true;
    }
    bool bytes(std::size_t n, std::string_view& out) {
        if (d_.size() < n) return false;
        out = d_.substr(0, n);
        d_.remove_prefix(n);
        return true;
    }
    bool vec8(std::string_view& out) {
        unsigned n;
        return u8(n) && bytes(n, out);
    }
    bool vec16(std::string_view& out) {
        unsigned n;
        return u16(n) && bytes(n, out);
    }
    bool empty() const { return d_.empty(); }

private:
    std::string_view d_;
};

// Entries of a type other than 0 are stepped over. A second host name or an empty one fails the
// parse, while an empty list passes and leaves the name unset.
bool parseServerName(std::string_view body, ClientHello& h) {
    Reader r(body);
    std::string_view list;
    if (!r.vec16(list) || !r.empty()) return false;
    Reader names(list);
    while (!names.empty()) {
        unsigned type;
        std::string_view name;
        if (!names.u8(type) || !names.vec16(name)) return false;
        if (type == 0) {
            if (h.ServerName || name.empty()) return false;
            h.ServerName = std::string(name);
        }
    }
    return true;
}

bool parseSupportedVersions(std::string_view body, ClientHello& h) {
    Reader r(body);
    std::string_view list;
    if (!r.vec8(list) || !r.empty() || list.size() % 2 != 0) return false;
    Reader v(list);
    while (!v.empty()) {
        unsigned version = 0;
        // The result needs no check: the list length was found to be even, so two bytes remain
        // whenever the reader is not empty.
        v.u16(version);
        if (version == 0x0304) h.OffersTls13 = true;
    }
    return true;
}

// Shares of unknown groups or of an unexpected length are skipped rather than refused; only broken
// framing fails. The first fitting share of each kind is kept.
bool parseKeyShare(std::string_view body, ClientHello& h) {
    Reader r(body);
    std::string_view list;
    if (!r.vec16(list) || !r.empty()) return false;
    Reader shares(list);
    std::optional<Key32> hybridHalf;
    while (!shares.empty()) {
        unsigned group;
        std::string_view key;
        if (!shares.u16(group) || !shares.vec16(key)) return false;
        if (group == 0x001d && key.size() == 32 && !h.X25519Share) {
            Key32 k;
            std::memcpy(k.data(), key.data(), 32);
            h.X25519Share = k;
        }
        // X25519MLKEM768: the X25519 half is the last 32 of its 1216 bytes.
        if (group == 0x11ec && key.size() == 1216 && !hybridHalf) {
            Key32 k;
            std::memcpy(k.data(), key.data() + 1184, 32);
            hybridHalf = k;
        }
    }
    // A plain X25519 share wins over the hybrid half wherever it stands in the list, so the half
    // is used only after the whole list has been read.
    if (!h.X25519Share) h.X25519Share = hybridHalf;
    return true;
}

// Checks the form only and stores nothing. Type 1, the inner form, must have an empty body; type 0
// must hold the cipher suite, config id, encapsulated key and payload with nothing left over.
bool parseEchOuter(std::string_view body) {
    Reader r(body);
    unsigned type, kdf, aead, configId;
    if (!r.u8(type)) return false;
    if (type == 1) return r.empty();
    std::string_view enc, payload;
    return type == 0 && r.u16(kdf) && r.u16(aead) && r.u8(configId) && r.vec16(enc) &&
           r.vec16(payload) && r.empty();
}

}  // namespace

// On failure the reason goes to why and the result is empty; on success why is left as it was.
std::optional<ClientHello> parseClientHello(std::string_view message, std::string& why) {
    ClientHello h;
    // This is a view, not a copy: authenticate reads these bytes again later.
    h.Message = message;
    Reader r(message);
    unsigned type, version;
    std::string_view length, random, sessionId, suites, compression, extensions;
    if (!r.u8(type) || type != 1 || !r.bytes(3, length)) {
        why = "not a ClientHello";
        return std::nullopt;
    }
    // The extension block is required here, so a hello that ends after its compression methods
    // counts as malformed.
    if (!r.u16(version) || !r.bytes(32, random) || !r.vec8(sessionId) || !r.vec16(suites) ||
        !r.vec8(compression) || !r.vec16(extensions) || !r.empty() || suites.size() % 2 != 0) {
        why = "malformed ClientHello";
        return std::nullopt;
    }
    // REALITY carries its sealed data in the session id: 16 bytes of ciphertext and a 16-byte tag.
    // Any other length cannot hold it, and the fixed offsets used in authenticate rest on this
    // check.
    if (sessionId.size() != 32) {
        why = "session id is not 32 bytes";
        return std::nullopt;
    }
    std::memcpy(h.Random.data(), random.data(), 32);
    std::memcpy(h.SessionId.data(), sessionId.data(), 32);
    std::vector<unsigned> seen;
    Reader ext(extensions);
    while (!ext.empty()) {
        unsigned extType;
        std::string_view body;
        if (!ext.u16(extType) || !ext.vec16(body)) {
            why = "malformed extension list";
            return std::nullopt;
        }
        // Duplicates are looked for among all types, known or not, before the body is parsed.
        if (std::find(seen.begin(), seen.end(), extType) != seen.end()) {
            why = "duplicate extension " + std::to_string(extType);
            return std::nullopt;
        }
        seen.push_back(extType);
        bool ok = true;
        if (extType == 0x0000)
            ok = parseServerName(body, h);
        else if (extType == 0x002b)
            ok = parseSupportedVersions(body, h);
        else if (extType == 0x0033)
            ok = parseKeyShare(body, h);
        else if (extType == 0xfe0d)
            ok = parseEchOuter(body);
        if (!ok) {
            why = "malformed extension " + std::to_string(extType);
            return std::nullopt;
        }
    }
    return h;
}

// Empty when a key cannot be loaded or the derivation fails. The smart pointers free the OpenSSL
// objects on every return path.
std::optional<Key32> x25519(const Key32& privateKey, const Key32& peerPublic) {
    using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32),
             EVP_PKEY_free);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), 32),
              EVP_PKEY_free);
    if (!own || !peer) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
    Key32 out{};
    std::size_t len = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
        return std::nullopt;
    // A peer key of low order yields an all-zero secret whatever the private key is, so such a
    // result is refused.
    if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }))
        return std::nullopt;
    return out;
}

std::optional<Key32> x25519Public(const Key32& privateKey) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32),
        EVP_PKEY_free);
    Key32 out{};
    std::size_t len = out.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1) return std::nullopt;
    return out;
}

// Reads 20 bytes from random, the first part of the hello's random; authenticate takes the other
// 12 as the GCM nonce.
Key32 realityAuthKey(const Key32& shared, const std::uint8_t* random) {
    // HKDF-SHA256 with salt = random[0..19], info = "REALITY", one output block.
    std::uint8_t prk[32], okm[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), random, 20, shared.data(), shared.size(), prk, &len);
    // The trailing 1 is the HKDF block counter, not part of the label. One SHA-256 block is
    // exactly the 32 bytes needed.
    const std::uint8_t info[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y', 1};
    HMAC(EVP_sha256(), prk, sizeof prk, info, sizeof info, okm, &len);
    Key32 out;
    std::memcpy(out.data(), okm, 32);
    return out;
}

// The checks run in order and the first to fail sets Why and returns with OK still false. Fields
// filled in before that point keep their values, so a caller must look at OK before relying on
// them.
Authentication authenticate(const ClientHello& h, const Options& o, std::int64_t nowMs) {
    Authentication a;
    if (!h.OffersTls13) {
        a.Why = "no TLS 1.3 offered";
        return a;
    }
    // An empty set of names accepts any client, even one that sent no name. With a set configured,
    // a missing name is refused.
    if (!o.ServerNames.empty() && (!h.ServerName || !o.ServerNames.count(*h.ServerName))) {
        a.Why = "server name " + h.ServerName.value_or("(none)") + " not accepted";
        return a;
    }
    if (!h.X25519Share) {
        a.Why = "no X25519 key share";
        return a;
    }
    // The private key is dereferenced without a test, so the options must hold one by the time
    // this is called.
    auto shared = x25519(*o.PrivateKey, *h.X25519Share);
    if (!shared) {
        a.Why = "X25519 failed";
        return a;
    }
    a.AuthKey = realityAuthKey(*shared, h.Random.data());

    // The seal covers the whole message with the session id zeroed.
    std::string aad(h.Message);
    // Offset 39 is the 4-byte handshake header, 2 bytes of version, 32 of random and 1 of session
    // id length. The client sealed before the session id was filled in, so the same zeros must
    // stand here or the tag will not match.
    std::memset(aad.data() + 39, 0, 32);
    std::uint8_t plain[16];
    int len = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // The chain stops at the first failing call. The final call verifies the tag, and plain is
    // read only once it has succeeded.
    bool opened =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, a.AuthKey.data(), h.Random.data() + 20) ==
            1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const std::uint8_t*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain, &len, h.SessionId.data(), 16) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                            const_cast<std::uint8_t*>(h.SessionId.data() + 16)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) == 1;
    if (!opened) {
        a.Why = "session id does not open (wrong key or not a REALITY client)";
        return a;
    }
    // Three bytes pack into one number so that versions compare as integers: 1, 8, 3 becomes
    // 0x010803. Byte 3 is not looked at.
    a.Version = (std::uint32_t(plain[0]) << 16) | (std::uint32_t(plain[1]) << 8) | plain[2];
    a.Time = (std::uint32_t(plain[4]) << 24) | (std::uint32_t(plain[5]) << 16) |
             (std::uint32_t(plain[6]) << 8) | plain[7];
    std::memcpy(a.Short.data(), plain + 8, 8);
    if (a.Version < o.MinClientVersion) {
        a.Why = "client version " + versionText(a.Version) + " below " +
                versionText(o.MinClientVersion);
        return a;
    }
    if (o.MaxClientVersion && a.Version > *o.MaxClientVersion) {
        a.Why = "client version " + versionText(a.Version) + " above " +
                versionText(*o.MaxClientVersion);
        return a;
    }
    // A limit of 0 turns the time check off. The client's time is in seconds and the limit in
    // milliseconds: a stamp of 1000 seen at nowMs 1005000 differs by 5000, which passes with a
    // limit of 5000 and fails with 4999.
    if (o.MaxTimeDiffMs > 0) {
        std::int64_t diff = nowMs - std::int64_t(a.Time) * 1000;
        if (diff < 0) diff = -diff;
        if (static_cast<std::uint64_t>(diff) > o.MaxTimeDiffMs) {
            a.Why = "client time differs by " + std::to_string(diff) + " ms";
            return a;
        }
    }
    // All eight bytes must match an entry; with an empty list no client is accepted.
    if (std::find(o.ShortIds.begin(), o.ShortIds.end(), a.Short) == o.ShortIds.end()) {
        a.Why = "short id " + hexText(a.Short.data(), 8) + " not accepted";
        return a;
    }
    a.OK = true;
    return a;
}

}  // namespace rs
