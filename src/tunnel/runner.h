#pragma once
#include <string>
#include <vector>

#include "base/error.h"

namespace orsan {

struct RunResult {
    std::string output;  // stdout and stderr interleaved, as UTF-8 (Windows: from the OEM code page)
    Failure error;       // failed to start, or non-zero exit status
};

// Runs system tools. Tests install a fake through ScopedRunner so that the callers'
// argument lists can be recorded without running anything.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual RunResult run(const std::string& tool, const std::vector<std::string>& args) = 0;
};

// The runner that starts the system's tools (see platform::systemToolPath): on Windows
// from the system directory only.
CommandRunner& systemRunner();

// Starts the tools found in one folder, the same way (tests).
class FolderRunner : public CommandRunner {
public:
    explicit FolderRunner(std::string folder);
    RunResult run(const std::string& tool, const std::vector<std::string>& args) override;

private:
    std::string folder_;
};

// Replaces the runner used by run() and netsh() for its lifetime (tests only).
class ScopedRunner {
public:
    explicit ScopedRunner(CommandRunner& runner);
    ~ScopedRunner();
    ScopedRunner(const ScopedRunner&) = delete;
    ScopedRunner& operator=(const ScopedRunner&) = delete;

private:
    CommandRunner* previous_;
};

// Starts the tool hidden with an argument list (never through a shell), waits for it and
// returns its combined output.
RunResult run(const std::string& tool, const std::vector<std::string>& args);

// run("netsh", args); a failure becomes "netsh <args joined by blanks>: <trimmed output>".
Failure netsh(const std::vector<std::string>& args);

}  // namespace orsan
