#include "proxy/reality/pump.h"

#include "base/format.h"
#include "proxy/tls/texts.h"

namespace orsan::reality {

using proxy::noThrow;
using proxy::Task;

RecordPump::RecordPump(asio::ip::tcp::socket socket, tls::TlsClient& tls)
    : socket_(std::move(socket)), tls_(tls), writerDone_(socket_.get_executor()) {}

Task<std::error_code> RecordPump::pull(std::size_t n, std::span<std::uint8_t> direct, std::size_t* directUsed) {
    if (directUsed) {
        *directUsed = 0;
    }
    if (tls_.failure()) {
        co_return asio::error::connection_aborted;
    }
    std::size_t got = 0;
    // A whole record already held is committed with got = 0; waiting on the socket first could
    // stall although data is at hand.
    if (!tls_.recordReady()) {
        auto space = tls_.receiveSpace(n);
        std::error_code ec;
        if (deadline_) {
            using namespace asio::experimental::awaitable_operators;
            // The deadline is a point in time, so successive calls share one limit. Index 1 means
            // the timer ended first and the read was cancelled.
            asio::steady_timer timer(socket_.get_executor(), *deadline_);
            auto r = co_await (socket_.async_read_some(asio::buffer(space.data(), space.size()), noThrow) ||
                               timer.async_wait(noThrow));
            if (r.index() == 1) {
                co_return asio::error::timed_out;
            }
            std::tie(ec, got) = std::get<0>(r);
        } else {
            std::tie(ec, got) = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), noThrow);
        }
        if (ec == asio::error::eof && tls_.partialRecord()) {
            // Remembered because connection_aborted alone does not tell a cut record from a TLS
            // failure.
            cutShort_ = true;
            co_return asio::error::connection_aborted;
        }
        if (ec) {
            co_return ec;
        }
    }
    if (tls_.commitReceived(got, direct, directUsed)) {
        co_return asio::error::connection_aborted;
    }
    co_return std::error_code{};
}

Task<std::error_code> RecordPump::send(asio::const_buffer data) {
    std::error_code ec;
    if (deadline_) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(socket_.get_executor(), *deadline_);
        auto r = co_await (asio::async_write(socket_, data, noThrow) || timer.async_wait(noThrow));
        if (r.index() == 1) {
            co_return asio::error::timed_out;
        }
        ec = std::get<0>(std::get<0>(r));
    } else {
        auto [wec, written] = co_await asio::async_write(socket_, data, noThrow);
        (void)written;
        ec = wec;
    }
    co_return ec;
}

Task<std::error_code> RecordPump::flush() {
    tls::RecordBytes& out = tls_.output();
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
        std::error_code ec = co_await send(asio::buffer(sending_));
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

Task<std::error_code> RecordPump::writeRaw(asio::const_buffer data) {
    if (auto ec = co_await flush()) {
        co_return ec;
    }
    co_return co_await send(data);
}

Failure RecordPump::describe(std::error_code ec) const {
    if (tls_.failure()) {
        return tls_.failure();
    }
    if (cutShort_) {
        return Error(tls::texts::truncatedRecord);
    }
    if (!ec || ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        return std::nullopt;
    }
    return Error(sformat(tls::texts::serverLost, ec.message()));
}

void RecordPump::close() {
    std::error_code ec;
    socket_.close(ec);
    writerDone_.cancel();
}

}  // namespace orsan::reality
