#include <mutex>

#include "app/connection.h"
#include "app/controller.h"

namespace orsan {

namespace {

// The menu's view of the tray process's controller; the status sink is bound later, when
// the menu exists.
class BoundControl final : public ConnectionControl {
public:
    BoundControl() : controller_(realTunnelOps(), [this](const std::string& text, bool connected) {
        StatusSink sink;
        {
            std::lock_guard lock(mu_);
            sink = sink_;
        }
        if (sink) sink(text, connected);
    }) {}

    void connect(bool userInitiated) override { controller_.connect(userInitiated); }
    void disconnect() override { controller_.disconnect(); }
    bool enabled() override { return controller_.enabled(); }
    void setEnabled(bool on) override { controller_.setEnabled(on); }
    void setStatusSink(StatusSink sink) override {
        std::lock_guard lock(mu_);
        sink_ = std::move(sink);
    }
    void watchdog() override { controller_.watchdog(never_); }
    void listRefresher() override { controller_.listRefresher(never_); }

private:
    std::mutex mu_;
    StatusSink sink_;
    Signal never_;
    Controller controller_;
};

}  // namespace

ConnectionControl& connectionControl() {
    // Lives as long as the process: its loops never end.
    static BoundControl* control = new BoundControl();
    return *control;
}

}  // namespace orsan
