#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/signal.h"
#include "platform/tray.h"
#include "platform/win32/tray_window.h"

namespace orsan::platform {
namespace {

using namespace std::chrono_literals;

struct ItemState {
    std::wstring text;
    bool separator = false;
    bool disabled = false;
    bool checked = false;
    UINT id = 0;
};

ItemState readItem(HMENU menu, UINT pos) {
    wchar_t buf[256] = {};
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING | MIIM_ID;
    mi.dwTypeData = buf;
    mi.cch = 255;
    EXPECT_TRUE(GetMenuItemInfoW(menu, pos, TRUE, &mi));
    ItemState s;
    s.text = buf;
    s.separator = (mi.fType & MFT_SEPARATOR) != 0;
    s.disabled = (mi.fState & MFS_DISABLED) != 0;
    s.checked = (mi.fState & MFS_CHECKED) != 0;
    s.id = mi.wID;
    return s;
}

// Runs the tray on a thread of its own, as start-up runs it on its flow.
class TrayWindow : public ::testing::Test {
protected:
    void SetUp() override {
        runner_ = std::thread([this] {
            runTray([this](Tray& t) {
                        tray = &t;
                        ready.fire();
                    },
                    [this] { exits++; }, [this] { resumes++; });
            returned.fire();
        });
        ASSERT_TRUE(ready.waitFor(30s));
    }
    void TearDown() override {
        if (tray) tray->quit();
        EXPECT_TRUE(returned.waitFor(30s));
        runner_.join();
    }

