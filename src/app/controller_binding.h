#pragma once
#include <mutex>

#include "app/connection.h"
#include "app/controller.h"
#include "base/signal.h"

namespace orsan {

// The menu's view of a controller over the given operations; the status sink is bound
// later, when the menu exists.
class BoundControl : public ConnectionControl {
public:
    explicit BoundControl(tunnelOps ops);

    void connect(bool userInitiated) override;
    void disconnect() override;
    bool enabled() override;
    void setEnabled(bool on) override;
    void setStatusSink(StatusSink sink) override;
    void watchdog() override;
    void listRefresher() override;
    void resume() override;

private:
    std::mutex mu_;
    StatusSink sink_;
    Signal never_;
    Controller controller_;
};

}  // namespace orsan
