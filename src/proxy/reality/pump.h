#pragma once
#include <chrono>
#include <optional>
#include <span>

#include "base/error.h"
#include "proxy/asio.h"
#include "proxy/tls/client.h"

namespace orsan::reality {

// The one place where server bytes become TLS records: socket reads go straight into the
// TLS client, which takes whole records and keeps the start of an unfinished one. The
// REALITY and the Vision stream both read through it, and the Vision stream takes over
// the pump itself, so no byte read from the socket is left behind at the hand-over.
class RecordPump {
public:
    RecordPump(asio::ip::tcp::socket socket, tls::TlsClient& tls);

    asio::ip::tcp::socket& socket() { return socket_; }
    tls::TlsClient& tls() { return tls_; }

    // Every read and write from now on ends with asio::error::timed_out at this time;
    // nullopt lifts the bound.
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> at) { deadline_ = at; }

    // A record the TLS client holds whole is taken first (in its one-record mode); else
    // one socket read of up to n bytes is given to it. Application data goes to direct as
    // far as whole records fit (directUsed). Errors: eof at a record boundary,
    // connection_aborted when the stream ends inside a record or TLS failed (describe()
    // says which), the socket's own otherwise.
    proxy::Task<std::error_code> pull(std::size_t n, std::span<std::uint8_t> direct = {},
                                      std::size_t* directUsed = nullptr);
    // Writes what the TLS client has for the server, in order with any other flush.
    proxy::Task<std::error_code> flush();
    // Writes bytes that bypass TLS (Vision's raw direction), after what TLS has queued.
    proxy::Task<std::error_code> writeRaw(asio::const_buffer data);

    // The far end's part in an error pull or flush returned, in the engine's words; none
    // for our own close or cancellation.
    Failure describe(std::error_code ec) const;

    void close();

private:
    proxy::Task<std::error_code> send(asio::const_buffer data);

    asio::ip::tcp::socket socket_;
    tls::TlsClient& tls_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    asio::steady_timer writerDone_;
    bool writing_ = false;
    bool cutShort_ = false;
    tls::RecordBytes sending_;  // what a flush has on the wire; kept for its capacity
};

}  // namespace orsan::reality
