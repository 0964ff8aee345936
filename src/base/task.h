#pragma once
#include <functional>

namespace orsan {

// Starts a task that nobody joins: it runs until its function returns.
void startTask(std::function<void()> body);

}  // namespace orsan
