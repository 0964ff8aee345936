/*
 * Creates or accepts a file with known content and keeps a read-only descriptor to it. create
 * writes the file anew and holdIfSame takes one already there; both then require a regular file
 * with a single name whose content reads back equal before a HeldFile takes over the descriptor.
 */
#include "platform/held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/posix/descriptors.h"

namespace orsan::platform {

namespace {

// A regular file of this one name.
bool plainFile(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool readsBack(int fd, std::string_view expected) {
    fileContent got = posix::readToEnd(fd, expected.size());
    return got.state == fileState::ok && got.data == expected;
}

Error failure(const std::string& path, int code) { return Error(path + ": " + std::strerror(code)); }

}  // namespace

Result<HeldFile> HeldFile::create(const std::string& path, std::string_view data, int permissionBits) {
    // Whatever stands at the name goes; unlink never follows a link.
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissionBits);
    if (fd < 0) return failure(path, errno);
    bool ok = posix::writeFully(fd, data);
    // Saved at once, because close and unlink may overwrite errno.
    int code = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        return failure(path, code ? code : EIO);
    }
    // The name could have changed hands since the close above, which is why the reopened file is
    // checked again. Linux also refuses to execute a file that is still open for writing.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        code = errno;
        ::unlink(path.c_str());
        return failure(path, code);
    }
    if (!plainFile(fd) || !readsBack(fd, data)) {
        ::close(fd);
        ::unlink(path.c_str());
        return failure(path, EIO);
    }
    return HeldFile(path, fd);
}

std::optional<HeldFile> HeldFile::holdIfSame(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    if (!plainFile(fd) || !readsBack(fd, data)) {
        ::close(fd);
        return std::nullopt;
    }
    return HeldFile(path, fd);
}

std::string HeldFile::finalPath() const {
    char buf[PATH_MAX];
    std::string self = "/proc/self/fd/" + std::to_string(handle_.get());
    // readlink adds no terminator, so the text is built from the returned length; on failure the
    // original path stands in.
    ssize_t n = !handle_.isOpen() ? -1 : ::readlink(self.c_str(), buf, sizeof buf - 1);
    return n < 0 ? path_ : std::string(buf, static_cast<size_t>(n));
}

}  // namespace orsan::platform
