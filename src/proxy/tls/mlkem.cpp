/*
 * Implements ML-KEM-768 in two layers: a lattice encryption scheme that works on fixed 32-byte
 * messages, and the key encapsulation built over it. Encapsulation hashes the message together
 * with the key's hash to get both the shared secret and the encryption randomness, so encryption
 * is deterministic. Decapsulation relies on that: it decrypts, encrypts again and compares. The
 * entry points that take views check sizes and keys before they pass raw pointers to the inner
 * functions, which check nothing. Secret intermediates sit in structs whose destructors wipe them.
 */
#include "proxy/tls/mlkem.h"

#include <gcrypt.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "proxy/tls/mlkem_poly.h"

namespace orsan::tls::mlkem {

namespace {

constexpr std::size_t k = 3;
constexpr unsigned du = 10;
constexpr unsigned dv = 4;
constexpr std::size_t polyBytes = 384;
// An encapsulation key is these 1152 bytes plus the 32-byte rho, 1184 in all. A ciphertext is 3 *
// 320 bytes of u plus 32 * 4 of v, 1088.
constexpr std::size_t pkeKeyLength = k * polyBytes;  // 1152
constexpr std::size_t uBytes = 32 * du;               // 320 per polynomial

using Vector = std::array<Poly, k>;
using Matrix = std::array<Vector, k>;

// One libgcrypt XOF, read in steps. Opening a libgcrypt digest polls the random
// generator's entropy sources (a system call), so an operation opens each XOF once and
// starts it afresh for every use; closing wipes it.
class Xof {
public:
    explicit Xof(int algo) : algo_(algo) {
        initCrypto();
        // There is no way to go on without the hash, and a constructor has no result to report, so
        // failure ends the process.
        if (gcry_md_open(&h_, algo, 0)) {
            std::abort();
        }
    }
    ~Xof() { gcry_md_close(h_); }
    Xof(const Xof&) = delete;
    Xof& operator=(const Xof&) = delete;

    Xof& start() {
        // Once output has been read the state takes no more input; the reset makes the handle
        // usable for the next message.
        gcry_md_reset(h_);
        return *this;
    }
    Xof& write(const std::uint8_t* p, std::size_t length) {
        gcry_md_write(h_, p, length);
        return *this;
    }
    // Successive reads continue the same output stream, which expandMatrix relies on when it needs
    // more blocks.
    void read(std::uint8_t* out, std::size_t length) { gcry_md_extract(h_, algo_, out, length); }

private:
    int algo_;
    gcry_md_hd_t h_ = nullptr;
};

// Both handles carry state between calls, so one Xofs serves one operation at a time and each use
// must begin with start().
struct Xofs {
    Xof shake128{GCRY_MD_SHAKE128};
    Xof shake256{GCRY_MD_SHAKE256};
};

// The fixed-length hashes in one call each, which opens nothing.
void sha3(int algo, const std::uint8_t* a, std::size_t aLength, const std::uint8_t* b, std::size_t bLength,
          std::uint8_t* out) {
    initCrypto();
    gcry_buffer_t parts[2] = {};
    parts[0].size = parts[0].len = aLength;
    // gcry_buffer_t has only a non-const pointer; the hash just reads through it.
    parts[0].data = const_cast<std::uint8_t*>(a);
    parts[1].size = parts[1].len = bLength;
    parts[1].data = const_cast<std::uint8_t*>(b);
    // A null b means a single part, as hashH passes it.
    if (gcry_md_hash_buffers(algo, 0, out, parts, b ? 2 : 1)) {
        std::abort();
    }
}

void hashH(const std::uint8_t* data, std::size_t length, std::uint8_t out[32]) {
    sha3(GCRY_MD_SHA3_256, data, length, nullptr, 0, out);
}

void hashG(const std::uint8_t* a, std::size_t aLength, const std::uint8_t* b, std::size_t bLength,
           std::uint8_t out[64]) {
    sha3(GCRY_MD_SHA3_512, a, aLength, b, bLength, out);
}

// PRF_2(s, b) = SHAKE256(s || b, 128), sampled at once into a polynomial.
void sampleNoise(Xofs& x, Poly& f, const std::uint8_t seed[32], std::uint8_t b) {
    // Two bits on each side of a difference make 4 bits per coefficient: 256 * 4 / 8 = 128 bytes.
    std::uint8_t bytes[128];
    x.shake256.start().write(seed, 32).write(&b, 1).read(bytes, sizeof bytes);
    sampleCbd2(f, bytes);
    wipe(bytes, sizeof bytes);
}

// a[i][j] = SampleNTT(rho || j || i).
void expandMatrix(Xofs& x, const std::uint8_t rho[32], Matrix& a) {
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            // The column goes in before the row. Swapping them yields the transposed matrix, and
            // keys would no longer work with other implementations.
            const std::uint8_t index[2] = {static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i)};
            Xof& xof = x.shake128;
            xof.start().write(rho, 32).write(index, 2);
            // Three SHAKE128 blocks give 504 bytes, or 336 candidates of 12 bits. About 81% (3329
            // of 4096) fall below q, some 273 on average for the 256 needed, so the loop below
            // seldom runs. Each block is a multiple of 3 bytes, so no triple is split between
            // reads.
            std::uint8_t block[3 * 168];
            xof.read(block, sizeof block);
            std::size_t filled = sampleNtt(a[i][j], 0, block, sizeof block);
            while (filled < n) {
                xof.read(block, 168);
                filled = sampleNtt(a[i][j], filled, block, 168);
            }
        }
    }
}

