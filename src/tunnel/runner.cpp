/*
 * Starts command-line tools, collects their output and turns a non-zero exit into an error. The
 * free functions go to the runner stored in current, or to the system one when it is null. The two
 * concrete runners differ in how they find the program and share runProgram for the rest.
 */
#include "tunnel/runner.h"

#include <atomic>

#include "base/format.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace orsan {

namespace {

RunResult runProgram(const Result<std::string>& path, const std::vector<std::string>& args) {
    if (!path) return {"", path.error()};
    auto child = platform::Child::start(
        {*path, args, platform::ChildInput::null, platform::ChildOutput::pipeWithErrors, true});
    if (!child) return {"", child.error()};
    // Read to the end first: a tool that fills the pipe would never exit otherwise.
    std::string output = platform::toolOutputText((*child)->output()->readAll());
    std::int64_t status = (*child)->wait();
    // The output is kept beside the error because netsh builds its message from it.
    if (status != 0) return {std::move(output), Error(sformat("exit status %d", status))};
    return {std::move(output), std::nullopt};
}

class SystemRunner : public CommandRunner {
public:
    RunResult run(const std::string& tool, const std::vector<std::string>& args) override {
        return runProgram(platform::systemToolPath(tool), args);
    }
};

// Not owned: an installed runner must outlive the ScopedRunner that put it here.
std::atomic<CommandRunner*> current{nullptr};

CommandRunner& activeRunner() {
    CommandRunner* r = current.load();
    return r ? *r : systemRunner();
}

}  // namespace

CommandRunner& systemRunner() {
    static SystemRunner runner;
    return runner;
}

FolderRunner::FolderRunner(std::string folder) : folder_(std::move(folder)) {}

RunResult FolderRunner::run(const std::string& tool, const std::vector<std::string>& args) {
    return runProgram(platform::findProgram(platform::joinPath(folder_, tool)), args);
}

ScopedRunner::ScopedRunner(CommandRunner& runner) : previous_(current.exchange(&runner)) {}

// Nested scopes have to end in reverse order, or an older runner would be put back too early.
ScopedRunner::~ScopedRunner() { current.store(previous_); }

RunResult run(const std::string& tool, const std::vector<std::string>& args) {
    return activeRunner().run(tool, args);
}

Failure netsh(const std::vector<std::string>& args) {
    RunResult r = run("netsh", args);
    if (!r.error) return std::nullopt;
    return Error(sformat("netsh %s: %s", join(args, " "), trimSpace(r.output)));
}

}  // namespace orsan
