/*
 * Checks the Ed25519 functions and the random source with known vectors, long messages and altered
 * input. hex() turns the written vectors into raw bytes, kept in strings that may hold zero bytes.
 * The Ed25519 tests first show that a good signature passes, then change the message, signature or
 * key and expect a refusal; input of a wrong length must give an empty or false result.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/crypto.h"

namespace orsan::platform {
namespace {

// Two digits make one byte: "af82" gives 0xAF 0x82. An odd last digit is dropped, empty text gives
// an empty string, and std::stoi throws on a pair such as "zz".
std::string hex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

// RFC 8032, section 7.1, tests 1 to 3.
TEST(Ed25519, SignsAndVerifiesTheRfcVectorsAndNothingElse) {
    struct Vector {
        const char *seed, *key, *message, *sig;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const Vector& v : vectors) {
        std::string seed = hex(v.seed), key = hex(v.key), message = hex(v.message), sig = hex(v.sig);
        EXPECT_EQ(ed25519PublicKey(seed), key) << v.key;
        EXPECT_EQ(ed25519Sign(seed, message), sig) << v.key;
        EXPECT_TRUE(ed25519Verify(key, message, sig)) << v.key;
        EXPECT_FALSE(ed25519Verify(key, message + "x", sig));
        std::string flipped = sig;
        // Byte 10 lies in R, the first 32 of the 64 bytes, so S stays as it was.
        flipped[10] ^= 1;
        EXPECT_FALSE(ed25519Verify(key, message, flipped));
        EXPECT_FALSE(ed25519Verify(key, message, sig.substr(0, 63)));
        EXPECT_FALSE(ed25519Verify(key, message, sig + '\0'));
        EXPECT_FALSE(ed25519Verify(key.substr(0, 31), message, sig));
    }
    // A seed is 32 bytes; one byte less or more gives no result.
    EXPECT_FALSE(ed25519Sign(std::string(31, 'k'), "m"));
    EXPECT_FALSE(ed25519PublicKey(std::string(33, 'k')));
}

// Sizes around libgcrypt's 64 KiB S-expression value limit, up to the list download limit.
TEST(Ed25519, SignsAndVerifiesMessagesOfAnySize) {
    const std::string seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const std::string key = *ed25519PublicKey(seed);
    for (size_t size : {size_t{65534}, size_t{65535}, size_t{70} * 1024, size_t{700} * 1024, size_t{1} << 20}) {
        std::string message(size, '\0');
        // The low byte of i * 131 repeats every 256 positions; i >> 9 adds one more for each 512
        // bytes. Position 0 holds 0 and position 512 holds 1, so neighbouring blocks differ.
        for (size_t i = 0; i < size; ++i) message[i] = static_cast<char>(i * 131 + (i >> 9));
        auto sig = ed25519Sign(seed, message);
        ASSERT_TRUE(sig) << size;
        EXPECT_TRUE(ed25519Verify(key, message, *sig)) << size;
        // First, middle and last byte, to catch a check that covers just part of a long message.
        for (size_t at : {size_t{0}, size / 2, size - 1}) {
            std::string tampered = message;
            tampered[at] ^= 0x20;
            EXPECT_FALSE(ed25519Verify(key, tampered, *sig)) << size << " at " << at;
        }
        EXPECT_FALSE(ed25519Verify(key, message.substr(0, size - 1), *sig)) << size;
    }
}

// Little-endian: a + k * L, L the group order.
std::string plusOrder(std::string a, int k) {
    const std::string order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    for (int n = 0; n < k; ++n) {
        // Adds from the lowest byte up: 0xF0 + 0xED = 0x1DD leaves 0xDD and carries 1. A carry out
        // of the last byte would be lost, but S + 8L stays below 9L, which is less than 2^256.
        unsigned carry = 0;
        for (size_t i = 0; i < 32; ++i) {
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
    // The last byte of s is 0x0B. Adding L makes it 0x1B, which a look at the top three bits alone
    // would let through; adding 8L makes it 0x8B.
    std::vector<Case> cases = {
        {"S + L", key, r + plusOrder(s, 1)},
        {"S + 8L", key, r + plusOrder(s, 8)},
        {"S = L", key, r + plusOrder(std::string(32, '\0'), 1)},
    };
    // Each encoding stands once in place of R, beside the good key and S, and once as the key with
    // the good signature.
    for (size_t i = 0; i < std::size(nonCanonical); ++i) {
        cases.push_back({"R " + std::to_string(i), key, nonCanonical[i] + s});
        cases.push_back({"key " + std::to_string(i), nonCanonical[i], sig});
    }
    // The unchanged pair must pass, or the refusals below would prove nothing.
    ASSERT_TRUE(ed25519Verify(key, "", sig));
    for (const Case& c : cases) EXPECT_FALSE(ed25519Verify(c.key, "", c.sig)) << c.name;
}

TEST(SecureRandom, GivesDistinctBytes) {
    std::set<std::string> seen;
    // The set merges equal values, so one repeat among the 100 draws leaves fewer than 100. With
    // 16 random bytes, chance practically never does that.
    for (int i = 0; i < 100; ++i) seen.insert(secureRandom(16));
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace orsan::platform
