#include "app/controller_binding.h"

namespace orsan {

BoundControl::BoundControl(tunnelOps ops)
    : controller_(std::move(ops), [this](const std::string& text, bool connected) {
          StatusSink sink;
          {
              // Copied under the lock but called after it, so a slow sink doesn't block
              // setStatusSink. Statuses before the binding are dropped.
              std::lock_guard lock(mu_);
              sink = sink_;
          }
          if (sink) sink(text, connected);
      }) {}

void BoundControl::connect(bool userInitiated) { controller_.connect(userInitiated); }
void BoundControl::disconnect() { controller_.disconnect(); }
bool BoundControl::enabled() { return controller_.enabled(); }
void BoundControl::setEnabled(bool on) { controller_.setEnabled(on); }

void BoundControl::setStatusSink(StatusSink sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
}

void BoundControl::watchdog() { controller_.watchdog(never_); }
void BoundControl::listRefresher() { controller_.listRefresher(never_); }
void BoundControl::resume() { controller_.resume(); }

ConnectionControl& connectionControl() {
    // Lives as long as the process: its loops never end.
    static BoundControl* control = new BoundControl(realTunnelOps());
    return *control;
}

}  // namespace orsan
