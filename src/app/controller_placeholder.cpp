#include <mutex>

#include "app/controller.h"

namespace orsan {

namespace {

// Stands in until the connection controller exists: keeps `enabled` and starts nothing.
class PlaceholderControl final : public ConnectionControl {
public:
    void connect(bool) override {}
    void disconnect() override {}
    bool enabled() override {
        std::lock_guard lock(mu_);
        return enabled_;
    }
    void setEnabled(bool on) override {
        std::lock_guard lock(mu_);
        enabled_ = on;
    }
    void setStatusSink(StatusSink) override {}
    void watchdog() override {}
    void listRefresher() override {}

private:
    std::mutex mu_;
    bool enabled_ = true;
};

}  // namespace

ConnectionControl& connectionControl() {
    static PlaceholderControl control;
    return control;
}

}  // namespace orsan
