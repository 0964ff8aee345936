#pragma once
#include <memory>

#include "base/error.h"
#include "proxy/asio.h"
#include "proxy/reality/reality.h"
#include "proxy/stream.h"

namespace orsan::reality {

// A proxy::Stream over a REALITY TLS connection on a connected TCP socket.
class RealityStream : public proxy::Stream {
public:
    // Runs the handshake; its errors are REALITY's and TLS's own texts. firstData goes out
    // in the same write as our Finished. Cancellation of the calling coroutine stops it.
    static proxy::Task<Result<std::unique_ptr<RealityStream>>> connect(asio::ip::tcp::socket socket,
                                                                        Settings settings,
                                                                        tls::RandomSource& rnd,
                                                                        tls::Bytes firstData = {},
                                                                        UnixClock clock = systemUnixClock());

    proxy::Task<proxy::IoResult> readSome(asio::mutable_buffer buffer) override;
    proxy::Task<std::error_code> write(asio::const_buffer data) override;
    // Sends close_notify: the server sees the end of our data and may go on sending.
    proxy::Task<void> shutdownWrite() override;
    void close() override;

    // Hands the socket and the TLS session to a layer that does its own record I/O (the
    // Vision flow leaves the record layer mid-stream). Only right after connect(): no
    // bytes are buffered here then beyond what the TLS client holds.
    struct Parts {
        asio::ip::tcp::socket socket;
        std::unique_ptr<Client> client;
    };
    Parts detach();

    // The TLS failure behind the last error result, if there was one.
    const Failure& failure() const { return client_->tls().failure(); }
    tls::TlsClient& tls() { return client_->tls(); }

private:
    RealityStream(asio::ip::tcp::socket socket, Settings settings, tls::RandomSource& rnd, UnixClock clock);
    proxy::Task<std::error_code> flush();
    // One socket read of up to n bytes fed to TLS, its application data into direct as far
    // as it fits (directUsed); an error when the connection is over.
    proxy::Task<std::error_code> pull(std::size_t n, asio::mutable_buffer direct, std::size_t& directUsed);

    asio::ip::tcp::socket socket_;
    std::unique_ptr<Client> client_;
    asio::steady_timer writerDone_;
    bool writing_ = false;
    std::size_t plainPos_ = 0;
    tls::Bytes sending_;  // what a write has on the wire; kept for its capacity
};

}  // namespace orsan::reality
