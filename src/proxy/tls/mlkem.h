#pragma once
#include <cstddef>
#include <cstdint>

#include "proxy/tls/crypto.h"

// ML-KEM-768 (FIPS 203) on libgcrypt's SHA3 and SHAKE. The *Internal functions take their
// randomness as arguments (for known answers); the others draw it and check their inputs
// first (FIPS 203 sections 7.2 and 7.3).
namespace orsan::tls::mlkem {

constexpr std::size_t encapsulationKeyLength = 1184;
constexpr std::size_t decapsulationKeyLength = 2400;
constexpr std::size_t ciphertextLength = 1088;
constexpr std::size_t sharedSecretLength = 32;
constexpr std::size_t seedLength = 32;

void keyGenInternal(const std::uint8_t d[seedLength], const std::uint8_t z[seedLength],
                    std::uint8_t ek[encapsulationKeyLength], std::uint8_t dk[decapsulationKeyLength]);
void keyGen(RandomSource& rnd, std::uint8_t ek[encapsulationKeyLength], std::uint8_t dk[decapsulationKeyLength]);

// Length 1184 and every coefficient below q.
bool encapsulationKeyValid(ByteView ek);
// Length 2400 and the stored hash of the embedded encapsulation key matches it.
bool decapsulationKeyValid(ByteView dk);

// ek must be valid.
void encapsInternal(const std::uint8_t ek[encapsulationKeyLength], const std::uint8_t m[seedLength],
                    std::uint8_t sharedSecret[sharedSecretLength], std::uint8_t ciphertext[ciphertextLength]);
// False when ek fails its check; nothing is written then.
bool encaps(ByteView ek, RandomSource& rnd, std::uint8_t sharedSecret[sharedSecretLength],
            std::uint8_t ciphertext[ciphertextLength]);

// A ciphertext that does not decrypt to itself yields the implicit-rejection key, not an
// error: the caller cannot tell, and neither can an observer of the time taken.
void decapsInternal(const std::uint8_t dk[decapsulationKeyLength], const std::uint8_t ciphertext[ciphertextLength],
                    std::uint8_t sharedSecret[sharedSecretLength]);
// False only when a length or the key check fails.
bool decaps(ByteView dk, ByteView ciphertext, std::uint8_t sharedSecret[sharedSecretLength]);

}  // namespace orsan::tls::mlkem
