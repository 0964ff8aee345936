#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "platform/data_folder.h"
#include "platform/posix/descriptors.h"

namespace orsan::platform {

namespace {

bool writeAll(int fd, std::string_view data) {
    // One call: the kernel appends it whole for O_APPEND on a local file.
    ssize_t n = ::write(fd, data.data(), data.size());
    // A short write counts as failure and is not resumed, since a second call could let another
    // appender's data in between.
    return n == static_cast<ssize_t>(data.size());
}

// Where a path's file is opened: a name in the held data directory relative to it, with
// no link at the name followed; any other path as it is.
struct Location {
    int dir = AT_FDCWD;
    std::string name;
    int noFollow = 0;
};

// False (errno set) when the path is in the held data directory but that failed its check.
bool locate(const std::string& path, Location& out) {
    DataDirEntry e = dataDirEntry(path);
    if (!e.inHeld) {
        out = {AT_FDCWD, path, 0};
        return true;
    }
    if (e.folder < 0) {
        errno = ENOENT;
        return false;
    }
    out = {static_cast<int>(e.folder), e.name, O_NOFOLLOW};
    return true;
}

int openPath(const std::string& path, int flags, int perms = 0) {
    Location at;
    if (!locate(path, at)) return -1;
    return ::openat(at.dir, at.name.c_str(), flags | at.noFollow | O_CLOEXEC, perms);
}

bool openAndWrite(const std::string& path, std::string_view data, int flags, int perms) {
    int fd = openPath(path, flags | O_WRONLY | O_CREAT, perms);
    if (fd < 0) return false;
    bool ok = writeAll(fd, data);
    ::close(fd);
    return ok;
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool appendToFile(const std::string& path, std::string_view data, int permissionBits) {
    return openAndWrite(path, data, O_APPEND, permissionBits);
}

bool writeWholeFile(const std::string& path, std::string_view data, int permissionBits) {
    // O_TRUNC empties the file before the write, so a failure leaves it empty or partial;
    // replaceFile keeps the old content in that case.
    return openAndWrite(path, data, O_TRUNC, permissionBits);
}

bool replaceFile(const std::string& path, std::string_view data, int permissionBits) {
    static std::atomic<unsigned> counter{0};
    // A name of its own per write, created exclusively: two writers never share a file, and a
    // link planted under the name is not followed.
    Location at;
    if (!locate(path, at)) return false;
    std::string temp;
    int fd = -1;
    for (int i = 0; i < 16 && fd < 0; ++i) {
        temp = at.name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::openat(at.dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissionBits);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = posix::writeFully(fd, data) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::renameat(at.dir, temp.c_str(), at.dir, at.name.c_str()) != 0) {
        ::unlinkat(at.dir, temp.c_str(), 0);
        return false;
    }
    // The rename itself lasts only once the folder's entry is on the disk. The new content
    // is in place by now, whether that flush succeeds or not.
    if (at.dir != AT_FDCWD) {
        ::fsync(at.dir);
        return true;
    }
    int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

fileContent readFileAtMost(const std::string& path, std::size_t maxBytes) {
    int fd = openPath(path, O_RDONLY);
    if (fd < 0) {
        bool missing = errno == ENOENT || errno == ENOTDIR;
        return {missing ? fileState::missing : fileState::unreadable, {}};
    }
    fileContent out = posix::readToEnd(fd, maxBytes);
    ::close(fd);
    return out;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    int fd = openPath(path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    fileContent got = posix::readToEnd(fd, SIZE_MAX);
    ::close(fd);
    if (got.state != fileState::ok) return std::nullopt;
    return std::move(got.data);
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
    Location at;
    struct stat st {};
    if (!locate(path, at) || ::fstatat(at.dir, at.name.c_str(), &st, at.noFollow ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool removeFile(const std::string& path) {
    Location at;
    return locate(path, at) && ::unlinkat(at.dir, at.name.c_str(), 0) == 0;
}

bool makeDirectories(const std::string& path, int permissionBits) {
    std::error_code ec;
    std::filesystem::path p(path);
    std::filesystem::path partial;
    for (const auto& part : p) {
        partial /= part;
        // For "/a/b" partial grows through "/", "/a" and "/a/b"; the root and folders already
        // there are skipped.
        if (partial == partial.root_path() || std::filesystem::is_directory(partial, ec)) continue;
        // EEXIST is accepted because another process may create the folder between the check and
        // this call.
        if (::mkdir(partial.c_str(), permissionBits) != 0 && errno != EEXIST) return false;
    }
    return true;
}

std::optional<NoFollowFile> NoFollowFile::open(const std::string& path) {
    int fd = openPath(path, O_PATH | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return NoFollowFile(path, fd);
}

std::optional<std::string> NoFollowFile::read(std::size_t limit) {
    struct stat st {};
    if (!handle_.isOpen() || ::fstat(static_cast<int>(handle_.get()), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
    // The descriptor names the file itself; opening it again for reading cannot land elsewhere.
    std::string self = "/proc/self/fd/" + std::to_string(handle_.get());
    // An O_PATH descriptor cannot be read from, hence the second open.
    int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    fileContent got = posix::readToEnd(fd, limit);
    ::close(fd);
    if (got.state != fileState::ok) return std::nullopt;
    return std::move(got.data);
}

bool NoFollowFile::remove() {
    struct stat held {}, named {};
    Location at;
    bool same = handle_.isOpen() && ::fstat(static_cast<int>(handle_.get()), &held) == 0 && locate(path_, at) &&
                ::fstatat(at.dir, at.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino;
    handle_.close();
    // unlink never follows a link at the last name.
    return same && ::unlinkat(at.dir, at.name.c_str(), 0) == 0;
}

std::string getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // An unset variable and an empty one come out alike, and userConfigDir treats both as absent.
    return v ? std::string(v) : std::string();
}

std::optional<std::string> userConfigDir() {
    std::string xdg = getEnv("XDG_CONFIG_HOME");
    if (!xdg.empty()) return xdg;
    std::string home = getEnv("HOME");
    if (home.empty()) return std::nullopt;
    return home + "/.config";
}

std::string joinPath(const std::string& folder, const std::string& name) {
    // Without this case an empty folder would turn the relative "name" into "/name".
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace orsan::platform
