#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The notification-area icon with its menu. Windows: our own icon and popup menu on a
// hidden window. Elsewhere: the console tray, which prints one line per change on
// standard output and reads menu clicks as lines on standard input.
namespace orsan::platform {

struct TrayIcon {
    std::string_view name;  // printed by the console tray ("on", "off")
    std::string_view ico;   // the bytes of a Windows icon file
};

using TrayItem = int;

// Every operation may be called from any task; Windows hands them to the window's thread.
// Failures of the system calls behind them are ignored.
class Tray {
public:
    virtual ~Tray() = default;

    virtual void setIcon(const TrayIcon& icon) = 0;
    // At most 127 characters are shown.
    virtual void setTooltip(const std::string& text) = 0;

    // name identifies the item on the console ("status" for the status line) and in clicks.
    virtual TrayItem addItem(const std::string& name, const std::string& title,
                             const std::string& tooltip) = 0;
    virtual TrayItem addCheckbox(const std::string& name, const std::string& title,
                                 const std::string& tooltip, bool checked) = 0;
    virtual void addSeparator() = 0;

    virtual void setTitle(TrayItem item, const std::string& title) = 0;
    virtual void setDisabled(TrayItem item, bool disabled) = 0;
    virtual void setChecked(TrayItem item, bool checked) = 0;
    virtual bool checked(TrayItem item) = 0;

    // Waits for the next click on an enabled item. A click made while nobody waits is
    // dropped. None once quit has been requested.
    virtual std::optional<TrayItem> waitClick() = 0;

    // Asks the run operation to end; only the first request counts.
    virtual void quit() = 0;
};

// The run operation: shows the icon on the calling thread, calls onReady in a task of its
// own once icon and menu exist, and after the quit request calls onExit, then returns once
// onExit has returned. onResume, when given, is called each time the machine has woken
// from sleep (Windows: the automatic-resume power broadcast; the console tray: the input
// line "resume"); it runs on the tray's own thread and must return at once.
void runTray(const std::function<void(Tray&)>& onReady, const std::function<void()>& onExit,
             const std::function<void()>& onResume = nullptr);

}  // namespace orsan::platform
