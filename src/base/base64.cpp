/*
 * Converts between bytes and base64 text by packing 6-bit values into an integer and cutting it at
 * 8-bit borders, or the reverse. The standard pair shares one alphabet, which the decoder inverts
 * into a lookup table at compile time. The URL variant maps characters by range and works on a
 * running bit count, because its input has no padding to complete a group.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace orsan {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps every byte value to its 6-bit value, or to -1 outside the alphabet; "=" is also -1, so the
// decoder must handle it before the lookup.
constexpr std::array<int, 256> decodeTable() {
    std::array<int, 256> t{};
    for (int& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Three bytes make 24 bits and so four characters: "Man" is 0x4D616E, whose top six bits are
    // 19, "T", and the whole gives "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                          static_cast<unsigned char>(bytes[i + 1]) << 8 |
                          static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    size_t rest = bytes.size() - i;
    // One byte left gives two characters and "==", two give three and "="; "M" becomes "TQ==".
    if (rest > 0) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    static constexpr auto table = decodeTable();
    std::string out;
    out.reserve(text.size() / 4 * 3);
    int quad[4];
    int count = 0;
    int padding = 0;
    bool finished = false;
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        if (finished) return std::nullopt;
        if (c == '=') {
            // Padding only in the last two places of a group.
            if (count < 2) return std::nullopt;
            quad[count++] = 0;
            ++padding;
        } else {
            int v = table[static_cast<unsigned char>(c)];
            if (v < 0 || padding > 0) return std::nullopt;
            quad[count++] = v;
        }
        if (count == 4) {
            // Padding places count as zero bits here, and the padding count then decides how many
            // bytes are real: "TQ==" yields only the byte 77.
            std::uint32_t n = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
            out += static_cast<char>(n >> 16);
            if (padding < 2) out += static_cast<char>((n >> 8) & 0xff);
            if (padding < 1) out += static_cast<char>(n & 0xff);
            // After a padded group only line breaks may follow.
            finished = padding > 0;
            count = 0;
        }
    }
    if (count != 0) return std::nullopt;
    return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else return std::nullopt;
        // Old bits fall off the top of the unsigned accumulator harmlessly; only the lowest `bits`
        // bits are still unread.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // A lone last character leaves 6 bits, two leave 4 and three leave 2. "TQ" leaves four zero
    // bits and passes; "TR" leaves 0001 and is refused.
    if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace orsan
