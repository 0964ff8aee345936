/*
 * Seals a session id into the ClientHello and checks the certificate that comes back, both under
 * one key derived from X25519 and the hello's random. The parsers turn text settings into
 * fixed-size values and reject malformed text rather than repair it. Client gives its Hooks to the
 * TLS client; sealClientHello must run before checkCertificate, because it sets the authKey_ and
 * weakKey_ the check relies on.
 */
#include "proxy/reality/reality.h"

#include <chrono>

#include "proxy/tls/texts.h"

namespace orsan::reality {

Result<Version> parseVersion(std::string_view text) {
    unsigned parts[3] = {};
    std::size_t part = 0, digits = 0;
    for (char c : text) {
        if (c == '.') {
            // A dot needs digits before it, and a third dot is refused before parts could be
            // indexed out of range. "1.8.24" gives 1, 8, 24; "1..2" fails at the second dot and
            // "1.8" at the final count.
            if (digits == 0 || ++part > 2) {
                return Error("bad version");
            }
            // The limit of three digits per part keeps the sum at 999 or less, so it cannot
            // overflow before the check against 255.
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 3) {
            parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
            ++digits;
        } else {
            return Error("bad version");
        }
    }
    if (part != 2 || digits == 0 || parts[0] > 255 || parts[1] > 255 || parts[2] > 255) {
        return Error("bad version");
    }
    return Version{static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                   static_cast<std::uint8_t>(parts[2])};
}

Result<X25519Key> parsePublicKey(std::string_view text) {
    // The exact length also bounds the output: 43 characters of 6 bits are 258 bits, which is 32
    // whole bytes, so n never runs past key.
    if (text.size() != 43) {
        return Error(tls::texts::badPublicKey);
    }
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    X25519Key key{};
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) {
            return Error(tls::texts::badPublicKey);
        }
        // acc holds the bits not yet written out. Two characters make 12 bits: the upper 8 become
        // a byte and the mask keeps the lower 4 for the next round.
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            key[n++] = static_cast<std::uint8_t>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    // 43 characters carry 258 bits: the last two must be zero in canonical text.
    if (n != 32 || acc != 0) {
        return Error(tls::texts::badPublicKey);
    }
    return key;
}

Result<ShortId> parseShortId(std::string_view text) {
    // The limit of 16 digits keeps i / 2 inside the 8 bytes.
    if (text.size() > 16 || text.size() % 2 != 0) {
        return Error(tls::texts::badShortId);
    }
    ShortId id{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        int v = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) {
            return Error(tls::texts::badShortId);
        }
        // The second digit of a pair pushes the first into the high half: "a1b2" gives the bytes
        // a1 b2 and six zeros. Empty text gives all zeros.
        id[i / 2] = static_cast<std::uint8_t>(id[i / 2] << 4 | v);
    }
    return id;
}

// clientRandom must hold at least 20 bytes. They are the salt; the 12 that follow serve as the
// nonce in sealSessionId.
Bytes authKey(const X25519Key& shared, ByteView clientRandom) {
    Bytes prk = tls::hkdfExtract(tls::HashAlg::sha256, clientRandom.first(20), shared);
    return tls::hkdfExpand(tls::HashAlg::sha256, prk, tls::view("REALITY"), 32);
}

std::array<std::uint8_t, 16> sessionIdPlaintext(Version version, std::uint32_t unixTime, const ShortId& shortId) {
    std::array<std::uint8_t, 16> p{};
    p[0] = version.x;
    p[1] = version.y;
    p[2] = version.z;
    p[3] = 0;
    // The time is stored high byte first: 0x01020304 becomes 01 02 03 04. The short id then fills
    // bytes 8 to 15.
    p[4] = static_cast<std::uint8_t>(unixTime >> 24);
    p[5] = static_cast<std::uint8_t>(unixTime >> 16);
    p[6] = static_cast<std::uint8_t>(unixTime >> 8);
    p[7] = static_cast<std::uint8_t>(unixTime);
    std::copy(shortId.begin(), shortId.end(), p.begin() + 8);
    return p;
}

