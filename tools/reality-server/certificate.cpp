/*
 * Builds one Ed25519 key and a self-signed X.509 template, then derives the certificate for each
 * connection from it. create() does the costly work once and returns null with a reason in error
 * on failure; forConnection() only copies the DER and may overwrite its tail.
 */
#include "certificate.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace rs {

std::unique_ptr<Certificate> Certificate::create(const std::optional<Key32>& seed,
                                                 std::string& error) {
    // Owned from the start, so the early returns below also free key_ through the destructor.
    std::unique_ptr<Certificate> c(new Certificate);
    Key32 s;
    if (seed)
        s = *seed;
    else if (RAND_bytes(s.data(), 32) != 1) {
        error = "no random bytes";
        return nullptr;
    }
    c->key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, s.data(), 32);
    std::size_t len = 32;
    if (!c->key_ || EVP_PKEY_get_raw_public_key(c->key_, c->public_.data(), &len) != 1) {
        error = "cannot make the Ed25519 key";
        return nullptr;
    }
    // Version 3, serial 0, empty names, zero time (year 1) for both validity bounds: the
    // same 178-byte layout a stock server sends.
    X509* x = X509_new();
    ASN1_TIME* zero = ASN1_GENERALIZEDTIME_new();
    bool ok = x && zero && X509_set_version(x, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(x), 0) == 1 &&
              ASN1_GENERALIZEDTIME_set_string(zero, "00010101000000Z") == 1 &&
              X509_set1_notBefore(x, zero) == 1 && X509_set1_notAfter(x, zero) == 1 &&
              X509_set_pubkey(x, c->key_) == 1 && X509_sign(x, c->key_, nullptr) > 0;
    if (ok) {
        int n = i2d_X509(x, nullptr);
        c->der_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        unsigned char* p = c->der_.data();
        // i2d_X509 advances p, hence the separate pointer. The n > 64 check lets forConnection
        // count 64 bytes back from the end.
        ok = n > 64 && i2d_X509(x, &p) == n;
    }
    ASN1_TIME_free(zero);
    X509_free(x);
    if (!ok) {
        error = "cannot make the certificate";
        return nullptr;
    }
    return c;
}

Certificate::~Certificate() { EVP_PKEY_free(key_); }

Bytes Certificate::forConnection(const Key32& authKey, bool plain) const {
    Bytes der = der_;
    if (!plain) {
        unsigned len = 0;
        // The signature is the last field of the DER and an Ed25519 signature is 64 bytes, just
        // what HMAC-SHA512 yields, so the lengths inside the DER still hold.
        HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()), public_.data(),
             public_.size(), der.data() + der.size() - 64, &len);
    }
    return der;
}

}  // namespace rs
