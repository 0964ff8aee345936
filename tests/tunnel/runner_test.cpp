#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#endif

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

// A folder that holds copies of the test child under tool names: on PATH natively; on
// Windows, where the system tools come from the system directory alone, the runner's folder.
class ToolPath : public ::testing::Test {
protected:
    // The folder has to exist and hold the child before a test calls run.
    void SetUp() override {
        tools_ = env_.root() / "tools";
        fs::create_directories(tools_);
        // The tools folder comes first, so a copy hides a system tool of the same name. The test
        // binary's folder follows, because outside Windows orsan_test_child is not copied.
        path_.emplace("PATH", tools_.string() + pathSeparator + test::testBinaryDir());
#ifdef _WIN32
        addTool("orsan_test_child", tools_);
        folder_ = std::make_unique<FolderRunner>(tools_.string());
        scoped_ = std::make_unique<ScopedRunner>(*folder_);
#endif
    }
    void addTool(const std::string& name, const fs::path& dir) {
        fs::create_directories(dir);
        fs::copy_file(test::testChildPath(), dir / (name + exeSuffix), fs::copy_options::overwrite_existing);
    }

    // Destruction goes from the bottom up: the scoped runner is taken out before the runner it
    // refers to is freed, then PATH is restored, and the temporary folder goes last.
    test::TempAppData env_;
    fs::path tools_;
    std::optional<test::ScopedEnv> path_;
    std::unique_ptr<CommandRunner> folder_;
    std::unique_ptr<ScopedRunner> scoped_;
};

TEST_F(ToolPath, RunCapturesBothStreamsInOrder) {
    RunResult r = run("orsan_test_child", {"mixed"});
    EXPECT_FALSE(r.error) << r.error->text();
    // Both streams end up in one string in the order of writing, so an error line stays beside the
    // output it belongs to.
    EXPECT_EQ(r.output, "out1\nerr1\nout2\n");
}

TEST_F(ToolPath, RunReportsExitStatusAndKeepsOutput) {
    RunResult r = run("orsan_test_child", {"exit", "3"});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "exit status 3");
    EXPECT_EQ(r.output, "bye\n");
}

// Windows: a tool works in the system directory, never in ours, from where it could load a
// planted library. POSIX: ours.
TEST_F(ToolPath, WorkingFolder) {
    RunResult r = run("orsan_test_child", {"cwd"});
    ASSERT_FALSE(r.error) << r.error->text();
#ifdef _WIN32
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    EXPECT_EQ(fs::path(r.output.substr(0, r.output.size() - 1)), fs::path(std::wstring(dir, n)));
#else
    EXPECT_EQ(fs::path(r.output.substr(0, r.output.size() - 1)), fs::current_path());
#endif
}

TEST_F(ToolPath, MissingToolAndNoLookupInWorkingDirectory) {
    // The working directory holds the tool, and PATH even names it relatively.
    addTool("orsan_cwd_tool", env_.cwd());
    // Gives PATH a dot and an empty entry, both of which can mean the working directory, before
    // the tools folder. The tool there must still not be found.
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
    // The arguments are joined with plain spaces and no quotes, even around the name that contains
    // one.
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
    // The output is trimmed at both ends only: the fourth case loses its leading blank and tab and
    // the closing line feeds, but keeps the \r\n between its lines. Status 0 gives no failure
    // although there is output.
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
    // A tool that cannot be started has printed nothing, so the text ends after the colon, just as
    // for a silent failure.
    EXPECT_EQ(missing->text(), "netsh a b: ");
}

// A Russian message of a console tool arrives in the OEM code page (CP866 on a Russian
// system) and goes on as UTF-8.
TEST_F(ToolPath, OutputBecomesUtf8) {
    addTool("netsh", tools_);
    test::ScopedEnv out("ORSAN_FAKE_OUTPUT_HEX", "8EE8A8A1AAA0");
    test::ScopedEnv status("ORSAN_FAKE_STATUS", "1");
    Failure f = netsh({"x"});
    ASSERT_TRUE(f);
#ifdef _WIN32
    // The same bytes mean different letters in each code page, so the expected text depends on the
    // system the test runs on.
    if (GetOEMCP() == 866) {
        EXPECT_EQ(f->text(), "netsh x: Ошибка");
    } else if (GetOEMCP() == 437) {
        EXPECT_EQ(f->text(), "netsh x: ÄΦ¿í¬á");
    } else {
        GTEST_SKIP() << "OEM code page " << GetOEMCP();
    }
#else
    // Outside Windows the bytes pass through unconverted.
    EXPECT_EQ(f->text(), "netsh x: \x8E\xE8\xA8\xA1\xAA\xA0");
#endif
}

class RecordingRunner : public CommandRunner {
public:
    RunResult run(const std::string& tool, const std::vector<std::string>& args) override {
        // Keeps the first argument only; at() throws if a caller passes none.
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
        // Runs after the inner guard has ended, so the call must land in outer again. An empty
        // output without an error means no failure.
        EXPECT_FALSE(netsh({"x"}));
    }
    EXPECT_EQ(inner.calls, std::vector<std::string>{"route print"});
    EXPECT_EQ(outer.calls, std::vector<std::string>{"netsh x"});
}

}  // namespace
}  // namespace orsan
