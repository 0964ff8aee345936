/*
 * Builds paths inside one per-user folder, trying to create it on each request.
 */
#include "platform/datadir.h"

#include "platform/files.h"

namespace orsan {

std::string dataDir() {
    std::string parent = platform::getEnv("APPDATA");
    // With neither folder known, the result is the relative path "OrsanVPN".
    if (parent.empty()) parent = platform::userConfigDir().value_or("");
    std::string dir = platform::joinPath(parent, "OrsanVPN");
    // 448 is octal 0700: owner only.
    platform::makeDirectories(dir, 448);
    return dir;
}

std::string logPath() { return dataFile("log.txt"); }

std::string dataFile(const std::string& name) { return platform::joinPath(dataDir(), name); }

}  // namespace orsan