// Wipes on every way out of the scope, an exception included. T must be plain bytes without
// pointers, since the object itself is overwritten.
template <class T>
struct Wiped {
    T value{};
    ~Wiped() { wipe(&value, sizeof value); }
};

void pkeKeyGen(Xofs& x, const std::uint8_t d[32], std::uint8_t ek[encapsulationKeyLength],
               std::uint8_t dkPke[pkeKeyLength]) {
    struct Work {
        std::uint8_t rhoSigma[64];
        // The zero start from w{} matters: multiplyAdd accumulates into t.
        Vector s, e, t;
        Matrix a;
        ~Work() { wipe(this, sizeof *this); }
    } w{};
    // Hashing k along with d keeps the same seed from giving related keys under another parameter
    // set.
    const std::uint8_t kByte = k;
    hashG(d, 32, &kByte, 1, w.rhoSigma);
    const std::uint8_t* rho = w.rhoSigma;
    const std::uint8_t* sigma = w.rhoSigma + 32;
    expandMatrix(x, rho, w.a);
    // The counter runs on from s (0 to 2) into e (3 to 5); restarting it would make the error
    // equal the secret.
    std::uint8_t counter = 0;
    for (auto& p : w.s) {
        sampleNoise(x, p, sigma, counter++);
    }
    for (auto& p : w.e) {
        sampleNoise(x, p, sigma, counter++);
    }
    for (std::size_t i = 0; i < k; ++i) {
        ntt(w.s[i]);
        ntt(w.e[i]);
    }
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            multiplyAdd(w.t[i], w.a[i][j], w.s[j]);
        }
        // t = A s + e is formed and stored in the NTT domain, which is why e was transformed too.
        add(w.t[i], w.e[i]);
        encode(w.t[i], 12, ek + i * polyBytes);
        encode(w.s[i], 12, dkPke + i * polyBytes);
    }
    // rho is published so that the other side can rebuild the matrix instead of receiving it.
    std::memcpy(ek + pkeKeyLength, rho, 32);
}

