#pragma once
// Runs one coroutine of the engine's to its end on a test's own event loop.
#include <optional>
#include <utility>

#include "proxy/asio.h"

namespace orsan::test {

template <class T>
proxy::Task<void> storeResult(proxy::Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

// Runs a task on io until it is done.
template <class T>
T run(asio::io_context& io, proxy::Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, storeResult(std::move(task), out), asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
}

}  // namespace orsan::test
