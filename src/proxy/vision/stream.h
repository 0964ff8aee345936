#pragma once
#include <memory>

#include "proxy/asio.h"
#include "proxy/reality/pump.h"
#include "proxy/reality/reality.h"
#include "proxy/stream.h"
#include "proxy/vision/vision.h"
#include "proxy/vless/vless.h"

namespace orsan::vision {

// A VLESS TCP connection with the Vision flow over a REALITY session whose handshake is
// done (the request header and the first frame went out with our Finished). It takes over
// the REALITY stream's record pump and has the TLS client take one whole record at a
// time, so that when the server's direct frame ends a record, the bytes behind it are
// still ours to pass on raw; our upstream goes straight to the socket after our own
// direct frame. The response header is read here, inside the outer TLS, ahead of the
// server's frames.
class VisionStream : public proxy::Stream {
public:
    VisionStream(std::unique_ptr<reality::RecordPump> pump, std::unique_ptr<reality::Client> client,
                 std::unique_ptr<Codec> codec);

    proxy::Task<proxy::IoResult> readSome(asio::mutable_buffer buffer) override;
    proxy::Task<std::error_code> write(asio::const_buffer data) override;
    // After direct mode a plain TCP half-close: no outer close_notify goes into the raw
    // stream.
    proxy::Task<void> shutdownWrite() override;
    void close() override;
    Failure failure() const override { return failure_; }
    asio::ip::tcp::socket* plainSource() override;
    asio::ip::tcp::socket* plainSink() override;
    std::uint64_t delivered() override;

    bool upstreamDirect() const { return rawWrite_; }
    bool downstreamDirect() const { return rawRead_; }

private:
    // Unpads the plaintext the TLS client holds; on the direct frame the rest of the
    // socket bytes become the raw stream.
    Failure takePlaintext();
    std::error_code noted(std::error_code ec);
    proxy::Task<std::error_code> flushTls();
    proxy::Task<std::error_code> writeOne(const std::uint8_t* data, std::size_t size);
    // Where a run of whole inner application-data records lies in this write, [begin,
    // end), if one does; follows the inner record boundaries across writes.
    bool findRecordRun(const std::uint8_t* data, std::size_t size, std::size_t& begin, std::size_t& end);

    std::unique_ptr<reality::Client> client_;
    std::unique_ptr<reality::RecordPump> pump_;
    std::unique_ptr<Codec> codec_;
    vless::ResponseReader response_;
    Failure failure_;
    Bytes payload_;
    std::size_t payloadPos_ = 0;
    Bytes readBuf_;
    bool rawRead_ = false;
    bool rawWrite_ = false;
    bool ended_ = false;  // our direction is over: an unanswered close is no fault then
    std::size_t upRecordLeft_ = 0;  // bytes of an inner record that began in an earlier write
    bool upLost_ = false;           // a record header was cut: boundaries are unknown
};

}  // namespace orsan::vision
