#include "support/fake_clock.h"

#include <thread>

namespace orsan::test {

Clock::TimePoint FakeClock::now() {
    std::lock_guard lock(mu_);
    return now_;
}

void FakeClock::sleep(Duration d) {
    {
        std::lock_guard lock(mu_);
        now_ += d;
        ++sleeps_;
    }
    // Let other tasks run between ticks.
    std::this_thread::yield();
}

bool FakeClock::waitFor(const Signal& signal, Duration d) {
    if (signal.fired()) return true;
    // Give a task that is about to fire a moment of real time.
    if (signal.waitFor(std::chrono::milliseconds(20))) return true;
    advance(d);
    return signal.fired();
}

void FakeClock::advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
}

int FakeClock::sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
}

}  // namespace orsan::test
