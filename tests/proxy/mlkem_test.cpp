/*
 * Checks ML-KEM-768 against recorded answers and then against itself. The known-answer tests read
 * JSON lines, feed the recorded seeds and messages to the deterministic inner functions and
 * compare the results as hex, so a mismatch prints readably. The last test uses the public entry
 * points with system randomness, where no fixed answer exists, and so checks that both sides agree
 * and that malformed input is refused.
 */
#include <gtest/gtest.h>

#include <map>

#include "hex.h"
#include "proxy/tls/mlkem.h"
#include "vectors.h"

namespace orsan::tls::mlkem {
namespace {

using testhex::hex;
using testvectors::bytes;
using testvectors::readLines;

// Cases come with either a numeric tcId or a text id; the result only labels failures.
std::string caseName(const nlohmann::json& c) {
    return c.contains("tcId") ? "tcId " + std::to_string(c["tcId"].get<int>()) : c["id"].get<std::string>();
}

TEST(MlKemKnownAnswers, KeyGen) {
    const auto cases = readLines("mlkem768_keygen.jsonl");
    // The count is checked because a loop over too few cases, or none, would pass without testing
    // anything.
    EXPECT_EQ(cases.size(), 25u);
    for (const auto& c : cases) {
        const Bytes d = bytes(c, "d"), z = bytes(c, "z");
        // keyGenInternal gets bare pointers and cannot check lengths, so a short seed has to stop
        // the test here.
        ASSERT_EQ(d.size(), seedLength);
        ASSERT_EQ(z.size(), seedLength);
        Bytes ek(encapsulationKeyLength), dk(decapsulationKeyLength);
        keyGenInternal(d.data(), z.data(), ek.data(), dk.data());
        EXPECT_EQ(hex(ek), hex(bytes(c, "ek"))) << caseName(c);
        EXPECT_EQ(hex(dk), hex(bytes(c, "dk"))) << caseName(c);
    }
}

// Encapsulation from (ek, m), decapsulation of honest and modified ciphertexts (the latter
// give the implicit-rejection key), and both key checks, NIST's cases and the derived ones.
void runEncapDecap(const std::vector<nlohmann::json>& cases, std::map<std::string, int>& counts) {
    for (const auto& c : cases) {
        const std::string function = c.at("function");
        // Counted before the branch, so the callers can tell that every kind of case was present
        // in the expected number.
        ++counts[function];
        SCOPED_TRACE(caseName(c) + " " + function);
        if (function == "encapsulation") {
            const Bytes ek = bytes(c, "ek"), m = bytes(c, "m");
            ASSERT_TRUE(encapsulationKeyValid(ek));
            std::uint8_t ss[sharedSecretLength];
            Bytes ct(ciphertextLength);
            encapsInternal(ek.data(), m.data(), ss, ct.data());
            EXPECT_EQ(hex(ct), hex(bytes(c, "c")));
            EXPECT_EQ(hex(ByteView(ss, 32)), hex(bytes(c, "k")));
            // The recorded private key must recover the same secret from the ciphertext just made,
            // which ties the two directions together.
            std::uint8_t back[sharedSecretLength];
            ASSERT_TRUE(decaps(bytes(c, "dk"), ct, back));
            EXPECT_EQ(hex(ByteView(back, 32)), hex(bytes(c, "k")));
        } else if (function == "decapsulation") {
            const Bytes dk = bytes(c, "dk");
            Bytes fromSeeds(decapsulationKeyLength), ek(encapsulationKeyLength);
            // Rebuilds the private key from its seeds to show that the recorded dk is the one they
            // expand to.
            keyGenInternal(bytes(c, "d").data(), bytes(c, "z").data(), ek.data(), fromSeeds.data());
            EXPECT_EQ(hex(fromSeeds), hex(dk));
            std::uint8_t ss[sharedSecretLength];
            // A modified ciphertext of the right length is not an error: decaps still returns
            // true, and only the key differs.
            ASSERT_TRUE(decaps(dk, bytes(c, "c"), ss));
            EXPECT_EQ(hex(ByteView(ss, 32)), hex(bytes(c, "k")));
        } else if (function == "encapsulationKeyCheck") {
            EXPECT_EQ(encapsulationKeyValid(bytes(c, "ek")), c.at("testPassed").get<bool>());
        } else if (function == "decapsulationKeyCheck") {
            EXPECT_EQ(decapsulationKeyValid(bytes(c, "dk")), c.at("testPassed").get<bool>());
        } else {
            ADD_FAILURE() << "unknown function";
        }
    }
}

TEST(MlKemKnownAnswers, EncapDecapAndKeyChecks) {
    std::map<std::string, int> counts;
    runEncapDecap(readLines("mlkem768_encapdecap.jsonl"), counts);
    EXPECT_EQ(counts, (std::map<std::string, int>{
                          {"encapsulation", 25}, {"decapsulation", 20}, {"encapsulationKeyCheck", 10},
                          {"decapsulationKeyCheck", 10}}));
    // runEncapDecap adds to the counts it is given, so the first file's must go.
    counts.clear();
    runEncapDecap(readLines("mlkem768_keycheck_derived.jsonl"), counts);
    EXPECT_EQ(counts, (std::map<std::string, int>{{"encapsulationKeyCheck", 8}, {"decapsulationKeyCheck", 4}}));
}

// The checking entry points with fresh randomness: a round trip, and inputs refused before
// any arithmetic.
TEST(MlKem, FreshKeysAndRefusedInputs) {
    Bytes ek(encapsulationKeyLength), dk(decapsulationKeyLength), ct(ciphertextLength);
    keyGen(systemRandom(), ek.data(), dk.data());
    std::uint8_t sent[32], got[32];
    ASSERT_TRUE(encaps(ek, systemRandom(), sent, ct.data()));
    ASSERT_TRUE(decaps(dk, ct, got));
    EXPECT_EQ(hex(ByteView(sent, 32)), hex(ByteView(got, 32)));

    Bytes longEk = ek;
    longEk.push_back(0);
    EXPECT_FALSE(encaps(longEk, systemRandom(), sent, ct.data()));
    // One byte short of the 1184 of an encapsulation key; longEk above is one byte over. The
    // ciphertext checks do the same around 1088.
    EXPECT_FALSE(encaps(ByteView(ek).first(1183), systemRandom(), sent, ct.data()));
    EXPECT_FALSE(decaps(dk, ByteView(ct).first(1087), got));
    Bytes longCt = ct;
    longCt.push_back(0);
    EXPECT_FALSE(decaps(dk, longCt, got));
    Bytes badDk = dk;
    // The first 3 × 384 = 1152 bytes hold the secret vector, so index 1152 is the first byte of
    // ek.
    badDk[1152] ^= 1;  // inside the embedded ek: its stored hash no longer matches
    EXPECT_FALSE(decaps(badDk, ct, got));
}

}  // namespace
}  // namespace orsan::tls::mlkem
