#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "support/child.h"
#include "support/temp_env.h"
#include "tunnel/runner.h"

namespace orsan {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
const char* const exeSuffix = ".exe";
const char* const pathSeparator = ";";
#else
const char* const exeSuffix = "";
const char* const pathSeparator = ":";
#endif

// A folder on PATH that holds copies of the test child under tool names.
class ToolPath : public ::testing::Test {
protected:
    void SetUp() override {
        tools_ = env_.root() / "tools";
        fs::create_directories(tools_);
        path_.emplace("PATH", tools_.string() + pathSeparator + test::testBinaryDir());
    }
    void addTool(const std::string& name, const fs::path& dir) {
        fs::create_directories(dir);
        fs::copy_file(test::testChildPath(), dir / (name + exeSuffix), fs::copy_options::overwrite_existing);
    }

    test::TempAppData env_;
    fs::path tools_;
    std::optional<test::ScopedEnv> path_;
};

TEST_F(ToolPath, RunCapturesBothStreamsInOrder) {
    RunResult r = run("orsan_test_child", {"mixed"});
    EXPECT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.output, "out1\nerr1\nout2\n");
}

TEST_F(ToolPath, RunReportsExitStatusAndKeepsOutput) {
    RunResult r = run("orsan_test_child", {"exit", "3"});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "exit status 3");
    EXPECT_EQ(r.output, "bye\n");
}

TEST_F(ToolPath, MissingToolAndNoLookupInWorkingDirectory) {
    // The working directory holds the tool, and PATH even names it relatively.
    addTool("orsan_cwd_tool", env_.cwd());
    test::ScopedEnv relative("PATH", std::string(".") + pathSeparator + pathSeparator + tools_.string());
    for (const char* tool : {"orsan_no_such_tool", "orsan_cwd_tool"}) {
        RunResult r = run(tool, {});
        ASSERT_TRUE(r.error) << tool;
        EXPECT_NE(r.error->text().find(tool), std::string::npos) << r.error->text();
        EXPECT_EQ(r.output, "");
    }
}

TEST_F(ToolPath, NetshTexts) {
    addTool("netsh", tools_);
    std::vector<std::string> args = {"interface", "ipv4", "set", "dnsservers", "name=Orsan VPN", "source=dhcp"};
    std::string cmd = "netsh interface ipv4 set dnsservers name=Orsan VPN source=dhcp: ";
    struct Case {
        std::string output;
        std::string status;
        std::optional<std::string> error;
    } cases[] = {
        {"Ok.\r\n\r\n", "0", std::nullopt},
        {"", "1", cmd},
        {"\r\n\r\nThe object is already in the file.\r\n\r\n", "1", cmd + "The object is already in the file."},
        {" \tline one\r\nline two\n\n", "1", cmd + "line one\r\nline two"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv out("ORSAN_FAKE_OUTPUT", c.output);
        test::ScopedEnv status("ORSAN_FAKE_STATUS", c.status);
        Failure f = netsh(args);
        EXPECT_EQ(f.has_value(), c.error.has_value()) << c.output;
        if (f && c.error) {
            EXPECT_EQ(f->text(), *c.error);
        }
    }
    fs::remove(tools_ / (std::string("netsh") + exeSuffix));
    Failure missing = netsh({"a", "b"});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->text(), "netsh a b: ");
}

class RecordingRunner : public CommandRunner {
public:
    RunResult run(const std::string& tool, const std::vector<std::string>& args) override {
        calls.push_back(tool + " " + args.at(0));
        return {"", std::nullopt};
    }
    std::vector<std::string> calls;
};

TEST(Runner, ScopedRunnerReplacesAndRestores) {
    RecordingRunner outer, inner;
    {
        ScopedRunner a(outer);
        {
            ScopedRunner b(inner);
            run("route", {"print"});
        }
        EXPECT_FALSE(netsh({"x"}));
    }
    EXPECT_EQ(inner.calls, std::vector<std::string>{"route print"});
    EXPECT_EQ(outer.calls, std::vector<std::string>{"netsh x"});
}

}  // namespace
}  // namespace orsan
