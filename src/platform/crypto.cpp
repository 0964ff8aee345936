/*
 * Ed25519 signing and verification built from libgcrypt's curve arithmetic, plus random bytes.
 * Verification rejects malformed input first, then recomputes R from S, the key and the message
 * and compares encodings. Signing expands the seed into a scalar and a prefix, derives R and
 * computes S. Bytes are little-endian outside and big-endian inside libgcrypt, so numbers cross
 * through fromLittleEndian and toLittleEndian. Each operation builds its own Curve, whose
 * constructor runs initCrypto, so the library's one-time set-up is the only state that calls share
 * here.
 */
#include "platform/crypto.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include <gcrypt.h>

namespace orsan::platform {

namespace {

// A libgcrypt object that is released with its owner.
template <class T, T (*make)(unsigned int), void (*release)(T)>
struct Owned {
    // Zero reserves no particular size; libgcrypt enlarges the object as results are stored in it.
    T p = make(0);
    Owned() = default;
    // A copy would release the same object twice.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { release(p); }
};
using Mpi = Owned<gcry_mpi_t, gcry_mpi_new, gcry_mpi_release>;
using Point = Owned<gcry_mpi_point_t, gcry_mpi_point_new, gcry_mpi_point_release>;

// The curve's own arithmetic: whole messages never pass through an S-expression, whose
// values libgcrypt caps near 64 KiB (a larger one aborts the process).
struct Curve {
    // All three stay null when the constructor fails; the release calls accept null, so the
    // destructor needs no checks.
    gcry_ctx_t ctx = nullptr;
    gcry_mpi_t order = nullptr;
    gcry_mpi_point_t base = nullptr;
    Curve() {
        initCrypto();
        if (gcry_mpi_ec_new(&ctx, nullptr, "Ed25519")) return;
        // The last argument asks for copies, which is why the destructor releases order and base
        // besides the context.
        order = gcry_mpi_ec_get_mpi("n", ctx, 1);
        base = gcry_mpi_ec_get_point("g", ctx, 1);
    }
    Curve(const Curve&) = delete;
    Curve& operator=(const Curve&) = delete;
    ~Curve() {
        gcry_mpi_point_release(base);
        gcry_mpi_release(order);
        gcry_ctx_release(ctx);
    }
    bool ready() const { return ctx && order && base; }
};

// GCRYMPI_FMT_USG reads the most significant byte first, hence the reversal: bytes 01 02 become 02
// 01 and give 513.
void fromLittleEndian(gcry_mpi_t out, const unsigned char* bytes, std::size_t size) {
    std::string be(reinterpret_cast<const char*>(bytes), size);
    std::reverse(be.begin(), be.end());
    gcry_mpi_t value = nullptr;
    if (gcry_mpi_scan(&value, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr) == 0) {
        gcry_mpi_set(out, value);
        gcry_mpi_release(value);
    } else {
        gcry_mpi_set_ui(out, 0);
    }
}

// Values here are below 2^255, so 32 bytes always hold them.
void toLittleEndian(gcry_mpi_t value, unsigned char* out) {
    unsigned char be[32] = {};
    std::size_t written = 0;
    // The print drops leading zero bytes, so written can be below 32. For 513 it is 2, and the
    // loop sets out[0] = 1 and out[1] = 2 above zeroed high bytes.
    if (gcry_mpi_print(GCRYMPI_FMT_USG, be, sizeof be, &written, value)) written = 0;
    std::memset(out, 0, 32);
    for (std::size_t i = 0; i < written; ++i) out[i] = be[written - 1 - i];
}

// Encodes y in 255 bits and puts the parity of x in the free top bit. Empty when the point has no
// affine coordinates, so callers check for 32 bytes.
std::string encodePoint(const Curve& curve, gcry_mpi_point_t point) {
    Mpi x, y;
    unsigned char out[32];
    if (gcry_mpi_ec_get_affine(x.p, y.p, point, curve.ctx)) return {};
    toLittleEndian(y.p, out);
    if (gcry_mpi_test_bit(x.p, 0)) out[31] |= 0x80;
    return std::string(reinterpret_cast<const char*>(out), 32);
}

// SHA-512 of the parts, read as a little-endian number, reduced modulo L.
void hashToScalar(const Curve& curve, gcry_mpi_t out, std::initializer_list<std::string_view> parts) {
    gcry_md_hd_t md = nullptr;
    unsigned char digest[64] = {};
    if (gcry_md_open(&md, GCRY_MD_SHA512, 0) == 0) {
        // Feeding the parts one by one hashes their concatenation without copying the message.
        for (std::string_view part : parts) gcry_md_write(md, part.data(), part.size());
        std::memcpy(digest, gcry_md_read(md, GCRY_MD_SHA512), sizeof digest);
        gcry_md_close(md);
    }
    fromLittleEndian(out, digest, sizeof digest);
    gcry_mpi_mod(out, out, curve.order);
}

std::string_view view(const unsigned char* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

// The group order L, little-endian.
constexpr unsigned char groupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Little-endian 256-bit numbers.
bool below(const unsigned char* a, const unsigned char* b) {
    // Starts at the most significant byte, so the first difference decides. Equal numbers give
    // false, which makes S equal to the group order fail in ed25519Verify.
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
    // Drops the sign bit of x, leaving y alone for the comparisons.
    y[31] &= 0x7f;
    unsigned char p[32];
    std::memset(p, 0xff, 32);
    // 2^255 - 19 in little-endian: ed, thirty bytes of ff, then 7f.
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

// The version check must come before the control calls, since it initialises the library.
// Concurrent first callers wait in call_once until the set-up has finished.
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
    Curve curve;
    if (!curve.ready()) return false;
    Point a;
    {
        // The length is in bits, 256 for 32 bytes. Decoding fails when no curve point has this
        // encoding.
        gcry_mpi_t encoded = gcry_mpi_set_opaque_copy(nullptr, key, 256);
        bool decoded = encoded && gcry_mpi_ec_decode_point(a.p, encoded, curve.ctx) == 0;
        gcry_mpi_release(encoded);
        if (!decoded) return false;
    }
    Mpi s, k;
    fromLittleEndian(s.p, sigBytes + 32, 32);
    // R, key, message: ed25519Sign hashes in the same order, and a change in only one of them
    // breaks every signature.
    hashToScalar(curve, k.p, {signature.substr(0, 32), publicKey, message});
    // [S]B - [k]A must be R; R is canonical, so comparing encodings compares points.
    Point sb, ka, r;
    gcry_mpi_ec_mul(sb.p, s.p, curve.base, curve.ctx);
    gcry_mpi_ec_mul(ka.p, k.p, a.p, curve.ctx);
    gcry_mpi_ec_sub(r.p, sb.p, ka.p, curve.ctx);
    std::string encoded = encodePoint(curve, r.p);
    // The size check comes first because encodePoint may return an empty string, which memcmp must
    // not read.
    return encoded.size() == 32 && std::memcmp(encoded.data(), sigBytes, 32) == 0;
}

namespace {

// What a seed expands to; scalar and prefix are as secret as the seed itself.
struct Expanded {
    Mpi scalar;
    std::string prefix;
    std::string publicKey;
};

// Hashes the seed to 64 bytes: the lower half becomes the scalar, the upper half the prefix for
// ed25519Sign. The public key is the scalar times the base point.
bool expandSeed(const Curve& curve, std::string_view seed, Expanded& out) {
    if (seed.size() != 32 || !curve.ready()) return false;
    unsigned char h[64];
    gcry_md_hash_buffer(GCRY_MD_SHA512, h, seed.data(), seed.size());
    // Clears the low three bits, making the scalar a multiple of 8, then clears bit 255 and sets
    // bit 254. A last byte of ff becomes 7f, and 00 becomes 40.
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    fromLittleEndian(out.scalar.p, h, 32);
    out.prefix.assign(view(h + 32, 32));
    Point a;
    gcry_mpi_ec_mul(a.p, out.scalar.p, curve.base, curve.ctx);
    out.publicKey = encodePoint(curve, a.p);
    return out.publicKey.size() == 32;
}

}  // namespace

std::optional<std::string> ed25519PublicKey(std::string_view seed) {
    Curve curve;
    Expanded key;
    if (!expandSeed(curve, seed, key)) return std::nullopt;
    return key.publicKey;
}

std::optional<std::string> ed25519Sign(std::string_view seed, std::string_view message) {
    Curve curve;
    Expanded key;
    if (!expandSeed(curve, seed, key)) return std::nullopt;
    Mpi r, k, s;
    // The nonce comes from the secret prefix and the message, not from random bytes, so signing
    // the same message again gives the same signature.
    hashToScalar(curve, r.p, {key.prefix, message});
    Point rPoint;
    gcry_mpi_ec_mul(rPoint.p, r.p, curve.base, curve.ctx);
    std::string rEncoded = encodePoint(curve, rPoint.p);
    if (rEncoded.size() != 32) return std::nullopt;
    hashToScalar(curve, k.p, {rEncoded, key.publicKey, message});
    // S = (k * scalar + r) mod L. The reduction keeps S below the group order, as ed25519Verify
    // demands.
    gcry_mpi_mulm(s.p, k.p, key.scalar.p, curve.order);
    gcry_mpi_addm(s.p, s.p, r.p, curve.order);
    unsigned char sBytes[32];
    toLittleEndian(s.p, sBytes);
    return rEncoded + std::string(view(sBytes, 32));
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
