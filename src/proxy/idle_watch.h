#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

#include "proxy/asio.h"

namespace orsan::proxy {

// An inactivity limit checked every T: it fires at the first check that finds no activity
// since the previous one, so between T and 2T after the last activity. Activity is a poke,
// or a change of the progress count between checks (bytes that left a buffer while a write
// waits). A new limit starts a fresh period that cannot fire at once. Used from one
// executor only.
class IdleWatch {
public:
    using Progress = std::function<std::uint64_t()>;
    IdleWatch(Executor exec, std::chrono::milliseconds limit, Progress progress = {})
        : timer_(exec), limit_(limit), progress_(std::move(progress)) {}

    void poke() { active_ = true; }
    void setLimit(std::chrono::milliseconds limit);
    void stop();

    // True when the limit fired, false when stopped or cancelled.
    Task<bool> run();

private:
    asio::steady_timer timer_;
    std::chrono::milliseconds limit_;
    Progress progress_;
    bool active_ = false;
    bool changed_ = false;
    bool stopped_ = false;
};

}  // namespace orsan::proxy
