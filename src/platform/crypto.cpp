#include "platform/crypto.h"

#include <cstring>
#include <mutex>

#include <gcrypt.h>

namespace orsan::platform {

namespace {

struct Sexp {
    gcry_sexp_t p = nullptr;
    ~Sexp() { gcry_sexp_release(p); }
};

// The group order L, little-endian.
constexpr unsigned char groupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Little-endian 256-bit numbers.
bool below(const unsigned char* a, const unsigned char* b) {
    for (int i = 31; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

// A point in its one encoding: y below p = 2^255 - 19, and no sign bit for x = 0, which only
// y = 1 and y = p - 1 have. Other encodings of a point would let one signature take several
// forms.
bool canonicalPoint(const unsigned char* e) {
    unsigned char y[32];
    std::memcpy(y, e, 32);
    y[31] &= 0x7f;
    unsigned char p[32];
    std::memset(p, 0xff, 32);
    p[0] = 0xed;
    p[31] = 0x7f;
    if (!below(y, p)) return false;
    if (!(e[31] & 0x80)) return true;
    unsigned char one[32] = {1};
    unsigned char pMinusOne[32];
    std::memcpy(pMinusOne, p, 32);
    pMinusOne[0] = 0xec;
    return std::memcmp(y, one, 32) != 0 && std::memcmp(y, pMinusOne, 32) != 0;
}

}  // namespace

void initCrypto() {
    static std::once_flag once;
    std::call_once(once, [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    // RFC 8032 5.1.7 refuses these before any arithmetic; libgcrypt takes S modulo L, so
    // S + L would verify as well as S.
    const auto* key = reinterpret_cast<const unsigned char*>(publicKey.data());
    const auto* sigBytes = reinterpret_cast<const unsigned char*>(signature.data());
    if (!below(sigBytes + 32, groupOrder) || !canonicalPoint(sigBytes) || !canonicalPoint(key)) return false;
    initCrypto();
    Sexp keySexp, sig, data;
    if (gcry_sexp_build(&keySexp.p, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                        static_cast<int>(publicKey.size()), publicKey.data())) {
        return false;
    }
    if (gcry_sexp_build(&sig.p, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                        signature.data() + 32)) {
        return false;
    }
    if (gcry_sexp_build(&data.p, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data())) {
        return false;
    }
    return gcry_pk_verify(sig.p, data.p, keySexp.p) == 0;
}

void secureRandom(void* out, std::size_t size) {
    initCrypto();
    gcry_randomize(out, size, GCRY_STRONG_RANDOM);
}

std::string secureRandom(std::size_t size) {
    std::string out(size, '\0');
    secureRandom(out.data(), out.size());
    return out;
}

}  // namespace orsan::platform
