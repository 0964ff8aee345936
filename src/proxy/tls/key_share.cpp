/*
 * Turns the peer's key share into the shared secret that feeds the key schedule, with one function
 * for each end of the connection. For the hybrid group both run ML-KEM and X25519 independently
 * and join the two results in the same order. The ends agree only because they cut the shares and
 * join the secrets at the same offsets.
 */
#include "proxy/tls/key_share.h"

#include <algorithm>

#include "proxy/tls/mlkem.h"

namespace orsan::tls {

namespace {

// b must be exactly 32 bytes long; the callers compare the length of the whole share before they
// cut it.
X25519Key key32(ByteView b) {
    X25519Key k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

}  // namespace

bool clientSharedSecret(const ClientHello& hello, std::uint16_t group, ByteView serverShare, Bytes& secret) {
    X25519Key shared{};
    if (group == groupX25519 && serverShare.size() == 32) {
        const bool ok = x25519(hello.privateKey, key32(serverShare), shared);
        // secret is filled even when x25519 returns false, so only the return value tells whether
        // it may be used.
        secret.assign(shared.begin(), shared.end());
        wipe(shared.data(), shared.size());
        return ok;
    }
    // An empty decapsulation key marks a hello that was built without the hybrid share.
    if (group != groupX25519MlKem768 || hello.mlkemDecapsulationKey.empty() ||
        serverShare.size() != hybridServerShareLength) {
        return false;
    }
    secret.assign(mlkem::sharedSecretLength + 32, 0);
    if (!mlkem::decaps(hello.mlkemDecapsulationKey, serverShare.first(mlkem::ciphertextLength), secret.data())) {
        return false;
    }
    // Of the 1120 bytes the ciphertext takes 0..1087 and this public key 1088..1119.
    const bool ok = x25519(hello.hybridPrivateKey, key32(serverShare.subspan(mlkem::ciphertextLength)), shared);
    std::copy(shared.begin(), shared.end(), secret.begin() + mlkem::sharedSecretLength);
    wipe(shared.data(), shared.size());
    return ok;
}

bool hybridServerShare(ByteView clientShare, const std::uint8_t m[32], const X25519Key& serverPrivate,
                       Bytes& serverShare, Bytes& secret) {
    if (clientShare.size() != hybridClientShareLength ||
        !mlkem::encapsulationKeyValid(clientShare.first(mlkem::encapsulationKeyLength))) {
        return false;
    }
    serverShare.assign(hybridServerShareLength, 0);
    secret.assign(mlkem::sharedSecretLength + 32, 0);
    // Fills secret bytes 0..31 and the ciphertext; the X25519 halves follow below, so both buffers
    // get their full size first.
    mlkem::encapsInternal(clientShare.data(), m, secret.data(), serverShare.data());
    const X25519Key pub = x25519Public(serverPrivate);
    std::copy(pub.begin(), pub.end(), serverShare.begin() + mlkem::ciphertextLength);
    X25519Key shared{};
    const bool ok = x25519(serverPrivate, key32(clientShare.subspan(mlkem::encapsulationKeyLength)), shared);
    std::copy(shared.begin(), shared.end(), secret.begin() + mlkem::sharedSecretLength);
    wipe(shared.data(), shared.size());
    return ok;
}

}  // namespace orsan::tls
