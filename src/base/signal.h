#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orsan {

// One-shot completion signal: fires once and stays fired; any number of tasks may poll
// it or wait on it, with or without a time limit.
class Signal {
public:
    void fire();
    bool fired() const;
    void wait() const;
    // True when the signal fired within the limit.
    bool waitFor(std::chrono::steady_clock::duration limit) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool fired_ = false;
};

}  // namespace orsan
