// X25519 (RFC 7748): the Montgomery ladder over GF(2^255 - 19) in five limbs of 51 bits.
// Every step runs the same instructions whatever the scalar; the ladder swaps by masks.
#include "proxy/tls/crypto.h"

#include <cstdint>

namespace orsan::tls {

namespace {

using u64 = std::uint64_t;
// __int128 is not ISO C++; __extension__ keeps pedantic warnings quiet. The products of two limbs
// need more than 64 bits.
__extension__ typedef unsigned __int128 u128;

constexpr u64 mask51 = (u64{1} << 51) - 1;

// Limbs stay below 2^53 between operations (products carried, sums and differences of
// carried values), so no column of a product passes 2^115.
struct Fe {
    // The value is the sum of v[i] * 2^(51 i), mod p. It is not unique: p + 1 and 1 are the same
    // element, and only toBytes() settles on one form.
    u64 v[5];
};

// Little-endian whatever the host's byte order, and p needs no alignment.
u64 load64(const std::uint8_t* p) {
    u64 r = 0;
    for (int i = 7; i >= 0; --i) {
        r = (r << 8) | p[i];
    }
    return r;
}

void store64(std::uint8_t* p, u64 x) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<std::uint8_t>(x >> (8 * i));
    }
}

// The top bit of u is ignored; values from p to 2^255 - 1 are taken as they are.
Fe fromBytes(const std::uint8_t* s) {
    // Limb i starts at bit 51 i: bit 51 is byte 6, bit 3; bit 153 is byte 19, bit 1. The last load
    // starts at byte 24, not 25, because eight bytes from 25 would run past the 32.
    return {{load64(s) & mask51, (load64(s + 6) >> 3) & mask51, (load64(s + 12) >> 6) & mask51,
             (load64(s + 19) >> 1) & mask51, (load64(s + 24) >> 12) & mask51}};
}

void carry(Fe& h) {
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= mask51;
    }
    // A carry out of bit 255 counts 19. It can push limb 0 past 51 bits again, so toBytes()
    // carries twice.
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= mask51;
}

void toBytes(std::uint8_t* s, Fe h) {
    carry(h);
    carry(h);
    // h < 2^255 + small now; q is 1 exactly when h >= p.
    u64 q = (h.v[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) {
        q = (h.v[i] + q) >> 51;
    }
    // Adding 19 and dropping bit 255 below subtracts p. For h = p, limb 0 is 2^51 - 19, every limb
    // carries 1, q is 1 and the result is 0.
    h.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= mask51;
    }
    h.v[4] &= mask51;
    // Limb 1 gives its low 13 bits to this word and the other 38 to the next. The ORs rely on
    // limbs of at most 51 bits.
    store64(s, h.v[0] | (h.v[1] << 51));
    store64(s + 8, (h.v[1] >> 13) | (h.v[2] << 38));
    store64(s + 16, (h.v[2] >> 26) | (h.v[3] << 25));
    store64(s + 24, (h.v[3] >> 39) | (h.v[4] << 12));
}

Fe add(const Fe& f, const Fe& g) {
    Fe h;
    for (int i = 0; i < 5; ++i) {
        h.v[i] = f.v[i] + g.v[i];
    }
    return h;
}

// f + 2p - g: g's limbs are carried ones, below 2p's.
Fe sub(const Fe& f, const Fe& g) {
    // The limbs of 2p, 2^52 - 38 and 2^52 - 2, keep each difference from wrapping below zero.
    constexpr u64 twoP0 = 0xfffffffffffdaULL, twoP = 0xffffffffffffeULL;
    Fe h;
    h.v[0] = f.v[0] + twoP0 - g.v[0];
    for (int i = 1; i < 5; ++i) {
        h.v[i] = f.v[i] + twoP - g.v[i];
    }
    return h;
}

// Each column takes the carry of the one below before it is split. The carries are cast to 64
// bits, hence the 2^115 bound on columns.
Fe reduce(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    Fe h;
    r1 += static_cast<u64>(r0 >> 51);
    h.v[0] = static_cast<u64>(r0) & mask51;
    r2 += static_cast<u64>(r1 >> 51);
    h.v[1] = static_cast<u64>(r1) & mask51;
    r3 += static_cast<u64>(r2 >> 51);
    h.v[2] = static_cast<u64>(r2) & mask51;
    r4 += static_cast<u64>(r3 >> 51);
    h.v[3] = static_cast<u64>(r3) & mask51;
    h.v[4] = static_cast<u64>(r4) & mask51;
    h.v[0] += 19 * static_cast<u64>(r4 >> 51);
    // Limb 1 may end slightly above 2^51; that still counts as carried for sub().
    h.v[1] += h.v[0] >> 51;
    h.v[0] &= mask51;
    return h;
}

// 2^255 = 19 (mod p) folds the upper columns down.
Fe mul(const Fe& f, const Fe& g) {
    const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const u64 g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
    const u64 g1x = 19 * g1, g2x = 19 * g2, g3x = 19 * g3, g4x = 19 * g4;
    // Limbs i and j meet in column i + j, or from 5 on in column i + j - 5 times 19: f3 * g4 has
    // weight 2^357 = 2^255 * 2^102, so it lands in r2 as f3 * g4x.
    const u128 r0 = u128(f0) * g0 + u128(f1) * g4x + u128(f2) * g3x + u128(f3) * g2x + u128(f4) * g1x;
    const u128 r1 = u128(f0) * g1 + u128(f1) * g0 + u128(f2) * g4x + u128(f3) * g3x + u128(f4) * g2x;
    const u128 r2 = u128(f0) * g2 + u128(f1) * g1 + u128(f2) * g0 + u128(f3) * g4x + u128(f4) * g3x;
    const u128 r3 = u128(f0) * g3 + u128(f1) * g2 + u128(f2) * g1 + u128(f3) * g0 + u128(f4) * g4x;
    const u128 r4 = u128(f0) * g4 + u128(f1) * g3 + u128(f2) * g2 + u128(f3) * g1 + u128(f4) * g0;
    return reduce(r0, r1, r2, r3, r4);
}

