// The TLS client past the ServerHello. A peer with fixed keys answers the client's hello
// (the client's random source is fixed too), so the records the input describes are
// sealed with keys the client really holds. The first byte picks where they go: even, in
// place of the server's encrypted flight under its handshake key; odd, after a valid
// flight under its application key. Then records: a type byte (high bit: sent plain,
// unsealed), a BE16 length, a padding byte, the content. The padding byte also sets the
// size of the pieces the bytes are handed over in.
#include <cstdint>
#include <cstring>

#include "counting_random.h"
#include "proxy/reality/reality.h"
#include "proxy/tls/client.h"
#include "tls_peer.h"

namespace {

orsan::tls::Peer& fixedPeer() {
    orsan::tls::initCrypto();
    static const std::uint8_t seed[32] = {0x33};
    static orsan::tls::Peer peer(seed);
    return peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orsan;
    if (size == 0) return 0;
    static tls::Peer& peer = fixedPeer();
    CountingRandom rnd;
    reality::Settings settings;
    settings.serverName = "www.example.com";
    settings.publicKey = peer.realityPublic();
    settings.version = {26, 7, 28};
    reality::Client client(settings, rnd, [] { return 0x6a000000u; });
    tls::TlsClient& t = client.tls();
    t.start();
    const tls::Bytes hello(t.output().begin(), t.output().end());
    t.output().clear();
    const bool afterFlight = data[0] & 1;
    tls::Shape shape;
    shape.onlyServerHello = !afterFlight;
    tls::Bytes wire = peer.respond(hello, shape);
    if (afterFlight) {
        // The harness itself must hold: the peer's own flight completes the handshake.
        if (t.receive(wire) || !t.connected()) __builtin_trap();
        wire.clear();
    }
    tls::RecordProtection& key = afterFlight ? peer.serverApplication() : peer.serverHandshake();
    std::size_t piece = 0;
    for (std::size_t at = 1; at + 4 <= size;) {
        const std::uint8_t type = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1] << 8 | data[at + 2], size - at - 4);
        const std::uint8_t padding = data[at + 3];
        const tls::Bytes content(data + at + 4, data + at + 4 + length);
        at += 4 + length;
        piece = piece ? piece : 1 + padding % 97;
        if (type & 0x80) {
            wire.insert(wire.end(), content.begin(), content.end());
        } else {
            tls::sealPadded(key, static_cast<tls::ContentType>(type), content, padding % 8, wire);
        }
    }
    for (std::size_t at = 0; at < wire.size();) {
        const std::size_t n = piece ? std::min(piece, wire.size() - at) : wire.size();
        if (t.receive(tls::ByteView(wire).subspan(at, n))) break;
        at += n;
        if (t.connected()) t.received().clear();
    }
    return 0;
}
