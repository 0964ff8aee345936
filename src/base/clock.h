#pragma once
#include <chrono>

#include "base/signal.h"

namespace orsan {

// Time is read and slept through this interface so that the long loops (8 seconds,
// 10 minutes, 60-second hold-offs) can run on a fake clock in tests.
class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    virtual void sleep(Duration d) = 0;
    // Waits for the signal at most d; true when it fired.
    virtual bool waitFor(const Signal& signal, Duration d) = 0;
};

// The real steady clock.
Clock& systemClock();

}  // namespace orsan
