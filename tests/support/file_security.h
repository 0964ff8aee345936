#pragma once
#include <filesystem>

namespace orsan::test {

// Whether the file system under root keeps the security descriptors given to new folders.
// Wine does not: it makes one up from the Unix owner and mode bits, so no folder there is
// the administrators' alone. Always true natively.
bool keepsFileSecurity(const std::filesystem::path& root);

}  // namespace orsan::test
