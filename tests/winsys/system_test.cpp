#include <gtest/gtest.h>

#include <regex>

#include "platform/process.h"
#include "support/child.h"
#include "support/lines.h"
#include "support/temp_env.h"
#include "winsys/system.h"

namespace orsan {
namespace {

using namespace std::chrono_literals;
using platform::Child;
using platform::ChildInput;
using platform::ChildOutput;

std::unique_ptr<Child> instanceChild(ChildInput in) {
    auto c = Child::start({test::testChildPath(), {"instance"}, in, ChildOutput::pipe});
    EXPECT_TRUE(c);
    return c ? std::move(c).value() : nullptr;
}

// Real processes: the first holds the guard until its input ends; a second one started
// meanwhile is told so (on Windows through error 183 of the named mutex).
TEST(SingleInstance, SecondProcessIsRefusedUntilTheFirstEnds) {
    test::TempAppData env;
    auto first = instanceChild(ChildInput::pipe);
    ASSERT_TRUE(first);
    ASSERT_EQ(test::readLine(*first->output()), "first\n");

    auto second = instanceChild(ChildInput::null);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->output()->readAll(), "second\n");
    EXPECT_EQ(second->wait(), 0);
    EXPECT_FALSE(singleInstance()) << "this process, too, finds the guard held";

    first->input()->close();
    ASSERT_TRUE(first->waitFor(30s));

    auto third = instanceChild(ChildInput::pipe);
    ASSERT_TRUE(third);
    EXPECT_EQ(test::readLine(*third->output()), "first\n");
    third->input()->close();
    EXPECT_TRUE(third->waitFor(30s));
}

TEST(OsVersion, ThreeDecimalNumbers) {
    std::string v = osVersion();
    EXPECT_TRUE(std::regex_match(v, std::regex(R"(\d+\.\d+\.\d+)"))) << v;
    EXPECT_NE(v, "0.0.0");
}

}  // namespace
}  // namespace orsan
