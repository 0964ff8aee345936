#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orsan {

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64Encode(std::string_view bytes);

// Carriage returns and line feeds are skipped; missing padding, a misplaced "=" or any
// other character outside the alphabet gives none.
std::optional<std::string> base64Decode(std::string_view text);

// Unpadded base64url (RFC 4648 §5), as REALITY keys are written: a "=", any character outside
// that alphabet, a lone last character or stray bits in the last one give none.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace orsan
