/*
 * Passes clicks between threads under one mutex: offer and offerKept fill a slot, wait empties
 * one, and close ends both for good.
 */
#include "platform/tray_common.h"

namespace orsan::platform {

bool ClickGate::offer(TrayItem item) {
    {
        std::lock_guard lock(mu_);
        // A second click is refused while the first still sits in pending_, even when two tasks
        // wait.
        if (closed_ || waiting_ == 0 || pending_) return false;
        pending_ = item;
    }
    cv_.notify_one();
    return true;
}

void ClickGate::offerKept(TrayItem item) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        kept_ = item;
    }
    cv_.notify_one();
}

std::optional<TrayItem> ClickGate::wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return closed_ || pending_ || kept_; });
    --waiting_;
    if (closed_) return std::nullopt;
    std::optional<TrayItem> got;
    // A fresh click goes first; a kept one stays for the next wait.
    if (pending_) {
        got.swap(pending_);
    } else {
        got.swap(kept_);
    }
    return got;
}

void ClickGate::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        pending_.reset();
        kept_.reset();
    }
    cv_.notify_all();
}

}  // namespace orsan::platform
