#pragma once
#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orsan::test {

using Key32 = std::array<std::uint8_t, 32>;

struct RealityClientConfig {
    std::string ServerName = "www.example.com";
    Key32 PublicKey{};
    std::array<std::uint8_t, 8> ShortId{};
    std::array<std::uint8_t, 3> Version{26, 7, 28};
    std::optional<std::uint32_t> Time;  // Unix seconds; default now
    bool Seal = true;                   // false: an ordinary TLS 1.3 client
};

// A minimal REALITY client for testing the server: OpenSSL's TLS 1.3 client, made to send
// a sealed session id. OpenSSL has no way to set the session id after it has built the
// hello, so the hello is built twice with the same random draws: the first build (never
// sent) gives the exact bytes to seal, the second build gets the sealed value in place of
// the session id draw and goes on the wire. Not thread-safe across clients.
class RealityClient {
public:
    RealityClient();
    ~RealityClient();
    RealityClient(const RealityClient&) = delete;
    RealityClient& operator=(const RealityClient&) = delete;

    // TCP to 127.0.0.1:port and the TLS 1.3 handshake.
    bool connect(std::uint16_t port, const RealityClientConfig& config, std::string& error);
    // The leaf certificate is Ed25519 and its signature is HMAC-SHA512(AuthKey, key).
    bool verified() const { return verified_; }
    const Key32& authKey() const { return authKey_; }
    std::string cipher() const;
    // The ClientHello record as sent, and the certificate as received.
    const std::string& helloRecord() const { return helloRecord_; }
    std::string peerCertificate() const;
    bool sawKeyUpdate() const { return sawKeyUpdate_; }

    // Sends out while reading until in holds want bytes, within the timeout.
    bool exchange(std::string_view out, std::size_t want, std::string& in, int timeoutMs = 20000);
    bool write(std::string_view data);
    // Exactly n bytes within the timeout.
    bool readExact(std::size_t n, std::string& out, int timeoutMs = 20000);
    // Everything up to EOF; clean is whether the server ended with close_notify.
    std::string readToEnd(bool& clean, bool& failed, int timeoutMs = 20000);
    // Sends close_notify and keeps reading possible.
    void closeWrite();
    void close();
    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }

    // Internal: the message callback.
    void onMessage(int writing, int contentType, const void* buf, std::size_t len);

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool verified_ = false;
    bool sawKeyUpdate_ = false;
    Key32 authKey_{};
    std::string helloRecord_;
    std::string helloSent_;
};

}  // namespace orsan::test
