#pragma once
#include <unistd.h>

#include <cerrno>
#include <string_view>

// Helpers of the POSIX half only.
namespace orsan::platform::posix {

// Writes all of data, through short writes and interruptions; false on an error.
inline bool writeFully(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace orsan::platform::posix
