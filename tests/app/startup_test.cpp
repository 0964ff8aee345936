#include <gtest/gtest.h>

#include <functional>

#include "app/startup.h"
#include "base/format.h"
#include "base/text.h"
#include "orsan/settings.h"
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

// Records every start-up step in order, with what the test decides the steps answer.
struct StartupRecorder {
    bool first = true, isNew = false, legacy = false, wanted = false;
    std::vector<std::string> steps;

    startupOps ops() {
        auto step = [this](std::string name) { return [this, name] { steps.push_back(name); }; };
        startupOps o;
        o.ignoreBrokenPipe = step("ignoreBrokenPipe");
        o.singleInstance = [this] { return steps.push_back("singleInstance"), first; };
        o.messageBox = [this](const std::string& text) { steps.push_back("messageBox " + text); };
        o.removeReplaceLeftovers = step("removeReplaceLeftovers");
        o.trimLog = step("trimLog");
        o.osVersion = [this] { return steps.push_back("osVersion"), std::string("10.0.19045"); };
        o.log = [this](const std::string& line) { steps.push_back("log " + line); };
        o.cleanupTun = step("cleanupTun");
        o.removeLeftoverDnsGuard = step("removeLeftoverDnsGuard");
        o.restoreSystemProxy = step("restoreSystemProxy");
        o.identityIsNew = [this] { return steps.push_back("loadDevice"), isNew; };
        o.legacyAutostart = [this] { return steps.push_back("legacyAutostart"), legacy; };
        o.autostartWanted = [this](bool l, bool n) {
            steps.push_back("autostartWanted " + std::to_string(l) + std::to_string(n));
            return wanted;
        };
        o.settleAutostart = [this](bool on) { steps.push_back("settleAutostart " + std::to_string(on)); };
        o.runTrayMenu = step("runTrayMenu");
        return o;
    }
};

// The start-up steps in their order; the clean-up of an earlier run comes before anything
// that could start a new tunnel, and a second tray process touches nothing.
TEST(Startup, StepsInOrder) {
    using Steps = std::vector<std::string>;
    const Steps before = {"ignoreBrokenPipe", "singleInstance", "removeReplaceLeftovers", "trimLog", "osVersion",
                          sformat("log запуск, версия %s, Windows 10.0.19045", settings::programVersion),
                          "cleanupTun", "removeLeftoverDnsGuard", "restoreSystemProxy", "loadDevice",
                          "legacyAutostart"};
    auto plus = [](Steps a, const Steps& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::function<void(StartupRecorder&)> arrange;
        Steps want;
    };
    const Case cases[] = {
        {"second tray", [](auto& r) { r.first = false; },
         {"ignoreBrokenPipe", "singleInstance", std::string("messageBox ") + alreadyRunningText}},
        {"autostart kept off", [](auto&) {}, plus(before, {"autostartWanted 00", "runTrayMenu"})},
        {"autostart written", [](auto& r) { r.isNew = r.legacy = r.wanted = true; },
         plus(before, {"autostartWanted 11", "settleAutostart 1", "runTrayMenu"})},
    };
    for (const Case& c : cases) {
        StartupRecorder r;
        c.arrange(r);
        EXPECT_EQ(trayMain(r.ops()), 0) << c.name;
        EXPECT_EQ(r.steps, c.want) << c.name;
    }
}

}  // namespace
}  // namespace orsan
