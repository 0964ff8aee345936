#include "proxy/vision/stream.h"

#include <cstring>

#include "proxy/tls/keys.h"

namespace orsan::vision {

using proxy::IoResult;
using proxy::noThrow;
using proxy::Task;

VisionStream::VisionStream(asio::ip::tcp::socket socket, std::unique_ptr<reality::Client> client,
                           std::unique_ptr<Codec> codec)
    : socket_(std::move(socket)),
      client_(std::move(client)),
      codec_(std::move(codec)),
      readBuf_(tls::maxCiphertext + tls::recordHeaderLength) {}

Result<bool> VisionStream::nextRecord() {
    const std::size_t have = in_.size() - inPos_;
    if (have < tls::recordHeaderLength) return false;
    const std::uint8_t* rec = in_.data() + inPos_;
    const std::size_t length = tls::recordHeaderLength + ((std::size_t(rec[3]) << 8) | rec[4]);
    if (have < length) return false;
    tls::TlsClient& t = client_->tls();
    Failure f = t.receive(tls::ByteView(rec, length));
    inPos_ += length;
    if (f) return *f;
    // Nothing may go out once our upstream is raw (a KeyUpdate answer would land in the
    // inner stream); otherwise the next write takes it along.
    if (rawWrite_) t.output().clear();
    if (t.peerClosed()) peerDone_ = true;
    Bytes& plain = t.received();
    std::size_t at = 0;
    if (response_.status() != vless::ResponseReader::Status::done) {
        auto status = response_.feed(plain.data(), plain.size(), at);
        if (status == vless::ResponseReader::Status::failed)
            return Error(std::make_error_code(std::errc::protocol_error).message());
        if (status != vless::ResponseReader::Status::done) at = plain.size();
    }
    auto s = Reader::Status::ok;
    if (at < plain.size()) s = codec_->reader.feed(plain.data() + at, plain.size() - at, payload_);
    plain.clear();
    if (s == Reader::Status::failed)
        return Error(std::make_error_code(std::errc::protocol_error).message());
    if (s == Reader::Status::switched) {
        // The server writes raw from here on: what is left of the socket bytes is its
        // stream, not records.
        rawRead_ = true;
        payload_.insert(payload_.end(), in_.begin() + static_cast<std::ptrdiff_t>(inPos_), in_.end());
        in_.clear();
        inPos_ = 0;
    }
    return true;
}

Task<IoResult> VisionStream::readSome(asio::mutable_buffer buffer) {
    while (payloadPos_ == payload_.size()) {
        payload_.clear();
        payloadPos_ = 0;
        if (!rawRead_) {
            auto r = nextRecord();
            if (!r) co_return IoResult{asio::error::connection_aborted, 0};
            if (*r) continue;
            if (peerDone_) co_return IoResult{asio::error::eof, 0};
            if (inPos_ > 0) {
                in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inPos_));
                inPos_ = 0;
            }
        }
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(readBuf_), noThrow);
        if (ec == asio::error::eof && !rawRead_ && in_.size() > inPos_)
            co_return IoResult{asio::error::connection_reset, 0};  // a record cut short
        if (ec) co_return IoResult{ec, 0};
        Bytes& into = rawRead_ ? payload_ : in_;
        into.insert(into.end(), readBuf_.begin(), readBuf_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const std::size_t n = std::min(buffer.size(), payload_.size() - payloadPos_);
    std::memcpy(buffer.data(), payload_.data() + payloadPos_, n);
    payloadPos_ += n;
    co_return IoResult{{}, n};
}

Task<std::error_code> VisionStream::flushTls() {
    tls::Bytes& out = client_->tls().output();
    while (!out.empty()) {
        tls::Bytes pending;
        pending.swap(out);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pending), noThrow);
        (void)n;
        if (ec) co_return ec;
    }
    co_return std::error_code{};
}

bool VisionStream::findRecordRun(const std::uint8_t* p, std::size_t n, std::size_t& begin, std::size_t& end) {
    bool found = false;
    std::size_t at = std::min(upRecordLeft_, n);
    upRecordLeft_ -= at;
    while (!upLost_ && at < n) {
        if (n - at < tls::recordHeaderLength) {
            upLost_ = true;
            break;
        }
        const std::size_t length = tls::recordHeaderLength + ((std::size_t(p[at + 3]) << 8) | p[at + 4]);
        const bool app = p[at] == 0x17 && p[at + 1] == 0x03 && p[at + 2] == 0x03 && length > tls::recordHeaderLength;
        if (at + length > n) {
            upRecordLeft_ = at + length - n;
            break;
        }
        if (app && (!found || end == at)) {
            if (!found) begin = at;
            found = true;
            end = at + length;
        }
        at += length;
    }
    return found;
}

Task<std::error_code> VisionStream::writeOne(const std::uint8_t* data, std::size_t size) {
    auto out = codec_->writer.write(data, size);
    if (out.raw) {
        rawWrite_ = true;
        client_->tls().output().clear();
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out.bytes), noThrow);
        (void)n;
        co_return ec;
    }
    if (client_->tls().send(tls::ByteView(out.bytes.data(), out.bytes.size())))
        co_return asio::error::connection_aborted;
    co_return co_await flushTls();
}

// The peer ends padding on a write made only of whole application-data records. Reads of
// the local socket rarely end on a record, so while padding lasts a write is cut around
// its first run of whole records: that run is the write that ends padding, and once
// direct copy is allowed, what follows it goes raw.
Task<std::error_code> VisionStream::write(asio::const_buffer data) {
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    const std::size_t n = data.size();
    std::size_t begin = 0, end = 0;
    const bool padding = codec_->writer.padding() && !codec_->writer.direct();
    if (padding && findRecordRun(p, n, begin, end) && codec_->state.enableDirect()) {
        for (auto [from, to] : {std::pair{std::size_t(0), begin}, std::pair{begin, end}, std::pair{end, n}}) {
            if (from == to) continue;
            if (auto ec = co_await writeOne(p + from, to - from)) co_return ec;
        }
        co_return std::error_code{};
    }
    co_return co_await writeOne(p, n);
}

Task<void> VisionStream::shutdownWrite() {
    if (rawWrite_ || codec_->writer.direct()) {
        rawWrite_ = true;
        std::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        co_return;
    }
    client_->tls().close();
    co_await flushTls();
}

void VisionStream::close() {
    std::error_code ec;
    socket_.close(ec);
}

}  // namespace orsan::vision
