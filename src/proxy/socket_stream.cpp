#include "proxy/socket_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/socket_options.h"

namespace orsan::proxy {

std::uint64_t socketDelivered(asio::ip::tcp::socket& socket) {
    if (!socket.is_open()) return 0;
    return platform::deliveredBytes(static_cast<platform::RawSocket>(socket.native_handle()));
}

SocketStream::SocketStream(asio::ip::tcp::socket socket, std::string prefix)
    : socket_(std::move(socket)), prefix_(std::move(prefix)) {}

Task<IoResult> SocketStream::readSome(asio::mutable_buffer buffer) {
    // A call returns prefix bytes or socket bytes, never both: a 10-byte prefix read through a
    // 4-byte buffer comes out as 4, 4 and 2.
    if (prefixUsed_ < prefix_.size()) {
        std::size_t n = std::min(buffer.size(), prefix_.size() - prefixUsed_);
        std::memcpy(buffer.data(), prefix_.data() + prefixUsed_, n);
        prefixUsed_ += n;
        // Swapping frees the memory, and with size and position both 0 plainSource() begins to
        // offer the socket.
        if (prefixUsed_ == prefix_.size()) std::string().swap(prefix_), prefixUsed_ = 0;
        co_return IoResult{{}, n};
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer, noThrow);
    co_return IoResult{ec, n};
}

Task<std::error_code> SocketStream::write(asio::const_buffer data) {
    auto [ec, n] = co_await asio::async_write(socket_, data, noThrow);
    (void)n;
    co_return ec;
}

Task<void> SocketStream::shutdownWrite() {
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return;
}

void SocketStream::close() {
    std::error_code ec;
    socket_.close(ec);
}

Task<IoResult> ClosedStream::readSome(asio::mutable_buffer) {
    co_return IoResult{asio::error::eof, 0};
}

// Nothing is sent and the caller gets broken_pipe, which makes the relay close both ends.
Task<std::error_code> ClosedStream::write(asio::const_buffer) {
    co_return asio::error::broken_pipe;
}

Task<void> ClosedStream::shutdownWrite() {
    co_return;
}

}  // namespace orsan::proxy
