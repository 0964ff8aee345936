#include "platform/held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace orsan::platform {

namespace {

bool readsBack(int fd, std::string_view expected) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.size() > expected.size()) return false;
    }
    return got == expected;
}

}  // namespace


void HeldFile::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

std::optional<HeldFile> HeldFile::create(const std::string& path, std::string_view data,
                                         int permissionBits) {
    if (!writeWholeFile(path, data, permissionBits)) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    if (!readsBack(fd, data)) {
        ::close(fd);
        removeFile(path);
        return std::nullopt;
    }
    return HeldFile(path, fd);
}

std::optional<HeldFile> HeldFile::holdIfSame(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    if (!readsBack(fd, data)) {
        ::close(fd);
        return std::nullopt;
    }
    return HeldFile(path, fd);
}

}  // namespace orsan::platform
