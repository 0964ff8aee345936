#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "app/controller.h"
#include "base/clock.h"
#include "platform/tray.h"

namespace orsan {

// What the menu calls outside the controller; start-up binds the real operations.
struct MenuActions {
    std::function<bool()> autostartTaskExists;    // the schtasks query
    std::function<void(bool)> setAutostart;
    std::function<void(const std::string&)> openURL;
    std::string logPath;
    std::string siteURL;
};

// The tray's menu and status display: onReady and onExit go to the tray's run operation.
// The object must live as long as the process: the tasks it starts use it.
class TrayMenu {
public:
    static constexpr std::chrono::seconds exitWait{10};

    TrayMenu(ConnectionControl& control, MenuActions actions, Clock& clock = systemClock());

    void onReady(platform::Tray& tray);
    // Any task, any time; before onReady has built the menu it shows nothing.
    void setStatus(const std::string& text, bool connected);
    // Handles clicks until the quit click.
    void menuLoop();
    // The tray facility's wake-from-sleep notification.
    void onResume();
    void onExit();

private:
    ConnectionControl& control_;
    MenuActions actions_;
    Clock& clock_;
    std::atomic<platform::Tray*> tray_{nullptr};
    platform::TrayItem statusItem_ = -1;
    platform::TrayItem enableItem_ = -1;
    platform::TrayItem disableItem_ = -1;
    platform::TrayItem reconnectItem_ = -1;
    platform::TrayItem autostartItem_ = -1;
    platform::TrayItem logItem_ = -1;
    platform::TrayItem siteItem_ = -1;
    platform::TrayItem quitItem_ = -1;
};

}  // namespace orsan
