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

}  // namespace orsan
