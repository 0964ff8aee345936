/*
 * Finds the per-user data directory and keeps the one process-wide record of its held handle.
 * holdDataDir fills the record, dataDirEntry uses it to map a path to that handle and a bare name,
 * and letGoOfDataDir clears it; one mutex guards it throughout.
 */
#include "platform/datadir.h"

#include <mutex>

#include "platform/data_folder.h"
#include "platform/files.h"
#include "platform/os_handle.h"

namespace orsan {

namespace {

std::string dataDirPath() {
    std::string parent = platform::getEnv("APPDATA");
    if (parent.empty()) parent = platform::userConfigDir().value_or("");
    return platform::joinPath(parent, "OrsanVPN");
}

struct Held {
    std::mutex mu;
    bool active = false;
    std::string path;
    platform::OsHandle folder;
};

Held& held() {
    static Held* h = new Held;  // used until the very end of the process
    return *h;
}

bool isSeparator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

}  // namespace

std::string dataDir() {
    std::string dir = dataDirPath();
    {
        std::lock_guard lock(held().mu);
        if (held().active && held().path == dir) return dir;
    }
    // 448 is octal 0700: access for the owner only.
    platform::makeDirectories(dir, 448);
    return dir;
}

Failure holdDataDir() {
    std::string dir = dataDirPath();
    Result<std::intptr_t> folder = platform::openFolderBelow(platform::userProfileDir(), dir);
    Held& h = held();
    std::lock_guard lock(h.mu);
    // Set even when opening failed: the handle is then -1, and dataDirEntry still claims the paths
    // in the directory instead of letting them pass as ordinary ones.
    h.active = true;
    h.path = dir;
    h.folder = platform::OsHandle(folder ? *folder : -1);
    if (!folder) return folder.error();
    return std::nullopt;
}

std::string logPath() { return dataFile("log.txt"); }

std::string dataFile(const std::string& name) { return platform::joinPath(dataDir(), name); }

}  // namespace orsan

namespace orsan::platform {

void letGoOfDataDir() {
    Held& h = held();
    std::lock_guard lock(h.mu);
    h.active = false;
    h.path.clear();
    h.folder.close();
}

DataDirEntry dataDirEntry(const std::string& path) {
    Held& h = held();
    std::lock_guard lock(h.mu);
    if (!h.active || path.size() <= h.path.size() || path.compare(0, h.path.size(), h.path) != 0) return {};
    std::string rest = path.substr(h.path.size());
    if (!h.path.empty() && !isSeparator(h.path.back())) {
        // The prefix must end at a separator: with "/a/b" held, "/a/bc" is no entry, while
        // "/a/b/c" gives "c".
        if (!isSeparator(rest[0])) return {};
        rest.erase(0, 1);
    }
    // Deeper paths are not entries. Where a backslash separates, a colon is refused too, as it
    // would name a file's alternate stream.
    for (char c : rest)
        if (isSeparator(c) || (c == ':' && isSeparator('\\'))) return {};
    if (rest.empty() || rest == "." || rest == "..") return {};
    return {true, h.folder.get(), rest};
}

}  // namespace orsan::platform
