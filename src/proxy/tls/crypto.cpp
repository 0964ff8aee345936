#include "proxy/tls/crypto.h"

#include <gcrypt.h>

#include "platform/crypto.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>

namespace orsan::tls {

void initCrypto() {
    platform::initCrypto();
}

namespace {

// libgcrypt's generator serves every caller under one lock and stirs its pool on each
// call: each thread takes its bytes in blocks, wiping what it handed out.
class GcryptRandom : public RandomSource {
public:
    void fill(std::uint8_t* out, std::size_t n) override {
        initCrypto();
        // A large request goes straight to libgcrypt and leaves the thread's block as it was.
        if (n >= blockBytes) {
            gcry_randomize(out, n, GCRY_STRONG_RANDOM);
            return;
        }
        thread_local Block block;
        while (n > 0) {
            if (block.used == blockBytes) {
                gcry_randomize(block.bytes, blockBytes, GCRY_STRONG_RANDOM);
                block.used = 0;
            }
            // A request may straddle two blocks: with used at 1000 and n at 40, the first pass
            // copies 24 bytes, then the block is refilled and the second pass copies 16, leaving
            // used at 16.
            std::size_t k = std::min(n, blockBytes - block.used);
            std::memcpy(out, block.bytes + block.used, k);
            std::memset(block.bytes + block.used, 0, k);
            block.used += k;
            out += k;
            n -= k;
        }
    }

private:
    static constexpr std::size_t blockBytes = 1024;
    struct Block {
        std::uint8_t bytes[blockBytes];
        // Starts as used up, so a thread's first small request fills the block before reading it.
        std::size_t used = blockBytes;
    };
};

int mdAlgo(HashAlg alg) {
    switch (alg) {
    case HashAlg::sha256:
        return GCRY_MD_SHA256;
    case HashAlg::sha384:
        return GCRY_MD_SHA384;
    case HashAlg::sha512:
        return GCRY_MD_SHA512;
    }
    return GCRY_MD_SHA256;
}

// A failing primitive call on valid arguments means a broken library, not bad input.
void must(gcry_error_t e) {
    if (e) {
        std::abort();
    }
}

}  // namespace

// One object can serve all threads because it has no fields; the buffered bytes live in the
// thread_local block.
RandomSource& systemRandom() {
    static GcryptRandom source;
    return source;
}

std::size_t hashLength(HashAlg alg) {
    switch (alg) {
    case HashAlg::sha256:
        return 32;
    case HashAlg::sha384:
        return 48;
    case HashAlg::sha512:
        return 64;
    }
    // Must match the fallback in mdAlgo, SHA-256, since callers size their buffers from here and
    // libgcrypt writes a whole digest into them.
    return 32;
}

Bytes hash(HashAlg alg, ByteView data) {
    initCrypto();
    Bytes out(hashLength(alg));
    gcry_md_hash_buffer(mdAlgo(alg), out.data(), data.data(), data.size());
    return out;
}

// HMAC (RFC 2104) over libgcrypt's one-shot hashes: a MAC handle per call would cost an
// allocation, and every free of libgcrypt's takes its secure memory lock, which a
// handshake's few dozen HMACs on every engine thread then wait for.
Bytes hmac(HashAlg alg, ByteView key, ByteView data) {
    initCrypto();
    // The hash's input block size, not its digest size: SHA-384 and SHA-512 both work on 128-byte
    // blocks.
    const std::size_t block = alg == HashAlg::sha256 ? 64 : 128;
    const std::size_t length = hashLength(alg);
    std::uint8_t pad[2][128] = {};
    // A key longer than a block is replaced by its digest; a shorter one is padded by the zeros
    // already in pad.
    if (key.size() > block) {
        gcry_md_hash_buffer(mdAlgo(alg), pad[0], key.data(), key.size());
    } else if (!key.empty()) {
        std::memcpy(pad[0], key.data(), key.size());
    }
    std::memcpy(pad[1], pad[0], block);
    for (std::size_t i = 0; i < block; ++i) {
        pad[0][i] ^= 0x36;
        pad[1][i] ^= 0x5c;
    }
    // Room for the longest digest, SHA-512's; only the first length bytes go into the outer hash.
    std::uint8_t inner[64];
    gcry_buffer_t in[2] = {{block, 0, block, pad[0]}, {data.size(), 0, data.size(), const_cast<std::uint8_t*>(data.data())}};
    must(gcry_md_hash_buffers(mdAlgo(alg), 0, inner, in, 2));
    Bytes out(length);
    gcry_buffer_t outer[2] = {{block, 0, block, pad[1]}, {length, 0, length, inner}};
    must(gcry_md_hash_buffers(mdAlgo(alg), 0, out.data(), outer, 2));
    std::memset(pad, 0, sizeof pad);
    std::memset(inner, 0, sizeof inner);
    return out;
}

Bytes hkdfExtract(HashAlg alg, ByteView salt, ByteView ikm) {
    if (salt.empty()) {
        Bytes zeros(hashLength(alg), 0);
        return hmac(alg, zeros, ikm);
    }
    return hmac(alg, salt, ikm);
}

// Each round MACs the previous round's output, info and a counter that starts at 1. For 42 bytes
// with SHA-256, two rounds give 64 bytes, which are cut to 42. The counter is a single byte, so
// length must not exceed 255 digests.
Bytes hkdfExpand(HashAlg alg, ByteView prk, ByteView info, std::size_t length) {
    Bytes out;
    Bytes t;
    std::uint8_t counter = 1;
    while (out.size() < length) {
        Bytes input = t;
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(counter++);
        t = hmac(alg, prk, input);
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(length);
    return out;
}

void wipe(void* p, std::size_t length) {
    // An empty buffer may come with a null pointer, which must not reach memset.
    if (length == 0) {
        return;
    }
    std::memset(p, 0, length);
    // The compiler must assume the zeros are read, so it cannot drop the memset.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

BufferedRandom::~BufferedRandom() {
    wipe(buffer_.data(), buffer_.size());
}

void BufferedRandom::fill(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        // pos_ at the end of the buffer means nothing is left. Bytes before pos_ have been handed
        // out and wiped, so no byte is given twice.
        if (pos_ == buffer_.size()) {
            source_.fill(buffer_.data(), buffer_.size());
            pos_ = 0;
        }
        const std::size_t take = std::min(n, buffer_.size() - pos_);
        std::memcpy(out, buffer_.data() + pos_, take);
        wipe(buffer_.data() + pos_, take);
        pos_ += take;
        out += take;
        n -= take;
    }
}

// Differences are gathered over the full length instead of stopping at the first, so the time
// taken doesn't tell where the inputs differ. Only a length mismatch returns early.
bool equalConstantTime(ByteView a, ByteView b) {
    if (a.size() != b.size()) {
        return false;
    }
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= a[i] ^ b[i];
    }
    return diff == 0;
}

X25519Key x25519Public(const X25519Key& privateKey) {
    // The curve's base point has the coordinate 9, stored little-endian: first byte 9, the rest
    // zero.
    X25519Key base{9};
    X25519Key out{};
    x25519(privateKey, base, out);
    return out;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
    if (publicKey.size() != 32 || signature.size() != 64) {
        return false;
    }
    initCrypto();
    gcry_sexp_t key = nullptr, sig = nullptr, data = nullptr;
    bool ok = false;
    // The signature is the 32-byte r followed by the 32-byte s. The chain stops at the first
    // failed build, leaving later expressions null, which gcry_sexp_release accepts.
    if (!gcry_sexp_build(&key, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32,
                         publicKey.data()) &&
        !gcry_sexp_build(&sig, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                         signature.data() + 32) &&
        !gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                         static_cast<int>(message.size()), message.data())) {
        ok = gcry_pk_verify(sig, data, key) == 0;
    }
    gcry_sexp_release(key);
    gcry_sexp_release(sig);
    gcry_sexp_release(data);
    return ok;
}