void pkeEncrypt(Xofs& x, const std::uint8_t ek[encapsulationKeyLength], const std::uint8_t m[32],
                const std::uint8_t r[32], std::uint8_t c[ciphertextLength]) {
    struct Work {
        Vector t, y, e1, u;
        Poly e2, mu, v;
        Matrix a;
        ~Work() { wipe(this, sizeof *this); }
    } w{};
    for (std::size_t i = 0; i < k; ++i) {
        decode(w.t[i], 12, ek + i * polyBytes);
    }
    expandMatrix(x, ek + pkeKeyLength, w.a);
    std::uint8_t counter = 0;
    for (auto& p : w.y) {
        sampleNoise(x, p, r, counter++);
    }
    for (auto& p : w.e1) {
        sampleNoise(x, p, r, counter++);
    }
    sampleNoise(x, w.e2, r, counter++);
    for (auto& p : w.y) {
        ntt(p);
    }
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            // The indexes are a[j][i], the transpose of key generation's; decryption cancels the
            // matrix only that way.
            multiplyAdd(w.u[i], w.a[j][i], w.y[j]);
        }
        // The noise e1 was never transformed, so the product must leave the NTT domain before the
        // addition.
        inverseNtt(w.u[i]);
        add(w.u[i], w.e1[i]);
        compress(w.u[i], du);
        encode(w.u[i], du, c + i * uBytes);
    }
    for (std::size_t j = 0; j < k; ++j) {
        multiplyAdd(w.v, w.t[j], w.y[j]);
    }
    inverseNtt(w.v);
    add(w.v, w.e2);
    decode(w.mu, 1, m);
    // Each message bit becomes 0 or 1665, about q / 2, as far apart as possible so that the noise
    // can be rounded away.
    decompress(w.mu, 1);
    add(w.v, w.mu);
    compress(w.v, dv);
    encode(w.v, dv, c + k * uBytes);
}

void pkeDecrypt(const std::uint8_t dkPke[pkeKeyLength], const std::uint8_t c[ciphertextLength], std::uint8_t m[32]) {
    struct Work {
        Vector s, u;
        Poly v, w;
        ~Work() { wipe(this, sizeof *this); }
    } w{};
    for (std::size_t i = 0; i < k; ++i) {
        decode(w.u[i], du, c + i * uBytes);
        decompress(w.u[i], du);
        ntt(w.u[i]);
        decode(w.s[i], 12, dkPke + i * polyBytes);
        multiplyAdd(w.w, w.s[i], w.u[i]);
    }
    inverseNtt(w.w);
    decode(w.v, dv, c + k * uBytes);
    decompress(w.v, dv);
    subtract(w.v, w.w);
    // Rounds to the nearer of 0 and q / 2: coefficients 833 to 2496 give bit 1, the rest 0.
    compress(w.v, 1);
    encode(w.v, 1, m);
}

}  // namespace

void keyGenInternal(const std::uint8_t d[seedLength], const std::uint8_t z[seedLength],
                    std::uint8_t ek[encapsulationKeyLength], std::uint8_t dk[decapsulationKeyLength]) {
    Xofs x;
    pkeKeyGen(x, d, ek, dk);
    // Layout of dk: secret vector at 0, ek at 1152, hash of ek at 2336, z at 2368, end at 2400.
    // pkeKeyGen must have filled ek first.
    std::memcpy(dk + pkeKeyLength, ek, encapsulationKeyLength);
    hashH(ek, encapsulationKeyLength, dk + pkeKeyLength + encapsulationKeyLength);
    std::memcpy(dk + pkeKeyLength + encapsulationKeyLength + 32, z, seedLength);
}

void keyGen(RandomSource& rnd, std::uint8_t ek[encapsulationKeyLength], std::uint8_t dk[decapsulationKeyLength]) {
    Wiped<std::array<std::uint8_t, 2 * seedLength>> seeds;
    // One draw covers both seeds, d first and then z; a replayed random stream depends on that
    // order.
    rnd.fill(seeds.value.data(), seeds.value.size());
    keyGenInternal(seeds.value.data(), seeds.value.data() + seedLength, ek, dk);
}

bool encapsulationKeyValid(ByteView ek) {
    if (ek.size() != encapsulationKeyLength) {
        return false;
    }
    for (std::size_t i = 0; i < k; ++i) {
        // Only the coefficients are checked; any 32 bytes will do as rho.
        if (!encodedBelowQ(ek.data() + i * polyBytes)) {
            return false;
        }
    }
    return true;
}

