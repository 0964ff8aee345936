#include <gtest/gtest.h>

#include "app/startup.h"

namespace orsan {
namespace {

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

}  // namespace
}  // namespace orsan
