/*
 * Finds the host name a client is asking for in the first bytes of its connection, from an HTTP/1
 * Host header or a TLS server name. sniff() runs the enabled parsers in turn, and both clean the
 * name through hostOf() and wrap it with found(). No state is kept between calls: the caller
 * passes everything received so far, from the first byte, and calls again with a longer buffer
 * after needMore. A mismatch is final, since more bytes would not change it.
 */
#include "proxy/tun/sniff.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace orsan::proxy::tun {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// An empty domain yields the default result, a mismatch, so a name that hostOf() rejects is never
// reported as found.
SniffResult found(std::string domain, const char* protocol) {
    SniffResult r;
    if (domain.empty()) return r;
    r.Status = SniffStatus::found;
    r.Domain = std::move(domain);
    r.Protocol = protocol;
    return r;
}

SniffResult needMore() { return {SniffStatus::needMore, {}, {}}; }
SniffResult mismatch() { return {}; }

// "host", "host:port", "[v6]:port" or "[v6]" to the bare host, lower case.
std::string hostOf(std::string_view value) {
    // "[::1]:443" gives "::1" and "a.com:80" gives "a.com". A value with two or more colons and no
    // brackets is kept whole, since it may be a bare IPv6 address.
    std::string_view host = value;
    if (!host.empty() && host.front() == '[') {
        auto end = host.find(']');
        if (end == std::string_view::npos) return {};
        host = host.substr(1, end - 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos &&
                                            host.find(':', colon + 1) == std::string_view::npos) {
        host = host.substr(0, colon);
    }
    std::string out;
    for (char c : host) {
        // One space, control character or slash rejects the whole name instead of being dropped
        // from it.
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return {};
        out.push_back(lower(c));
    }
    return out;
}

}  // namespace

SniffResult sniffHttp(std::span<const std::uint8_t> data) {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    static constexpr std::array<std::string_view, 7> methods = {
        "get", "post", "head", "put", "delete", "options", "connect"};
    bool partial = false, matched = false;
    for (auto m : methods) {
        // Takes one character beyond the method so the space after it can be checked. "PO" is
        // still a possible "post" and sets partial; "GETX" has the full length but no space, so it
        // counts for nothing. Empty input is partial too.
        std::size_t n = std::min(text.size(), m.size() + 1);
        std::string_view head = text.substr(0, n);
        bool prefixOk = equalsNoCase(head.substr(0, std::min(head.size(), m.size())),
                                     m.substr(0, std::min(head.size(), m.size())));
        if (!prefixOk) continue;
        if (head.size() <= m.size()) {
            partial = true;
        } else if (head[m.size()] == ' ') {
            matched = true;
            break;
        }
    }
    if (!matched) return partial ? needMore() : mismatch();
    auto lineEnd = text.find("\r\n");
    if (lineEnd == std::string_view::npos) return needMore();
    std::size_t pos = lineEnd + 2;
    for (;;) {
        auto end = text.find("\r\n", pos);
        // Only lines ended by CRLF are examined, so a Host value cut off by the end of the buffer
        // is not taken for a shorter name.
        if (end == std::string_view::npos) return needMore();
        std::string_view line = text.substr(pos, end - pos);
        if (line.empty()) return mismatch();  // end of headers, no Host
        auto colon = line.find(':');
        if (colon != std::string_view::npos && equalsNoCase(line.substr(0, colon), "host")) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            auto host = hostOf(value);
            if (host.empty()) return mismatch();
            return found(std::move(host), "http1");
        }
        pos = end + 2;
    }
}

SniffResult sniffTls(std::span<const std::uint8_t> data) {
    // Record header: handshake (22), version 3.x, length.
    if (data.size() >= 1 && data[0] != 0x16) return mismatch();
    // Each header byte is tested as soon as it is there, so other protocols are turned away before
    // a full record header arrives.
    if (data.size() >= 2 && data[1] != 0x03) return mismatch();
    if (data.size() < 5) return needMore();
    std::size_t recordLen = static_cast<std::size_t>(data[3]) << 8 | data[4];
    if (data.size() >= 6 && data[5] != 0x01) return mismatch();  // ClientHello
    // Waits for the whole first record: length bytes 02 00 mean 512, so 517 bytes are needed.
    if (data.size() < 5 + recordLen) return needMore();
    auto body = data.subspan(5, recordLen);
    if (body.size() < 4) return mismatch();
    std::size_t helloLen = static_cast<std::size_t>(body[1]) << 16 | static_cast<std::size_t>(body[2]) << 8 | body[3];
    // A ClientHello longer than its first record is cut there; the name usually fits.
    auto hello = body.subspan(4, std::min(helloLen, body.size() - 4));
    std::size_t p = 0;
    // u8 and u16 do not check bounds themselves; a need() or an equivalent comparison must come
    // before them.
    auto need = [&](std::size_t n) { return p + n <= hello.size(); };
    auto u8 = [&]() { return static_cast<std::size_t>(hello[p++]); };
    auto u16 = [&]() {
        std::size_t v = static_cast<std::size_t>(hello[p]) << 8 | hello[p + 1];
        p += 2;
        return v;
    };
    // Version, random and the session ID's length byte. Each later check likewise covers a field
    // plus the length that follows it.
    if (!need(2 + 32 + 1)) return mismatch();
    p += 2 + 32;
    std::size_t sid = u8();
    if (!need(sid + 2)) return mismatch();
    p += sid;
    std::size_t suites = u16();
    if (!need(suites + 1)) return mismatch();
    p += suites;
    std::size_t comp = u8();
    if (!need(comp + 2)) return mismatch();
    p += comp;
    // The extensions' end is clipped to the bytes present, so a hello cut at its record can still
    // be searched up to the cut.
    std::size_t extEnd = std::min(hello.size(), p + 2 + (static_cast<std::size_t>(hello[p]) << 8 | hello[p + 1]));
    p += 2;
    while (p + 4 <= extEnd) {
        std::size_t type = u16();
        std::size_t len = u16();
        if (p + len > extEnd) return mismatch();
        // Extension type 0 is server_name: a two-byte list length, then entries of type, two-byte
        // length and name. Type 0 is a host name.
        if (type == 0) {
            std::size_t q = p, end = p + len;
            if (q + 2 > end) return mismatch();
            q += 2;
            while (q + 3 <= end) {
                std::size_t nameType = hello[q];
                std::size_t nameLen = static_cast<std::size_t>(hello[q + 1]) << 8 | hello[q + 2];
                q += 3;
                if (q + nameLen > end) return mismatch();
                if (nameType == 0) {
                    std::string_view name(reinterpret_cast<const char*>(hello.data() + q), nameLen);
                    return found(hostOf(name), "tls");
                }
                q += nameLen;
            }
            return mismatch();
        }
        p += len;
    }
    return mismatch();
}

SniffResult sniff(std::span<const std::uint8_t> data, bool http, bool tls) {
    bool more = false;
    if (http) {
        auto r = sniffHttp(data);
        if (r.Status == SniffStatus::found) return r;
        // One parser's mismatch does not settle the result while another still needs bytes. With
        // both disabled the answer is a mismatch.
        more = more || r.Status == SniffStatus::needMore;
    }
    if (tls) {
        auto r = sniffTls(data);
        if (r.Status == SniffStatus::found) return r;
        more = more || r.Status == SniffStatus::needMore;
    }
    return more ? needMore() : mismatch();
}

}  // namespace orsan::proxy::tun
