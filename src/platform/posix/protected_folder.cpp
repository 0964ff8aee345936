#include "platform/protected_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format.h"
#include "platform/texts.h"
#include "platform/datadir.h"
#include "platform/posix/descriptors.h"

namespace orsan::platform {

namespace {

using texts::linkInPath;
using texts::notAdminsOnly;

}  // namespace

Result<ProtectedFolder> ProtectedFolder::open() { return openAt(dataDir()); }

Result<ProtectedFolder> ProtectedFolder::openAt(const std::string& given) {
    std::string path = posix::absolutePath(given);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (size_t i = path.find('/', 1); ; i = path.find('/', i + 1)) {
        std::string part = path.substr(0, i);
        struct stat st {};
        if (::lstat(part.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Error(sformat(linkInPath, path));
        if (i == std::string::npos) break;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error(sformat("%s: %s", path, std::strerror(errno)));
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        return Error(e == ELOOP ? sformat(linkInPath, path) : sformat("%s: %s", path, std::strerror(e)));
    }
    ProtectedFolder folder(path, fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error(sformat("%s: %s", path, std::strerror(errno)));
    if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 022)) return Error(sformat(notAdminsOnly, path));
    // What was opened is what the path names now, with no link on the way.
    char resolved[PATH_MAX];
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(self.c_str(), resolved, sizeof resolved - 1);
    if (n < 0 || std::string(resolved, static_cast<size_t>(n)) != path) return Error(sformat(linkInPath, path));
    return folder;
}

}  // namespace orsan::platform
