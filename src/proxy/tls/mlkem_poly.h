#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// Polynomials of ML-KEM (FIPS 203): arithmetic in Z_q[X]/(X^256 + 1), q = 3329, the NTT,
// compression, byte encoding and sampling. Coefficients are kept reduced, in [0, q).
// Everything that may touch secrets runs in time independent of the coefficients: no
// branch and no table index depends on them.
namespace orsan::tls::mlkem {

constexpr std::uint32_t q = 3329;
constexpr std::size_t n = 256;

struct Poly {
    std::array<std::uint16_t, n> c{};
};

void ntt(Poly& f);
void inverseNtt(Poly& f);
// out += a * b, all three in the NTT domain.
void multiplyAdd(Poly& out, const Poly& a, const Poly& b);
void add(Poly& out, const Poly& a);
void subtract(Poly& out, const Poly& a);  // out -= a

void compress(Poly& f, unsigned d);
void decompress(Poly& f, unsigned d);

// d bits per coefficient, little-endian bit order: 32 * d bytes.
void encode(const Poly& f, unsigned d, std::uint8_t* out);
// For d = 12 the values are reduced mod q, as a decapsulation key is read.
void decode(Poly& f, unsigned d, const std::uint8_t* in);
// True when every 12-bit value of 384 bytes is below q (the encapsulation key check).
bool encodedBelowQ(const std::uint8_t* in);

// Rejection sampling of a matrix entry from an XOF stream, over public data. Takes as
// many of bytes[0..length) as it needs (whole triples); returns how many coefficients are
// filled, starting from filled.
std::size_t sampleNtt(Poly& f, std::size_t filled, const std::uint8_t* bytes, std::size_t length);
// The centered binomial distribution with eta = 2 from 128 PRF bytes.
void sampleCbd2(Poly& f, const std::uint8_t bytes[128]);

}  // namespace orsan::tls::mlkem