    Tray* tray = nullptr;
    Signal ready;
    Signal returned;
    std::atomic<int> exits{0};
    std::atomic<int> resumes{0};

private:
    std::thread runner_;
};

TEST_F(TrayWindow, MenuItemsShowTheirStates) {
    TrayItem status = tray->addItem("status", "VPN: запускается…", "");
    tray->setDisabled(status, true);
    tray->addSeparator();
    TrayItem enable = tray->addItem("enable", "Включить VPN", "Включить и держать включённым");
    TrayItem box = tray->addCheckbox("autostart", "Запускать вместе с Windows", "", true);
    tray->setTooltip(std::string(121, 'x'));

    HMENU menu = trayMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(GetMenuItemCount(menu), 4);
    ItemState s = readItem(menu, 0);
    EXPECT_EQ(s.text, L"VPN: запускается…");
    EXPECT_TRUE(s.disabled);
    EXPECT_TRUE(readItem(menu, 1).separator);
    s = readItem(menu, 2);
    EXPECT_EQ(s.text, L"Включить VPN");
    EXPECT_FALSE(s.disabled);
    EXPECT_FALSE(s.checked);
    s = readItem(menu, 3);
    EXPECT_TRUE(s.checked);

    // Changes from another task reach the menu before the call returns.
    tray->setTitle(status, "VPN: не подключён, интернет идёт без VPN (a & b)");
    tray->setDisabled(enable, true);
    tray->setChecked(box, false);
    EXPECT_EQ(readItem(menu, 0).text, L"VPN: не подключён, интернет идёт без VPN (a && b)");
    EXPECT_TRUE(readItem(menu, 2).disabled);
    EXPECT_FALSE(readItem(menu, 3).checked);
    EXPECT_FALSE(tray->checked(box));
    tray->setDisabled(enable, false);
    EXPECT_FALSE(readItem(menu, 2).disabled);
}

// Only the automatic resume, which every wake sends, counts; the suspend notice and the
// resume that follows a user's input after it do not.
TEST_F(TrayWindow, TheWakeFromSleepReachesTheResumeHandler) {
    HWND hwnd = trayWindow();
    ASSERT_NE(hwnd, nullptr);
    struct Case {
        WPARAM event;
        int resumes;
    } cases[] = {{PBT_APMSUSPEND, 0}, {PBT_APMRESUMEAUTOMATIC, 1}, {PBT_APMRESUMESUSPEND, 1},
                 {PBT_APMPOWERSTATUSCHANGE, 1}, {PBT_APMRESUMEAUTOMATIC, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(SendMessageW(hwnd, WM_POWERBROADCAST, c.event, 0), TRUE) << c.event;
        EXPECT_EQ(resumes, c.resumes) << c.event;
    }
}

// Opens the menu as a click on the icon does and picks an item with the keyboard.
TEST_F(TrayWindow, AClickOnTheIconOpensTheMenuAndAnItemReachesTheWaitingTask) {
    TrayItem first = tray->addItem("enable", "Включить VPN", "tip");
    TrayItem second = tray->addItem("disable", "Выключить VPN", "tip");
    auto click = std::async(std::launch::async, [&] { return tray->waitClick(); });
    HWND hwnd = trayWindow();
    ASSERT_NE(hwnd, nullptr);
    std::optional<TrayItem> got;
    for (int attempt = 0; attempt < 20 && !got; ++attempt) {
        PostMessageW(hwnd, trayCallbackMessage, 1, WM_RBUTTONUP);
        std::this_thread::sleep_for(300ms);
        HWND popup = FindWindowW(L"#32768", nullptr);
        HWND target = popup ? popup : hwnd;
        PostMessageW(target, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageW(target, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageW(target, WM_KEYDOWN, VK_RETURN, 0);
        if (click.wait_for(2s) == std::future_status::ready) got = click.get();
    }
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == second || *got == first);
}

TEST_F(TrayWindow, QuitIsTakenOnceAndEndsWaits) {
    auto click = std::async(std::launch::async, [&] { return tray->waitClick(); });
    tray->quit();
    tray->quit();
    EXPECT_EQ(click.get(), std::nullopt);
    EXPECT_TRUE(returned.waitFor(30s));
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(trayWindow(), nullptr);
    // Calls after the end do nothing and do not block.
    tray->setTooltip("late");
}

// The notification area as the shell keeps it, with switches for how its calls misbehave
// while Explorer is busy.
enum class Call { normal, lateSuccess, lost };  // lateSuccess: took effect, reported failure

struct FakeShell {
    std::mutex mu;
    bool present = false;
    bool hasIcon = false;
    std::wstring tip;
    std::deque<Call> next;  // how the coming calls behave; afterwards normal
    std::vector<NOTIFYICONDATAW> adds;
    int calls = 0;

    BOOL call(DWORD message, const NOTIFYICONDATAW& data) {
        std::lock_guard lock(mu);
        ++calls;
        Call how = Call::normal;
        if (!next.empty()) {
            how = next.front();
            next.pop_front();
        }
        if (how == Call::lost) return FALSE;
        bool ok = true;
        if (message == NIM_ADD) {
            ok = !present;
            adds.push_back(data);
        } else if (message == NIM_MODIFY || message == NIM_DELETE) {
            ok = present;
        }
        if (ok && message == NIM_DELETE) present = false;
        if (ok && (message == NIM_ADD || message == NIM_MODIFY)) {
            present = true;
            if (data.uFlags & NIF_TIP) tip = data.szTip;
            if (data.uFlags & NIF_ICON) hasIcon = data.hIcon != nullptr;
        }
        return ok && how == Call::normal;
    }

    void reset() {
        std::lock_guard lock(mu);
        present = hasIcon = false;
        tip.clear();
        next.clear();
        adds.clear();
        calls = 0;
    }
    bool shows(const std::wstring& want) {
        std::lock_guard lock(mu);
        return present && hasIcon && tip == want;
    }
};

FakeShell shell;

BOOL WINAPI fakeNotifyIcon(DWORD message, PNOTIFYICONDATAW data) { return shell.call(message, *data); }

// A one-image 16-pixel icon file.
std::string tinyIcon() {
    std::string ico;
    auto u16 = [&](unsigned v) { ico += char(v & 0xFF), ico += char(v >> 8); };
    auto u32 = [&](unsigned v) { u16(v & 0xFFFF), u16(v >> 16); };
    const unsigned pixels = 16 * 16 * 4, mask = 16 * 4, image = 40 + pixels + mask;
    u16(0), u16(1), u16(1);
    ico += char(16), ico += char(16), ico += char(0), ico += char(0);
    u16(1), u16(32), u32(image), u32(22);
    u32(40), u32(16), u32(32), u16(1), u16(32), u32(0), u32(pixels + mask), u32(0), u32(0), u32(0), u32(0);
    for (unsigned i = 0; i < 16 * 16; ++i) u32(0xFF6040C0);
    ico.append(mask, '\0');
    return ico;
}

// A tray on the scripted shell; its onExit waits until the test lets it go.
struct ShellTray {
    Tray* tray = nullptr;
    Signal ready, returned, exitStarted, release;
    std::atomic<int> exits{0};
    std::atomic<DWORD> thread{0};
    std::thread runner;

    ShellTray() {
        runner = std::thread([this] {
            thread = GetCurrentThreadId();
            runTray([this](Tray& t) {
                        tray = &t;
                        ready.fire();
                    },
                    [this] {
                        exitStarted.fire();
                        release.wait();
                        exits++;
                    });
            returned.fire();
        });
        EXPECT_TRUE(ready.waitFor(30s));
    }
    ~ShellTray() {
        release.fire();
        if (tray) tray->quit();
        // A tray that never ends its run loop is the fault itself: end the loop for it.
        if (!returned.waitFor(15s)) {
            ADD_FAILURE() << "the run operation did not return";
            PostThreadMessageW(thread, WM_QUIT, 0, 0);
        }
        runner.join();
    }

    // The icon as onReady first sets it.
    void show(const std::string& tooltip) {
        tray->setIcon(TrayIcon{"off", ico});
        tray->setTooltip(tooltip);
    }

    std::string ico = tinyIcon();
};

class TrayShell : public ::testing::Test {
protected:
    void SetUp() override { setNotifyIconCall(&fakeNotifyIcon); }
    void TearDown() override { setNotifyIconCall(nullptr); }

    // A fresh shell and tray.
    std::unique_ptr<ShellTray> start() {
        shell.reset();
        auto t = std::make_unique<ShellTray>();
        if (!t->tray) ADD_FAILURE() << "the tray did not start";
        return t;
    }

    template <class F>
    static bool eventually(F cond) {
        for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(20ms);
        return cond();
    }
};

TEST_F(TrayShell, TheFirstAddCarriesImageAndTooltip) {
    auto t = start();
    EXPECT_EQ(shell.calls, 0);  // nothing to show before the image and the tooltip
    t->show("Orsan VPN — отключено");
    std::lock_guard lock(shell.mu);
    ASSERT_EQ(shell.adds.size(), 1u);
    const NOTIFYICONDATAW& add = shell.adds[0];
    EXPECT_TRUE(add.uFlags & NIF_ICON);
    EXPECT_NE(add.hIcon, nullptr);
    EXPECT_TRUE(add.uFlags & NIF_TIP);
    EXPECT_EQ(std::wstring(add.szTip), L"Orsan VPN — отключено");
}

// A call the shell gave up on, with or without effect, does not freeze the icon.
TEST_F(TrayShell, AFailedCallIsTriedAsTheOther) {
    struct Case {
        const char* name;
        std::deque<Call> first;   // how the calls of the first show behave
        std::deque<Call> update;  // and those of the next update
    } cases[] = {
        {"first add given up, arrived", {Call::lateSuccess}, {}},
        {"first add lost", {Call::lost, Call::lost}, {}},
        {"update given up, arrived", {}, {Call::lateSuccess}},
        {"update given up, lost", {}, {Call::lost, Call::lost}},
    };
    for (const Case& c : cases) {
        auto t = start();
        {
            std::lock_guard lock(shell.mu);
            shell.next = c.first;
        }
        t->show("Orsan VPN — подключается…");
        {
            std::lock_guard lock(shell.mu);
            shell.next = c.update;
        }
        t->tray->setTooltip("Orsan VPN — работает");
        t->tray->setTooltip("Orsan VPN — связь пропала, переподключаюсь…");
        EXPECT_TRUE(shell.shows(L"Orsan VPN — связь пропала, переподключаюсь…")) << c.name;
    }
}

TEST_F(TrayShell, TheIconComesBackWhenExplorerRestarts) {
    auto t = start();
    t->show("Orsan VPN — работает");
    ASSERT_TRUE(shell.shows(L"Orsan VPN — работает"));
    {
        std::lock_guard lock(shell.mu);
        shell.present = false;
        shell.tip.clear();
    }
    PostMessageW(trayWindow(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(eventually([] { return shell.shows(L"Orsan VPN — работает"); }));
}

// The quit item, closing the window and the end of the session all end in the exit
// callback; the icon goes at once, before the tear-down has ended.
TEST_F(TrayShell, QuitCloseAndSessionEnd) {
    enum How { quitItem, closeMessage, sessionEnd };
    for (How how : {quitItem, closeMessage, sessionEnd}) {
        // Declared first so that a tray that failed to quit is ended before they are waited for.
        std::future<std::optional<TrayItem>> click;
        std::future<LRESULT> ended;
        auto t = start();
        t->show("Orsan VPN — подключается…");
        ASSERT_TRUE(shell.shows(L"Orsan VPN — подключается…")) << how;
        HWND hwnd = trayWindow();
        Tray* tray = t->tray;
        click = std::async(std::launch::async, [tray] { return tray->waitClick(); });
        if (how == quitItem) t->tray->quit();
        if (how == closeMessage) PostMessageW(hwnd, WM_CLOSE, 0, 0);
        if (how == sessionEnd) {
            EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
            ended = std::async(std::launch::async, [hwnd] { return SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0); });
        }
        ASSERT_TRUE(t->exitStarted.waitFor(10s)) << how;
        EXPECT_EQ(click.get(), std::nullopt) << how;
        if (how == sessionEnd) {
            // The system may end the process once the message is answered: not before the tear-down.
            EXPECT_EQ(ended.wait_for(300ms), std::future_status::timeout);
        } else {
            EXPECT_TRUE(IsWindow(hwnd)) << how;
            t->tray->setTooltip("Orsan VPN — не подключён");  // a late status brings nothing back
        }
        {
            std::lock_guard lock(shell.mu);
            EXPECT_FALSE(shell.present) << how;
        }
        t->release.fire();
        if (how == sessionEnd) {
            ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(t->exits, 1);
        }
        EXPECT_TRUE(t->returned.waitFor(30s)) << how;
        EXPECT_EQ(t->exits, 1) << how;
        EXPECT_EQ(trayWindow(), nullptr) << how;
    }
}

TEST(ItemTip, RightOfTheItemUnlessTheScreenEndsThere) {
    struct Case {
        RECT item;
        SIZE tip;
        LONG x;
    } cases[] = {
        {{100, 50, 300, 70}, {200, 20}, 302},  // room on the right
        {{700, 50, 900, 70}, {200, 20}, 498},  // the menu touches the right edge
        {{800, 50, 1010, 70}, {12, 20}, 1012}, // fits to the last pixel
        {{30, 50, 1000, 70}, {200, 20}, 0},    // no room either side: kept on the screen
    };
    const RECT screen{0, 0, 1024, 768};
    for (const auto& c : cases) {
        POINT at = itemTipPosition(c.item, c.tip, screen);
        EXPECT_EQ(at.x, c.x) << c.item.left;
        EXPECT_EQ(at.y, c.item.top) << c.item.left;
    }
}

}  // namespace
}  // namespace orsan::platform
