/*
 * Implements Clock with the steady clock and real thread sleeps, so changes to the wall-clock time
 * do not disturb measured intervals.
 */
#include "base/clock.h"

#include <thread>

namespace orsan {

namespace {

class SystemClock final : public Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleep(Duration d) override { std::this_thread::sleep_for(d); }
    bool waitFor(const Signal& signal, Duration d) override { return signal.waitFor(d); }
};

}  // namespace

Clock& systemClock() {
    // Created on first use, and one object serves every caller.
    static SystemClock clock;
    return clock;
}

}  // namespace orsan
