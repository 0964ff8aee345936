#include "proxy/error_log.h"

#include "base/logline.h"
#include "platform/log.h"
#include "proxy/texts.h"

namespace orsan::proxy {

ErrorLog::ErrorLog(std::string path, std::string_view level) : path_(std::move(path)) {
    none_ = path_.empty() || path_ == "none" || level == "none";
    if (level == "debug") min_ = Severity::debug;
    else if (level == "info") min_ = Severity::info;
    else if (level == "error") min_ = Severity::error;
    else min_ = Severity::warning;
}

bool ErrorLog::enabled(Severity severity) const {
    // Relies on Severity being declared in rising order: with the minimum at warning, an error
    // passes and an info record is dropped.
    return !none_ && severity >= min_;
}

void ErrorLog::write(Severity severity, std::uint32_t sessionID, std::string_view text) const {
    if (!enabled(severity)) return;
    std::string message(texts::logPrefix);
    if (sessionID != 0) {
        message += '[';
        message += std::to_string(sessionID);
        message += "] ";
    }
    // A record stays one line whatever its causes carry.
    for (char c : text) message += (c == '\n' || c == '\r') ? ' ' : c;
    appendLogLine(path_, logLine(localNow(), message));
}

}  // namespace orsan::proxy