// Same columns as mul(f, f), with equal cross products taken once and doubled: 15 multiplications
// instead of 25.
Fe square(const Fe& f) {
    const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const u64 d0 = 2 * f0, d1 = 2 * f1, f3x = 19 * f3, f4x = 19 * f4;
    const u128 r0 = u128(f0) * f0 + u128(d1) * f4x + u128(2 * f2) * f3x;
    const u128 r1 = u128(d0) * f1 + u128(2 * f2) * f4x + u128(f3) * f3x;
    const u128 r2 = u128(d0) * f2 + u128(f1) * f1 + u128(2 * f3) * f4x;
    const u128 r3 = u128(d0) * f3 + u128(d1) * f2 + u128(f4) * f4x;
    const u128 r4 = u128(d0) * f4 + u128(d1) * f3 + u128(f2) * f2;
    return reduce(r0, r1, r2, r3, r4);
}

// Raises f to the power 2^n.
Fe squareTimes(Fe f, int n) {
    for (int i = 0; i < n; ++i) {
        f = square(f);
    }
    return f;
}

// (A - 2) / 4 for A = 486662.
Fe mulA24(const Fe& f) {
    constexpr u64 a24 = 121665;
    return reduce(u128(f.v[0]) * a24, u128(f.v[1]) * a24, u128(f.v[2]) * a24, u128(f.v[3]) * a24,
                  u128(f.v[4]) * a24);
}

// z^(p - 2) = 1/z, zero for zero.
Fe invert(const Fe& z) {
    const Fe z2 = square(z);
    const Fe z9 = mul(squareTimes(z2, 2), z);
    const Fe z11 = mul(z9, z2);
    const Fe e5 = mul(square(z11), z9);  // z^(2^5 - 1)
    // Shifting an exponent of ones and filling the gap doubles its length: (2^5 - 1) * 2^5 + (2^5
    // - 1) = 2^10 - 1.
    const Fe e10 = mul(squareTimes(e5, 5), e5);
    const Fe e20 = mul(squareTimes(e10, 10), e10);
    const Fe e40 = mul(squareTimes(e20, 20), e20);
    const Fe e50 = mul(squareTimes(e40, 10), e10);
    const Fe e100 = mul(squareTimes(e50, 50), e50);
    const Fe e200 = mul(squareTimes(e100, 100), e100);
    const Fe e250 = mul(squareTimes(e200, 50), e50);
    return mul(squareTimes(e250, 5), z11);  // 2^255 - 32 + 11
}

void conditionalSwap(Fe& a, Fe& b, u64 swap) {
    // swap must be 0 or 1: 1 wraps to all ones and exchanges the limbs, 0 leaves them.
    const u64 mask = 0 - swap;
    for (int i = 0; i < 5; ++i) {
        const u64 t = mask & (a.v[i] ^ b.v[i]);
        a.v[i] ^= t;
        b.v[i] ^= t;
    }
}

}  // namespace

// Returns false when the result is all zeros, as for a peer point of small order; shared is
// written either way.
bool x25519(const X25519Key& privateKey, const X25519Key& peerPublic, X25519Key& shared) {
    X25519Key k = privateKey;
    // The scalar becomes a multiple of 8, which cancels any small-order part of the peer's point.
    // Bit 255 is cleared and bit 254 set, so the ladder starts at 254 for every key.
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
    const Fe x1 = fromBytes(peerPublic.data());
    // For the scalar bits read so far, m, x2/z2 is the x coordinate of m P and x3/z3 that of (m +
    // 1) P. It starts at m = 0, the point at infinity as 1/0.
    Fe x2{{1, 0, 0, 0, 0}}, z2{{0, 0, 0, 0, 0}}, x3 = x1, z3{{1, 0, 0, 0, 0}};
    u64 swap = 0;
    for (int t = 254; t >= 0; --t) {
        const u64 bit = (k[t >> 3] >> (t & 7)) & 1;
        // Swaps only when the bit differs from the previous one: between two equal bits, undoing
        // and redoing the exchange would cancel.
        swap ^= bit;
        conditionalSwap(x2, x3, swap);
        conditionalSwap(z2, z3, swap);
        swap = bit;
        const Fe a = add(x2, z2), b = sub(x2, z2), c = add(x3, z3), d = sub(x3, z3);
        const Fe aa = square(a), bb = square(b), e = sub(aa, bb);
        const Fe da = mul(d, a), cb = mul(c, b);
        // Adds the two points; their difference is always P, so x1 is all the formula needs of it.
        // The next two lines double the first point.
        x3 = square(add(da, cb));
        z3 = mul(x1, square(sub(da, cb)));
        x2 = mul(aa, bb);
        z2 = mul(e, add(aa, mulA24(e)));
    }
    conditionalSwap(x2, x3, swap);
    conditionalSwap(z2, z3, swap);
    // A zero z2 inverts to zero and so gives the all-zero result rejected below.
    toBytes(shared.data(), mul(x2, invert(z2)));
    wipe(k);
    wipe(&x2, sizeof x2);
    wipe(&z2, sizeof z2);
    wipe(&x3, sizeof x3);
    wipe(&z3, sizeof z3);
    std::uint8_t any = 0;
    // Reads every byte without stopping early, so the time does not depend on the secret.
    for (auto byte : shared) {
        any |= byte;
    }
    return any != 0;
}

}  // namespace orsan::tls
