/*
 * Derives Ed25519 public keys from 32-byte seeds and signs server lists with libgcrypt. Signing
 * first derives the public key, which also checks the seed's length and initialises the library,
 * then joins the two halves of the signature. Failures come back as an empty optional, except in
 * generateKey, which reports them through an empty public key.
 */
#include "listsign.h"

#include <gcrypt.h>

#include "base/base64.h"
#include "platform/crypto.h"
#include "servers/list.h"

namespace orsan::listsign {

namespace {

// Owns one S-expression and releases it on every return path. Copying one would release the same
// pointer twice.
struct Sexp {
    gcry_sexp_t p = nullptr;
    ~Sexp() { gcry_sexp_release(p); }
};

std::optional<std::string> sexpBytes(gcry_sexp_t sexp, const char* name, std::size_t size) {
    gcry_sexp_t part = gcry_sexp_find_token(sexp, name, 0);
    if (!part) return std::nullopt;
    std::size_t len = 0;
    const char* data = gcry_sexp_nth_data(part, 1, &len);
    // data points into part, so the bytes are copied before part is released. A 31-byte value for
    // size 32 gets one zero in front; a longer one is refused.
    std::optional<std::string> out;
    // libgcrypt may drop leading zero bytes of a value.
    if (data && len <= size) out = std::string(size - len, '\0') + std::string(data, len);
    gcry_sexp_release(part);
    return out;
}

}  // namespace

keyPair generateKey() {
    keyPair key;
    key.seed = platform::secureRandom(32);
    key.publicKey = publicKeyOf(key.seed).value_or("");
    return key;
}

std::optional<std::string> publicKeyOf(std::string_view seed) {
    // The %b below reads exactly 32 bytes from the pointer, so the length has to be checked first.
    if (seed.size() != 32) return std::nullopt;
    platform::initCrypto();
    Sexp key;
    if (gcry_sexp_build(&key.p, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", 32,
                        seed.data())) {
        return std::nullopt;
    }
    gcry_ctx_t ctx = nullptr;
    if (gcry_mpi_ec_new(&ctx, key.p, nullptr)) return std::nullopt;
    std::optional<std::string> out;
    // Asking for q@eddsa makes libgcrypt compute the point from d and return it in its 32-byte
    // encoded form.
    if (gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1)) {
        unsigned int bits = 0;
        const void* p = gcry_mpi_get_opaque(q, &bits);
        if (p && bits == 256) out = std::string(static_cast<const char*>(p), 32);
        gcry_mpi_release(q);
    }
    gcry_ctx_release(ctx);
    return out;
}

std::optional<std::string> sign(std::string_view seed, std::string_view message) {
    auto pub = publicKeyOf(seed);
    if (!pub) return std::nullopt;
    Sexp key, data, sig;
    if (gcry_sexp_build(&key.p, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", 32,
                        pub->data(), 32, seed.data()) ||
        gcry_sexp_build(&data.p, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()) ||
        gcry_pk_sign(&sig.p, data.p, key.p)) {
        return std::nullopt;
    }
    auto r = sexpBytes(sig.p, "r", 32);
    auto s = sexpBytes(sig.p, "s", 32);
    if (!r || !s) return std::nullopt;
    return *r + *s;
}

std::optional<std::string> signList(std::string_view seed, std::string_view listJson) {
    // The signature covers the raw JSON bytes, not their base64 form in the envelope.
    auto sig = sign(seed, listJson);
    if (!sig) return std::nullopt;
    return encodeSignedList(signedList{base64Encode(listJson), base64Encode(*sig)});
}

}  // namespace orsan::listsign
