// The client's handshake state machine against a scripted REALITY-like peer built from the
// primitives (already checked against RFC 8448): record shapes OpenSSL never produces,
// such as coalesced or padded flights and empty records, and the failure paths.
#include <gtest/gtest.h>
#include <gcrypt.h>

#include "proxy/reality/reality.h"
#include "proxy/tls/client.h"
#include "proxy/tls/texts.h"
#include "tls_peer.h"

namespace orsan::tls {
namespace {

struct Exchange {
    Peer peer;
    std::unique_ptr<reality::Client> client;
    Failure result;

    explicit Exchange(const Shape& shape, std::size_t chunk = 0) {
        reality::Settings s;
        s.serverName = "www.example.com";
        s.publicKey = peer.realityPublic();
        s.version = {26, 7, 28};
        client = std::make_unique<reality::Client>(s, systemRandom());
        TlsClient& t = client->tls();
        t.start();
        const Bytes hello(t.output().begin(), t.output().end());
        t.output().clear();
        const Bytes answer = peer.respond(hello, shape);
        // All at once, or in chunks of the given size.
        for (std::size_t at = 0; at < answer.size() && !result;) {
            const std::size_t n = chunk ? std::min(chunk, answer.size() - at) : answer.size();
            result = t.receive(ByteView(answer).subspan(at, n));
            at += n;
        }
    }
};

TEST(TlsClientHandshake, RecordShapesOfAServer) {
    struct Case {
        const char* name;
        Shape shape;
        std::size_t chunk;
    } cases[] = {
        {"four records, no CCS", {0x1301, false, false, 0, 0}, 0},
        {"one padded record, CCS, empty records", {0x1302, true, true, 300, 40}, 0},
        {"chacha, padded, byte by byte", {0x1303, true, false, 17, 3}, 1},
        {"coalesced, 7-byte chunks", {0x1301, true, true, 0, 2}, 7},
        {"inner plaintext at its limit", {0x1302, true, true, 16385 - 700, 1}, 1000},
    };
    for (const auto& c : cases) {
        Exchange run(c.shape, c.chunk);
        ASSERT_FALSE(run.result) << c.name << ": " << run.result->text();
        TlsClient& t = run.client->tls();
        ASSERT_TRUE(t.connected()) << c.name;
        EXPECT_EQ(t.suite()->id, c.shape.suite);
        EXPECT_TRUE(t.received().empty()) << c.name;
        EXPECT_TRUE(run.peer.acceptFinished(Bytes(t.output().begin(), t.output().end()))) << c.name;

        // Data after the empty records arrives whole.
        Bytes rec;
        const Bytes hello{'h', 'i'};
        run.peer.serverApplication().seal(applicationData, hello, rec);
        ASSERT_FALSE(t.receive(rec)) << c.name;
        EXPECT_EQ(t.received(), hello) << c.name;
    }
}

TEST(TlsClientHandshake, Failures) {
    struct Case {
        const char* name;
        Shape shape;
        const char* error;
    } cases[] = {
        {"hello retry request", [] { Shape s; s.helloRetry = true; return s; }(), texts::notReality},
        {"certificate HMAC wrong", [] { Shape s; s.badHmac = true; return s; }(), texts::notReality},
        {"CertificateVerify wrong", [] { Shape s; s.badSignature = true; return s; }(), texts::certificateVerify},
        {"server Finished wrong", [] { Shape s; s.badFinished = true; return s; }(), texts::finishedMismatch},
        {"record too long", [] { Shape s; s.coalesce = true; s.padding = 16200; return s; }(),
         texts::recordOverflow},
    };
    for (const auto& c : cases) {
        Exchange run(c.shape);
        ASSERT_TRUE(run.result) << c.name;
        // Up to the first number the text carries.
        const std::string fixed = std::string(c.error).substr(0, std::string(c.error).find('%'));
        EXPECT_EQ(run.result->text().substr(0, fixed.size()), fixed) << c.name;
        EXPECT_FALSE(run.client->tls().connected());
        // Nothing but an alert goes out after a failure: no Finished, no data.
        EXPECT_FALSE(run.client->tls().send(Bytes{1}) == std::nullopt);
    }
}

// Application data opens straight into the reader's buffer while whole records fit there
// (the last one may leave only its type byte outside); the rest, in order, waits in
// received(). Handshake records in between take no room.
TEST(TlsClientData, StraightIntoTheReadersBuffer) {
    struct Case {
        const char* name;
        std::size_t room;
        std::size_t direct;  // bytes expected in the reader's buffer
    } cases[] = {
        {"two full records fit exactly", 2 * maxPlaintext, 2 * maxPlaintext},
        {"one record and a bit", maxPlaintext + 100, maxPlaintext},
        {"room for less than one record", 1000, 0},
        {"room for everything", 3 * maxPlaintext, 2 * maxPlaintext + 300},
    };
    for (const auto& c : cases) {
        Exchange run(Shape{});
        ASSERT_FALSE(run.result) << c.name;
        TlsClient& t = run.client->tls();
        Bytes sent, wire;
        for (std::size_t size : {maxPlaintext, std::size_t{0}, maxPlaintext, std::size_t{300}}) {
            if (size == 0) {
                const Bytes ticket{4, 0, 0, 1, 0};  // NewSessionTicket, ignored
                run.peer.serverApplication().seal(handshake, ticket, wire);
                continue;
            }
            Bytes part(size);
            for (std::size_t i = 0; i < size; ++i) part[i] = static_cast<std::uint8_t>(sent.size() + i);
            run.peer.serverApplication().seal(applicationData, part, wire);
            sent.insert(sent.end(), part.begin(), part.end());
        }
        Bytes buffer(c.room);
        std::size_t used = 0;
        auto space = t.receiveSpace(wire.size());
        std::copy(wire.begin(), wire.end(), space.begin());
        ASSERT_FALSE(t.commitReceived(wire.size(), buffer, &used)) << c.name;
        EXPECT_EQ(used, c.direct) << c.name;
        Bytes got(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
        got.insert(got.end(), t.received().begin(), t.received().end());
        EXPECT_EQ(got, sent) << c.name;
    }
}

// A record of any type whose length field exceeds the TLS 1.3 limit is refused from the
// header alone, before the rest arrives.
TEST(TlsClientHandshake, OversizeHeaderRefusedAtOnce) {
    reality::Settings s;
    s.serverName = "www.example.com";
    reality::Client client(s, systemRandom());
    client.tls().start();
    const Bytes header{23, 0x03, 0x03, 0x41, 0x01};  // 16641 > 16384 + 256
    Failure f = client.tls().receive(header);
    ASSERT_TRUE(f);
}

}  // namespace
}  // namespace orsan::tls
