/*
 * Starts a scripted child program through startEngine and checks how its answer, silence or exit
 * becomes a result. The tests build EngineOptions with scripted(), whose arguments tell the child
 * what to answer and what to do next, and shorten the limits where a wait is under test. A good
 * start gives an engine whose done signal fires once the child has ended; a failed one gives an
 * error text and a driver flag.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "engine/protocol.h"
#include "engine/supervisor.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

using namespace std::chrono_literals;

// The scripted child lies beside the test binary.
std::string fakeChild() {
    auto self = platform::executablePath();
    std::filesystem::path dir = std::filesystem::path(self.value()).parent_path();
#ifdef _WIN32
    return (dir / "fake_engine_child.exe").string();
#else
    return (dir / "fake_engine_child").string();
#endif
}

EngineOptions scripted(std::vector<std::string> args) {
    EngineOptions o;
    o.program = fakeChild();
    o.args = std::move(args);
    // Well above the 10 s that the answer test allows, so a start that ends in time there ended
    // through the child's answer or exit, not through this limit.
    o.answerLimit = 20s;
    return o;
}

TEST(Supervisor, AnswersThroughARealChild) {
    test::TempAppData env;
    // The backslash and n reach the child as two characters, which it is expected to turn into a
    // line feed. Upper-case OK passes with blanks or CR around it, and without a line feed if the
    // child then exits. DRIVER or ERR with no text after it comes up whole, as an ordinary error.
    struct Case {
        const char* answer;
        const char* then;
        bool ok;
        bool driver;
        const char* text;
    } cases[] = {
        {"OK\\n", "eof", true, false, ""},
        {"OK\\r\\n", "eof", true, false, ""},
        {"  OK  \\n", "eof", true, false, ""},
        {"OK", "exit", true, false, ""},
        {"ok\\n", "eof", false, false, "ok"},
        {"DRIVER нет драйвера\\n", "exit", false, true, "нет драйвера"},
        {"DRIVER\\n", "exit", false, false, "DRIVER"},
        {"ERR\\n", "exit", false, false, "ERR"},
        {"ERR конфигурация\\n", "exit", false, false, "конфигурация"},
        {"ERR без перевода строки", "exit", false, false, "без перевода строки"},
        {"-", "exit", false, false, "движок неожиданно завершился"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto started = std::chrono::steady_clock::now();
        auto r = startEngine("{}", 3, scripted({c.answer, c.then}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) {
            // An exit child may already be gone here, so done is checked before stop just for the
            // child that waits for its input to close.
            if (std::string(c.then) == "eof") {
                EXPECT_FALSE(r.value()->done.fired());
            }
            r.value()->stop();
            EXPECT_TRUE(r.value()->done.fired());
        } else {
            EXPECT_EQ(r.error().isDriver(), c.driver);
            EXPECT_EQ(r.error().text(), c.text);
        }
    }
}

TEST(Supervisor, StartLineReachesTheChild) {
    test::TempAppData env;
    std::string file = (env.root() / "start.txt").string();
    // The raw line feed inside the config would cut a one-line message in two if sent as it is;
    // 4294967295 is the largest 32-bit unsigned value.
    std::string config = "{\"log\":\n\"C:\\\\x\"}";
    auto r = startEngine(config, 4294967295u, scripted({"OK\\n", "eof", file}));
    ASSERT_TRUE(r.ok());
    r.value()->stop();
    std::ifstream in(file, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, encodeStartLine({config, 4294967295u}));
}

TEST(Supervisor, StopNeedsNoKillWhenTheChildEndsWithItsInput) {
    test::TempAppData env;
    auto r = startEngine("{}", 1, scripted({"OK\\n", "eof"}));
    ASSERT_TRUE(r.ok());
    auto e = r.value();
    e->stop();
    ASSERT_TRUE(e->done.fired());
    EXPECT_EQ(e->cmd->wait(), 0);
    e->stop();  // a second stop returns at once
}

TEST(Supervisor, SilentChildThatIgnoresItsInputIsKilled) {
    test::TempAppData env;
    EngineOptions o = scripted({"-", "hang"});
    o.answerLimit = 300ms;
    o.limits.exitWait = 200ms;
    o.limits.killWait = 10s;
    auto started = std::chrono::steady_clock::now();
    auto r = startEngine("{}", 1, o);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "движок не ответил за минуту");
    // 300 ms for the answer plus 200 ms for the exit make the lower bound. The upper bound lies
    // below killWait, so the kill has to work and not be waited out.
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 8s);
}

// A start line larger than any pipe buffer to a child that never reads: the answer limit
// still ends the attempt.
TEST(Supervisor, LimitRunsWhileTheStartLineIsStuck) {
    test::TempAppData env;
    EngineOptions o = scripted({"-", "deaf"});
    o.answerLimit = 300ms;
    o.limits.exitWait = 200ms;
    o.limits.killWait = 10s;
    auto started = std::chrono::steady_clock::now();
    auto r = startEngine(std::string(4 << 20, 'x'), 1, o);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "движок не ответил за минуту");
    EXPECT_LT(took, 8s);
}

// A line that the child takes is written; one that it does not take (it stopped reading,
// its pipe is full) ends the child after the limit, and the tray goes on.
TEST(Supervisor, LineToAChildThatStopsReadingEndsIt) {
    // size counts the line feed: 7 means six digits and the feed. Seven bytes fit in the pipe even
    // if the child does not read, so written means handed to the pipe, not taken by the child.
    struct Case {
        const char* then;
        size_t size;
        bool written;
    } cases[] = {{"eof", 7, true}, {"hang", 7, true}, {"hang", 4 << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.then) + " " + std::to_string(c.size));
        // A new folder for each case, or the log line of one could be found by another.
        test::TempAppData env;
        EngineOptions o = scripted({"OK\\n", c.then});
        o.limits.writeWait = 300ms;
        o.limits.exitWait = 200ms;
        auto r = startEngine("{}", 1, o);
        ASSERT_TRUE(r.ok());
        auto e = r.value();
        auto started = std::chrono::steady_clock::now();
        std::string line = std::string(c.size - 1, '7') + "\n";
        EXPECT_EQ(sendLine(e, line), c.written);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        auto log = platform::readWholeFile(logPath());
        bool logged = log && log.value().find("движок не читает команды, завершаю его") != std::string::npos;
        EXPECT_EQ(logged, !c.written);
        if (!c.written) {
            EXPECT_TRUE(e->done.waitFor(5s)) << "the deaf child lives on";
        } else {
            EXPECT_FALSE(e->done.fired());
        }
        e->stop();
    }
}

TEST(Supervisor, ProgramThatCannotStart) {
    test::TempAppData env;
    EngineOptions o = scripted({});
    o.program = (env.root() / "missing-program").string();
    auto r = startEngine("{}", 1, o);
    ASSERT_FALSE(r.ok());
    // rfind from position 0 tests the start alone; the reason after it depends on the system.
    EXPECT_EQ(r.error().text().rfind("движок не запустился: ", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace orsan
