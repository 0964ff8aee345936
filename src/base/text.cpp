/*
 * Trims and joins text and converts between UTF-8 and UTF-16. All UTF-8 reading goes through one
 * strict decoder, and its callers step one byte forward on a bad sequence, so they make progress
 * on any input and agree on what counts as one code point. Conversions replace invalid input with
 * U+FFFD instead of failing.
 */
#include "base/text.h"

#include <cstdint>

namespace orsan {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes one code point at text[i]; returns its length in bytes, or 0 for an invalid
// sequence (then the caller takes one byte as U+FFFD).
size_t decodeUtf8(std::string_view text, size_t i, char32_t& cp) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len;
    // The smallest code point that needs this length; a lower result is an overlong form.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and this check keeps the loop inside
    // the text.
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (C0 80 would give 0), values above the Unicode limit and encoded
    // surrogates (ED A0 80 would give D800).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Does not check cp: the caller must have replaced surrogates already.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && isSpace(text[b])) ++b;
    while (e > b && isSpace(text[e - 1])) --e;
    // The view points into the caller's text; blank text gives an empty view.
    return text.substr(b, e - b);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr stops at the end, so a text shorter than the prefix compares unequal; an empty prefix
    // matches everything.
    return text.substr(0, prefix.size()) == prefix;
}

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t len = decodeUtf8(text, i, cp);
        // Only one byte is skipped, so the truncated pair E2 82 becomes two U+FFFD.
        if (len == 0) {
            cp = 0xFFFD;
            len = 1;
        }
        i += len;
        if (cp >= 0x10000) {
            // Above FFFF a surrogate pair is needed: U+1F600 less 10000 is F600, whose top ten
            // bits give D83D and low ten DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate counts only with a low one right after it; the pair is joined and its
        // second unit skipped.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner, also at the end of the text, cannot be written in
            // UTF-8.
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

// Each invalid byte counts as one, matching the U+FFFD that utf8ToUtf16 would write for it.
size_t codePointCount(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++n) {
        char32_t cp;
        size_t len = decodeUtf8(text, i, cp);
        i += len ? len : 1;
    }
    return n;
}

// Finds the byte length of the first n code points, so a valid sequence is never split. Invalid
// bytes are kept unchanged, and a text with fewer than n is returned whole.
std::string firstCodePoints(std::string_view text, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < text.size(); ++k) {
        char32_t cp;
        size_t len = decodeUtf8(text, i, cp);
        i += len ? len : 1;
    }
    return std::string(text.substr(0, i));
}

}  // namespace orsan
