#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/runner.h"

namespace orsan::test {

// Records every command instead of running it. fail decides per command: an output text
// makes that command fail with it.
class RecordingRunner final : public CommandRunner {
public:
    using Command = std::vector<std::string>;  // the tool, then its arguments

    std::function<std::optional<std::string>(const Command&)> fail;

    RunResult run(const std::string& tool, const std::vector<std::string>& args) override {
        Command c{tool};
        c.insert(c.end(), args.begin(), args.end());
        std::lock_guard lock(mu_);
        commands_.push_back(c);
        if (fail)
            if (auto out = fail(c)) return {*out, Error("exit status 1")};
        return {"Ok.\r\n", std::nullopt};
    }

    std::vector<Command> commands() const {
        std::lock_guard lock(mu_);
        return commands_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Command> commands_;
};

}  // namespace orsan::test
