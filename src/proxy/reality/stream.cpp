#include "proxy/reality/stream.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "proxy/socket_stream.h"
#include "proxy/tls/texts.h"

namespace orsan::reality {

using proxy::IoResult;
using proxy::Task;

// client_ has to exist before pump_, which keeps a reference to its TLS client. Both live on the
// heap, so that reference stays good when detach moves the pointers.
RealityStream::RealityStream(asio::ip::tcp::socket socket, Settings settings, tls::RandomSource& rnd,
                             UnixClock clock)
    : client_(std::make_unique<Client>(std::move(settings), rnd, std::move(clock))),
      pump_(std::make_unique<RecordPump>(std::move(socket), client_->tls())) {}

namespace {

// One whole record fits any read.
constexpr std::size_t minRead = tls::maxCiphertext + tls::recordHeaderLength;

}  // namespace

Task<Result<std::unique_ptr<RealityStream>>> RealityStream::connect(asio::ip::tcp::socket socket, Settings settings,
                                                                    tls::RandomSource& rnd, tls::Bytes firstData,
                                                                    UnixClock clock, std::chrono::milliseconds limit) {
    std::unique_ptr<RealityStream> s(
        new RealityStream(std::move(socket), std::move(settings), rnd, std::move(clock)));
    tls::TlsClient& t = s->tls();
    RecordPump& pump = *s->pump_;
    // One deadline covers the whole handshake, not each read; it is lifted before the stream is
    // handed out.
    pump.setDeadline(std::chrono::steady_clock::now() + limit);
    t.start();
    std::error_code ec = co_await pump.flush();
    while (!ec && !t.connected()) {
        ec = co_await pump.pull(minRead);
        // Queued ahead of the flush below, so the first data leaves together with what the
        // handshake still has to send.
        if (!ec && t.connected() && !firstData.empty()) {
            t.send(firstData);
        }
        // Flushes even after a failed pull, as an alert may be waiting; the pull's error takes
        // precedence over the flush's.
        if (auto fec = co_await pump.flush(); !ec) {
            ec = fec;
        }
    }
    pump.setDeadline(std::nullopt);
    if (!ec) {
        co_return std::move(s);
    }
    Error why(ec.message());
    if (t.failure()) {
        why = *t.failure();
        co_await pump.flush();  // our alert, if any
    } else if (ec == asio::error::timed_out) {
        // Rounds up to whole seconds: 1500 ms is reported as 2, and 1 ms as 1 rather than 0.
        why = Error(sformat(tls::texts::handshakeTimeout, static_cast<long long>((limit.count() + 999) / 1000)));
    } else if (ec == asio::error::eof) {
        why = Error(tls::texts::handshakeEof);
    } else if (Failure f = pump.describe(ec)) {
        why = *f;
    }
    s->close();
    co_return why;
}

std::error_code RealityStream::noted(std::error_code ec) {
    // Later errors are often only consequences, so the first reason found is not overwritten.
    if (!failure_) {
        failure_ = pump_->describe(ec);
    }
    return ec;
}

// Records are opened straight into the caller's buffer; only what does not fit there
// waits in the TLS client's plaintext.
Task<IoResult> RealityStream::readSome(asio::mutable_buffer buffer) {
    tls::Bytes& plain = tls().received();
    // Loops because a pull can succeed without application data, for instance when a record is
    // still incomplete.
    while (plainPos_ == plain.size()) {
        plain.clear();
        plainPos_ = 0;
        if (tls().failure()) {
            co_return IoResult{noted(asio::error::connection_aborted), 0};
        }
        if (tls().peerClosed()) {
            co_return IoResult{asio::error::eof, 0};
        }
        std::size_t direct = 0;
        // Allows for one record's overhead on top of the buffer: a buffer of maxPlaintext bytes or
        // fewer gives minRead, a larger one raises n byte for byte. Adding before subtracting
        // keeps the unsigned sum from wrapping.
        const std::size_t n = std::max(minRead, buffer.size() + minRead - tls::maxPlaintext);
        std::error_code ec =
            co_await pump_->pull(n, {static_cast<std::uint8_t*>(buffer.data()), buffer.size()}, &direct);
        // A TLS failure may leave an alert to send; KeyUpdate answers go out right away.
        if (!tls().output().empty()) {
            if (auto fec = co_await pump_->flush(); !ec) {
                ec = fec;
            }
        }
        if (ec) {
            co_return IoResult{noted(ec), 0};
        }
        // Anything the same pull left in plain stays there for the next call.
        if (direct > 0) {
            co_return IoResult{{}, direct};
        }
    }
    // A small buffer takes only part: with 1000 bytes waiting and room for 600, this call gives
    // 600 and the next 400.
    const std::size_t n = std::min(buffer.size(), plain.size() - plainPos_);
    std::memcpy(buffer.data(), plain.data() + plainPos_, n);
    plainPos_ += n;
    co_return IoResult{{}, n};
}

Task<std::error_code> RealityStream::write(asio::const_buffer data) {
    // send only encrypts into the client's output, and a value returned from it is a failure; the
    // flush below does the writing.
    if (tls().send(tls::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()))) {
        co_return noted(asio::error::connection_aborted);
    }
    co_return noted(co_await pump_->flush());
}

Task<void> RealityStream::shutdownWrite() {
    tls().close();
    // Closing only queues bytes, so the flush is what gets them to the server. Its result is
    // dropped, as this method returns none.
    co_await pump_->flush();
}

RealityStream::Parts RealityStream::detach() { return Parts{std::move(pump_), std::move(client_)}; }

std::uint64_t RealityStream::delivered() { return pump_ ? proxy::socketDelivered(pump_->socket()) : 0; }

void RealityStream::close() {
    // pump_ is null after detach, when the socket belongs to the new owner.
    if (pump_) {
        pump_->close();
    }
}

}  // namespace orsan::reality
