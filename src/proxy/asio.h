#pragma once
// The engine's one place for Asio: coroutine tasks, executors and the non-throwing
// completion token every engine coroutine uses, and its addresses as the engine's.
// A standard header first: Asio picks its frame allocator from the library's configuration,
// and every file must pick the same one.
#include <algorithm>
#include <cstddef>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/ip.h"

namespace orsan::proxy {

template <class T>
using Task = asio::awaitable<T>;

// A connection's executor: one event loop thread's (see EngineContext::connectionExecutor).
using Executor = asio::any_io_executor;

// Completion token that returns (error_code, values...) instead of throwing.
inline constexpr auto noThrow = asio::experimental::as_tuple(asio::use_awaitable);

inline IpAddress fromAsio(const asio::ip::address& a) {
    IpAddress ip;
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), ip.bytes.begin());
    } else {
        ip.v6 = true;
        ip.bytes = a.to_v6().to_bytes();
    }
    return ip;
}

}  // namespace orsan::proxy
