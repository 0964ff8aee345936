#pragma once
#include <openssl/ssl.h>

#include <functional>
#include <string>

#include "proxy/vision/vision.h"
#include "tools/reality_client.h"

namespace orsan::test {

// The client half of a Vision connection over the OpenSSL test client, driven from one
// thread: our codec frames and unpads, and each direction leaves OpenSSL for the raw
// socket when the codec says so.
class VisionTunnel {
public:
    VisionTunnel(RealityClient& client, const vision::UserId& id);

    // The request header goes in front of the first write.
    void setHeader(std::string header) { header_ = std::move(header); }
    // One write of application bytes (empty: the padding-only frame).
    bool send(const std::string& data);
    // Waits up to timeoutMs for downstream payload and appends it; false on EOF or error
    // (eof tells which), true with nothing appended on timeout.
    bool receive(std::string& out, int timeoutMs, bool& eof);

    bool upstreamDirect() const { return writer_.direct(); }
    bool downstreamDirect() const { return reader_.direct(); }
    const vision::TrafficState& state() const { return state_; }

private:
    bool sendTls(const std::string& data);
    bool sendRaw(const std::string& data);

    RealityClient& client_;
    vision::TrafficState state_;
    vision::Writer writer_;
    vision::Reader reader_;
    std::string header_;
    std::size_t responseLeft_ = 2;  // version and addons length
    bool rawRead_ = false;
};

// An inner TLS 1.3 client on memory buffers, so that its records go through a tunnel.
class InnerTls {
public:
    InnerTls();
    ~InnerTls();
    // Bytes it wants to send.
    std::string takeOutput();
    void feed(const std::string& bytes);
    // Moves the handshake on; true once done.
    bool handshake();
    void write(const std::string& plain);
    // Appends plaintext; false once the peer has closed.
    bool read(std::string& plain);
    std::uint16_t cipher() const;

private:
    SSL_CTX* ctx_;
    SSL* ssl_;
    BIO* in_;
    BIO* out_;
};

}  // namespace orsan::test
