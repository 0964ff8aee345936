/*
 * Guards a flag with a mutex and wakes waiters through a condition variable; nothing resets the
 * flag.
 */
#include "base/signal.h"

namespace orsan {

void Signal::fire() {
    {
        std::lock_guard lock(mu_);
        fired_ = true;
    }
    cv_.notify_all();
}

bool Signal::fired() const {
    std::lock_guard lock(mu_);
    return fired_;
}

void Signal::wait() const {
    std::unique_lock lock(mu_);
    // The predicate handles spurious wake-ups and returns at once if the signal has already fired.
    cv_.wait(lock, [&] { return fired_; });
}

bool Signal::waitFor(std::chrono::steady_clock::duration limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return fired_; });
}

}  // namespace orsan
