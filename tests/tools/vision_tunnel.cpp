/*
 * Drives both ends of a test connection: one class pads and unpads application bytes through a
 * shared traffic state and moves them over TLS or the bare socket, the other runs a TLS client
 * purely in memory. The two directions leave TLS independently, each when its codec half reports
 * it. The inner client touches no socket, so the caller must carry its output into the tunnel and
 * feed received bytes back before handshake or read can advance.
 */
#include "tools/vision_tunnel.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace orsan::test {

VisionTunnel::VisionTunnel(RealityClient& client, const vision::UserId& id)
    : client_(client), state_(id), writer_(state_, tls::systemRandom()), reader_(state_) {}

bool VisionTunnel::send(const std::string& data) {
    auto out = writer_.write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    std::string bytes(out.bytes.begin(), out.bytes.end());
    if (!header_.empty()) {
        // The header stays outside the codec's frame, and clearing it keeps later writes from
        // repeating it.
        bytes = header_ + bytes;
        header_.clear();
    }
    return out.raw ? sendRaw(bytes) : sendTls(bytes);
}

bool VisionTunnel::sendTls(const std::string& data) { return client_.write(data); }

bool VisionTunnel::sendRaw(const std::string& data) {
    for (std::size_t at = 0; at < data.size();) {
        ssize_t n = ::send(client_.fd(), data.data() + at, data.size() - at, MSG_NOSIGNAL);
        // A full socket buffer is no failure: wait up to a second for room, then retry from the
        // same offset.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{client_.fd(), POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

bool VisionTunnel::receive(std::string& out, int timeoutMs, bool& eof) {
    eof = false;
    pollfd p{client_.fd(), POLLIN, 0};
    SSL* ssl = client_.ssl();
    // Plaintext already inside OpenSSL does not make the socket readable, so polling first could
    // sit out the timeout with data at hand.
    if (rawRead_ || SSL_pending(ssl) == 0) {
        if (poll(&p, 1, timeoutMs) <= 0) return true;
    }
    char buf[65536];
    if (rawRead_) {
        ssize_t n = recv(client_.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        eof = n == 0;
        return n > 0;
    }
    std::size_t got = 0;
    // SSL_get_error also looks at the thread's error queue, where a stale entry would turn a
    // harmless retry into a failure.
    ERR_clear_error();
    if (SSL_read_ex(ssl, buf, 16384, &got) != 1) {
        int err = SSL_get_error(ssl, 0);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
        eof = err == SSL_ERROR_ZERO_RETURN;
        return false;
    }
    // The response prefix may arrive split: with 2 bytes left and 1 read, that one is skipped and
    // the next read drops the other.
    std::size_t skip = std::min(responseLeft_, got);
    responseLeft_ -= skip;
    vision::Bytes payload;
    auto s = reader_.feed(reinterpret_cast<const std::uint8_t*>(buf) + skip, got - skip, payload);
    if (s == vision::Reader::Status::failed) return false;
    out.append(payload.begin(), payload.end());
    if (s == vision::Reader::Status::switched) {
        // The rest of the record OpenSSL holds, then nothing: OpenSSL's socket BIO reads
        // no further than the record it decrypts.
        while (SSL_pending(ssl) > 0) {
            std::size_t n = 0;
            if (SSL_read_ex(ssl, buf, std::min<std::size_t>(SSL_pending(ssl), sizeof buf), &n) !=
                1)
                return false;
            out.append(buf, n);
        }
        // Bytes still buffered here would be missed by recv on the socket, so the switch is
        // refused.
        if (SSL_has_pending(ssl)) return false;
        rawRead_ = true;
    }
    return true;
}

InnerTls::InnerTls() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // The SSL object now owns both BIOs, which is why the destructor does not free them.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
}

InnerTls::~InnerTls() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

std::string InnerTls::takeOutput() {
    char* data = nullptr;
    long n = BIO_get_mem_data(out_, &data);
    // Copy before the reset, since data points into the BIO's own buffer.
    std::string s(data, n > 0 ? static_cast<std::size_t>(n) : 0);
    (void)BIO_reset(out_);
    return s;
}

void InnerTls::feed(const std::string& bytes) {
    if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
}

bool InnerTls::handshake() { return SSL_do_handshake(ssl_) == 1; }

void InnerTls::write(const std::string& plain) {
    SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
}

bool InnerTls::read(std::string& plain) {
    char buf[16384];
    for (;;) {
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
            plain.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        int err = SSL_get_error(ssl_, n);
        // WANT_READ means the input buffer is used up; a close and an error both give false.
        return err == SSL_ERROR_WANT_READ;
    }
}

std::uint16_t InnerTls::cipher() const {
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
    return c ? static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(c)) : 0;
}

}  // namespace orsan::test
