#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace orsan::proxy {

enum class Severity { debug, info, warning, error };

// The engine's error log: one shared-format log line per record, appended with one write,
// so it interleaves safely with other processes' lines in the same file. Records below
// the configured level are dropped. Thread-safe.
class ErrorLog {
public:
    // An empty path writes nothing. level: debug, info, warning, error or none (anything
    // else means warning).
    ErrorLog(std::string path, std::string_view level);
    ErrorLog() = default;

    bool enabled(Severity severity) const;
    // sessionID 0: an engine-wide record.
    void write(Severity severity, std::uint32_t sessionID, std::string_view text) const;
    void warning(std::uint32_t sessionID, std::string_view text) const {
        write(Severity::warning, sessionID, text);
    }
    void info(std::uint32_t sessionID, std::string_view text) const {
        write(Severity::info, sessionID, text);
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool none_ = true;
    Severity min_ = Severity::warning;
};

}  // namespace orsan::proxy