std::size_t aeadKeyLength(AeadAlg alg) {
    return alg == AeadAlg::aes128gcm ? 16 : 32;
}

Aead::Aead(AeadAlg alg, ByteView key) {
    initCrypto();
    int algo = GCRY_CIPHER_AES128, mode = GCRY_CIPHER_MODE_GCM;
    if (alg == AeadAlg::aes256gcm) {
        algo = GCRY_CIPHER_AES256;
    } else if (alg == AeadAlg::chacha20poly1305) {
        algo = GCRY_CIPHER_CHACHA20;
        mode = GCRY_CIPHER_MODE_POLY1305;
    }
    gcry_cipher_hd_t h;
    must(gcry_cipher_open(&h, algo, mode, 0));
    handle_ = h;
    // The key must be aeadKeyLength(alg) bytes long; a length the cipher rejects aborts here.
    must(gcry_cipher_setkey(h, key.data(), key.size()));
}

Aead::~Aead() {
    gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle_));
}

void Aead::seal(ByteView nonce, ByteView aad, std::uint8_t* data, std::size_t length) {
    seal(nonce, aad, ByteView(data, length), {}, data);
}

// libgcrypt takes a null input for in-place work.
void Aead::seal(ByteView nonce, ByteView aad, ByteView head, ByteView tail, std::uint8_t* out) {
    auto h = static_cast<gcry_cipher_hd_t>(handle_);
    must(gcry_cipher_reset(h));
    must(gcry_cipher_setiv(h, nonce.data(), nonce.size()));
    must(gcry_cipher_authenticate(h, aad.data(), aad.size()));
    const bool inPlace = head.data() == out;
    if (tail.empty()) {
        // Marks the next encrypt call as the last, so it has to come before the head when there is
        // no tail, and otherwise only before the tail.
        must(gcry_cipher_final(h));
    }
    must(gcry_cipher_encrypt(h, out, head.size(), inPlace ? nullptr : head.data(), inPlace ? 0 : head.size()));
    out += head.size();
    if (!tail.empty()) {
        must(gcry_cipher_final(h));
        must(gcry_cipher_encrypt(h, out, tail.size(), tail.data(), tail.size()));
        out += tail.size();
    }
    must(gcry_cipher_gettag(h, out, aeadTagLength));
}

