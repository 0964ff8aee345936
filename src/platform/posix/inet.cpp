#include <cstdint>

namespace orsan::platform {

// WinINet exists only on Windows.
void systemInternetSetOption(std::uint32_t) {}

}  // namespace orsan::platform
