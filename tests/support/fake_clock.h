#pragma once
#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace orsan::test {

// A clock whose time moves only when a sleeping task asks it to: sleep(d) advances the
// time by d at once. Loops of minutes run in microseconds.
class FakeClock final : public Clock {
public:
    TimePoint now() override;
    void sleep(Duration d) override;
    // Fires are seen at once; otherwise the whole limit passes.
    bool waitFor(const Signal& signal, Duration d) override;

    void advance(Duration d);
    int sleeps() const;

private:
    mutable std::mutex mu_;
    TimePoint now_{};
    int sleeps_ = 0;
};

}  // namespace orsan::test
