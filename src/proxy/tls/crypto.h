#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

// Thin wrappers over libgcrypt: the primitives the TLS 1.3 client and REALITY need.
namespace orsan::tls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Leaves bytes a container grows by uninitialised: what the sealing of a record adds is
// all written over by the cipher.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The records on their way out.
using RecordBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

inline ByteView view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Where every random byte of a connection comes from, so that tests can fix them.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual void fill(std::uint8_t* out, std::size_t n) = 0;
};

// The strong random generator of libgcrypt.
RandomSource& systemRandom();

// Draws from another source in blocks: a call of libgcrypt's generator costs about as much
// as its entropy poll, whatever the length, and a hello takes some thirty small draws.
// What is handed out or left over is wiped.
class BufferedRandom : public RandomSource {
public:
    explicit BufferedRandom(RandomSource& source) : source_(source) {}
    ~BufferedRandom() override;
    BufferedRandom(const BufferedRandom&) = delete;
    BufferedRandom& operator=(const BufferedRandom&) = delete;
    void fill(std::uint8_t* out, std::size_t n) override;

private:
    RandomSource& source_;
    std::array<std::uint8_t, 1024> buffer_{};
    std::size_t pos_ = buffer_.size();
};

// Initialises libgcrypt once; every wrapper calls it, so callers need not.
void initCrypto();

enum class HashAlg { sha256, sha384, sha512 };

std::size_t hashLength(HashAlg alg);
Bytes hash(HashAlg alg, ByteView data);
Bytes hmac(HashAlg alg, ByteView key, ByteView data);

// RFC 5869 on HMAC.
Bytes hkdfExtract(HashAlg alg, ByteView salt, ByteView ikm);
Bytes hkdfExpand(HashAlg alg, ByteView prk, ByteView info, std::size_t length);

// Overwrites a secret with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t length);

// Constant-time comparison of equal-length values; false when the lengths differ.
bool equalConstantTime(ByteView a, ByteView b);
inline void wipe(Bytes& b) { wipe(b.data(), b.size()); }
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
    wipe(a.data(), N);
}

using X25519Key = std::array<std::uint8_t, 32>;

X25519Key x25519Public(const X25519Key& privateKey);
// False when the result is all zero (a low-order peer point).
bool x25519(const X25519Key& privateKey, const X25519Key& peerPublic, X25519Key& shared);

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

enum class AeadAlg { aes128gcm, aes256gcm, chacha20poly1305 };

std::size_t aeadKeyLength(AeadAlg alg);
constexpr std::size_t aeadTagLength = 16;
constexpr std::size_t aeadNonceLength = 12;

// One AEAD key, reused for many records.
class Aead {
public:
    Aead(AeadAlg alg, ByteView key);
    ~Aead();
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;

    // Encrypts data in place and writes the tag right after it (data must have room for
    // aeadTagLength more bytes).
    void seal(ByteView nonce, ByteView aad, std::uint8_t* data, std::size_t length);
    // Encrypts head followed by tail into out and writes the tag right after them: copy and
    // encryption in one pass. head may already lie at out.
    void seal(ByteView nonce, ByteView aad, ByteView head, ByteView tail, std::uint8_t* out);
    // Decrypts data (ciphertext followed by the tag) in place; false when the tag is wrong.
    // On success the plaintext is the first length - aeadTagLength bytes.
    bool open(ByteView nonce, ByteView aad, std::uint8_t* data, std::size_t length);
    // The same into out (which may be data itself); what does not fit into out goes on in
    // spare, which has room for it.
    bool open(ByteView nonce, ByteView aad, const std::uint8_t* data, std::size_t length, std::span<std::uint8_t> out,
              std::uint8_t* spare = nullptr);

private:
    void* handle_ = nullptr;
};

}  // namespace orsan::tls
