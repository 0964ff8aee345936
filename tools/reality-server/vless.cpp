#include "vless.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "mux.h"
#include "net.h"
#include "vision.h"

namespace rs {
namespace {

constexpr int kHeaderTimeoutMs = 60000;
constexpr int kConnectTimeoutMs = 10000;

// Base-128, lowest group first: each byte gives seven bits, and a set high bit means more follow.
// AC 02 gives 0x2c + (2 << 7) = 300. Ten bytes without an end, or running out of input, fails; the
// bytes looked at are gone from d even then.
bool readVarint(std::string_view& d, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (d.empty()) return false;
        auto b = static_cast<std::uint8_t>(d[0]);
        d.remove_prefix(1);
        v |= std::uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// Addons: protobuf with field 1 Flow (string) and field 2 Seed (bytes); unknown fields
// are skipped, malformed input fails.
bool parseAddons(std::string_view d, std::string& flow) {
    while (!d.empty()) {
        std::uint64_t key, len;
        if (!readVarint(d, key)) return false;
        // The low three bits of the key are the wire type, the rest the field number: key 0x0a is
        // type 2, field 1, the flow. The type alone tells how much to skip, which is why unknown
        // fields can be stepped over.
        switch (key & 7) {
            case 0:
                if (!readVarint(d, len)) return false;
                break;
            case 1:
                if (d.size() < 8) return false;
                d.remove_prefix(8);
                break;
            case 5:
                if (d.size() < 4) return false;
                d.remove_prefix(4);
                break;
            case 2:
                // len comes from the peer, so it must be compared with what is left before assign
                // and remove_prefix use it. If field 1 repeats, the last one wins.
                if (!readVarint(d, len) || len > d.size()) return false;
                if ((key >> 3) == 1) flow.assign(d.data(), len);
                d.remove_prefix(len);
                break;
            default:
                return false;
        }
    }
    return true;
}

// Explicit ASCII ranges keep the result independent of the locale and of the sign of char. An
// empty name fails.
bool domainAllowed(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
    });
}

// Both sides are masked on copies, so two IDs that differ only in bytes 6 and 7 find the same
// user, the first in the list. The result points into o.Users and is valid only as long as that
// list is unchanged.
const User* findUser(const Options& o, const Uuid& sent) {
    // Bytes 6 and 7 are not part of the identity.
    Uuid key = sent;
    key[6] = key[7] = 0;
    for (auto& u : o.Users) {
        Uuid id = u.ID;
        id[6] = id[7] = 0;
        if (id == key) return &u;
    }
    return nullptr;
}

void serveTcp(TlsConnection& tls, const VlessRequest& r, std::string rest, const Options& o) {
    std::string error;
    int fd = connectTo(r.Host, std::to_string(r.Port), SOCK_STREAM, kConnectTimeoutMs, error);
    if (fd < 0) {
        logLine(error);
        return;
    }
    // The response header: version 0 and no addons (version 1 when asked to be wrong).
    auto target = withPrefix(tcpSide(fd), std::string(o.BadResponseVersion ? "\1\0" : "\0\0", 2));
    // rest was already taken off the TLS session with the header, so it has to be handed over here
    // or the target would miss it. The idle limit is converted to milliseconds.
    relay(tls, *target, std::move(rest), {o.IdleSeconds * 1000, o.LingerMs});
    closeFd(fd);
}

// Vision: the client's frames are unpadded and the target's bytes framed; both directions
// may leave OpenSSL for the raw socket.
void serveVision(TlsConnection& tls, const VlessRequest& r, const std::string& rest,
                 const Options& o) {
    VisionSide client(tls, r.ID);
    std::string up;
    // Unpadding comes before connecting, so a client whose first frames are rejected causes no
    // outgoing connection.
    if (!client.takeFirst(rest, up)) return;
    std::string error;
    int fd = connectTo(r.Host, std::to_string(r.Port), SOCK_STREAM, kConnectTimeoutMs, error);
    if (fd < 0) {
        logLine(error);
        return;
    }
    auto target = tcpSide(fd);
    relay(client, *target, std::move(up), {o.IdleSeconds * 1000, o.LingerMs});
    closeFd(fd);
}

// UDP sub-sessions of a mux request; under Vision the client's frames arrive in Vision
// frames and the replies leave in them.
void serveMux(TlsConnection& tls, const VlessRequest& r, std::string rest, const Options& o) {
    auto target = muxSide(o);
    if (r.Flow.empty()) {
        auto withHeader = withPrefix(std::move(target), std::string("\0\0", 2));
        relay(tls, *withHeader, std::move(rest), {o.IdleSeconds * 1000, o.LingerMs});
        return;
    }
    VisionSide client(tls, r.ID);
    std::string up;
    if (!client.takeFirst(rest, up)) return;
    relay(client, *target, std::move(up), {o.IdleSeconds * 1000, o.LingerMs});
}

void serveUdp(TlsConnection& tls, const VlessRequest& r, std::string rest, const Options& o) {
    std::string error;
    int fd = connectTo(r.Host, std::to_string(r.Port), SOCK_DGRAM, kConnectTimeoutMs, error);
    if (fd < 0) {
        logLine(error);
        return;
    }
    // The explicit length 2 is needed: built from the bare literal, the string would end at the
    // first zero byte and be empty.
    auto target = withPrefix(udpSide(fd), std::string("\0\0", 2));
    relay(tls, *target, std::move(rest), {o.IdleSeconds * 1000, o.LingerMs});
    closeFd(fd);
}

}  // namespace

