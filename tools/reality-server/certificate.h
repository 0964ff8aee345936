#pragma once
#include <openssl/evp.h>

#include <memory>

#include "options.h"

namespace rs {

// The temporary Ed25519 certificate: one key pair and one self-signed template per
// process; each authenticated connection gets a copy whose signature bytes are replaced
// by HMAC-SHA512(AuthKey, public key).
class Certificate {
public:
    static std::unique_ptr<Certificate> create(const std::optional<Key32>& seed,
                                               std::string& error);
    ~Certificate();

    // The DER for one connection; with plain, the template's genuine self-signature.
    Bytes forConnection(const Key32& authKey, bool plain) const;
    EVP_PKEY* key() const { return key_; }

private:
    Certificate() = default;
    EVP_PKEY* key_ = nullptr;
    Key32 public_{};
    Bytes der_;
};

}  // namespace rs
