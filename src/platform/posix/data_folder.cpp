#include "platform/data_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format.h"
#include "platform/files.h"
#include "platform/posix/descriptors.h"
#include "platform/texts.h"

namespace orsan::platform {

std::vector<std::string> namesIn(std::intptr_t folder) {
    std::vector<std::string> names;
    int fd = ::openat(static_cast<int>(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0) ::close(fd);
        return names;
    }
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

std::string userProfileDir() { return getEnv("HOME"); }

Result<std::intptr_t> openFolderBelow(const std::string& base, const std::string& given) {
    std::string path = posix::absolutePath(given);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Elsewhere than below the profile only the folder itself is checked: the system's
    // own layout has links (/var/run, for one).
    size_t parent = path.rfind('/');
    std::string start = parent == 0 ? "/" : path.substr(0, parent);
    std::string rest = path.substr(parent + 1);
    std::string root = base;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (!root.empty() && root[0] == '/' && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        path[root.size()] == '/') {
        start = root;
        rest = path.substr(root.size() + 1);
    }
    // The start may itself be reached through links: they are the system's layout.
    int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error(sformat("%s: %s", path, std::strerror(errno)));
    size_t at = 0;
    while (at <= rest.size()) {
        size_t end = rest.find('/', at);
        if (end == std::string::npos) end = rest.size();
        std::string part = rest.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            ::close(fd);
            return Error(sformat(texts::linkInPath, path));
        }
        if (::mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
            int e = errno;
            ::close(fd);
            return Error(sformat("%s: %s", path, std::strerror(e)));
        }
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        struct stat st {};
        bool link = next < 0 && ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        ::close(fd);
        if (next < 0) return Error(link ? sformat(texts::linkInPath, path) : sformat("%s: %s", path, std::strerror(e)));
        fd = next;
    }
    return static_cast<std::intptr_t>(fd);
}

}  // namespace orsan::platform
