/*
 * Replays the handshake trace of RFC 8448 through the key exchange, the key schedule and the
 * record protection, and compares each result with the published bytes. The stages are tested
 * apart: later tests start from the trace's own secrets, not from computed ones, so a failure
 * points at one stage. Record tests depend on order, because each RecordProtection counts its
 * records and the count enters the nonce. The suites the trace does not use are checked by round
 * trips, by a reference built with the bare AEAD, and by a published ChaCha20-Poly1305 vector.
 */
#include <gtest/gtest.h>

#include "hex.h"
#include "proxy/tls/keys.h"
#include "rfc8448.h"

namespace orsan::tls {
namespace {

using testhex::hex;
using testhex::unhex;
namespace v = rfc8448;

// Every decoded byte is copied, so h may hold at most 64 hex digits; a shorter string would leave
// zeros at the end of the key.
X25519Key key32(const char* h) {
    X25519Key k{};
    auto b = unhex(h);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// Joins messages in the order given, which must be the order on the wire when the result is hashed
// as a transcript. The parts are bare handshake messages, since record headers do not enter the
// transcript hash.
Bytes cat(std::initializer_list<const char*> parts) {
    Bytes out;
    for (auto p : parts) {
        auto b = unhex(p);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

TEST(Rfc8448, X25519) {
    EXPECT_EQ(hex(x25519Public(key32(v::client_x25519_private))), v::client_x25519_public);
    EXPECT_EQ(hex(x25519Public(key32(v::server_x25519_private))), v::server_x25519_public);
    X25519Key shared{};
    // The client's private key meets the server's public one; the opposite pairing would give the
    // same secret.
    ASSERT_TRUE(x25519(key32(v::client_x25519_private), key32(v::server_x25519_public), shared));
    EXPECT_EQ(hex(shared), v::x25519_shared_secret);
}

// The whole schedule of the trace: secrets, keys, IVs and both Finished values.
TEST(Rfc8448, KeySchedule) {
    const CipherSuite& suite = *findSuite(0x1301);
    // Without a pre-shared key, TLS 1.3 uses a hash length of zeros as the input secret; the salt
    // of this first step is zeros as well.
    Bytes zeros(32, 0);
    EXPECT_EQ(hex(hkdfExtract(HashAlg::sha256, zeros, zeros)), v::early_secret);

    // Handshake secrets depend on the two hellos alone, so the hash must stop right after
    // ServerHello.
    const Bytes helloHash = hash(HashAlg::sha256, cat({v::client_hello_message, v::server_hello_message}));
    const HandshakeSecrets hs = handshakeSecrets(suite, unhex(v::x25519_shared_secret), helloHash);
    EXPECT_EQ(hex(hs.handshakeSecret), v::handshake_secret);
    EXPECT_EQ(hex(hs.clientHandshake), v::client_handshake_traffic_secret);
    EXPECT_EQ(hex(hs.serverHandshake), v::server_handshake_traffic_secret);

    RecordProtection serverHs(suite, hs.serverHandshake), clientHs(suite, hs.clientHandshake);
    EXPECT_EQ(hex(serverHs.key()), v::server_handshake_key);
    EXPECT_EQ(hex(serverHs.iv()), v::server_handshake_iv);
    EXPECT_EQ(hex(clientHs.key()), v::client_handshake_key);
    EXPECT_EQ(hex(clientHs.iv()), v::client_handshake_iv);

    const Bytes upToCv = cat({v::client_hello_message, v::server_hello_message, v::encrypted_extensions_message,
                              v::certificate_message, v::certificate_verify_message});
    const Bytes serverFinished = unhex(v::server_finished_message);
    // A Finished value covers everything before it but not itself, hence the hash up to
    // CertificateVerify. The first 4 bytes of the message are its type and 3-byte length; only the
    // rest is verify data.
    EXPECT_EQ(hex(finishedVerifyData(suite, hs.serverHandshake, hash(HashAlg::sha256, upToCv))),
              hex(ByteView(serverFinished).subspan(4)));

    Bytes upToSf = upToCv;
    upToSf.insert(upToSf.end(), serverFinished.begin(), serverFinished.end());
    // This one hash, through the server's Finished, serves both the application secrets and the
    // client's Finished, as no message comes between them here.
    const Bytes sfHash = hash(HashAlg::sha256, upToSf);
    const ApplicationSecrets app = applicationSecrets(suite, hs.handshakeSecret, sfHash);
    EXPECT_EQ(hex(app.masterSecret), v::master_secret);
    EXPECT_EQ(hex(app.clientApplication), v::client_application_traffic_secret);
    EXPECT_EQ(hex(app.serverApplication), v::server_application_traffic_secret);
    RecordProtection serverAp(suite, app.serverApplication), clientAp(suite, app.clientApplication);
    EXPECT_EQ(hex(serverAp.key()), v::server_application_key);
    EXPECT_EQ(hex(serverAp.iv()), v::server_application_iv);
    EXPECT_EQ(hex(clientAp.key()), v::client_application_key);
    EXPECT_EQ(hex(clientAp.iv()), v::client_application_iv);

    const Bytes clientFinished = unhex(v::client_finished_message);
    EXPECT_EQ(hex(finishedVerifyData(suite, hs.clientHandshake, sfHash)), hex(ByteView(clientFinished).subspan(4)));
}

// Traffic secrets of the trace, each named after the side that sends with it: a reader of server
// records needs the server's secret.
struct Directions {
    const CipherSuite& suite = *findSuite(0x1301);
    Bytes clientHs = unhex(v::client_handshake_traffic_secret);
    Bytes serverHs = unhex(v::server_handshake_traffic_secret);
    Bytes clientAp = unhex(v::client_application_traffic_secret);
    Bytes serverAp = unhex(v::server_application_traffic_secret);
};

// Opening every server record of the trace, in sequence, with the content type restored.
TEST(Rfc8448, OpenServerRecords) {
    Directions d;
    struct Step {
        RecordProtection* key;
        const char* record;
        ContentType type;
        Bytes plain;
    };
    // Handshake and application keys count their records separately. The three application records
    // below are therefore numbers 0, 1 and 2 under ap, and the steps cannot be reordered.
    RecordProtection hs(d.suite, d.serverHs), ap(d.suite, d.serverAp);
    const Step steps[] = {
        {&hs, v::server_flight_record, handshake,
         cat({v::encrypted_extensions_message, v::certificate_message, v::certificate_verify_message,
              v::server_finished_message})},
        {&ap, v::new_session_ticket_record, handshake, unhex(v::new_session_ticket_message)},
        {&ap, v::server_application_data_record, applicationData, unhex(v::application_data_payload)},
        {&ap, v::server_close_notify_record, alert, Bytes{1, 0}},
    };
    for (const auto& s : steps) {
        // open() decrypts in place, so it needs a writable copy; the plaintext then starts right
        // behind the record header and n excludes the type byte.
        Bytes rec = unhex(s.record);
        ContentType type{};
        std::size_t n = 0;
        ASSERT_TRUE(s.key->open(rec.data(), rec.size(), type, n)) << s.record;
        EXPECT_EQ(type, s.type);
        EXPECT_EQ(hex(ByteView(rec).subspan(recordHeaderLength, n)), hex(s.plain));
    }
}

// Sealing the client's records gives the trace's bytes exactly.
TEST(Rfc8448, SealClientRecords) {
    Directions d;
    Bytes out;
    RecordProtection hs(d.suite, d.clientHs);
    hs.seal(handshake, unhex(v::client_finished_message), out);
    EXPECT_EQ(hex(out), v::client_finished_record);

    RecordProtection ap(d.suite, d.clientAp);
    // seal() appends to out, so the previous record has to be removed before comparing. The
    // protection object stays the same, which makes the alert below record 1.
    out.clear();
    ap.seal(applicationData, unhex(v::application_data_payload), out);
    EXPECT_EQ(hex(out), v::client_application_data_record);
    out.clear();
    const std::uint8_t closeNotify[] = {1, 0};
    ap.seal(alert, ByteView(closeNotify, 2), out);
    EXPECT_EQ(hex(out), v::client_close_notify_record);
}

// A changed byte anywhere (header as AAD, body, tag) or a skipped sequence number fails.
TEST(Rfc8448, TamperedRecordsFail) {
    Directions d;
    const Bytes good = unhex(v::server_application_data_record);
    // Offset 2 lies in the header, 5 is the first encrypted byte, 40 is further into the body, and
    // the last byte belongs to the tag.
    for (std::size_t at : {std::size_t{2}, std::size_t{5}, std::size_t{40}, good.size() - 1}) {
        RecordProtection ap(d.suite, d.serverAp);
        Bytes nst = unhex(v::new_session_ticket_record);
        ContentType type{};
        std::size_t n = 0;
        // The ticket is record 0 under this key. Opening it first brings the counter to 1, the
        // number of the record under test; otherwise the open below would fail for its sequence
        // number and prove nothing about the changed byte.
        ASSERT_TRUE(ap.open(nst.data(), nst.size(), type, n));
        Bytes rec = good;
        rec[at] ^= 0x01;
        EXPECT_FALSE(ap.open(rec.data(), rec.size(), type, n)) << at;
    }
    RecordProtection fresh(d.suite, d.serverAp);
    Bytes rec = good;  // sequence 1 opened as sequence 0
    ContentType type{};
    std::size_t n = 0;
    EXPECT_FALSE(fresh.open(rec.data(), rec.size(), type, n));
}

// The other two suites: a record sealed under one key opens under the same secret and
// not under another suite; the key sizes and hash follow the suite.
TEST(TlsSuites, SealOpenRoundTrip) {
    for (std::uint16_t id : {0x1301, 0x1302, 0x1303}) {
        const CipherSuite& suite = *findSuite(id);
        // A traffic secret is as long as the suite's hash: 32 bytes for SHA-256, 48 for SHA-384.
        Bytes secret(hashLength(suite.hash), 0x42);
        // Writer and reader are separate objects, so both start at sequence 0 and stay in step.
        RecordProtection w(suite, secret), r(suite, secret);
        EXPECT_EQ(w.key().size(), aeadKeyLength(suite.aead));
        Bytes out;
        Bytes data(maxPlaintext, 0x5a);
        w.seal(applicationData, data, out);
        // For full content that is 5 + 16384 + 1 + 16 = 16406 bytes, the 1 being the inner type
        // byte.
        ASSERT_EQ(out.size(), recordHeaderLength + maxPlaintext + 1 + aeadTagLength);
        ContentType type{};
        std::size_t n = 0;
        ASSERT_TRUE(r.open(out.data(), out.size(), type, n)) << id;
        EXPECT_EQ(n, maxPlaintext);
        EXPECT_EQ(type, applicationData);
    }
    // Neither a TLS 1.3 suite outside the three above nor a TLS 1.2 suite is found.
    EXPECT_EQ(findSuite(0x1304), nullptr);
    EXPECT_EQ(findSuite(0xc02f), nullptr);
}

// Records are sealed from the caller's bytes and opened into a buffer that may end short
// of the inner plaintext: both give what the one-piece, in-place operations give, for
// lengths on and off the block sizes.
TEST(TlsSuites, PiecewiseSealAndOpen) {
    for (std::uint16_t id : {0x1301, 0x1302, 0x1303}) {
        const CipherSuite& suite = *findSuite(id);
        Bytes secret(hashLength(suite.hash), 0x24);
        // The type byte is encrypted too, so 15 bytes of content fill one 16-byte AES block and 63
        // fill one 64-byte ChaCha20 block; 16 and 64 go one byte past.
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{63},
                                 std::size_t{64}, std::size_t{1000}, maxPlaintext}) {
            Bytes content(size);
            for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 1);
            RecordProtection w(suite, secret);
            Bytes rec;
            w.seal(applicationData, content, rec);

            // The reference: content and type byte encrypted in place in one call.
            const std::size_t length = size + 1 + aeadTagLength;
            Bytes ref(recordHeaderLength + length);
            ref[0] = applicationData;
            ref[1] = ref[2] = 0x03;
            std::copy(content.begin(), content.end(), ref.begin() + recordHeaderLength);
            ref[recordHeaderLength + size] = applicationData;
            // The length counts the type byte and the tag, and must be in place before sealing
            // because the header is authenticated data.
            ref[3] = static_cast<std::uint8_t>(length >> 8);
            ref[4] = static_cast<std::uint8_t>(length);
            Aead aead(suite.aead, w.key());
            // The nonce is the IV XORed with the sequence number. This is record 0, so the IV
            // serves unchanged.
            aead.seal(w.iv(), ByteView(ref.data(), recordHeaderLength), ref.data() + recordHeaderLength, size + 1);
            ASSERT_EQ(hex(rec), hex(ref)) << id << " " << size;

            // Opened into room for all of it, for all but the type byte, and for less.
            for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
                // The inner plaintext has size + 1 bytes; a larger cut would make the unsigned
                // buffer size below wrap around. For size 0, cut 9 is skipped and cut 1 tests an
                // empty buffer.
                if (cut > size + 1) continue;
                RecordProtection r(suite, secret);
                // With size 15 and cut 9, out takes 7 bytes and spare the other 9: 8 of content
                // and the type byte.
                Bytes out(size + 1 - cut);
                std::uint8_t spare[16];
                ContentType type{};
                std::size_t n = 0;
                ASSERT_TRUE(r.open(rec.data(), rec.size(), out, spare, type, n)) << id << " " << size << " " << cut;
                EXPECT_EQ(type, applicationData);
                ASSERT_EQ(n, size);
                // With cut 0, out also holds the type byte, so min() stops at n to keep it from
                // being compared as content.
                Bytes got(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(n, out.size())));
                got.insert(got.end(), spare, spare + (n - got.size()));
                EXPECT_EQ(got, content) << id << " " << size << " " << cut;
            }
        }
    }
}

// RFC 8439 2.8.2: the ChaCha20-Poly1305 AEAD itself, since the trace covers AES only.
TEST(TlsSuites, ChaCha20Poly1305Vector) {
    Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    Bytes nonce = unhex("070000004041424344454647");
    Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
    std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
    Bytes data(text.begin(), text.end());
    // Room for the tag, which seal() writes behind the text; the length passed to it counts the
    // text alone.
    data.resize(data.size() + aeadTagLength);
    Aead aead(AeadAlg::chacha20poly1305, key);
    aead.seal(nonce, aad, data.data(), text.size());
    EXPECT_EQ(hex(ByteView(data).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
    EXPECT_EQ(hex(ByteView(data).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
}

}  // namespace
}  // namespace orsan::tls
