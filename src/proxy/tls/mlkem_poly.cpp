#include "proxy/tls/mlkem_poly.h"

namespace orsan::tls::mlkem {

namespace {

// x - q when x >= q, for x < 2q, without a branch.
std::uint32_t reduceOnce(std::uint32_t x) {
    std::uint32_t y = x - q;
    return y + (q & (0u - (y >> 31)));
}

// x mod q for x < 2^26 (Barrett with 2^32 / q rounded down: the estimate is short by at
// most one q).
std::uint32_t reduce(std::uint32_t x) {
    const std::uint32_t estimate = static_cast<std::uint32_t>((std::uint64_t{x} * 1290167u) >> 32);
    return reduceOnce(x - estimate * q);
}

std::uint16_t mul(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::uint16_t>(reduce(a * b));
}

// x 2^-16 mod q, in [0, 2q), for x < q 2^16 (Montgomery): m makes x + m q divisible by 2^16.
std::uint32_t montgomery(std::uint32_t x) {
    const std::uint32_t m = (x * 3327u) & 0xffffu;  // 3327 = -q^-1 mod 2^16
    return (x + m * q) >> 16;
}

constexpr std::uint32_t power17(unsigned e) {
    std::uint32_t r = 1;
    for (unsigned i = 0; i < e; ++i) {
        r = r * 17 % q;
    }
    return r;
}

constexpr unsigned bitReverse7(unsigned i) {
    unsigned r = 0;
    for (int b = 0; b < 7; ++b) {
        r |= ((i >> b) & 1u) << (6 - b);
    }
    return r;
}

// zetas[i] = 17^BitRev7(i) times 2^16 (for montgomery()); gammas[i] = 17^(2 BitRev7(i) + 1).
struct Tables {
    std::uint16_t zetas[128];
    std::uint16_t gammas[128];
};

constexpr Tables makeTables() {
    Tables t{};
    for (unsigned i = 0; i < 128; ++i) {
        t.zetas[i] = static_cast<std::uint16_t>(power17(bitReverse7(i)) * 65536 % q);
        t.gammas[i] = static_cast<std::uint16_t>(power17(2 * bitReverse7(i) + 1));
    }
    return t;
}

constexpr Tables tables = makeTables();

// 128^-1 mod q.
constexpr std::uint32_t inverse128 = 3303;

// ceil(2^36 / q): (t * this) >> 36 is t / q exactly for t < 2^23.
constexpr std::uint64_t divideByQ = 20642679;

}  // namespace

// The butterflies leave their sums unreduced: each of the seven layers adds less than 2q,
// so everything stays below 15q < 2^16, small enough for montgomery(); one reduction at
// the end.
void ntt(Poly& f) {
    std::array<std::uint32_t, n> w;
    for (std::size_t j = 0; j < n; ++j) {
        w[j] = f.c[j];
    }
    unsigned i = 1;
    for (std::size_t len = 128; len >= 2; len /= 2) {
        for (std::size_t start = 0; start < n; start += 2 * len) {
            const std::uint32_t zeta = tables.zetas[i++];
            for (std::size_t j = start; j < start + len; ++j) {
                const std::uint32_t t = montgomery(zeta * w[j + len]);
                w[j + len] = w[j] + 2 * q - t;
                w[j] = w[j] + t;
            }
        }
    }
    for (std::size_t j = 0; j < n; ++j) {
        f.c[j] = static_cast<std::uint16_t>(reduce(w[j]));
    }
}

void inverseNtt(Poly& f) {
    unsigned i = 127;
    for (std::size_t len = 2; len <= 128; len *= 2) {
        for (std::size_t start = 0; start < n; start += 2 * len) {
            const std::uint32_t zeta = tables.zetas[i--];
            for (std::size_t j = start; j < start + len; ++j) {
                const std::uint32_t t = f.c[j];
                f.c[j] = static_cast<std::uint16_t>(reduceOnce(t + f.c[j + len]));
                f.c[j + len] = static_cast<std::uint16_t>(reduceOnce(montgomery(zeta * (f.c[j + len] + q - t))));
            }
        }
    }
    for (auto& c : f.c) {
        c = mul(c, inverse128);
    }
}

void multiplyAdd(Poly& out, const Poly& a, const Poly& b) {
    for (std::size_t i = 0; i < n / 2; ++i) {
        const std::uint32_t a0 = a.c[2 * i], a1 = a.c[2 * i + 1];
        const std::uint32_t b0 = b.c[2 * i], b1 = b.c[2 * i + 1];
        const std::uint32_t c0 = a0 * b0 + mul(mul(a1, b1), tables.gammas[i]);
        const std::uint32_t c1 = a0 * b1 + a1 * b0;
        out.c[2 * i] = static_cast<std::uint16_t>(reduce(out.c[2 * i] + c0));
        out.c[2 * i + 1] = static_cast<std::uint16_t>(reduce(out.c[2 * i + 1] + c1));
    }
}

void add(Poly& out, const Poly& a) {
    for (std::size_t i = 0; i < n; ++i) {
        out.c[i] = static_cast<std::uint16_t>(reduceOnce(out.c[i] + a.c[i]));
    }
}

void subtract(Poly& out, const Poly& a) {
    for (std::size_t i = 0; i < n; ++i) {
        out.c[i] = static_cast<std::uint16_t>(reduceOnce(out.c[i] + q - a.c[i]));
    }
}

// round(2^d x / q) mod 2^d = floor((2^d x + (q - 1) / 2) / q) mod 2^d.
void compress(Poly& f, unsigned d) {
    for (auto& c : f.c) {
        const std::uint64_t t = (std::uint64_t{c} << d) + (q - 1) / 2;
        c = static_cast<std::uint16_t>(((t * divideByQ) >> 36) & ((1u << d) - 1));
    }
}

// round(q y / 2^d).
void decompress(Poly& f, unsigned d) {
    for (auto& c : f.c) {
        c = static_cast<std::uint16_t>((std::uint32_t{c} * q + (1u << (d - 1))) >> d);
    }
}

void encode(const Poly& f, unsigned d, std::uint8_t* out) {
    std::uint32_t acc = 0;
    unsigned bits = 0;
    for (auto c : f.c) {
        acc |= std::uint32_t{c} << bits;
        bits += d;
        while (bits >= 8) {
            *out++ = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

void decode(Poly& f, unsigned d, const std::uint8_t* in) {
    std::uint32_t acc = 0;
    unsigned bits = 0;
    const std::uint32_t mask = (1u << d) - 1;
    for (auto& c : f.c) {
        while (bits < d) {
            acc |= std::uint32_t{*in++} << bits;
            bits += 8;
        }
        const std::uint32_t v = acc & mask;
        c = static_cast<std::uint16_t>(d == 12 ? reduceOnce(v) : v);
        acc >>= d;
        bits -= d;
    }
}

bool encodedBelowQ(const std::uint8_t* in) {
    std::uint32_t over = 0;
    for (std::size_t i = 0; i < 384; i += 3) {
        const std::uint32_t v0 = in[i] | (std::uint32_t{in[i + 1]} & 0x0f) << 8;
        const std::uint32_t v1 = in[i + 1] >> 4 | std::uint32_t{in[i + 2]} << 4;
        over |= (q - 1 - v0) | (q - 1 - v1);
    }
    return (over >> 31) == 0;
}

std::size_t sampleNtt(Poly& f, std::size_t filled, const std::uint8_t* bytes, std::size_t length) {
    for (std::size_t i = 0; i + 3 <= length && filled < n; i += 3) {
        const std::uint16_t d1 = static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] & 0x0f) << 8);
        const std::uint16_t d2 = static_cast<std::uint16_t>(bytes[i + 1] >> 4 | bytes[i + 2] << 4);
        if (d1 < q) {
            f.c[filled++] = d1;
        }
        if (d2 < q && filled < n) {
            f.c[filled++] = d2;
        }
    }
    return filled;
}

// Eight coefficients per 32-bit word: each 2-bit field of the sums holds one bit count.
void sampleCbd2(Poly& f, const std::uint8_t bytes[128]) {
    for (std::size_t word = 0; word < n / 8; ++word) {
        const std::uint8_t* b = bytes + 4 * word;
        const std::uint32_t v = b[0] | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
        const std::uint32_t counts = (v & 0x55555555u) + (v >> 1 & 0x55555555u);
        for (std::size_t k = 0; k < 8; ++k) {
            const std::uint32_t x = counts >> (4 * k) & 3;
            const std::uint32_t y = counts >> (4 * k + 2) & 3;
            f.c[8 * word + k] = static_cast<std::uint16_t>(reduceOnce(x + q - y));
        }
    }
}

}  // namespace orsan::tls::mlkem
