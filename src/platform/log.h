#pragma once
#include <string>
#include <string_view>

#include "base/format.h"

namespace orsan {

// Appends a finished line to a log file; a line that would take the file past 1 MiB starts
// it anew, with a line that says so. Silent on every failure.
void appendLogLine(const std::string& path, std::string_view line);

// Appends one time-stamped line to the log; silent on every failure.
void logMessage(std::string_view message);

template <class... Args>
void logf(std::string_view format, const Args&... args) {
    logMessage(sformat(format, args...));
}

// Deletes the log when it is larger than 1 MiB.
void trimLog();

}  // namespace orsan
