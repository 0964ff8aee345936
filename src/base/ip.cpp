/*
 * Parses IP literals into bytes, writes them back as text and splits addresses from ports. Parsing
 * tries IPv4 first and turns to IPv6 only when the text has a colon; the IPv6 parser reuses the
 * IPv4 one for a dotted ending. Both helpers must consume the whole text, so a partly valid
 * literal gives no address.
 */
#include "base/ip.h"

#include <cstdio>
#include <vector>

namespace orsan {

namespace {

std::optional<std::array<std::uint8_t, 4>> parseV4(std::string_view s) {
    std::array<std::uint8_t, 4> out{};
    size_t part = 0, i = 0;
    while (part < 4) {
        size_t start = i;
        unsigned value = 0;
        // Up to four digits are read, so that a part that is too long shows as len > 3 below while
        // value stays at 9999 or less.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            ++i;
        }
        size_t len = i - start;
        // "0" is accepted but "01" is not, so no part can be mistaken for octal.
        if (len == 0 || len > 3 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(value);
        if (part < 4) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != s.size()) return std::nullopt;
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Groups before "::" collect in head and those after it in tail; the zeros between them are never
// stored, because out starts zeroed and tail is placed from the end.
std::optional<std::array<std::uint8_t, 16>> parseV6(std::string_view s) {
    std::array<std::uint8_t, 16> out{};
    std::vector<std::uint16_t> head, tail;
    bool compressed = false;
    size_t i = 0;
    // A leading "::" is taken here, since the loop expects a group first; a single leading colon
    // is refused.
    if (s.substr(0, 2) == "::") {
        compressed = true;
        i = 2;
    } else if (!s.empty() && s[0] == ':') {
        return std::nullopt;
    }
    std::optional<std::array<std::uint8_t, 4>> embedded;
    while (i < s.size()) {
        auto& groups = compressed ? tail : head;
        size_t start = i;
        while (i < s.size() && hexValue(s[i]) >= 0) ++i;
        // The digits scanned so far belong to a dotted IPv4 ending, so it is parsed again from the
        // group's start. It must be the last thing in the text.
        if (i < s.size() && s[i] == '.') {
            embedded = parseV4(s.substr(start));
            if (!embedded) return std::nullopt;
            i = s.size();
            break;
        }
        size_t len = i - start;
        if (len == 0 || len > 4) return std::nullopt;
        unsigned v = 0;
        for (size_t k = start; k < i; ++k) v = v * 16 + static_cast<unsigned>(hexValue(s[k]));
        groups.push_back(static_cast<std::uint16_t>(v));
        if (i == s.size()) break;
        if (s[i] != ':') return std::nullopt;
        ++i;
        // A second colon marks the compression, which may occur once. "1::" may end here, but "1:"
        // may not.
        if (i < s.size() && s[i] == ':') {
            if (compressed) return std::nullopt;
            compressed = true;
            ++i;
        } else if (i == s.size()) {
            return std::nullopt;
        }
    }
    size_t groups = head.size() + tail.size() + (embedded ? 2 : 0);
    // An embedded IPv4 counts as two groups. Without "::" there must be exactly eight; with it at
    // most seven, so that it stands for at least one zero group.
    if (compressed ? groups > 7 : groups != 8) return std::nullopt;
    size_t k = 0;
    for (auto g : head) out[k++] = static_cast<std::uint8_t>(g >> 8), out[k++] = static_cast<std::uint8_t>(g);
    k = 16 - tail.size() * 2 - (embedded ? 4 : 0);
    for (auto g : tail) out[k++] = static_cast<std::uint8_t>(g >> 8), out[k++] = static_cast<std::uint8_t>(g);
    if (embedded)
        for (auto b : *embedded) out[k++] = b;
    return out;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    IpAddress a;
    if (auto v4 = parseV4(text)) {
        // Bytes 4 to 15 stay zero, which the defaulted comparison relies on, as it compares all
        // sixteen.
        std::copy(v4->begin(), v4->end(), a.bytes.begin());
        return a;
    }
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    auto v6 = parseV6(text);
    if (!v6) return std::nullopt;
    a.v6 = true;
    a.bytes = *v6;
    return a;
}

std::optional<std::array<std::uint8_t, 4>> IpAddress::ipv4() const {
    std::array<std::uint8_t, 4> out{};
    if (!v6) {
        std::copy(bytes.begin(), bytes.begin() + 4, out.begin());
        return out;
    }
    // Mapped means ten zero bytes, then ff ff, then the four IPv4 bytes; any other IPv6 address
    // gives none.
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0) return std::nullopt;
    if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
    std::copy(bytes.begin() + 12, bytes.end(), out.begin());
    return out;
}

std::string IpAddress::toString() const {
    char buf[64];
    if (!v6) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        return buf;
    }
    std::uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // The longest run of two or more zero groups is written as "::".
    int bestStart = -1, bestLen = 1;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // bestLen starts at 1, so a single zero group is not shortened, and the strict comparison
        // keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
        if (j - i > bestLen) bestStart = i, bestLen = j - i;
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLen - 1;
            continue;
        }
        // No separator at the start or right after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        out += buf;
    }
    return out;
}

// Cuts at the last colon: "[::1]:443" gives "::1" and "443", while "::1:443" is refused because
// colons remain in an unbracketed host. An empty host or port is accepted, the port is not checked
// to be a number, and on false both outputs are untouched.
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view h = address.substr(0, colon);
    if (!h.empty() && h.front() == '[') {
        if (h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string_view::npos || h.find(']') != std::string_view::npos) {
        return false;
    }
    host = std::string(h);
    port = std::string(address.substr(colon + 1));
    return true;
}

}  // namespace orsan
