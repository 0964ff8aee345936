/*
 * Routes option calls to an installed function or, without one, to the system. The mutex guards
 * the shared slot.
 */
#include "platform/inet.h"

#include <mutex>
#include <utility>

namespace orsan::platform {

void systemInternetSetOption(std::uint32_t option);

namespace {

std::mutex sinkMu;
std::function<void(std::uint32_t)>& sink() {
    static std::function<void(std::uint32_t)> s;
    return s;
}

}  // namespace

void internetSetOption(std::uint32_t option) {
    // Called on a copy, outside the lock, so the function may itself create or destroy a
    // ScopedInetOption without deadlock.
    std::function<void(std::uint32_t)> s;
    {
        std::lock_guard lock(sinkMu);
        s = sink();
    }
    if (s) {
        s(option);
    } else {
        systemInternetSetOption(option);
    }
}

ScopedInetOption::ScopedInetOption(std::function<void(std::uint32_t)> s) {
    std::lock_guard lock(sinkMu);
    previous_ = std::exchange(sink(), std::move(s));
}

ScopedInetOption::~ScopedInetOption() {
    std::lock_guard lock(sinkMu);
    // Nested scopes must end in reverse order.
    sink() = std::move(previous_);
}

}  // namespace orsan::platform
