/*
 * Real child processes are started here to check argument passing, pipes, waiting, killing and
 * failed starts. Most tests go through startChild() and use the test child program, whose first
 * argument selects what it does. Two further tests check the path of the running executable and
 * the text of Windows command lines, the latter without starting anything.
 */
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/child.h"

namespace orsan::platform {
namespace {

using namespace std::chrono_literals;

// A failed start is recorded as a test failure and gives nullptr, so callers assert on the result
// before using it. ASSERT_TRUE cannot stand here because it needs a function that returns void.
std::unique_ptr<Child> startChild(std::vector<std::string> args, ChildInput in, ChildOutput out) {
    auto child = Child::start({test::testChildPath(), std::move(args), in, out});
    EXPECT_TRUE(child) << (child ? "" : child.error().text());
    return child ? std::move(child).value() : nullptr;
}

TEST(Process, ArgumentsArriveUnchanged) {
    // Blanks, empty strings, quotes and backslashes before a quote or at the end are the places
    // where quoting for a Windows command line can go wrong.
    std::vector<std::string> args = {
        "plain", "two words", "", "tab\there", "quote\"inside", "\"", "trailing\\", "blank and trailing\\",
        "\\\\server\\share\\", "a\\\\\"b", "  ", "ends with quote\"", "c:\\dir with blank\\", "имя с пробелом",
        "a\\b\\\\c",
    };
    std::vector<std::string> childArgs = {"args"};
    childArgs.insert(childArgs.end(), args.begin(), args.end());
    auto child = startChild(childArgs, ChildInput::null, ChildOutput::pipe);
    ASSERT_TRUE(child);
    std::string expected;
    // The brackets make empty and blank arguments visible: "" becomes "[]" and two blanks become
    // "[  ]".
    for (const auto& a : args) expected += "[" + a + "]\n";
    // The output is read to its end before the wait; a child blocked on a full pipe would never
    // exit.
    EXPECT_EQ(child->output()->readAll(), expected);
    EXPECT_EQ(child->wait(), 0);
}

TEST(Process, PipedInputAndOutputWithErrorsDropped) {
    auto cat = startChild({"cat"}, ChildInput::pipe, ChildOutput::pipe);
    ASSERT_TRUE(cat);
    EXPECT_TRUE(cat->input()->write("hello\n"));
    // Closing the input is what lets the child finish; without it readAll() would wait for an end
    // that never comes.
    cat->input()->close();
    EXPECT_FALSE(cat->input()->write("late\n"));
    EXPECT_EQ(cat->output()->readAll(), "hello\n");
    EXPECT_EQ(cat->wait(), 0);

    auto mixed = startChild({"mixed"}, ChildInput::null, ChildOutput::pipe);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->output()->readAll(), "out1\nout2\n");
    EXPECT_EQ(mixed->wait(), 0);
}

TEST(Process, WaitPollAndKill) {
    auto child = startChild({"sleep", "60000"}, ChildInput::null, ChildOutput::null);
    ASSERT_TRUE(child);
    // An empty result means the child is still running, both from poll() and from a waitFor() that
    // ran out of time.
    EXPECT_FALSE(child->poll());
    EXPECT_FALSE(child->waitFor(100ms));
    child->kill();
    auto status = child->waitFor(30s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    // Once the exit has been seen, the status can be asked for again and stays the same.
    EXPECT_EQ(child->poll(), status);
    EXPECT_EQ(child->wait(), *status);
    child->kill();  // after the exit: harmless

    auto quick = startChild({"exit", "7"}, ChildInput::null, ChildOutput::null);
    ASSERT_TRUE(quick);
    // A timeout fails here as well, since an empty optional does not equal 7.
    EXPECT_EQ(quick->waitFor(30s), 7);
}

// A child started later must not hold a copy of an earlier child's input: the earlier
// one would never see the end of its input.
TEST(Process, LaterChildHoldsNoCopyOfAnEarlierPipe) {
    auto first = startChild({"cat"}, ChildInput::pipe, ChildOutput::pipe);
    auto second = startChild({"cat"}, ChildInput::pipe, ChildOutput::pipe);
    ASSERT_TRUE(first && second);
    first->input()->close();
    EXPECT_TRUE(first->waitFor(30s)) << "the first child's input stayed open";
    // The second child must still be running, which shows that closing the first input ended only
    // the first child.
    EXPECT_FALSE(second->poll());
    second->input()->close();
    EXPECT_TRUE(second->waitFor(30s));
}

TEST(Process, StartFailures) {
    // A program that does not exist must make start() itself fail, with an error that names it.
    auto missing = Child::start({test::testBinaryDir() + "/no-such-program", {}, ChildInput::null, ChildOutput::pipe});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("no-such-program"), std::string::npos);
}

TEST(Process, ExecutablePath) {
    auto self = executablePath();
    ASSERT_TRUE(self);
    EXPECT_NE(self->find("test_platform"), std::string::npos) << *self;
}

TEST(Process, WindowsCommandLine) {
    // An argument is quoted only if it is empty or has a blank or a quote in these cases. The
    // backslash ending "blank dir\" is doubled so that it does not escape the closing quote, while
    // "end\" has no blank and stays as it is.
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {"C:\\Windows\\System32\\netsh.exe", {"interface", "ip"}, "C:\\Windows\\System32\\netsh.exe interface ip"},
        {"C:\\Program Files\\x.exe", {}, "\"C:\\Program Files\\x.exe\""},
        {"x", {"name=Orsan VPN", "", "a\\b"}, "x \"name=Orsan VPN\" \"\" a\\b"},
        {"x", {"say \"hi\"", "dir\\ ", "end\\"}, "x \"say \\\"hi\\\"\" \"dir\\ \" end\\"},
        {"x", {"blank dir\\"}, "x \"blank dir\\\\\""},
    };
    for (const auto& c : cases) EXPECT_EQ(windowsCommandLine(c.program, c.args), c.line);
}

}  // namespace
}  // namespace orsan::platform
