/*
 * Builds the ClientHello and parses the server's handshake messages, down to the public key and
 * signature inside a certificate. Writer appends outgoing fields and patches their lengths
 * afterwards. Reader takes incoming ones and stays failed after the first short read, so a parser
 * can read several fields and test ok() once. buildClientHello collects extensions in a list,
 * shuffles them, fills in the ECH body and then serialises everything. The parsers check structure
 * only: they verify no signature, and a false return can leave the output partly filled.
 */
#include "proxy/tls/messages.h"

#include <algorithm>

#include "base/ip.h"
#include "proxy/tls/key_share.h"
#include "proxy/tls/mlkem.h"

namespace orsan::tls {

// Gives 0 on failure, which may also be a real value, so callers must look at ok() before they
// trust it.
std::uint8_t Reader::u8() {
    ByteView b = bytes(1);
    return ok_ ? b[0] : 0;
}

std::uint16_t Reader::u16() {
    ByteView b = bytes(2);
    return ok_ ? static_cast<std::uint16_t>(b[0] << 8 | b[1]) : 0;
}

std::uint32_t Reader::u24() {
    ByteView b = bytes(3);
    return ok_ ? static_cast<std::uint32_t>(b[0] << 16 | b[1] << 8 | b[2]) : 0;
}

// All reads end up here. A failed read does not move pos_, but it clears ok_ for good: with 3
// bytes left, bytes(5) fails and so does a later u8(). Comparing n with remaining() avoids the
// overflow that pos_ + n could have. The result is a view into the input and lives no longer than
// that.
ByteView Reader::bytes(std::size_t n) {
    if (!ok_ || n > remaining()) {
        ok_ = false;
        return {};
    }
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}

namespace {

class Writer {
public:
    explicit Writer(Bytes& out) : out_(out) {}
    void u8(unsigned v) { out_.push_back(static_cast<std::uint8_t>(v)); }
    void u16(unsigned v) {
        u8(v >> 8);
        u8(v);
    }
    void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void text(std::string_view s) { bytes(view(s)); }
    // Starts a length field of n bytes; end() fills it in.
    std::size_t begin(int n) {
        // Hands out an index, not a pointer, since later appends may move the buffer.
        std::size_t at = out_.size();
        out_.insert(out_.end(), static_cast<std::size_t>(n), 0);
        return at;
    }
    // The length is whatever was appended since begin(), so call this before writing anything that
    // belongs after the field, and with the same n. With at 0, n 2 and 16 bytes in the buffer, len
    // is 14 and the field becomes 00 0e.
    void end(std::size_t at, int n) {
        std::size_t len = out_.size() - at - static_cast<std::size_t>(n);
        for (int i = 0; i < n; ++i) {
            out_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * (n - 1 - i)));
        }
    }

private:
    Bytes& out_;
};

std::uint8_t drawByte(RandomSource& rnd) {
    std::uint8_t b;
    rnd.fill(&b, 1);
    return b;
}

// Uniform in [0, n) by rejection of the top remainder.
std::size_t drawBelow(RandomSource& rnd, std::size_t n) {
    const std::uint64_t range = std::uint64_t{1} << 32;
    // n must not be 0. The limit is the largest multiple of n up to 2^32, so each remainder is
    // equally likely: for n = 3 it is 4294967295, and only the draw 0xffffffff is repeated.
    const std::uint64_t limit = range - range % n;
    for (;;) {
        std::uint8_t b[4];
        rnd.fill(b, 4);
        std::uint64_t r = std::uint64_t{b[0]} << 24 | std::uint64_t{b[1]} << 16 | std::uint64_t{b[2]} << 8 | b[3];
        if (r < limit) {
            return static_cast<std::size_t>(r % n);
        }
    }
}

// Gives one of the sixteen reserved GREASE values 0x0a0a, 0x1a1a .. 0xfafa: the high nibble comes
// from r, so 0x37 becomes 0x3a3a.
std::uint16_t grease(std::uint8_t r) {
    unsigned b = (r & 0xf0u) | 0x0au;
    return static_cast<std::uint16_t>(b << 8 | b);
}

