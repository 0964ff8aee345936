/*
 * Builds log lines from a broken-down time and supplies the current local time for them.
 */
#include "base/logline.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace orsan {

std::string logLine(const std::tm& t, std::string_view message) {
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from 0.
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string line;
    // 19 characters of stamp, one space and CR LF make 22.
    line.reserve(22 + message.size());
    line += stamp;
    line += ' ';
    line += message;
    line += "\r\n";
    return line;
}

std::tm localNow() {
    // std::localtime shares one buffer per process.
    static std::mutex mu;
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::lock_guard lock(mu);
    // The shared buffer is copied into the return value before the lock is released.
    return *std::localtime(&now);
}

}  // namespace orsan
