// A scripted REALITY-like TLS 1.3 server built from the primitives (already checked
// against RFC 8448), for record shapes OpenSSL never produces, such as coalesced or padded
// flights and empty records, and for the failure paths.
#pragma once
#include <gcrypt.h>

#include <memory>
#include <string>

#include "proxy/reality/reality.h"
#include "proxy/tls/client.h"
#include "proxy/tls/keys.h"
#include "proxy/tls/messages.h"

namespace orsan::tls {

// Describes one server answer. The defaults give a valid handshake with a CCS and one record for
// each encrypted message. Tests also fill this by position, so the order of the fields matters and
// a new one belongs at the end.
struct Shape {
    std::uint16_t suite = 0x1301;
    bool ccs = true;
    bool coalesce = false;
    std::size_t padding = 0;   // zero bytes after each encrypted record's content type
    int emptyRecords = 0;      // empty application data records after Finished
    bool helloRetry = false;
    bool badHmac = false;
    bool badSignature = false;
    bool badFinished = false;
    bool onlyServerHello = false;  // stop after ServerHello and CCS (serverHandshake() seals the rest)
};

// Big-endian, as TLS lengths and code points are; bits above the low 16 are dropped.
inline void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// Puts the type and a 3-byte big-endian length before the body: a 32-byte Finished starts with 20,
// 0, 0, 32.
inline Bytes handshakeMessage(std::uint8_t type, const Bytes& body) {
    Bytes m(4 + body.size());
    m[0] = type;
    m[1] = static_cast<std::uint8_t>(body.size() >> 16);
    m[2] = static_cast<std::uint8_t>(body.size() >> 8);
    m[3] = static_cast<std::uint8_t>(body.size());
    std::copy(body.begin(), body.end(), m.begin() + 4);
    return m;
}

// One protected record with padding, sealed the way RecordProtection does it.
inline void sealPadded(RecordProtection& key, ContentType type, const Bytes& content, std::size_t padding, Bytes& out) {
    if (padding == 0) {
        key.seal(type, content, out);
        return;
    }
    // Padding is zeros after the type byte; seal content||type||zeros as "content" of
    // type 0 is not possible, so build the inner plaintext by hand.
    Bytes inner = content;
    // With content "hi", type 23 and padding 3, inner becomes h, i, 23, 0, 0 and seal() adds the
    // third zero. The receiver finds the real type by skipping zeros from the end. The subtraction
    // below needs padding of at least 1, which the early return ensures.
    inner.push_back(type);
    inner.insert(inner.end(), padding - 1, 0);
    // The last byte sealed by seal() is its type argument: make it the final zero.
    key.seal(static_cast<ContentType>(0), inner, out);
}

// Plays the server for one connection. respond() has to run first: it reads the client's hello and
// sets the secrets, transcript and suite that acceptFinished() and the record accessors rely on.
class Peer {
public:
    // A fresh certificate key, or the one of a 32-byte seed (then the whole exchange is
    // fixed by the client's random source).
    explicit Peer(const std::uint8_t* seed = nullptr) {
        for (std::size_t i = 0; i < 32; ++i) {
            // Fixed private keys, different from each other, so that only the certificate key and
            // the client's input can vary between runs.
            realityPrivate_[i] = static_cast<std::uint8_t>(0x40 + i);
            ecdhePrivate_[i] = static_cast<std::uint8_t>(0x90 + i);
        }
        if (seed) {
            gcry_sexp_t d = nullptr;
            gcry_ctx_t ctx = nullptr;
            gcry_sexp_build(&d, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))", 32, seed);
            gcry_mpi_ec_new(&ctx, d, nullptr);
            // A seed gives only the private half, so libgcrypt computes the public point in its
            // compressed EdDSA form, which the certificate needs.
            gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
            unsigned int bits = 0;
            const auto* p = static_cast<const std::uint8_t*>(gcry_mpi_get_opaque(q, &bits));
            // p points into q, so the bytes must be copied before q is released; 256 bits give 32
            // bytes.
            certKey_.assign(p, p + bits / 8);
            gcry_sexp_build(&signingKey_, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                            static_cast<int>(certKey_.size()), certKey_.data(), 32, seed);
            gcry_mpi_release(q);
            gcry_ctx_release(ctx);
            gcry_sexp_release(d);
            return;
        }
        gcry_sexp_t params = nullptr, key = nullptr;
        gcry_sexp_build(&params, nullptr, "(genkey(ecc(curve Ed25519)(flags eddsa)))");
        gcry_pk_genkey(&key, params);
        gcry_sexp_release(params);
        signingKey_ = key;
        gcry_sexp_t q = gcry_sexp_find_token(key, "q", 0);
        std::size_t n = 0;
        const char* p = gcry_sexp_nth_data(q, 1, &n);
        // Here too p points into the expression q and has to be copied before the release.
        certKey_.assign(p, p + n);
        gcry_sexp_release(q);
    }
    ~Peer() { gcry_sexp_release(signingKey_); }

