#pragma once
#include <openssl/ssl.h>

#include <memory>

#include "options.h"
#include "relay.h"

namespace rs {

// The OpenSSL server context shared by all connections: TLS 1.3 only, X25519MLKEM768 or
// X25519 (see installHybridGroup), no ALPN, tickets only when asked for.
SSL_CTX* makeServerContext(const Options& options, std::string& error);

// OpenSSL on a client socket whose ClientHello was already read: the buffered bytes are
// replayed to OpenSSL before the socket's own.
class TlsConnection : public Side {
public:
    TlsConnection(SSL_CTX* ctx, int fd, std::string replay, const Options& options);
    ~TlsConnection() override;

    // Completes the handshake with the given certificate (DER) and the process key.
    bool accept(const Bytes& certificate, EVP_PKEY* key, int timeoutMs, std::string& why);
    // Reads at least one byte before the deadline; false on EOF, error or timeout.
    bool readSome(std::string& out, int timeoutMs);
    std::string cipherName() const;

    // The misbehaving modes after the handshake: a fatal alert under the application key,
    // and bytes that go to the socket as they are.
    std::string alertRecord(std::uint8_t code);
    void sendOwnRecord(const std::string& bytes);

    // Vision's switch of the read side: the plaintext OpenSSL still holds, then the socket
    // bytes it has not seen (the start of the raw stream). Nothing is read through OpenSSL
    // afterwards.
    std::string switchToRaw();
    // The write side went raw: no close_notify may follow on the socket.
    void abandonWrites();

    int fd() const override { return fd_; }
    Io readInto(std::string& out) override;
    Io writeFrom(std::string& buffer) override;
    void finish() override;

    struct Wire;

private:
    bool drive(int (*op)(SSL*), int timeoutMs, std::string& why);

    int fd_;
    SSL* ssl_ = nullptr;
    std::unique_ptr<Wire> wire_;
    const Options& options_;
    bool finished_ = false;
};

}  // namespace rs