// Layout: version, 16 ID bytes, addons length m, m bytes of addons, command, then port, address
// type and address. With m = 0 the command is byte 18, the port bytes 19 and 20, the type byte 21,
// and an IPv4 request ends with consumed = 26. NeedMore leaves consumed alone but may have filled
// part of the request; the next call starts over from byte 0.
Parse parseVlessRequest(std::string_view d, VlessRequest& r, std::size_t& consumed,
                        std::string& why) {
    auto need = [&](std::size_t n) { return d.size() >= n; };
    if (!need(1)) return Parse::NeedMore;
    if (d[0] != 0) {
        why = "request version " + std::to_string(static_cast<std::uint8_t>(d[0]));
        return Parse::Bad;
    }
    if (!need(18)) return Parse::NeedMore;
    std::memcpy(r.ID.data(), d.data() + 1, 16);
    std::size_t m = static_cast<std::uint8_t>(d[17]);
    // 19 + m covers the addons and the command byte after them, so the command can be read without
    // another check.
    if (!need(19 + m)) return Parse::NeedMore;
    if (!parseAddons(d.substr(18, m), r.Flow)) {
        why = "malformed addons";
        return Parse::Bad;
    }
    std::size_t pos = 18 + m;
    r.Command = static_cast<std::uint8_t>(d[pos++]);
    // These two commands carry no port or address: the header ends at the command, and Host and
    // Port keep their former values.
    if (r.Command == 3 || r.Command == 4) {
        consumed = pos;
        return Parse::Done;
    }
    if (r.Command != 1 && r.Command != 2) {
        why = "unknown command " + std::to_string(r.Command);
        return Parse::Bad;
    }
    if (!need(pos + 3)) return Parse::NeedMore;
    // Big-endian: 01 BB gives 443. The casts to unsigned bytes stop a value such as BB from being
    // sign-extended and spoiling the high byte.
    r.Port = static_cast<std::uint16_t>((static_cast<std::uint8_t>(d[pos]) << 8) |
                                        static_cast<std::uint8_t>(d[pos + 1]));
    unsigned type = static_cast<std::uint8_t>(d[pos + 2]);
    pos += 3;
    char text[INET6_ADDRSTRLEN];
    if (type == 1) {
        if (!need(pos + 4)) return Parse::NeedMore;
        inet_ntop(AF_INET, d.data() + pos, text, sizeof text);
        r.Host = text;
        pos += 4;
    } else if (type == 3) {
        if (!need(pos + 16)) return Parse::NeedMore;
        inet_ntop(AF_INET6, d.data() + pos, text, sizeof text);
        r.Host = text;
        pos += 16;
    } else if (type == 2) {
        if (!need(pos + 1)) return Parse::NeedMore;
        // One length byte, then the name without a terminator, so both have to be in the buffer
        // before the name is copied.
        std::size_t len = static_cast<std::uint8_t>(d[pos]);
        if (!need(pos + 1 + len)) return Parse::NeedMore;
        r.Host.assign(d.data() + pos + 1, len);
        if (!domainAllowed(r.Host)) {
            why = "bad domain";
            return Parse::Bad;
        }
        // A bracketed IPv6 literal sent as a domain is that address.
        if (r.Host.size() > 2 && r.Host.front() == '[' && r.Host.back() == ']')
            r.Host = r.Host.substr(1, r.Host.size() - 2);
        pos += 1 + len;
    } else {
        why = "bad address type " + std::to_string(type);
        return Parse::Bad;
    }
    consumed = pos;
    return Parse::Done;
}

