#pragma once
#include <array>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "proxy/tls/crypto.h"
#include "proxy/tls/keys.h"
#include "proxy/tls/messages.h"

// A TLS 1.3 client without I/O: bytes from the server go in through receive(), bytes for
// the server come out of output(), application data goes both ways through send() and
// received(). Only what a REALITY server needs: X25519 or X25519MLKEM768, the three TLS 1.3
// suites, an Ed25519 CertificateVerify, no resumption, no client certificate, no
// HelloRetryRequest.
namespace orsan::tls {

// What sits on top of the plain handshake: sealing the ClientHello and judging the
// server's certificate (REALITY does both).
class HandshakeHooks {
public:
    virtual ~HandshakeHooks() = default;
    // May rewrite the session id (bytes 39..70 of message) before it is sent and hashed.
    virtual void sealClientHello(Bytes& message, const ClientHello& hello) = 0;
    // The leaf certificate's DER; an error ends the handshake.
    virtual Failure checkCertificate(ByteView leafDer) = 0;
    // How an answer that only a different kind of server gives (anything but a TLS 1.3
    // ServerHello in reply to our hello, a compressed or non-Ed25519 certificate) is
    // reported; tlsError is the plain TLS description.
    virtual Error foreignServer(Error tlsError) { return tlsError; }
};

class TlsClient {
public:
    // The handshake states, one function each.
    enum class State {
        start,
        waitServerHello,
        waitEncryptedExtensions,
        waitCertificate,
        waitCertificateVerify,
        waitFinished,
        connected,
        closed,
        failed,
    };

    TlsClient(std::string serverName, HandshakeHooks& hooks, RandomSource& rnd,
              HelloProfile profile = HelloProfile::chrome133);
    ~TlsClient();

    // Builds the ClientHello record into output().
    void start();
    // Bytes from the server, any split. After a failure output() may still hold an alert
    // worth sending before the socket is closed.
    Failure receive(ByteView data);
    // The same without the copy: read up to n bytes into receiveSpace(n), then pass how
    // many came to commitReceived. Application data goes to direct while it has room for
    // whole records, the rest to received(); *directUsed says how much direct took.
    std::span<std::uint8_t> receiveSpace(std::size_t n);
    Failure commitReceived(std::size_t count, std::span<std::uint8_t> direct = {}, std::size_t* directUsed = nullptr);
    // Application data; only when connected(). Split into records of at most 16 KiB.
    Failure send(ByteView data);
    // Queues close_notify; nothing can be sent afterwards.
    void close();

    RecordBytes& output() { return out_; }
    Bytes& received() { return plain_; }

    State state() const { return state_; }
    bool connected() const { return state_ == State::connected; }
    // The server sent close_notify: no more data will come.
    bool peerClosed() const { return peerClosed_; }
    const CipherSuite* suite() const { return suite_; }
    // The key exchange group of the ServerHello (0 before it).
    std::uint16_t keyShareGroup() const { return group_; }
    const Failure& failure() const { return failure_; }
    // Part of a record is buffered: an end of the stream now cuts a record short.
    bool partialRecord() const { return inEnd_ > inPos_; }
    // A whole record is buffered and not yet taken (only in one-record mode).
    bool recordReady() const;
    // Each commitReceived takes at most one record, so that a layer that leaves the
    // record layer after some record finds the bytes behind it still here.
    void setOneRecordAtATime(bool on) { oneRecord_ = on; }
    // The buffered bytes not yet taken as records; they are no longer TLS's.
    Bytes takeUnread();

private:
    Failure processRecords();
    Failure checkHeader(const std::uint8_t* header);
    Failure record(std::uint8_t* rec, std::size_t length);
    Failure handshakeData(ByteView data);
    Failure handshakeMessage(std::uint8_t type, ByteView message);
    Failure alertRecord(ByteView body);

    Failure waitServerHello(std::uint8_t type, ByteView message);
    Failure waitEncryptedExtensions(std::uint8_t type, ByteView message);
    Failure waitCertificate(std::uint8_t type, ByteView message);
    Failure waitCertificateVerify(std::uint8_t type, ByteView message);
    Failure waitFinished(std::uint8_t type, ByteView message);
    Failure connectedMessage(std::uint8_t type, ByteView message);

    // judged: the error is already the right one to report before the ServerHello.
    Failure fail(std::uint8_t alertCode, Error error, bool judged = false);
    void sendAlert(std::uint8_t code);
    Bytes transcriptHash() const;
    void wipeHandshake();

    std::string serverName_;
    HandshakeHooks& hooks_;
    RandomSource& rnd_;
    HelloProfile profile_;
    State state_ = State::start;

    ClientHello hello_;
    Bytes sessionId_;
    Bytes transcript_;
    const CipherSuite* suite_ = nullptr;
    std::uint16_t group_ = 0;
    HandshakeSecrets hs_;
    Bytes clientTraffic_;
    Bytes serverTraffic_;
    Bytes leafKey_;
    bool ccsSeen_ = false;
    bool peerClosed_ = false;
    bool closing_ = false;
    bool oneRecord_ = false;

    std::unique_ptr<RecordProtection> reader_;
    std::unique_ptr<RecordProtection> writer_;

    Bytes in_;  // [inPos_, inEnd_) are the server's bytes not yet taken
    std::size_t inPos_ = 0;
    std::size_t inEnd_ = 0;
    std::span<std::uint8_t> direct_;
    std::size_t directUsed_ = 0;
    std::array<std::uint8_t, 32> spare_;  // the end of a record that just misses direct_
    Bytes split_;
    Bytes hsBuf_;
    RecordBytes out_;
    Bytes plain_;
    Failure failure_;
};

}  // namespace orsan::tls