    X25519Key realityPublic() const { return x25519Public(realityPrivate_); }

    // The whole server answer to the client's first flight.
    Bytes respond(const Bytes& clientFlight, const Shape& shape) {
        // Drops the 5-byte record header and takes all the rest as one ClientHello, so the flight
        // must be a single record.
        const Bytes hello(clientFlight.begin() + 5, clientFlight.end());
        X25519Key clientShare{};
        std::array<std::uint8_t, 32> random{};
        // The random follows the 4-byte message header and the 2-byte version, at bytes 6 to 37.
        // It is needed later for the REALITY key.
        std::copy(hello.begin() + 6, hello.begin() + 38, random.begin());
        Reader r(ByteView(hello).subspan(4 + 2 + 32));
        // The views point into hello, which lives until the end of this method. The session id is
        // kept for the echo; cipher suites and compression methods are read only to move past
        // them.
        ByteView sid = r.vector8();
        r.vector16();
        r.vector8();
        Reader ext(r.vector16());
        while (!ext.empty()) {
            std::uint16_t type = ext.u16();
            Reader body(ext.vector16());
            // Skipping is enough for other extensions, since body has already consumed their bytes
            // from ext.
            if (type != 0x0033) continue;
            Reader shares(body.vector16());
            while (!shares.empty()) {
                std::uint16_t group = shares.u16();
                ByteView k = shares.vector16();
                // Only the X25519 share is used; shares of other groups are passed over.
                if (group == 0x001d) std::copy(k.begin(), k.end(), clientShare.begin());
            }
        }
        const CipherSuite& suite = *findSuite(shape.suite);

        Bytes sh{0x03, 0x03};
        static const std::uint8_t hrr[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                             0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                             0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
        // A retry request has the same message type as ServerHello, so this special random is what
        // tells the client which one it got.
        for (int i = 0; i < 32; ++i) sh.push_back(shape.helloRetry ? hrr[i] : static_cast<std::uint8_t>(i * 3));
        // The length is fixed, so the client must have sent a 32-byte session id; TLS 1.3 clients
        // expect it back unchanged.
        sh.push_back(32);
        sh.insert(sh.end(), sid.begin(), sid.end());
        put16(sh, shape.suite);
        sh.push_back(0);
        Bytes exts{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33};
        const X25519Key pub = x25519Public(ecdhePrivate_);
        if (shape.helloRetry) {
            // A retry names just the wanted group, 2 bytes, and carries no key.
            exts.insert(exts.end(), {0x00, 0x02, 0x00, 0x17});
        } else {
            // 0x24 is 36: 2 bytes of group, 2 of key length and 32 of key.
            exts.insert(exts.end(), {0x00, 0x24, 0x00, 0x1d, 0x00, 0x20});
            exts.insert(exts.end(), pub.begin(), pub.end());
        }
        put16(sh, exts.size());
        sh.insert(sh.end(), exts.begin(), exts.end());
        const Bytes shMsg = handshakeMessage(2, sh);

        Bytes out{22, 0x03, 0x03};
        put16(out, shMsg.size());
        out.insert(out.end(), shMsg.begin(), shMsg.end());
        if (shape.ccs) out.insert(out.end(), {20, 0x03, 0x03, 0x00, 0x01, 0x01});

        X25519Key shared{}, realityShared{};
        // The client's one share is used twice: with the ephemeral key for the TLS key schedule,
        // and with the REALITY key for the secret that authenticates the certificate.
        x25519(ecdhePrivate_, clientShare, shared);
        x25519(realityPrivate_, clientShare, realityShared);
        const Bytes auth = reality::authKey(realityShared, random);
        // The transcript takes the hellos without record headers, and the CCS stays out, as it is
        // not a handshake message.
        transcript_ = hello;
        transcript_.insert(transcript_.end(), shMsg.begin(), shMsg.end());
        hs_ = handshakeSecrets(suite, shared, hash(suite.hash, transcript_));

        const Bytes ee = handshakeMessage(8, {0x00, 0x00});
        // The DER lengths are written out by hand and hold only for a 32-byte key and a 64-byte
        // HMAC. The total is 178 bytes: 0xaf (175) plus the 3 bytes of the outer header.
        Bytes der = {0x30, 0x81, 0xaf, 0x30, 0x63, 0xa0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01, 0x00, 0x30, 0x05,
                     0x06, 0x03, 0x2b, 0x65, 0x70, 0x30, 0x00, 0x30, 0x22, 0x18, 0x0f};
        const std::string zeroTime = "00010101000000Z";
        der.insert(der.end(), zeroTime.begin(), zeroTime.end());
        der.insert(der.end(), {0x18, 0x0f});
        der.insert(der.end(), zeroTime.begin(), zeroTime.end());
        der.insert(der.end(), {0x30, 0x00, 0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00});
        der.insert(der.end(), certKey_.begin(), certKey_.end());
        der.insert(der.end(), {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x41, 0x00});
        // The HMAC over the public key takes the place of the certificate's signature; the client
        // recognises a REALITY server by it.
        Bytes mac = reality::certificateHmac(auth, certKey_);
        if (shape.badHmac) mac[10] ^= 1;
        der.insert(der.end(), mac.begin(), mac.end());
        // The list length 0xb7 (183) is 3 bytes of entry length, 0xb2 (178) of certificate and 2
        // for the empty extensions appended below.
        Bytes certBody{0x00, 0x00, 0x00, 0xb7, 0x00, 0x00, 0xb2};
        certBody.insert(certBody.end(), der.begin(), der.end());
        certBody.insert(certBody.end(), {0x00, 0x00});
        const Bytes cert = handshakeMessage(11, certBody);

        Bytes upToCert = transcript_;
        upToCert.insert(upToCert.end(), ee.begin(), ee.end());
        upToCert.insert(upToCert.end(), cert.begin(), cert.end());
        // TLS 1.3 signs 64 spaces, the label, a zero byte and the transcript hash, here through
        // Certificate.
        Bytes signedContent(64, 0x20);
        const std::string label = "TLS 1.3, server CertificateVerify";
        signedContent.insert(signedContent.end(), label.begin(), label.end());
        signedContent.push_back(0);
        const Bytes h = hash(suite.hash, upToCert);
        signedContent.insert(signedContent.end(), h.begin(), h.end());
        Bytes sig = sign(signedContent);
        // The change comes before the message is built, so the transcript and Finished agree with
        // the altered bytes and only the signature check can fail.
        if (shape.badSignature) sig[3] ^= 1;
        Bytes cvBody{0x08, 0x07, 0x00, 0x40};
        cvBody.insert(cvBody.end(), sig.begin(), sig.end());
        const Bytes cv = handshakeMessage(15, cvBody);

        Bytes upToCv = upToCert;
        upToCv.insert(upToCv.end(), cv.begin(), cv.end());
        Bytes verify = finishedVerifyData(suite, hs_.serverHandshake, hash(suite.hash, upToCv));
        if (shape.badFinished) verify[0] ^= 1;
        const Bytes fin = handshakeMessage(20, verify);
        // From here the transcript ends with the server's Finished, which is the state
        // acceptFinished() hashes for the client's.
        transcript_ = upToCv;
        transcript_.insert(transcript_.end(), fin.begin(), fin.end());
        app_ = applicationSecrets(suite, hs_.handshakeSecret, hash(suite.hash, transcript_));

        // Kept as a member so that a test sealing more records through serverHandshake() continues
        // the same sequence.
        serverHs_ = std::make_unique<RecordProtection>(suite, hs_.serverHandshake);
        RecordProtection& serverHs = *serverHs_;
        suite_ = &suite;
        // The return comes before serverAp_ is set, so serverApplication() has nothing to refer to
        // after such an answer.
        if (shape.onlyServerHello) return out;
        if (shape.coalesce) {
            // One record for all four messages; the other branch seals one for each, every one
            // with its own padding.
            Bytes all = ee;
            for (const Bytes* m : {&cert, &cv, &fin}) all.insert(all.end(), m->begin(), m->end());
            sealPadded(serverHs, handshake, all, shape.padding, out);
        } else {
            for (const Bytes* m : {&ee, &cert, &cv, &fin}) sealPadded(serverHs, handshake, *m, shape.padding, out);
        }
        serverAp_ = std::make_unique<RecordProtection>(suite, app_.serverApplication);
        // These records use up sequence numbers of the application key: after 40 of them, the next
        // seal through serverApplication() is number 40.
        for (int i = 0; i < shape.emptyRecords; ++i) sealPadded(*serverAp_, applicationData, {}, shape.padding, out);
        suite_ = &suite;
        return out;
    }

    // Checks the client's CCS and Finished; true when they are right.
    bool acceptFinished(const Bytes& flight) {
        const Bytes ccs{20, 0x03, 0x03, 0x00, 0x01, 0x01};
        if (flight.size() < 6 || !std::equal(ccs.begin(), ccs.end(), flight.begin())) return false;
        Bytes rec(flight.begin() + 6, flight.end());
        // A new object starts at sequence 0, so the Finished has to be the client's first record
        // under its handshake key.
        RecordProtection clientHs(*suite_, hs_.clientHandshake);
        ContentType type{};
        std::size_t n = 0;
        // The header's length plus the header itself: for a SHA-256 suite, 36 + 1 + 16 = 53, and
        // 58 with the header.
        const std::size_t len = static_cast<std::size_t>(rec[3] << 8 | rec[4]) + 5;
        if (!clientHs.open(rec.data(), len, type, n) || type != handshake) return false;
        Bytes expected = handshakeMessage(20, finishedVerifyData(*suite_, hs_.clientHandshake, hash(suite_->hash, transcript_)));
        return Bytes(rec.begin() + 5, rec.begin() + 5 + static_cast<std::ptrdiff_t>(n)) == expected;
    }

    // Valid only after a respond() that went past ServerHello; sealing through the reference
    // advances the shared sequence.
    RecordProtection& serverApplication() { return *serverAp_; }
    RecordProtection& serverHandshake() { return *serverHs_; }

private:
    // An Ed25519 signature is r followed by s, 32 bytes each, so the parts must be joined in this
    // order.
    Bytes sign(const Bytes& message) {
        gcry_sexp_t data = nullptr, sig = nullptr;
        gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))", static_cast<int>(message.size()),
                        message.data());
        gcry_pk_sign(&sig, data, signingKey_);
        Bytes out;
        for (const char* part : {"r", "s"}) {
            gcry_sexp_t t = gcry_sexp_find_token(sig, part, 0);
            std::size_t n = 0;
            const char* p = gcry_sexp_nth_data(t, 1, &n);
            out.insert(out.end(), p, p + n);
            gcry_sexp_release(t);
        }
        gcry_sexp_release(data);
        gcry_sexp_release(sig);
        return out;
    }

    X25519Key realityPrivate_{};
    X25519Key ecdhePrivate_{};
    gcry_sexp_t signingKey_ = nullptr;
    // Raw public key matching signingKey_; it goes into the certificate and is also what the HMAC
    // covers.
    Bytes certKey_;
    Bytes transcript_;
    HandshakeSecrets hs_;
    ApplicationSecrets app_;
    std::unique_ptr<RecordProtection> serverAp_;
    std::unique_ptr<RecordProtection> serverHs_;
    const CipherSuite* suite_ = nullptr;
};

}  // namespace orsan::tls