void sealSessionId(Bytes& helloMessage, ByteView key, const std::array<std::uint8_t, 16>& plaintext) {
    std::uint8_t* id = helloMessage.data() + tls::sessionIdOffset;
    std::fill(id, id + tls::sessionIdLength, 0);
    // This must be a copy, taken after the zeroing and before the plaintext goes in: sealing
    // overwrites the session id in the same buffer, and the authenticated data has to keep the
    // zeros.
    const Bytes aad = helloMessage;
    // The random starts at byte 6, after the 4-byte header and the 2-byte version, so this is
    // random[20..32). It ends before the session id and is not touched by the sealing.
    const ByteView nonce(helloMessage.data() + 6 + 20, 12);
    std::copy(plaintext.begin(), plaintext.end(), id);
    tls::Aead aead(tls::AeadAlg::aes256gcm, key);
    // The 16 bytes are encrypted in place and the 16-byte tag follows them, which fills the
    // 32-byte session id exactly.
    aead.seal(nonce, aad, id, plaintext.size());
}

Bytes certificateHmac(ByteView key, ByteView publicKey) {
    return tls::hmac(tls::HashAlg::sha512, key, publicKey);
}

bool verifyTemporaryCertificate(ByteView der, ByteView key) {
    tls::CertificateFields fields;
    if (!tls::parseCertificateDer(der, fields) || !fields.ed25519 || fields.publicKey.size() != 32) {
        return false;
    }
    // An HMAC-SHA512 is 64 bytes, as long as an Ed25519 signature, so it fits the signature's
    // place. The constant-time comparison does not reveal how many bytes matched.
    return tls::equalConstantTime(fields.signature, certificateHmac(key, fields.publicKey));
}

UnixClock systemUnixClock() {
    return [] {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
}

Failure checkServerKey(const X25519Key& publicKey) {
    X25519Key probe{}, shared{};
    probe[0] = 0x48;  // any clamped scalar: the result is zero exactly for a low-order point
    probe[31] = 0x40;
    // A fixed scalar is enough because only zero or not zero matters. Clamped scalars are
    // multiples of 8 (0x48 is 72), which takes every low-order point to zero.
    const bool ok = tls::x25519(probe, publicKey, shared);
    tls::wipe(shared);
    if (!ok) {
        return Error(tls::texts::weakPublicKey);
    }
    return std::nullopt;
}

Hooks::Hooks(Settings settings, UnixClock clock) : settings_(std::move(settings)), clock_(std::move(clock)) {}

Hooks::~Hooks() { tls::wipe(authKey_); }

void Hooks::sealClientHello(Bytes& message, const tls::ClientHello& hello) {
    X25519Key shared{};
    // An all-zero result (a low-order server key) gives an auth key anyone can compute:
    // whoever sits on the path could then forge the certificate. The hello still goes out
    // sealed, but no certificate is taken afterwards.
    weakKey_ = !tls::x25519(hello.privateKey, settings_.publicKey, shared);
    authKey_ = authKey(shared, hello.random);
    tls::wipe(shared);
    sealSessionId(message, authKey_, sessionIdPlaintext(settings_.version, clock_(), settings_.shortId));
}

// Only the HMAC is checked: the certificate's own signature is not one. A real
// certificate means the server did not know us and relayed us to the site it imitates;
// we stop there rather than browse the site as a decoy.
Failure Hooks::checkCertificate(ByteView leafDer) {
    // Comes before the HMAC check, since with a weak key a matching HMAC proves nothing.
    if (weakKey_) {
        return Error(tls::texts::weakPublicKey);
    }
    if (!verifyTemporaryCertificate(leafDer, authKey_)) {
        return Error(tls::texts::notReality);
    }
    return std::nullopt;
}

// The TLS error passed in is dropped, so the caller reads the same text as after a failed
// certificate check.
Error Hooks::foreignServer(Error) {
    return Error(tls::texts::notReality);
}

// hooks_ is declared before tls_, so it is built first and destroyed last. settings is copied into
// it, not moved, because the next initialiser still reads the server name and profile.
Client::Client(Settings settings, tls::RandomSource& rnd, UnixClock clock)
    : hooks_(settings, std::move(clock)),
      tls_(std::make_unique<tls::TlsClient>(settings.serverName, hooks_, rnd, settings.profile)) {}

}  // namespace orsan::reality
