#pragma once
#include <functional>
#include <string>

namespace orsan {

// A status text and the connected flag, as the tray shows them.
using StatusSink = std::function<void(const std::string& text, bool connected)>;

// What the tray menu needs of the connection controller and the supervision loops. The
// controller owns the shared connection state; enabled and setEnabled read and write
// `enabled` under `stateMu`.
class ConnectionControl {
public:
    virtual ~ConnectionControl() = default;

    // One attempt; returns when it has ended (callers that must not wait start a task).
    virtual void connect(bool userInitiated) = 0;
    // Tears the live tunnel down; returns when it is gone.
    virtual void disconnect() = 0;

    virtual bool enabled() = 0;
    virtual void setEnabled(bool on) = 0;

    // Where connect and the loops report their status; bound once the menu exists.
    virtual void setStatusSink(StatusSink sink) = 0;

    // The supervision loops, each run as a task of its own; they never return.
    virtual void watchdog() = 0;
    virtual void listRefresher() = 0;
    // The machine woke from sleep: the watchdog's tick runs now instead of after its sleep.
    virtual void resume() = 0;
};

// The tray process's one controller.
ConnectionControl& connectionControl();

}  // namespace orsan
