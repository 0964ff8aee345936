#include "platform/posix/console_tray.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace orsan::platform {
namespace {

using namespace std::chrono_literals;

// A console tray on a pipe with a menu of three items and a loop that records clicks.
struct ConsoleRun {
    int fds[2];
    std::mutex outMu;
    std::string out;
    std::mutex mu;
    std::vector<std::string> clicks;
    std::atomic<bool> exited{false};
    std::atomic<int> resumes{0};
    std::thread runner;

    ConsoleRun() {
        EXPECT_EQ(::pipe(fds), 0);
        runner = std::thread([this] {
            runConsoleTray(
                fds[0],
                [this](std::string_view line) {
                    std::lock_guard lock(outMu);
                    out.append(line).append("\n");
                },
                [this](Tray& tray) { ready(tray); }, [this] { exited = true; }, [this] { ++resumes; });
        });
    }
    ~ConsoleRun() {
        if (fds[1] >= 0) ::close(fds[1]);
        runner.join();
        ::close(fds[0]);
    }

    void ready(Tray& tray) {
        tray.setIcon(TrayIcon{"off", ""});
        tray.setTooltip("Orsan VPN — отключено");
        TrayItem status = tray.addItem("status", "VPN: запускается…", "");
        tray.setDisabled(status, true);
        tray.addSeparator();
        TrayItem enable = tray.addItem("enable", "Включить VPN", "tip");
        TrayItem box = tray.addCheckbox("autostart", "box", "", true);
        TrayItem quit = tray.addItem("quit", "Выход", "");
        tray.setDisabled(enable, true);
        tray.setDisabled(enable, true);  // no change: no line
        tray.setTitle(status, "VPN: работает");
        // Repeats of what is shown print nothing.
        tray.setTitle(status, "VPN: работает");
        tray.setIcon(TrayIcon{"off", ""});
        tray.setTooltip("Orsan VPN — отключено");
        tray.setIcon(TrayIcon{"on", ""});
        tray.setTooltip("Orsan VPN — работает");
        tray.setIcon(TrayIcon{"on", ""});
        tray.setTooltip("Orsan VPN — работает");
        // waitClick blocks, so the loop has a thread of its own and ends when no click is
        // returned. A click is recorded before tray.quit is called, so the quit entry is in the
        // list before the tray is told to end.
        std::thread([&tray, box, quit, this] {
            while (std::optional<TrayItem> c = tray.waitClick()) {
                std::lock_guard lock(mu);
                clicks.push_back(*c == box ? "autostart" : *c == quit ? "quit" : "other");
                if (*c == quit) tray.quit();
            }
        }).detach();
    }

    void send(const std::string& line) { ASSERT_EQ(::write(fds[1], line.data(), line.size()), ssize_t(line.size())); }

    size_t clickCount() {
        std::lock_guard lock(mu);
        return clicks.size();
    }
};

TEST(ConsoleTray, PrintsChangesAndEndsOnEndOfInput) {
    ConsoleRun run;
    // Clicks before the loop waits are dropped, so repeat until one lands.
    for (int i = 0; i < 5000 && run.clickCount() == 0; ++i) {
        // The disabled item is sent first each time, so if its clicks were let through they would
        // show up in the list.
        run.send("enable\nautostart\n");
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(run.clickCount(), 1u);
    ::close(run.fds[1]);
    // Keeps the destructor from closing the same descriptor a second time.
    run.fds[1] = -1;
    run.runner.join();
    // The destructor joins runner again, and joining a thread twice throws; an empty thread gives
    // it something to join.
    run.runner = std::thread([] {});
    EXPECT_TRUE(run.exited);
    {
        std::lock_guard lock(run.mu);
        // The disabled item's clicks never arrive; the end of input is the quit click.
        for (size_t i = 0; i + 1 < run.clicks.size(); ++i) EXPECT_EQ(run.clicks[i], "autostart");
        EXPECT_EQ(run.clicks.back(), "quit");
    }
    EXPECT_EQ(run.out,
              "icon off\n"
              "tooltip Orsan VPN — отключено\n"
              "item status enabled\n"
              "status VPN: запускается…\n"
              "item status disabled\n"
              "item enable enabled\n"
              "item autostart enabled checked\n"
              "item quit enabled\n"
              "item enable disabled\n"
              "status VPN: работает\n"
              "icon on\n"
              "tooltip Orsan VPN — работает\n");
}

// The wake from sleep is a line of its own, also as the last line without a line feed.
TEST(ConsoleTray, ResumeLineCallsTheResumeHandler) {
    ConsoleRun run;
    run.send("resume\n  resume \r\nresume");
    ::close(run.fds[1]);
    run.fds[1] = -1;
    run.runner.join();
    run.runner = std::thread([] {});
    EXPECT_EQ(run.resumes, 3);
    EXPECT_TRUE(run.exited);
}

}  // namespace
}  // namespace orsan::platform
