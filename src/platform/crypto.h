#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// libgcrypt, the one cryptography library of both builds.
namespace orsan::platform {

// Initialises libgcrypt once per process (version check, no secure memory). Every other
// function here calls it; code that uses libgcrypt directly calls it first.
void initCrypto();

// Plain Ed25519 (no context, no pre-hashing). False for a key that is not 32 bytes, a
// signature that is not 64 bytes, an S not below the group order, a point (R or the key)
// not in its canonical encoding, or a signature that does not verify.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// The public key of a 32-byte private key (the seed), and the seed's signature of a message
// of any size. Nullopt for a seed that is not 32 bytes.
std::optional<std::string> ed25519PublicKey(std::string_view seed);
std::optional<std::string> ed25519Sign(std::string_view seed, std::string_view message);

// Bytes from the system's cryptographically secure random source.
void secureRandom(void* out, std::size_t size);
std::string secureRandom(std::size_t size);

}  // namespace orsan::platform
