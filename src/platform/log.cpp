#include "platform/log.h"

#include "base/logline.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/texts.h"

namespace orsan {

namespace {

constexpr std::uint64_t logLimit = 1048576;

}  // namespace

void appendLogLine(const std::string& path, std::string_view line) {
    // Checked before each line, since the tray and the engine child append to one file.
    auto size = platform::fileSize(path);
    if (size && *size + line.size() > logLimit && platform::removeFile(path)) {
        platform::appendToFile(path, logLine(localNow(), platform::texts::logRestarted), 384);
    }
    platform::appendToFile(path, line, 384);
}

void logMessage(std::string_view message) { appendLogLine(logPath(), logLine(localNow(), message)); }

void trimLog() {
    std::string path = logPath();
    auto size = platform::fileSize(path);
    if (size && *size > logLimit) platform::removeFile(path);
}

}  // namespace orsan
