#include "proxy/reality/stream.h"

#include <algorithm>
#include <cstring>

#include "proxy/tls/texts.h"

namespace orsan::reality {

using proxy::IoResult;
using proxy::noThrow;
using proxy::Task;

RealityStream::RealityStream(asio::ip::tcp::socket socket, Settings settings, tls::RandomSource& rnd,
                             UnixClock clock)
    : socket_(std::move(socket)),
      client_(std::make_unique<Client>(std::move(settings), rnd, std::move(clock))),
      writerDone_(socket_.get_executor()) {}

namespace {

// One whole record fits any read.
constexpr std::size_t minRead = tls::maxCiphertext + tls::recordHeaderLength;

asio::mutable_buffer space(std::span<std::uint8_t> s) { return asio::buffer(s.data(), s.size()); }

}  // namespace

Task<Result<std::unique_ptr<RealityStream>>> RealityStream::connect(asio::ip::tcp::socket socket, Settings settings,
                                                                    tls::RandomSource& rnd, tls::Bytes firstData,
                                                                    UnixClock clock) {
    std::unique_ptr<RealityStream> s(
        new RealityStream(std::move(socket), std::move(settings), rnd, std::move(clock)));
    tls::TlsClient& t = s->tls();
    t.start();
    std::error_code ec = co_await s->flush();
    while (!ec && !t.connected() && !t.failure()) {
        auto [rec, n] = co_await s->socket_.async_read_some(space(t.receiveSpace(minRead)), noThrow);
        if (rec) {
            ec = rec;
            break;
        }
        if (!t.commitReceived(n) && t.connected() && !firstData.empty()) {
            t.send(firstData);
        }
        ec = co_await s->flush();
    }
    if (t.failure()) {
        co_await s->flush();  // our alert, if any
        s->close();
        co_return *t.failure();
    }
    if (ec) {
        s->close();
        co_return Error(ec == asio::error::eof ? tls::texts::handshakeEof : ec.message());
    }
    co_return std::move(s);
}

Task<std::error_code> RealityStream::flush() {
    tls::Bytes& out = tls().output();
    while (!out.empty()) {
        if (writing_) {
            // The other direction is writing: wait until it is done, then go on in order.
            writerDone_.expires_at(asio::steady_timer::time_point::max());
            co_await writerDone_.async_wait(noThrow);
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                co_return asio::error::operation_aborted;
            }
            continue;
        }
        writing_ = true;
        sending_.swap(out);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_), noThrow);
        (void)n;
        sending_.clear();
        if (out.empty()) {
            out.swap(sending_);
        }
        writing_ = false;
        writerDone_.cancel();
        if (ec) {
            co_return ec;
        }
    }
    co_return std::error_code{};
}

Task<std::error_code> RealityStream::pull(std::size_t n, asio::mutable_buffer direct, std::size_t& directUsed) {
    auto [ec, got] = co_await socket_.async_read_some(space(tls().receiveSpace(n)), noThrow);
    if (ec == asio::error::eof && tls().partialRecord()) {
        co_return asio::error::connection_reset;  // a record cut short is not an end
    }
    if (ec) {
        co_return ec;
    }
    std::span<std::uint8_t> into(static_cast<std::uint8_t*>(direct.data()), direct.size());
    if (tls().commitReceived(got, into, &directUsed)) {
        co_await flush();
        co_return asio::error::connection_aborted;
    }
    // KeyUpdate answers go out right away.
    if (!tls().output().empty()) {
        if (auto fec = co_await flush()) {
            co_return fec;
        }
    }
    co_return std::error_code{};
}

// Records are opened straight into the caller's buffer; only what does not fit there
// waits in the TLS client's plaintext.
Task<IoResult> RealityStream::readSome(asio::mutable_buffer buffer) {
    tls::Bytes& plain = tls().received();
    while (plainPos_ == plain.size()) {
        plain.clear();
        plainPos_ = 0;
        if (tls().failure()) {
            co_return IoResult{asio::error::connection_aborted, 0};
        }
        if (tls().peerClosed()) {
            co_return IoResult{asio::error::eof, 0};
        }
        std::size_t direct = 0;
        const std::size_t n = std::max(minRead, buffer.size() + minRead - tls::maxPlaintext);
        if (auto ec = co_await pull(n, buffer, direct)) {
            co_return IoResult{ec, 0};
        }
        if (direct > 0) {
            co_return IoResult{{}, direct};
        }
    }
    const std::size_t n = std::min(buffer.size(), plain.size() - plainPos_);
    std::memcpy(buffer.data(), plain.data() + plainPos_, n);
    plainPos_ += n;
    co_return IoResult{{}, n};
}

Task<std::error_code> RealityStream::write(asio::const_buffer data) {
    if (tls().send(tls::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()))) {
        co_return asio::error::connection_aborted;
    }
    co_return co_await flush();
}

Task<void> RealityStream::shutdownWrite() {
    tls().close();
    co_await flush();
}

RealityStream::Parts RealityStream::detach() { return Parts{std::move(socket_), std::move(client_)}; }

void RealityStream::close() {
    std::error_code ec;
    socket_.close(ec);
    writerDone_.cancel();
}

}  // namespace orsan::reality