bool decapsulationKeyValid(ByteView dk) {
    if (dk.size() != decapsulationKeyLength) {
        return false;
    }
    std::uint8_t h[32];
    hashH(dk.data() + pkeKeyLength, encapsulationKeyLength, h);
    return equalConstantTime(ByteView(h, 32), dk.subspan(pkeKeyLength + encapsulationKeyLength, 32));
}

void encapsInternal(const std::uint8_t ek[encapsulationKeyLength], const std::uint8_t m[seedLength],
                    std::uint8_t sharedSecret[sharedSecretLength], std::uint8_t ciphertext[ciphertextLength]) {
    Wiped<std::array<std::uint8_t, 64>> kr;
    std::uint8_t h[32];
    hashH(ek, encapsulationKeyLength, h);
    // The first half of kr is the shared secret, the second the encryption randomness. Including h
    // ties both to this key.
    hashG(m, seedLength, h, sizeof h, kr.value.data());
    Xofs x;
    pkeEncrypt(x, ek, m, kr.value.data() + 32, ciphertext);
    std::memcpy(sharedSecret, kr.value.data(), sharedSecretLength);
}

bool encaps(ByteView ek, RandomSource& rnd, std::uint8_t sharedSecret[sharedSecretLength],
            std::uint8_t ciphertext[ciphertextLength]) {
    if (!encapsulationKeyValid(ek)) {
        return false;
    }
    Wiped<std::array<std::uint8_t, seedLength>> m;
    rnd.fill(m.value.data(), m.value.size());
    encapsInternal(ek.data(), m.value.data(), sharedSecret, ciphertext);
    return true;
}

void decapsInternal(const std::uint8_t dk[decapsulationKeyLength], const std::uint8_t ciphertext[ciphertextLength],
                    std::uint8_t sharedSecret[sharedSecretLength]) {
    const std::uint8_t* ek = dk + pkeKeyLength;
    const std::uint8_t* h = ek + encapsulationKeyLength;
    const std::uint8_t* z = h + 32;
    struct Work {
        std::uint8_t m[32];
        std::uint8_t kr[64];
        std::uint8_t rejection[32];
        std::uint8_t again[ciphertextLength];
        ~Work() { wipe(this, sizeof *this); }
    } w{};
    Xofs x;
    pkeDecrypt(dk, ciphertext, w.m);
    hashG(w.m, sizeof w.m, h, 32, w.kr);
    // Computed even when the ciphertext turns out good, so the time taken does not show which key
    // is returned.
    x.shake256.start().write(z, 32).write(ciphertext, ciphertextLength).read(w.rejection, 32);
    pkeEncrypt(x, ek, w.m, w.kr + 32, w.again);

    std::uint32_t diff = 0;
    for (std::size_t i = 0; i < ciphertextLength; ++i) {
        // Collects differences over the whole length; an early exit would tell where the first one
        // lies.
        diff |= static_cast<std::uint32_t>(ciphertext[i] ^ w.again[i]);
    }
    // All ones when the ciphertexts differ.
    const std::uint8_t reject = static_cast<std::uint8_t>(0u - ((diff | (0u - diff)) >> 31));
    // With diff = 0 the mask is 0 and kr stays; with diff = 1 it is 0xff and the XOR turns kr into
    // the rejection key.
    for (std::size_t i = 0; i < sharedSecretLength; ++i) {
        sharedSecret[i] = static_cast<std::uint8_t>(w.kr[i] ^ (reject & (w.kr[i] ^ w.rejection[i])));
    }
}

bool decaps(ByteView dk, ByteView ciphertext, std::uint8_t sharedSecret[sharedSecretLength]) {
    // The size test comes first because decapsInternal reads a full 1088 bytes. On false,
    // sharedSecret is left untouched.
    if (ciphertext.size() != ciphertextLength || !decapsulationKeyValid(dk)) {
        return false;
    }
    decapsInternal(dk.data(), ciphertext.data(), sharedSecret);
    return true;
}

}  // namespace orsan::tls::mlkem
