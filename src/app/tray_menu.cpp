#include "app/tray_menu.h"

#include <memory>

#include "app/icons.h"
#include "app/texts.h"
#include "base/signal.h"
#include "base/task.h"

namespace orsan {

namespace {

std::string str(std::string_view s) { return std::string(s); }

}  // namespace

TrayMenu::TrayMenu(ConnectionControl& control, MenuActions actions, Clock& clock)
    : control_(control), actions_(std::move(actions)), clock_(clock) {}

void TrayMenu::onReady(platform::Tray& tray) {
    tray.setIcon(iconOff());
    tray.setTooltip(str(texts::tooltipAtStart));

    statusItem_ = tray.addItem("status", str(texts::statusTitleAtStart), "");
    tray.setDisabled(statusItem_, true);

    tray.addSeparator();
    enableItem_ = tray.addItem("enable", str(texts::enableTitle), str(texts::enableTip));
    disableItem_ = tray.addItem("disable", str(texts::disableTitle), str(texts::disableTip));
    reconnectItem_ = tray.addItem("reconnect", str(texts::reconnectTitle), str(texts::reconnectTip));
    tray.addSeparator();

    // Without this action the checkbox starts unticked.
    bool taskExists = actions_.autostartTaskExists && actions_.autostartTaskExists();
    autostartItem_ = tray.addCheckbox("autostart", str(texts::autostartTitle), "", taskExists);

    logItem_ = tray.addItem("log", str(texts::logTitle), str(texts::logTip));
    siteItem_ = tray.addItem("site", str(texts::siteTitle), "");
    tray.addSeparator();
    quitItem_ = tray.addItem("quit", str(texts::quitTitle), "");

    // Set once all items exist, because setStatus uses their handles and does nothing while tray_
    // is null. The sink and the tasks follow, so the first reported status already finds a
    // complete menu.
    tray_ = &tray;
    control_.setStatusSink([this](const std::string& text, bool connected) { setStatus(text, connected); });

    startTask([this] { control_.watchdog(); });
    startTask([this] { control_.listRefresher(); });
    startTask([this] { control_.connect(true); });
    startTask([this] { menuLoop(); });
}

void TrayMenu::setStatus(const std::string& text, bool connected) {
    platform::Tray* tray = tray_;
    if (!tray) return;
    // Takes the controller's stateMu_ when called through the sink, so the controller must release
    // that mutex before it reports a status; otherwise the thread would lock it twice.
    bool enabled = control_.enabled();
    tray->setTitle(statusItem_, str(texts::statusTitlePrefix) + text);
    tray->setTooltip(str(texts::tooltipPrefix) + text);
    tray->setIcon(connected ? iconOn() : iconOff());
    // Greyed out only while connected: after a failed attempt the user can click it to try again
    // at once.
    tray->setDisabled(enableItem_, connected);
    tray->setDisabled(disableItem_, !enabled);
    tray->setDisabled(reconnectItem_, !enabled);
}

void TrayMenu::menuLoop() {
    platform::Tray& tray = *tray_;
    for (;;) {
        std::optional<platform::TrayItem> click = tray.waitClick();
        if (!click) return;
        platform::TrayItem item = *click;
        if (item == enableItem_) {
            // Set before the task starts, since connect returns without trying while the VPN is
            // switched off.
            control_.setEnabled(true);
            setStatus(str(texts::statusConnecting), false);
            startTask([this] { control_.connect(true); });
        } else if (item == disableItem_) {
            // Done at once, outside the task: disconnect may wait for a bring-up, and that attempt
            // reads the flag at its end to learn that it was switched off.
            control_.setEnabled(false);
            startTask([this] {
                control_.disconnect();
                setStatus(str(texts::statusOff), false);
            });
        } else if (item == reconnectItem_) {
            startTask([this] {
                control_.setEnabled(true);
                setStatus(str(texts::statusReconnecting), false);
                // The old tunnel must go first, because connect does nothing while an engine is
                // live.
                control_.disconnect();
                control_.connect(true);
            });
        } else if (item == autostartItem_) {
            // The new state is the opposite of the tick shown, which is then updated here to
            // match.
            bool on = !tray.checked(autostartItem_);
            tray.setChecked(autostartItem_, on);
            if (actions_.setAutostart) actions_.setAutostart(on);
        } else if (item == logItem_) {
            if (actions_.openURL) actions_.openURL(actions_.logPath);
        } else if (item == siteItem_) {
            if (actions_.openURL) actions_.openURL(actions_.siteURL);
        } else if (item == quitItem_) {
            tray.quit();
            return;
        }
    }
}

void TrayMenu::onResume() { control_.resume(); }

void TrayMenu::onExit() {
    // The tear-down may wait behind a long bring-up; the exit waits for it only so long.
    auto done = std::make_shared<Signal>();
    // The task shares ownership of the signal, so it can still fire it after onExit has timed out
    // and returned.
    startTask([this, done] {
        control_.disconnect();
        done->fire();
    });
    clock_.waitFor(*done, exitWait);
}

}  // namespace orsan
