#pragma once
#include <string_view>

// The user-facing texts of the system integration.
namespace orsan::texts {

// When there is no shell of the user's to open the log or the site through; the file or
// address follows.
inline constexpr std::string_view openYourself = "Откройте сами:\n\n%s";

}  // namespace orsan::texts
