#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/signal.h"
#include "base/text.h"
#include "orsan/settings.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/user.h"
#include "support/lines.h"
#include "support/temp_env.h"
#include "winsys/autostart.h"

namespace orsan {
namespace {

using namespace std::chrono_literals;
using platform::Child;

// The Linux program driven through its console tray, in a network namespace of its own,
// with the schtasks stand-in keeping its tasks in a folder of the test.
class TrayProgram : public ::testing::Test {
protected:
    void SetUp() override {
        auto unshare = platform::findProgram("unshare");
        if (!unshare) GTEST_SKIP() << "no unshare";
        auto probe = Child::start({*unshare, {"-n", "true"}});
        if (!probe || (*probe)->wait() != 0) GTEST_SKIP() << "cannot create a network namespace";
        // A legacy Run value: start-up removes it and writes the task in its place.
        ASSERT_TRUE(platform::createUserKey(runKey));
        ASSERT_TRUE(platform::UserKey::open(runKey, platform::regSetValue)->setString("OrsanVPN", "old"));
        auto c = Child::start({*unshare, {"-n", ORSAN_PROGRAM}, platform::ChildInput::pipe,
                               platform::ChildOutput::pipe});
        ASSERT_TRUE(c);
        child = std::move(*c);
        // A program that stops answering is ended, so that reading its output ends too.
        guard = std::thread([this] {
            if (!finished.waitFor(120s)) child->kill();
        });
        reader = std::thread([this] { readLines(); });
    }
    void TearDown() override {
        if (!child) return;
        child->input()->close();
        if (!child->waitFor(30s)) child->kill();
        finished.fire();
        guard.join();
        reader.join();
    }

    static constexpr char runKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

    void readLines() {
        for (;;) {
            std::string line = test::readLine(*child->output());
            std::lock_guard lock(mu);
            if (line.empty()) {
                ended = true;
            } else {
                seen += line;
                lines.push_back(line.substr(0, line.size() - 1));
            }
            cv.notify_all();
            if (line.empty()) return;
        }
    }

    // Waits for a line equal to want after the ones taken so far, and takes up to it.
    bool waitForLine(const std::string& want, std::chrono::seconds limit = 60s) {
        std::unique_lock lock(mu);
        bool found = false;
        cv.wait_for(lock, limit, [&] {
            for (; next < lines.size() && !found; ++next) found = lines[next] == want;
            return found || ended;
        });
        return found;
    }

    std::string taskFile() { return state + "/OrsanVPN.xml"; }

    // The task as the stand-in keeps it, decoded from UTF-16.
    std::optional<std::string> task() {
        std::optional<std::string> bytes = platform::readWholeFile(taskFile());
        if (!bytes || bytes->size() < 2 || bytes->substr(0, 2) != "\xFF\xFE") return std::nullopt;
        std::u16string units;
        for (size_t i = 2; i + 1 < bytes->size(); i += 2)
            units += static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                           static_cast<unsigned char>((*bytes)[i + 1]) << 8);
        return utf16ToUtf8(units);
    }

    template <class F>
    bool eventually(F cond) {
        for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
        return cond();
    }

    test::TempAppData appData;
    std::string state = (appData.root() / "schtasks").string();
    test::ScopedEnv path{"PATH", std::string(ORSAN_NETCMD_STANDIN) + ":" + platform::getEnv("PATH")};
    test::ScopedEnv stateEnv{"ORSAN_SCHTASKS_STATE", state};
    std::unique_ptr<Child> child;
    Signal finished;
    std::thread guard;
    std::thread reader;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    size_t next = 0;
    bool ended = false;
    std::string seen;
};

TEST_F(TrayProgram, AutostartTogglesTheTaskAndQuitEndsTheProgram) {
    ASSERT_TRUE(waitForLine("item autostart enabled checked")) << seen;
    ASSERT_TRUE(waitForLine("item quit enabled")) << seen;
    std::string want = taskDocument(ORSAN_PROGRAM, platform::currentUserSid());
    EXPECT_EQ(task(), want);
    EXPECT_FALSE(platform::UserKey::open(runKey, platform::regQueryValue)->get("OrsanVPN"));

    // A click made while the loop is busy is dropped, so each is repeated until seen.
    auto click = [&](const std::string& name, const std::string& line) {
        for (int i = 0; i < 20; ++i) {
            child->input()->write(name + "\n");
            if (waitForLine(line, 3s)) return true;
        }
        return false;
    };
    ASSERT_TRUE(click("autostart", "item autostart enabled")) << seen;
    EXPECT_TRUE(eventually([&] { return !platform::fileSize(taskFile()); }));
    ASSERT_TRUE(click("autostart", "item autostart enabled checked")) << seen;
    EXPECT_TRUE(eventually([&] { return task() == want; }));
    EXPECT_TRUE(eventually([&] { return !platform::fileSize(dataFile("task.xml")); }));

    ASSERT_TRUE(click("site", "open " + std::string(settings::siteURL))) << seen;
    std::optional<std::int64_t> status;
    for (int i = 0; i < 20 && !status; ++i) {
        child->input()->write("quit\n");
        status = child->waitFor(3s);
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace orsan