struct Extension {
    std::uint16_t type;
    Bytes body;
};

}  // namespace

// The vector keeps its size, so it still shows that the hybrid group was offered.
// clientSharedSecret needs these keys, so wipe only after it has run.
void ClientHello::wipeSecrets() {
    wipe(privateKey.data(), privateKey.size());
    wipe(hybridPrivateKey.data(), hybridPrivateKey.size());
    wipe(mlkemDecapsulationKey.data(), mlkemDecapsulationKey.size());
}

ClientHello buildClientHello(std::string_view serverName, RandomSource& source, HelloProfile profile) {
    // Every draw below comes from this one buffer in program order. With a fixed source, adding,
    // dropping or moving a draw changes all the random values after it.
    BufferedRandom rnd(source);
    const bool hybrid = profile == HelloProfile::chrome133;
    ClientHello hello;
    rnd.fill(hello.random.data(), hello.random.size());
    rnd.fill(hello.privateKey.data(), hello.privateKey.size());
    hello.publicKey = x25519Public(hello.privateKey);
    // ek || X25519 public key; a key pair of its own, not the stand-alone one (as Chrome).
    Bytes hybridShare;
    if (hybrid) {
        hybridShare.resize(mlkem::encapsulationKeyLength);
        hello.mlkemDecapsulationKey.resize(mlkem::decapsulationKeyLength);
        mlkem::keyGen(rnd, hybridShare.data(), hello.mlkemDecapsulationKey.data());
        rnd.fill(hello.hybridPrivateKey.data(), hello.hybridPrivateKey.size());
        const X25519Key pub = x25519Public(hello.hybridPrivateKey);
        hybridShare.insert(hybridShare.end(), pub.begin(), pub.end());
    }

    const std::uint16_t greaseCipher = grease(drawByte(rnd));
    const std::uint16_t greaseGroup = grease(drawByte(rnd));
    const std::uint16_t greaseExt1 = grease(drawByte(rnd));
    std::uint16_t greaseExt2 = grease(drawByte(rnd));
    // An extension type may appear only once in a hello. Flipping bit 4 of both bytes gives
    // another valid GREASE value, such as 0x1a1a to 0x0a0a.
    if (greaseExt2 == greaseExt1) {
        greaseExt2 ^= 0x1010;
    }
    const std::uint16_t greaseVersion = grease(drawByte(rnd));

    // SNI carries names without the final dot. "example.com." loses it, and "." becomes empty and
    // sends no SNI.
    if (!serverName.empty() && serverName.back() == '.') {
        serverName.remove_suffix(1);
    }
    // An address literal is not allowed in SNI, so the extension is left out for one.
    const bool sni = !serverName.empty() && !IpAddress::parse(serverName);

    std::vector<Extension> ext;
    // Each body is written to a buffer of its own, because the order and the final lengths are
    // settled only later.
    auto add = [&](std::uint16_t type, auto fill) {
        Extension e{type, {}};
        Writer w(e.body);
        fill(w);
        ext.push_back(std::move(e));
    };
    auto none = [](Writer&) {};
    add(greaseExt1, none);
    if (sni) {
        add(0x0000, [&](Writer& w) {
            // Two nested lengths: for "example.com" the name length is 11 and the list length 14,
            // which adds the name type byte and the two bytes of the inner length.
            auto list = w.begin(2);
            w.u8(0);
            auto name = w.begin(2);
            w.text(serverName);
            w.end(name, 2);
            w.end(list, 2);
        });
    }
    add(0x0017, none);
    add(0xff01, [](Writer& w) { w.u8(0); });
    // The groups with a key share below must be listed here too, in the same order, and the GREASE
    // group must be the same value in both places.
    add(0x000a, [&](Writer& w) {
        auto list = w.begin(2);
        w.u16(greaseGroup);
        if (hybrid) {
            w.u16(groupX25519MlKem768);
        }
        w.u16(groupX25519);
        w.u16(0x0017);
        w.u16(0x0018);
        w.end(list, 2);
    });
    add(0x000b, [](Writer& w) {
        w.u8(1);
        w.u8(0);
    });
    add(0x0023, none);
    add(0x0010, [](Writer& w) {
        auto list = w.begin(2);
        w.u8(2);
        w.text("h2");
        w.u8(8);
        w.text("http/1.1");
        w.end(list, 2);
    });
    add(0x0005, [](Writer& w) {
        w.u8(1);
        w.u16(0);
        w.u16(0);
    });
    add(0x000d, [](Writer& w) {
        const std::uint16_t algs[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
        // The field counts bytes, not entries, and sizeof gives just that: 8 two-byte values make
        // 16.
        w.u16(sizeof algs);
        for (auto a : algs) {
            w.u16(a);
        }
    });
    add(0x0012, none);
    // Entries are group, length, key. The GREASE entry has a single zero byte as its key. The list
    // takes 41 bytes without the hybrid share and 1261 with it, whose entry is 4 + 1216 bytes.
    add(0x0033, [&](Writer& w) {
        auto list = w.begin(2);
        w.u16(greaseGroup);
        w.u16(1);
        w.u8(0);
        if (hybrid) {
            w.u16(groupX25519MlKem768);
            w.u16(static_cast<unsigned>(hybridShare.size()));
            w.bytes(hybridShare);
        }
        w.u16(groupX25519);
        w.u16(32);
        w.bytes(hello.publicKey);
        w.end(list, 2);
    });
    add(0x002d, [](Writer& w) {
        w.u8(1);
        w.u8(1);
    });
    add(0x002b, [&](Writer& w) {
        // Three two-byte versions make 6 bytes: GREASE, TLS 1.3, TLS 1.2.
        w.u8(6);
        w.u16(greaseVersion);
        w.u16(0x0304);
        w.u16(0x0303);
    });
    add(0x001b, [](Writer& w) {
        w.u8(2);
        w.u16(0x0002);
    });
    // ALPS: Chrome 133 moved it to a new codepoint.
    add(hybrid ? 0x44cd : 0x4469, [](Writer& w) {
        auto list = w.begin(2);
        w.u8(2);
        w.text("h2");
        w.end(list, 2);
    });
    // Only holds the place, so that it takes part in the shuffle; the body is written afterwards.
    add(0xfe0d, none);
    add(greaseExt2, [](Writer& w) { w.u8(0); });

    // Everything but the first and the last GREASE entry changes place: Fisher-Yates over
    // positions 1..n-2 from the top, partner of position i = 1 + draw mod i.
    for (std::size_t i = ext.size() - 2; i > 1; --i) {
        std::size_t j = 1 + drawBelow(rnd, i);
        std::swap(ext[i], ext[j]);
    }

    // GREASE ECH: an outer ECHClientHello nobody can decrypt, random in every part.
    Bytes& ech = std::find_if(ext.begin(), ext.end(), [](const Extension& e) { return e.type == 0xfe0d; })->body;
    {
        Writer w(ech);
        w.u8(0);
        w.u16(0x0001);
        // The hybrid profile skips this draw altogether, so the two profiles use up a different
        // number of random bytes.
        w.u16(!hybrid && (drawByte(rnd) & 1) ? 0x0003 : 0x0001);
        w.u8(drawByte(rnd));
        X25519Key encPrivate;
        rnd.fill(encPrivate.data(), encPrivate.size());
        w.u16(32);
        // A real public key rather than 32 random bytes, so that the field has the form of a
        // genuine X25519 value.
        w.bytes(x25519Public(encPrivate));
        static const std::uint16_t payloadLengths[] = {144, 176, 208, 240};
        // The two low bits pick one of the four lengths; with 144 the whole body is 42 + 144 = 186
        // bytes.
        std::uint16_t p = payloadLengths[drawByte(rnd) & 3];
        w.u16(p);
        Bytes payload(p);
        rnd.fill(payload.data(), payload.size());
        w.bytes(payload);
    }

    Writer w(hello.message);
    w.u8(HandshakeType::clientHello);
    auto body = w.begin(3);
    // The version field stays at TLS 1.2 as the standard demands; TLS 1.3 is offered through
    // supported_versions.
    w.u16(0x0303);
    w.bytes(hello.random);
    w.u8(sessionIdLength);
    // The session id is all zeros here and starts at offset 39 of the message: type 1, length 3,
    // version 2, random 32, id length 1.
    w.bytes(Bytes(sessionIdLength, 0));
    const std::uint16_t suites[] = {greaseCipher, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                    0xcca9,       0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
    w.u16(sizeof suites);
    for (auto s : suites) {
        w.u16(s);
    }
    w.u8(1);
    w.u8(0);
    auto exts = w.begin(2);
    for (const auto& e : ext) {
        w.u16(e.type);
        w.u16(static_cast<unsigned>(e.body.size()));
        w.bytes(e.body);
    }
    // The extension block lies inside the body, so its length is closed first, when nothing more
    // follows in either.
    w.end(exts, 2);
    w.end(body, 3);
    return hello;
}

namespace {

// SHA-256("HelloRetryRequest"), the random of a HelloRetryRequest (RFC 8446 4.1.3).
const std::uint8_t helloRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Walks an extension block; false when malformed or when a type repeats.
template <class F>
bool forEachExtension(ByteView block, F f) {
    Reader r(block);
    std::vector<std::uint16_t> seen;
    while (r.ok() && !r.empty()) {
        std::uint16_t type = r.u16();
        ByteView body = r.vector16();
        // ok() is tested first, because a cut-off entry would otherwise pass as type 0 with an
        // empty body. A false from f ends the walk and fails the block.
        if (!r.ok() || std::find(seen.begin(), seen.end(), type) != seen.end()) {
            return false;
        }
        seen.push_back(type);
        if (!f(type, body)) {
            return false;
        }
    }
    return r.ok();
}

}  // namespace

bool parseServerHello(ByteView body, ServerHello& out) {
    Reader r(body);
    if (r.u16() != 0x0303) {
        return false;
    }
    ByteView random = r.bytes(32);
    ByteView echo = r.vector8();
    out.cipherSuite = r.u16();
    std::uint8_t compression = r.u8();
    // Nothing is copied from random or echo until this check passes, since a short read leaves
    // random empty.
    if (!r.ok() || echo.size() > 32 || compression != 0) {
        return false;
    }
    std::copy(random.begin(), random.end(), out.random.begin());
    out.sessionIdEcho.assign(echo.begin(), echo.end());
    // Must be known before the extensions are walked, because it decides the form of key_share.
    out.helloRetryRequest = std::equal(random.begin(), random.end(), helloRetryRandom);
    if (r.empty()) {
        return true;  // a TLS 1.2 hello may carry no extensions
    }
    ByteView block = r.vector16();
    if (!r.ok() || !r.empty()) {
        return false;
    }
    return forEachExtension(block, [&](std::uint16_t type, ByteView data) {
        Reader e(data);
        if (type == 0x002b) {
            out.version = e.u16();
        } else if (type == 0x0033) {
            out.keyShareGroup = e.u16();
            // A HelloRetryRequest names just the group it wants, without a key, so the body ends
            // after two bytes.
            if (out.helloRetryRequest) {
                return e.ok() && e.empty();
            }
            ByteView key = e.vector16();
            out.keyShare.assign(key.begin(), key.end());
        } else {
            // Other extensions are passed over without looking at their content.
            return true;
        }
        return e.ok() && e.empty();
    });
}

bool parseEncryptedExtensions(ByteView body) {
    Reader r(body);
    ByteView block = r.vector16();
    // Checks only that the block is well formed and free of repeated types; the values are
    // dropped.
    return r.ok() && r.empty() && forEachExtension(block, [](std::uint16_t, ByteView) { return true; });
}

// Every entry is checked for form, but only the first is handed out. leaf points into body, so
// body must outlive it. An empty list gives false.
bool parseCertificate(ByteView body, ByteView& leaf) {
    Reader r(body);
    r.vector8();  // certificate_request_context
    ByteView list = r.vector24();
    if (!r.ok() || !r.empty()) {
        return false;
    }
    Reader l(list);
    bool first = true;
    while (l.ok() && !l.empty()) {
        ByteView cert = l.vector24();
        ByteView ext = l.vector16();
        if (!l.ok() || cert.empty() || !forEachExtension(ext, [](std::uint16_t, ByteView) { return true; })) {
            return false;
        }
        if (first) {
            leaf = cert;
            first = false;
        }
    }
    return l.ok() && !first;
}

bool parseCertificateVerify(ByteView body, CertificateVerifyMessage& out) {
    Reader r(body);
    out.scheme = r.u16();
    out.signature = r.vector16();
    return r.ok() && r.empty();
}

namespace {

// One DER element: tag and content; definite lengths up to 3 length bytes.
bool derNext(Reader& r, std::uint8_t& tag, ByteView& content) {
    tag = r.u8();
    std::size_t len = r.u8();
    if (len & 0x80) {
        std::size_t n = len & 0x7f;
        if (n == 0 || n > 3) {
            return false;
        }
        len = 0;
        for (std::size_t i = 0; i < n; ++i) {
            len = len << 8 | r.u8();
        }
    }
    content = r.bytes(len);
    return r.ok();
}

// The element is consumed even when its tag differs, so an optional element has to be read with
// derNext.
bool derExpect(Reader& r, std::uint8_t tag, ByteView& content) {
    std::uint8_t t;
    return derNext(r, t, content) && t == tag;
}

}  // namespace

bool parseCertificateDer(ByteView der, CertificateFields& out) {
    Reader top(der);
    ByteView cert, tbs, sigAlg, sig;
    if (!derExpect(top, 0x30, cert) || !top.empty()) {
        return false;
    }
    Reader c(cert);
    // The certificate is exactly three parts: the signed data, the signature algorithm and the
    // signature. A BIT STRING starts with its count of unused bits, which must be 0 here and is
    // cut off below.
    if (!derExpect(c, 0x30, tbs) || !derExpect(c, 0x30, sigAlg) || !derExpect(c, 0x03, sig) || !c.empty() ||
        sig.empty() || sig[0] != 0) {
        return false;
    }
    out.signature = sig.subspan(1);

    Reader t(tbs);
    std::uint8_t tag;
    ByteView part;
    if (!derNext(t, tag, part)) {
        return false;
    }
    // The version is optional. If its tag a0 is found, the next element is read in its place, so
    // tag is that of the serial number either way.
    if (tag == 0xa0 && !derNext(t, tag, part)) {  // version, then serialNumber
        return false;
    }
    if (tag != 0x02) {
        return false;
    }
    // These four are skipped by tag alone, which leaves the reader at the public key. Whatever
    // follows the key in the signed data is not read.
    for (int i = 0; i < 4; ++i) {  // signature, issuer, validity, subject
        if (!derExpect(t, 0x30, part)) {
            return false;
        }
    }
    ByteView spki, alg, oid, key;
    if (!derExpect(t, 0x30, spki)) {
        return false;
    }
    Reader s(spki);
    if (!derExpect(s, 0x30, alg) || !derExpect(s, 0x03, key) || !s.empty() || key.empty() || key[0] != 0) {
        return false;
    }
    Reader a(alg);
    if (!derExpect(a, 0x06, oid)) {
        return false;
    }
    static const std::uint8_t ed25519Oid[] = {0x2b, 0x65, 0x70};
    // Another algorithm is no error: the flag is false and publicKey still holds the raw key bits,
    // so callers must test the flag before using them as an Ed25519 key.
    out.ed25519 = oid.size() == 3 && std::equal(oid.begin(), oid.end(), ed25519Oid);
    out.publicKey = key.subspan(1);
    return true;
}

}  // namespace orsan::tls
