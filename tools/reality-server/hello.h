#pragma once
#include <string>
#include <string_view>

#include "options.h"

namespace rs {

// The fields of a ClientHello handshake message that REALITY needs.
struct ClientHello {
    std::string_view Message;  // the whole handshake message, header included
    std::array<std::uint8_t, 32> Random{};
    std::array<std::uint8_t, 32> SessionId{};
    std::optional<std::string> ServerName;
    bool OffersTls13 = false;
    std::optional<Key32> X25519Share;
};

// Strict parse: a duplicate extension, trailing bytes or a malformed known extension
// fail it, as they make the reference server relay to the target.
std::optional<ClientHello> parseClientHello(std::string_view message, std::string& why);

struct Authentication {
    bool OK = false;
    std::string Why;  // for the log when not OK
    Key32 AuthKey{};
    std::uint32_t Version = 0;
    std::uint32_t Time = 0;
    ShortId Short{};
};

// The server's acceptance rule: SNI, key share, session id open, version window, time
// window, short id.
Authentication authenticate(const ClientHello& hello, const Options& options, std::int64_t nowMs);

std::optional<Key32> x25519(const Key32& privateKey, const Key32& peerPublic);
std::optional<Key32> x25519Public(const Key32& privateKey);
Key32 realityAuthKey(const Key32& shared, const std::uint8_t* random);

}  // namespace rs
