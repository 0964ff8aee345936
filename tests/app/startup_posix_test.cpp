#include <gtest/gtest.h>

#include <regex>

#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/lines.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

using namespace std::chrono_literals;
using platform::Child;
using platform::ChildInput;
using platform::ChildOutput;

struct Outcome {
    std::string output;
    std::int64_t status;
};

// The tray role never runs in this machine's network namespace: each run gets a fresh
// one of its own (only a loopback device, down).
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        auto unshare = platform::findProgram("unshare");
        if (!unshare) GTEST_SKIP() << "no unshare";
        unshare_ = *unshare;
        auto probe = run({"true"}, false);
        if (probe.status != 0) GTEST_SKIP() << "cannot create a network namespace";
    }

    Outcome run(std::vector<std::string> cmd, bool program = true) {
        std::vector<std::string> args = {"-n"};
        if (program) args.push_back(ORSAN_PROGRAM);
        args.insert(args.end(), cmd.begin(), cmd.end());
        auto c = Child::start({unshare_, args, ChildInput::null, ChildOutput::pipeWithErrors});
        EXPECT_TRUE(c);
        if (!c) return {"", -1};
        std::string out = (*c)->output()->readAll();
        return {out, (*c)->wait()};
    }

    test::TempAppData env_;
    std::string unshare_;
};

TEST_F(Program, TrayStartTrimsTheLogAndWritesTheStartLine) {
    ASSERT_TRUE(platform::writeWholeFile(logPath(), std::string(1048577, 'x'), 384));
    Outcome o = run({});
    EXPECT_EQ(o.status, 0) << o.output;
    // The end of input quits the console tray at once.
    EXPECT_EQ(o.output.find("message"), std::string::npos) << o.output;
    auto log = platform::readWholeFile(logPath());
    ASSERT_TRUE(log);
    // The start line comes first; the first attempt's lines may follow it.
    std::regex start(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} запуск, версия 1\.6, Windows \d+\.\d+\.\d+\r\n[\s\S]*)");
    EXPECT_TRUE(std::regex_match(*log, start)) << *log;
}

TEST_F(Program, SecondTrayShowsTheMessageAndLeavesTheLogAlone) {
    auto holder = Child::start({test::testChildPath(), {"instance"}, ChildInput::pipe, ChildOutput::pipe});
    ASSERT_TRUE(holder);
    ASSERT_EQ(test::readLine(*(*holder)->output()), "first\n");

    Outcome o = run({"x"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.output,
              "message Orsan VPN уже запущен.\\n\\nЗначок — в трее, справа внизу возле часов (может быть спрятан "
              "под стрелкой ^).\n");
    EXPECT_FALSE(platform::fileSize(logPath())) << "the second process wrote to the log";

    // The engine role takes no guard and writes no start line.
    Outcome engine = run({"--engine"});
    EXPECT_EQ(engine.output.rfind("message", 0), std::string::npos) << engine.output;
    EXPECT_FALSE(platform::fileSize(logPath()));

    (*holder)->input()->close();
    EXPECT_TRUE((*holder)->waitFor(30s));
}

}  // namespace
}  // namespace orsan