void serveVless(TlsConnection& tls, const Options& o) {
    std::string data, why;
    VlessRequest r;
    std::size_t consumed = 0;
    for (;;) {
        Parse p = parseVlessRequest(data, r, consumed, why);
        if (p == Parse::Done) break;
        if (p == Parse::Bad) {
            logLine("VLESS: " + why);
            return;
        }
        if (!tls.readSome(data, kHeaderTimeoutMs)) {
            logLine("VLESS: no complete request header");
            return;
        }
    }
    if (o.CloseAfterRequest) {
        logLine("VLESS: closing after the request");
        tls.abandonWrites();
        return;
    }
    if (o.Alert == AlertAt::Request || o.OversizedRecord) {
        std::string bytes;
        if (o.OversizedRecord) {
            bytes = {0x17, 0x03, 0x03, 0x41, 0x01};
            bytes.append(1000, '\0');
        } else {
            bytes = tls.alertRecord(80);
        }
        tls.sendOwnRecord(bytes);
        tls.abandonWrites();
        logLine(o.OversizedRecord ? "VLESS: sent an oversized record" : "VLESS: sent an alert after the request");
        holdUntilPeerGoes(tls.fd());
        return;
    }
    const User* user = findUser(o, r.ID);
    if (!user) {
        logLine("VLESS: unknown user " + hexText(r.ID.data(), 16));
        return;
    }
    if (!r.Flow.empty() && r.Flow != kVisionFlow) {
        logLine("VLESS: unknown flow " + r.Flow);
        return;
    }
    // Flow policy per user: a Vision user speaks Vision over TCP and mux, and plain UDP or
    // a mux that opens UDP session 0 without the flow; the flow is only for Vision users.
    bool vision = user->Flow == kVisionFlow;
    if (!vision && !r.Flow.empty()) {
        logLine("VLESS: flow \"" + r.Flow + "\" for a user without a flow");
        return;
    }
    if (r.Command != 1 && r.Command != 2 && r.Command != 3) {
        logLine("VLESS: command " + std::to_string(r.Command) + " is not served here");
        return;
    }
    if (vision && r.Command == 3 && r.Flow.empty() && !looksLikeXudp(std::string_view(data).substr(consumed))) {
        logLine("VLESS: mux without the flow for a Vision user that is not UDP");
        return;
    }
    if (vision && r.Command == 1 && r.Flow.empty()) {
        logLine("VLESS: TCP without the flow for a Vision user");
        return;
    }
    if (vision && r.Command == 2 && !r.Flow.empty()) {
        logLine("VLESS: vision doesn't support UDP");
        return;
    }
    std::string rest = data.substr(consumed);
    if (r.Command == 3) {
        logLine("VLESS: mux");
        serveMux(tls, r, std::move(rest), o);
        return;
    }
    logLine(std::string("VLESS: ") + (r.Command == 1 ? "TCP" : "UDP") + " to " + r.Host + ":" +
            std::to_string(r.Port));
    if (r.Command == 1 && vision)
        serveVision(tls, r, rest, o);
    else if (r.Command == 1)
        serveTcp(tls, r, std::move(rest), o);
    else
        serveUdp(tls, r, std::move(rest), o);
}

}  // namespace rs
