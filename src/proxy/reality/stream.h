#pragma once
#include <chrono>
#include <memory>

#include "base/error.h"
#include "proxy/asio.h"
#include "proxy/dialer.h"
#include "proxy/reality/pump.h"
#include "proxy/reality/reality.h"
#include "proxy/stream.h"

namespace orsan::reality {

// A proxy::Stream over a REALITY TLS connection on a connected TCP socket.
class RealityStream : public proxy::Stream {
public:
    // Runs the handshake within limit; its errors are REALITY's and TLS's own texts.
    // firstData goes out in the same write as our Finished. Cancellation of the calling
    // coroutine stops it.
    static proxy::Task<Result<std::unique_ptr<RealityStream>>> connect(
        asio::ip::tcp::socket socket, Settings settings, tls::RandomSource& rnd, tls::Bytes firstData = {},
        UnixClock clock = systemUnixClock(), std::chrono::milliseconds limit = proxy::handshakeLimit);

    proxy::Task<proxy::IoResult> readSome(asio::mutable_buffer buffer) override;
    proxy::Task<std::error_code> write(asio::const_buffer data) override;
    // Sends close_notify: the server sees the end of our data and may go on sending.
    proxy::Task<void> shutdownWrite() override;
    void close() override;

    // Hands the pump and the TLS session to a layer that reads records its own way (the
    // Vision flow leaves the record layer mid-stream). Only right after connect(): every
    // byte read so far is then in the TLS client, as plaintext or as an unfinished record.
    struct Parts {
        std::unique_ptr<RecordPump> pump;
        std::unique_ptr<Client> client;
    };
    Parts detach();

    // Why the connection failed, when the server or the network ended it.
    Failure failure() const override { return failure_; }
    std::uint64_t delivered() override;
    tls::TlsClient& tls() { return client_->tls(); }

private:
    RealityStream(asio::ip::tcp::socket socket, Settings settings, tls::RandomSource& rnd, UnixClock clock);
    std::error_code noted(std::error_code ec);

    std::unique_ptr<Client> client_;
    std::unique_ptr<RecordPump> pump_;
    std::size_t plainPos_ = 0;
    Failure failure_;
};

}  // namespace orsan::reality
