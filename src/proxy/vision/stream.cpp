#include "proxy/vision/stream.h"

#include <cstring>

#include "base/format.h"
#include "proxy/socket_stream.h"
#include "proxy/tls/keys.h"
#include "proxy/vless/texts.h"

namespace orsan::vision {

using proxy::IoResult;
using proxy::noThrow;
using proxy::Task;

VisionStream::VisionStream(std::unique_ptr<reality::RecordPump> pump, std::unique_ptr<reality::Client> client,
                           std::unique_ptr<Codec> codec)
    : client_(std::move(client)),
      pump_(std::move(pump)),
      codec_(std::move(codec)),
      readBuf_(tls::maxCiphertext + tls::recordHeaderLength) {
    client_->tls().setOneRecordAtATime(true);
}

std::error_code VisionStream::noted(std::error_code ec) {
    if (!failure_) failure_ = pump_->describe(ec);
    return ec;
}

Failure VisionStream::takePlaintext() {
    tls::TlsClient& t = client_->tls();
    // Nothing may go out once our upstream is raw (a KeyUpdate answer would land in the
    // inner stream); otherwise the next write takes it along.
    if (rawWrite_) t.output().clear();
    Bytes& plain = t.received();
    std::size_t at = 0;
    if (response_.status() != vless::ResponseReader::Status::done) {
        auto status = response_.feed(plain.data(), plain.size(), at);
        if (status == vless::ResponseReader::Status::failed) return Error(vless::texts::badResponse);
        if (status != vless::ResponseReader::Status::done) at = plain.size();
    }
    auto s = Reader::Status::ok;
    if (at < plain.size()) s = codec_->reader.feed(plain.data() + at, plain.size() - at, payload_);
    plain.clear();
    if (s == Reader::Status::failed) return Error(vless::texts::badFrame);
    if (s == Reader::Status::switched) {
        // The server writes raw from here on: what the TLS client holds past this record
        // is its stream, not records.
        rawRead_ = true;
        Bytes rest = t.takeUnread();
        payload_.insert(payload_.end(), rest.begin(), rest.end());
    }
    return std::nullopt;
}

Task<IoResult> VisionStream::readSome(asio::mutable_buffer buffer) {
    tls::TlsClient& t = client_->tls();
    // Raw and nothing held back: the socket's bytes go straight into the caller's buffer,
    // as many as it takes.
    if (rawRead_ && payloadPos_ == payload_.size()) {
        auto [ec, n] = co_await pump_->socket().async_read_some(buffer, noThrow);
        if (ec) co_return IoResult{noted(ec), 0};
        co_return IoResult{{}, n};
    }
    while (payloadPos_ == payload_.size()) {
        payload_.clear();
        payloadPos_ = 0;
        if (rawRead_) {
            auto [ec, n] = co_await pump_->socket().async_read_some(asio::buffer(readBuf_), noThrow);
            if (ec) co_return IoResult{noted(ec), 0};
            payload_.insert(payload_.end(), readBuf_.begin(), readBuf_.begin() + static_cast<std::ptrdiff_t>(n));
            continue;
        }
        // Plaintext taken before the hand-over comes first.
        if (!t.received().empty()) {
            if (Failure f = takePlaintext()) {
                failure_ = f;
                co_return IoResult{asio::error::connection_refused, 0};
            }
            continue;
        }
        std::error_code ec;
        if (!t.peerClosed()) ec = co_await pump_->pull(readBuf_.size());
        if (t.peerClosed() && !ec && t.received().empty()) ec = asio::error::eof;
        const bool hungUp = ec == asio::error::eof || ec == asio::error::connection_reset;
        if (hungUp && response_.status() != vless::ResponseReader::Status::done && !ended_) {
            failure_ = Error(sformat(vless::texts::closedAfterRequest,
                                     t.peerClosed() ? std::string("close_notify") : ec.message()));
            co_return IoResult{ec, 0};
        }
        if (ec) co_return IoResult{noted(ec), 0};
    }
    const std::size_t n = std::min(buffer.size(), payload_.size() - payloadPos_);
    std::memcpy(buffer.data(), payload_.data() + payloadPos_, n);
    payloadPos_ += n;
    co_return IoResult{{}, n};
}

Task<std::error_code> VisionStream::flushTls() {
    co_return noted(co_await pump_->flush());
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
        co_return noted(co_await pump_->writeRaw(asio::buffer(out.bytes)));
    }
    if (client_->tls().send(tls::ByteView(out.bytes.data(), out.bytes.size())))
        co_return noted(asio::error::connection_aborted);
    co_return co_await flushTls();
}

// The peer ends padding on a write made only of whole application-data records. Reads of
// the local socket rarely end on a record, so while padding lasts a write is cut around
// its first run of whole records: that run is the write that ends padding, and once
// direct copy is allowed, what follows it goes raw.
Task<std::error_code> VisionStream::write(asio::const_buffer data) {
    // Raw already and nothing left to inspect: the caller's bytes go out as they are.
    if (rawWrite_ && codec_->state.packetsToFilter() == 0) co_return noted(co_await pump_->writeRaw(data));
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
    ended_ = true;
    if (rawWrite_ || codec_->writer.direct()) {
        rawWrite_ = true;
        std::error_code ec;
        pump_->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        co_return;
    }
    client_->tls().close();
    co_await flushTls();
}

void VisionStream::close() { pump_->close(); }

std::uint64_t VisionStream::delivered() { return proxy::socketDelivered(pump_->socket()); }

asio::ip::tcp::socket* VisionStream::plainSource() {
    return rawRead_ && payloadPos_ == payload_.size() ? &pump_->socket() : nullptr;
}

asio::ip::tcp::socket* VisionStream::plainSink() {
    return rawWrite_ && codec_->state.packetsToFilter() == 0 ? &pump_->socket() : nullptr;
}

}  // namespace orsan::vision
