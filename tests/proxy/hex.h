/*
 * Converts between hex text and bytes for test vectors and for readable comparisons.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orsan::testhex {

inline std::vector<std::uint8_t> unhex(std::string_view s) {
    std::vector<std::uint8_t> out;
    // The pending high digit, or -1 if there is none: "4f" gives 0x4f, and an odd last digit is
    // dropped.
    int hi = -1;
    for (char c : s) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) {
            continue;  // spaces and line breaks
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

template <class C>
std::string hex(const C& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // The uint8_t copy keeps both digit indexes within 0 to 15 even for containers of signed char.
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace orsan::testhex
