/*
 * Covers two decisions made at startup: which role the arguments select, and whether autostart is
 * wanted. The second may query the task scheduler, so a fake runner takes the place of the real
 * tool and records its calls.
 */
#include <gtest/gtest.h>

#include "app/startup.h"
#include "base/text.h"
#include "tunnel/runner.h"

namespace orsan {
namespace {

// The switch counts only as the first argument and only when it matches exactly, including case
// and trailing space.
TEST(Startup, RoleSwitch) {
    struct Case {
        std::vector<std::string> args;
        bool engine;
    } cases[] = {
        {{}, false},
        {{"--engine"}, true},
        {{"--engine", "x"}, true},
        {{"x", "--engine"}, false},
        {{"--Engine"}, false},
        {{"--ENGINE"}, false},
        {{"--engine "}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isEngineRole(c.args), c.engine);
}

class TaskQuery : public CommandRunner {
public:
    explicit TaskQuery(bool exists) : exists_(exists) {}
    // The output is empty either way, so the decision can rest only on whether the command failed.
    RunResult run(const std::string& tool, const std::vector<std::string>& args) override {
        calls.push_back(tool + " " + join(args, " "));
        return {"", exists_ ? Failure() : Error("exit status 1")};
    }
    std::vector<std::string> calls;

private:
    bool exists_;
};

TEST(Startup, AutostartDecision) {
    struct Case {
        bool legacy, isNew, taskExists;
        bool wanted, queried;
    } cases[] = {
        {true, false, false, true, false},
        {false, true, false, true, false},
        {true, true, false, true, false},
        {false, false, true, true, true},
        {false, false, false, false, true},
    };
    for (const auto& c : cases) {
        TaskQuery runner(c.taskExists);
        ScopedRunner scoped(runner);
        EXPECT_EQ(autostartWanted(c.legacy, c.isNew), c.wanted) << c.legacy << c.isNew << c.taskExists;
        std::vector<std::string> expected;
        // The task is queried only when both flags are false; either flag settles the answer
        // without running a command.
        if (c.queried) expected.push_back("schtasks /query /tn OrsanVPN");
        EXPECT_EQ(runner.calls, expected);
    }
}

}  // namespace
}  // namespace orsan
