#include "listsign.h"

#include "base/base64.h"
#include "platform/crypto.h"
#include "servers/list.h"

namespace orsan::listsign {

keyPair generateKey() {
    keyPair key;
    key.seed = platform::secureRandom(32);
    key.publicKey = publicKeyOf(key.seed).value_or("");
    return key;
}

std::optional<std::string> publicKeyOf(std::string_view seed) { return platform::ed25519PublicKey(seed); }

std::optional<std::string> sign(std::string_view seed, std::string_view message) {
    return platform::ed25519Sign(seed, message);
}

std::optional<std::string> signList(std::string_view seed, std::string_view listJson) {
    // The signature covers the raw JSON bytes, not their base64 form in the envelope.
    auto sig = sign(seed, listJson);
    if (!sig) return std::nullopt;
    return encodeSignedList(signedList{base64Encode(listJson), base64Encode(*sig)});
}

}  // namespace orsan::listsign
