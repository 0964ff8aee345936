#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/posix/descriptors.h"
#include "platform/program_copy.h"

namespace orsan::platform {

Result<ProgramImage> readProgramImage() {
    // The running file itself, also when it was renamed or another stands at its name.
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(std::string("/proc/self/exe: ") + std::strerror(errno));
    fileContent content = posix::readToEnd(fd, SIZE_MAX);
    char buf[PATH_MAX];
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(self.c_str(), buf, sizeof buf - 1);
    ::close(fd);
    if (content.state != fileState::ok) return Error(std::string("/proc/self/exe: ") + std::strerror(EIO));
    return ProgramImage{n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n)), std::move(content.data)};
}

}  // namespace orsan::platform
