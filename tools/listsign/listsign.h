#pragma once
#include <optional>
#include <string>
#include <string_view>

// Ed25519 list signing for the build machine: the executable only verifies.
namespace orsan::listsign {

struct keyPair {
    std::string seed;       // 32-byte private key
    std::string publicKey;  // 32 bytes
};

keyPair generateKey();
std::optional<std::string> publicKeyOf(std::string_view seed);
std::optional<std::string> sign(std::string_view seed, std::string_view message);

// The signed envelope (compact JSON) for the bytes of a server list's JSON text.
std::optional<std::string> signList(std::string_view seed, std::string_view listJson);

}  // namespace orsan::listsign
