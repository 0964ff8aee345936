#pragma once
// The engine's one place for Asio: coroutine tasks, executors and the non-throwing
// completion token every engine coroutine uses.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace orsan::proxy {

template <class T>
using Task = asio::awaitable<T>;

// A connection's executor: one event loop thread's (see EngineContext::connectionExecutor).
using Executor = asio::any_io_executor;

// Completion token that returns (error_code, values...) instead of throwing.
inline constexpr auto noThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace orsan::proxy
