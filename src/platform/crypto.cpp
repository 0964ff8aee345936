#include "platform/crypto.h"

#include <mutex>

#include <gcrypt.h>

namespace orsan::platform {

namespace {

struct Sexp {
    gcry_sexp_t p = nullptr;
    ~Sexp() { gcry_sexp_release(p); }
};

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
    initCrypto();
    Sexp key, sig, data;
    if (gcry_sexp_build(&key.p, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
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
    return gcry_pk_verify(sig.p, data.p, key.p) == 0;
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
