#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace orsan {

// Removes leading and trailing blanks, tabs, carriage returns and line feeds.
std::string_view trimSpace(std::string_view text);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

bool startsWith(std::string_view text, std::string_view prefix);

// UTF-8 to UTF-16 and back. Invalid UTF-8 becomes U+FFFD per bad byte; unpaired
// surrogates become U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// Number of code points in valid UTF-8 (each invalid byte counts as one).
size_t codePointCount(std::string_view text);

// The first n code points of text.
std::string firstCodePoints(std::string_view text, size_t n);

}  // namespace orsan
