#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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
                    [this] { exits++; });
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

}  // namespace
}  // namespace orsan::platform
