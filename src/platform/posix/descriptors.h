#pragma once
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files.h"

// Helpers of the POSIX half only.
namespace orsan::platform::posix {

// The path made absolute against the working directory.
inline std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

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

// Reads to the end, through interruptions: unreadable on an error, tooLarge once more than
// limit bytes have come.
inline fileContent readToEnd(int fd, std::size_t limit) {
    fileContent out{fileState::ok, {}};
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {fileState::unreadable, {}};
        if (n == 0) return out;
        out.data.append(buf, static_cast<size_t>(n));
        if (out.data.size() > limit) return {fileState::tooLarge, {}};
    }
}

}  // namespace orsan::platform::posix
