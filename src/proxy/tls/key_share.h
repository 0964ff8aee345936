#pragma once
#include <cstdint>

#include "proxy/tls/crypto.h"
#include "proxy/tls/messages.h"

// The key exchange groups of our hellos: X25519, and X25519MLKEM768, whose shares put the
// ML-KEM-768 part first (client: encapsulation key || X25519 public key; server:
// ciphertext || X25519 public key) and whose shared secret is the ML-KEM secret followed
// by the X25519 one, 64 bytes.
namespace orsan::tls {

constexpr std::uint16_t groupX25519 = 0x001d;
constexpr std::uint16_t groupX25519MlKem768 = 0x11ec;
constexpr std::size_t hybridClientShareLength = 1216;
constexpr std::size_t hybridServerShareLength = 1120;

// The client's shared secret for the server's share of a group the hello offered; false
// when the group was not offered, the share has the wrong length or the X25519 result is
// all zero. A ciphertext that does not decapsulate still gives a secret (the rejection
// key), so such a server fails later, at Finished.
bool clientSharedSecret(const ClientHello& hello, std::uint16_t group, ByteView serverShare, Bytes& secret);

// The server's side of X25519MLKEM768 with its randomness given: m for the encapsulation,
// serverPrivate for X25519. False when the client's share has the wrong length, its
// encapsulation key fails the modulus check or the X25519 result is all zero.
bool hybridServerShare(ByteView clientShare, const std::uint8_t m[32], const X25519Key& serverPrivate,
                       Bytes& serverShare, Bytes& secret);

}  // namespace orsan::tls