bool Aead::open(ByteView nonce, ByteView aad, std::uint8_t* data, std::size_t length) {
    return length >= aeadTagLength && open(nonce, aad, data, length, {data, length - aeadTagLength});
}

// Decrypts into out and puts what doesn't fit into spare. With a length of 116 and a 16-byte tag,
// n is 100; an out of 80 bytes leaves 20 for spare, which must then have room for them.
bool Aead::open(ByteView nonce, ByteView aad, const std::uint8_t* data, std::size_t length, std::span<std::uint8_t> out,
                std::uint8_t* spare) {
    if (length < aeadTagLength) {
        return false;
    }
    auto h = static_cast<gcry_cipher_hd_t>(handle_);
    const std::size_t n = length - aeadTagLength;
    const std::size_t first = std::min(n, out.size());
    if (gcry_cipher_reset(h) || gcry_cipher_setiv(h, nonce.data(), nonce.size()) ||
        gcry_cipher_authenticate(h, aad.data(), aad.size())) {
        return false;
    }
    const bool inPlace = data == out.data();
    if (first == n) {
        gcry_cipher_final(h);
    }
    if (gcry_cipher_decrypt(h, out.data(), first, inPlace ? nullptr : data, inPlace ? 0 : first)) {
        return false;
    }
    if (first < n) {
        gcry_cipher_final(h);
        if (gcry_cipher_decrypt(h, spare, n - first, data + first, n - first)) {
            return false;
        }
    }
    // The tag is checked only after the plaintext has been written, so on false the caller must
    // discard what out and spare hold.
    return gcry_cipher_checktag(h, data + n, aeadTagLength) == 0;
}

}  // namespace orsan::tls
