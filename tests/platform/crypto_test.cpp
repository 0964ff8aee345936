/*
 * Checks Ed25519 verification and the random source. Published vectors must verify, and small
 * changes to message, signature or key must be refused. A second test builds values that are equal
 * in the arithmetic but written in a forbidden form, and expects a refusal for each.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/crypto.h"

namespace orsan::platform {
namespace {

// Turns hex digits into bytes, two at a time: "72" gives the single byte 0x72. An odd last digit
// is dropped, and a pair that does not start with a hex digit makes stoi throw.
std::string hex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Ed25519, VerifiesTheRfcVectorsAndNothingElse) {
    struct Vector {
        const char *key, *message, *sig;
    };
    const Vector vectors[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const Vector& v : vectors) {
        std::string key = hex(v.key), message = hex(v.message), sig = hex(v.sig);
        EXPECT_TRUE(ed25519Verify(key, message, sig)) << v.key;
        EXPECT_FALSE(ed25519Verify(key, message + "x", sig));
        std::string flipped = sig;
        // Flips one bit in the first half of the signature, the point R. The checks after it cover
        // lengths one byte short or long: 63 and 65 bytes for the signature, 31 for the key.
        flipped[10] ^= 1;
        EXPECT_FALSE(ed25519Verify(key, message, flipped));
        EXPECT_FALSE(ed25519Verify(key, message, sig.substr(0, 63)));
        EXPECT_FALSE(ed25519Verify(key, message, sig + '\0'));
        EXPECT_FALSE(ed25519Verify(key.substr(0, 31), message, sig));
    }
}

// Little-endian: a + k * L, L the group order.
std::string plusOrder(std::string a, int k) {
    const std::string order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    for (int n = 0; n < k; ++n) {
        unsigned carry = 0;
        for (size_t i = 0; i < 32; ++i) {
            // The casts matter where char is signed, since bytes above 0x7f would otherwise be
            // added as negative numbers. For the S used below, the first byte gives 0x5f + 0xed =
            // 0x14c: 0x4c is stored and 1 carried. A carry out of the last byte is dropped, so the
            // sum must fit 256 bits, as S + 8L does.
            unsigned sum = static_cast<unsigned char>(a[i]) + static_cast<unsigned char>(order[i]) + carry;
            a[i] = static_cast<char>(sum & 0xff);
            carry = sum >> 8;
        }
    }
    return a;
}

// RFC 8032 5.1.7: S must be below L, R and the key must be canonical encodings. S + L is
// the same signature to the arithmetic; the points are other encodings of the same y
// (y + p for y < 19) or x = 0 with its sign bit set.
TEST(Ed25519, RefusesNonCanonicalSignaturesAndKeys) {
    const std::string key = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const std::string sig = hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    const std::string r = sig.substr(0, 32), s = sig.substr(32);
    const std::string nonCanonical[] = {
        hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // y = p
        hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // y = p + 1
        hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),  // y = p + 1, sign
        hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // y = 2^255 - 1
        hex("0100000000000000000000000000000000000000000000000000000000000080"),  // y = 1, sign
        hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),  // y = p - 1, sign
    };
    struct Case {
        std::string name, key, sig;
    };
    // The two sums fail in different ways. The top byte of S is 0x0b, so S + L has 0x1b there and
    // S + 8L has 0x8b. A check of the top three bits alone would stop the second and let the first
    // through; a full comparison with L is needed. S = L is zero written as the order.
    std::vector<Case> cases = {
        {"S + L", key, r + plusOrder(s, 1)},
        {"S + 8L", key, r + plusOrder(s, 8)},
        {"S = L", key, r + plusOrder(std::string(32, '\0'), 1)},
    };
    for (size_t i = 0; i < std::size(nonCanonical); ++i) {
        // Each encoding is tried both as R beside the genuine S and as the key beside the genuine
        // signature.
        cases.push_back({"R " + std::to_string(i), key, nonCanonical[i] + s});
        cases.push_back({"key " + std::to_string(i), nonCanonical[i], sig});
    }
    // The unchanged signature must pass first, or the refusals below would prove nothing.
    ASSERT_TRUE(ed25519Verify(key, "", sig));
    for (const Case& c : cases) EXPECT_FALSE(ed25519Verify(c.key, "", c.sig)) << c.name;
}

TEST(SecureRandom, GivesDistinctBytes) {
    std::set<std::string> seen;
    // A set drops duplicates, so 100 entries mean that no value came twice. With 16 random bytes
    // each, a repeat by chance is practically impossible.
    for (int i = 0; i < 100; ++i) seen.insert(secureRandom(16));
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace orsan::platform
