/*
 * Runs the body on a detached thread; whatever it refers to must outlive it.
 */
#include "base/task.h"

#include <thread>

namespace orsan {

void startTask(std::function<void()> body) {
    std::thread(std::move(body)).detach();
}

}  // namespace orsan
