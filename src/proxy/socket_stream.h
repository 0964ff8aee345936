#pragma once
#include <string>

#include "proxy/asio.h"
#include "proxy/stream.h"

namespace orsan::proxy {

// Stream::delivered() of a TCP socket.
std::uint64_t socketDelivered(asio::ip::tcp::socket& socket);

// A Stream over a TCP socket. Bytes already read past a request header can be put back
// as a prefix that the first reads return.
class SocketStream : public Stream {
public:
    explicit SocketStream(asio::ip::tcp::socket socket, std::string prefix = {});

    Task<IoResult> readSome(asio::mutable_buffer buffer) override;
    Task<std::error_code> write(asio::const_buffer data) override;
    Task<void> shutdownWrite() override;
    void close() override;
    asio::ip::tcp::socket* plainSource() override { return prefixUsed_ < prefix_.size() ? nullptr : &socket_; }
    asio::ip::tcp::socket* plainSink() override { return &socket_; }
    std::uint64_t delivered() override { return socketDelivered(socket_); }

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    asio::ip::tcp::socket socket_;
    std::string prefix_;
    std::size_t prefixUsed_ = 0;
};

// A Stream that is over at once: reads end, writes are discarded.
class ClosedStream : public Stream {
public:
    Task<IoResult> readSome(asio::mutable_buffer buffer) override;
    Task<std::error_code> write(asio::const_buffer data) override;
    Task<void> shutdownWrite() override;
    void close() override {}
};

}  // namespace orsan::proxy
