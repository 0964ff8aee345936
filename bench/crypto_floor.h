// The cost that no TLS relay can go below: libgcrypt sealing or opening records of 16 KiB
// as TLS 1.3 does (a fresh nonce and five bytes of associated data per record), in the
// calling thread's CPU seconds per GiB.
#pragma once
#include <gcrypt.h>
#include <time.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto.h"

namespace bench {

enum class Cipher { aes128gcm, chacha20poly1305 };

// Counts only the calling thread, so time spent waiting or used by other threads stays out. The
// value means something only as a difference of two readings.
inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Sealing and opening share one handle and key, so an object serves one thread at a time. The
// constructor seals a pool of 64 records, slot i under sequence number i; opening derives the
// nonce from the slot alone and can therefore repeat for any number of records.
class CryptoFloor {
public:
    static constexpr std::size_t record = 16384;
    static constexpr std::size_t tag = 16;
    static constexpr int pool = 64;

    explicit CryptoFloor(Cipher c) {
        orsan::platform::initCrypto();
        bool aes = c == Cipher::aes128gcm;
        if (gcry_cipher_open(&h_, aes ? GCRY_CIPHER_AES128 : GCRY_CIPHER_CHACHA20,
                             aes ? GCRY_CIPHER_MODE_GCM : GCRY_CIPHER_MODE_POLY1305, 0))
            throw std::runtime_error("cipher");
        std::vector<unsigned char> key(aes ? 16 : 32);
        gcry_randomize(key.data(), key.size(), GCRY_STRONG_RANDOM);
        gcry_cipher_setkey(h_, key.data(), key.size());
        gcry_randomize(iv_, sizeof iv_, GCRY_WEAK_RANDOM);
        sealed_.resize(pool * (record + tag), 0x5a);
        // Each slot holds ciphertext and then its tag, 16400 bytes in all, so slot 2 starts at
        // 32800.
        for (int i = 0; i < pool; ++i) seal(sealed_.data() + i * (record + tag), static_cast<std::uint64_t>(i));
        plain_.resize(record + tag, 0x17);
    }
    ~CryptoFloor() { gcry_cipher_close(h_); }
    CryptoFloor(const CryptoFloor&) = delete;
    CryptoFloor& operator=(const CryptoFloor&) = delete;

    // CPU seconds per GiB for `bytes` of records sealed (or opened).
    double secondsPerGiB(bool sealing, std::uint64_t bytes) {
        // Rounds up to whole records: 16385 bytes become 2 records. The result is divided by the
        // 32768 bytes really processed, not by the bytes asked for.
        std::uint64_t records = (bytes + record - 1) / record;
        double t0 = threadCpuSeconds();
        for (std::uint64_t i = 0; i < records; ++i) {
            // Sealing works in place on one buffer, with room for the tag, under a new nonce each
            // time. Opening cycles through the pool: record 64 opens slot 0 again.
            if (sealing) {
                seal(plain_.data(), i);
            } else if (!open(static_cast<int>(i % pool))) {
                throw std::runtime_error("a record did not open");
            }
        }
        double spent = threadCpuSeconds() - t0;
        return spent * 1073741824.0 / static_cast<double>(records * record);
    }

private:
    void nonce(std::uint64_t seq, unsigned char* out) const {
        for (int i = 0; i < 12; ++i) out[i] = iv_[i];
        // XORs the number big-endian into the last eight bytes: 0x0102 changes out[11] by 02 and
        // out[10] by 01. The first four bytes stay those of iv_.
        for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<unsigned char>(seq >> (8 * i));
    }
    void seal(unsigned char* data, std::uint64_t seq) {
        // The header of a TLS application data record. Its length includes the tag: 16400 is
        // 0x4010, giving the bytes 0x40 and 0x10.
        unsigned char n[12], aad[5] = {23, 3, 3, (record + tag) >> 8, (record + tag) & 0xff};
        nonce(seq, n);
        // Drops the previous record's state but keeps the key, so the key set-up is not paid per
        // record. Nonce, associated data and the final mark must then precede the data, in this
        // order.
        gcry_cipher_reset(h_);
        gcry_cipher_setiv(h_, n, sizeof n);
        gcry_cipher_authenticate(h_, aad, sizeof aad);
        gcry_cipher_final(h_);
        gcry_cipher_encrypt(h_, data, record, nullptr, 0);
        gcry_cipher_gettag(h_, data + record, tag);
    }
    bool open(int slot) {
        const unsigned char* in = sealed_.data() + slot * (record + tag);
        unsigned char n[12], aad[5] = {23, 3, 3, (record + tag) >> 8, (record + tag) & 0xff};
        nonce(static_cast<std::uint64_t>(slot), n);
        gcry_cipher_reset(h_);
        gcry_cipher_setiv(h_, n, sizeof n);
        gcry_cipher_authenticate(h_, aad, sizeof aad);
        gcry_cipher_final(h_);
        // The plaintext is written before the tag is checked, so plain_ counts as authentic only
        // when this returns true. The slot itself is left unchanged.
        gcry_cipher_decrypt(h_, plain_.data(), record, in, record);
        return gcry_cipher_checktag(h_, in + record, tag) == 0;
    }

    gcry_cipher_hd_t h_ = nullptr;
    unsigned char iv_[12];
    std::vector<unsigned char> sealed_;
    std::vector<unsigned char> plain_;
};

}  // namespace bench
