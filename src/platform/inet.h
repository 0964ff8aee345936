#pragma once
#include <cstdint>
#include <functional>

namespace orsan::platform {

inline constexpr std::uint32_t inetOptionSettingsChanged = 39;
inline constexpr std::uint32_t inetOptionRefresh = 37;

// InternetSetOptionW(null, option, null, 0) of wininet.dll, loaded from the system folder
// at the first call; the result is not looked at. Nothing outside Windows.
void internetSetOption(std::uint32_t option);

// Sends internetSetOption calls to a function instead, for its lifetime (tests only).
class ScopedInetOption {
public:
    explicit ScopedInetOption(std::function<void(std::uint32_t)> sink);
    ~ScopedInetOption();
    ScopedInetOption(const ScopedInetOption&) = delete;
    ScopedInetOption& operator=(const ScopedInetOption&) = delete;

private:
    std::function<void(std::uint32_t)> previous_;
};

}  // namespace orsan::platform
