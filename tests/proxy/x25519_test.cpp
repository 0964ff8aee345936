/*
 * Checks x25519 and x25519Public in three ways: against published vectors, against points whose
 * product is zero, and against libgcrypt on random input. Keys are 32-byte arrays and are compared
 * as hex text, so a failure prints readable values. The return value of x25519 is tested along
 * with its output: true for a non-zero product, false when the product is zero.
 */
#include <gcrypt.h>
#include <gtest/gtest.h>

#include "hex.h"
#include "platform/crypto.h"
#include "proxy/tls/crypto.h"

namespace orsan::tls {
namespace {

using testhex::hex;
using testhex::unhex;

// Hex for fewer than 32 bytes fills the front and leaves zeros behind it, so "09" becomes the
// little-endian number 9. Hex for more than 32 bytes must not be passed, as the copy has no limit
// of its own.
X25519Key key32(const char* h) {
    X25519Key k{};
    const auto b = unhex(h);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// Fit only for points with a non-zero product, since a false return fails the test here. EXPECT is
// needed because ASSERT cannot leave a function that returns a value.
std::string mul(const X25519Key& scalar, const X25519Key& u) {
    X25519Key out{};
    EXPECT_TRUE(x25519(scalar, u, out));
    return hex(out);
}

// The RFC 7748 vectors: the second one's u has its top bit set, which must be ignored.
TEST(X25519, Rfc7748Vectors) {
    EXPECT_EQ(mul(key32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                  key32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    EXPECT_EQ(mul(key32("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                  key32("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493")),
              "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");

    // Each round: k, u = x25519(k, u), k.
    X25519Key k = key32("09"), u = key32("09");
    const std::pair<int, const char*> rounds[] = {
        {1, "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
        {1000, "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"},
    };
    // Counts across both entries: the first runs one round, the second goes on from that state
    // with 999 more, not 1000.
    int done = 0;
    for (const auto& [after, expected] : rounds) {
        for (; done < after; ++done) {
            X25519Key next{};
            ASSERT_TRUE(x25519(k, u, next));
            // u must take the old k before next overwrites it.
            u = k;
            k = next;
        }
        EXPECT_EQ(hex(k), expected) << after << " rounds";
    }

    const X25519Key alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const X25519Key bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(hex(x25519Public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(x25519Public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side multiplies its own secret by the other's public key, and both must reach the same
    // value.
    EXPECT_EQ(mul(alice, x25519Public(bob)), shared);
    EXPECT_EQ(mul(bob, x25519Public(alice)), shared);
}

// Points of small order, also in their encodings at or above p and with the top bit set:
// every clamped scalar sends them to zero, which the caller must learn.
TEST(X25519, LowOrderPointsGiveFalse) {
    const char* points[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    };
    for (const char* p : points) {
        // Clamping clears the low three bits, which makes each scalar a multiple of 8, so the
        // random choice cannot change the zero result.
        for (int i = 0; i < 4; ++i) {
            X25519Key scalar{};
            systemRandom().fill(scalar.data(), scalar.size());
            X25519Key shared;
            // The non-zero pattern shows that a call returning false still overwrites the output
            // with zeros instead of leaving it untouched.
            shared.fill(0xa5);
            EXPECT_FALSE(x25519(scalar, key32(p), shared)) << p;
            EXPECT_EQ(hex(shared), std::string(64, '0')) << p;
        }
    }
}

// libgcrypt as the reference on random scalars and points (half with the top bit set) and
// on u at the edges of the field's encoding.
TEST(X25519, AgreesWithLibgcrypt) {
    // libgcrypt has to be initialised before the multiplication below uses it.
    platform::initCrypto();
    std::vector<X25519Key> points;
    // With p = 2^255 - 19, the second value is p + 18 and the third p + 2, so they must act as 18
    // and 2.
    for (const char* p : {"0900000000000000000000000000000000000000000000000000000000000000",
                          "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "0200000000000000000000000000000000000000000000000000000000000000"}) {
        points.push_back(key32(p));
    }
    for (int i = 0; i < 300; ++i) {
        X25519Key u{};
        systemRandom().fill(u.data(), u.size());
        points.push_back(u);
    }
    for (const auto& u : points) {
        X25519Key scalar{};
        systemRandom().fill(scalar.data(), scalar.size());
        X25519Key ours{}, theirs{};
        const bool ok = x25519(scalar, u, ours);
        ASSERT_EQ(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, theirs.data(), scalar.data(), u.data()), 0u);
        EXPECT_EQ(hex(ours), hex(theirs)) << "scalar " << hex(scalar) << " u " << hex(u);
        // 64 zeros are the hex of 32 zero bytes: ok must be false exactly when the reference gives
        // that.
        EXPECT_EQ(ok, hex(theirs) != std::string(64, '0'));
    }
}

}  // namespace
}  // namespace orsan::tls
