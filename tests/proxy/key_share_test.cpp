/*
 * Checks both ends of the X25519 and X25519MLKEM768 key exchange. The first test replays known
 * vectors from fixed seeds through the client and server functions; the second gives
 * clientSharedSecret shares with right and wrong groups and lengths. A refused share shows as a
 * false return value.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "hex.h"
#include "proxy/tls/key_share.h"
#include "proxy/tls/mlkem.h"
#include "vectors.h"

namespace orsan::tls {
namespace {

using testhex::hex;
using testvectors::bytes;

// Accepts at most 32 bytes, the size of the key; a shorter input leaves the rest zero.
X25519Key key32(const Bytes& b) {
    X25519Key k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// The client's half of a hello from the case's seeds, as buildClientHello keeps it.
ClientHello clientOf(const nlohmann::json& c) {
    ClientHello hello;
    Bytes ek(mlkem::encapsulationKeyLength);
    // keyGenInternal writes through plain pointers, so both buffers must have their full size
    // beforehand.
    hello.mlkemDecapsulationKey.resize(mlkem::decapsulationKeyLength);
    mlkem::keyGenInternal(bytes(c, "client_mlkem_d").data(), bytes(c, "client_mlkem_z").data(), ek.data(),
                          hello.mlkemDecapsulationKey.data());
    EXPECT_EQ(hex(hello.mlkemDecapsulationKey), hex(bytes(c, "client_mlkem_dk")));
    hello.hybridPrivateKey = key32(bytes(c, "client_x25519_priv"));
    return hello;
}

// Both sides of every case: the valid exchanges give the listed shares and secret; a
// flipped ciphertext bit still gives the client a secret (the rejection key, so the
// handshake fails later), an all-zero X25519 share and an ek with a coefficient of q abort.
TEST(HybridKeyShare, KnownAnswers) {
    int valid = 0, negative = 0;
    for (const auto& c : testvectors::readLines("x25519mlkem768.jsonl")) {
        const std::string id = c.at("id");
        SCOPED_TRACE(id);
        const bool ok = c.at("expect") == "ok";
        // A case without a role runs on both sides and counts as valid; a case limited to one role
        // counts as negative. This is separate from "expect", because a one-sided case may still
        // expect success.
        const std::string role = c.value("role", "both");
        if (role == "both") {
            ++valid;
        } else {
            ++negative;
        }
        if (role != "server") {
            ClientHello hello = clientOf(c);
            Bytes secret;
            EXPECT_EQ(clientSharedSecret(hello, groupX25519MlKem768, bytes(c, "server_share"), secret), ok);
            if (ok) {
                EXPECT_EQ(hex(secret), hex(bytes(c, "shared_secret")));
            }
            if (role == "both") {
                Bytes ek(bytes(c, "client_share"));
                // The client share is the 1184-byte ML-KEM encapsulation key followed by the
                // 32-byte X25519 public key, so the tail must match the private key from the case.
                EXPECT_EQ(hex(ByteView(ek).subspan(1184)), hex(x25519Public(hello.hybridPrivateKey)));
            }
        }
        if (role != "client") {
            Bytes share, secret;
            EXPECT_EQ(hybridServerShare(bytes(c, "client_share"), bytes(c, "server_mlkem_m").data(),
                                        key32(bytes(c, "server_x25519_priv")), share, secret),
                      ok);
            if (ok) {
                EXPECT_EQ(hex(share), hex(bytes(c, "server_share")));
                EXPECT_EQ(hex(secret), hex(bytes(c, "shared_secret")));
            }
        }
    }
    // Fixed counts catch a vector file that is cut short or read as empty, with which the loop
    // would pass without checking anything.
    EXPECT_EQ(valid, 3);
    EXPECT_EQ(negative, 3);
}

// What the client takes from a server: the group it offered with that group's share length.
TEST(HybridKeyShare, GroupsAndLengths) {
    const ClientHello hybrid = buildClientHello("www.example.com", systemRandom(), HelloProfile::chrome133);
    const ClientHello plain = buildClientHello("www.example.com", systemRandom(), HelloProfile::chrome120);
    X25519Key server{};
    server[0] = 7;
    const X25519Key serverPublic = x25519Public(server);
    // The 0x42 filling is not a real ciphertext for this client, but ML-KEM decapsulation answers
    // such input with a rejection key instead of an error. Only the last 32 bytes, the X25519
    // part, have to be a proper public key.
    Bytes goodHybrid(hybridServerShareLength, 0x42);
    std::copy(serverPublic.begin(), serverPublic.end(), goodHybrid.end() - 32);
    struct Case {
        const char* name;
        const ClientHello* hello;
        std::uint16_t group;
        Bytes share;
        bool ok;
    } cases[] = {
        {"x25519 from the hybrid hello", &hybrid, groupX25519, Bytes(serverPublic.begin(), serverPublic.end()), true},
        {"hybrid", &hybrid, groupX25519MlKem768, goodHybrid, true},
        {"hybrid one byte short", &hybrid, groupX25519MlKem768, Bytes(goodHybrid.begin() + 1, goodHybrid.end()), false},
        {"hybrid group with an x25519 share", &hybrid, groupX25519MlKem768,
         Bytes(serverPublic.begin(), serverPublic.end()), false},
        {"hybrid not offered", &plain, groupX25519MlKem768, goodHybrid, false},
        {"x25519 share 33 bytes", &plain, groupX25519, Bytes(33, 9), false},
        {"x25519 all zero", &plain, groupX25519, Bytes(32, 0), false},
        {"a group never offered", &hybrid, 0x0017, Bytes(65, 4), false},
    };
    for (const auto& c : cases) {
        Bytes secret;
        EXPECT_EQ(clientSharedSecret(*c.hello, c.group, c.share, secret), c.ok) << c.name;
        if (c.ok) {
            // X25519 alone gives 32 bytes; the hybrid joins the ML-KEM and X25519 secrets, 32 + 32
            // = 64.
            EXPECT_EQ(secret.size(), c.group == groupX25519 ? 32u : 64u) << c.name;
        }
    }
}

}  // namespace
}  // namespace orsan::tls
