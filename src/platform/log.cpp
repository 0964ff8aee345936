/*
 * Appends stamped lines to the log and drops it once too large.
 */
#include "platform/log.h"

#include "base/logline.h"
#include "platform/datadir.h"
#include "platform/files.h"

namespace orsan {

void logMessage(std::string_view message) {
    // 384 is octal 0600: owner only.
    platform::appendToFile(logPath(), logLine(localNow(), message), 384);
}

void trimLog() {
    std::string path = logPath();
    auto size = platform::fileSize(path);
    // Exactly 1048576 bytes is kept.
    if (size && *size > 1048576) platform::removeFile(path);
}

}  // namespace orsan
