/*
 * Makes TLS 1.3 connections whose ClientHello can carry a sealed value in its session id. For
 * that, connect has OpenSSL build the hello twice: once into memory while its random draws are
 * recorded, then on the socket with the draws replayed and the session id's draw replaced. The
 * recorded draws also give up the key share's private key, from which the key for sealing and for
 * the certificate check is derived. This needs both builds to draw the same lengths in the same
 * order. After connect the socket is non-blocking, and the reading and writing methods poll it
 * themselves.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_set_rand_method: the only way to script the draws
#include "reality_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace orsan::test {
namespace {

// Random draws of one hello build: recorded on the first build, replayed on the second.
struct Script {
    bool recording = true;
    std::vector<std::string> draws;
    // Index of the draw to hand out next during replay.
    std::size_t next = 0;
    // Set when a replayed draw is asked for with another length than was recorded; connect then
    // fails.
    bool mismatch = false;
};
// The random method is installed for the whole process, so the script is per thread, and null
// outside the hello builds leaves other draws to the system.
thread_local Script* tScript = nullptr;

void systemRandom(unsigned char* buf, std::size_t n) {
    while (n > 0) {
        ssize_t got = getrandom(buf, n, 0);
        // getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on
        // until the buffer is full.
        if (got <= 0) continue;
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
}

int scriptedBytes(unsigned char* buf, int num) {
    auto n = static_cast<std::size_t>(num);
    Script* s = tScript;
    // Once the recorded draws are used up, replay falls through to system bytes, which serve
    // whatever the handshake draws after the hello.
    if (s && !s->recording && s->next < s->draws.size()) {
        const std::string& d = s->draws[s->next++];
        if (d.size() == n) {
            std::memcpy(buf, d.data(), n);
            return 1;
        }
        s->mismatch = true;
    }
    systemRandom(buf, n);
    if (s && s->recording) s->draws.emplace_back(reinterpret_cast<char*>(buf), n);
    return 1;
}

int alwaysReady() { return 1; }

void installScriptedRandom() {
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL keeps the pointer, so the method table must outlive this call.
        static RAND_METHOD method{};
        method.bytes = scriptedBytes;
        method.pseudorand = scriptedBytes;
        method.status = alwaysReady;
        RAND_set_rand_method(&method);
    });
}

std::optional<Key32> x25519(const Key32& priv, const Key32& pub) {
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
    EVP_PKEY_CTX* ctx = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
    Key32 out{};
    std::size_t len = 32;
    bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 &&
              EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, out.data(), &len) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<Key32> publicOf(const std::string& priv) {
    // connect tries every draw here, and those of another length cannot be an X25519 private key.
    // X25519 clamps the scalar itself, so a raw draw gives the same public key as its clamped
    // form.
    if (priv.size() != 32) return std::nullopt;
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()), 32);
    Key32 out{};
    std::size_t len = 32;
    bool ok = k && EVP_PKEY_get_raw_public_key(k, out.data(), &len) == 1;
    EVP_PKEY_free(k);
    if (!ok) return std::nullopt;
    return out;
}

// The X25519 key_share entry of a ClientHello handshake message.
std::optional<Key32> x25519Share(const std::string& m) {
    auto u16 = [&](std::size_t at) {
        return (std::size_t(std::uint8_t(m[at])) << 8) | std::uint8_t(m[at + 1]);
    };
    // Handshake header, version and random take 4 + 2 + 32 = 38 bytes, so p is at the session id's
    // length. The session id, cipher suites and compression methods are then skipped by their own
    // length fields.
    std::size_t p = 4 + 2 + 32;
    if (m.size() < p + 1) return std::nullopt;
    p += 1 + std::uint8_t(m[p]);
    p += 2 + u16(p);
    p += 1 + std::uint8_t(m[p]);
    std::size_t end = p + 2 + u16(p);
    p += 2;
    while (p + 4 <= end && end <= m.size()) {
        std::size_t type = u16(p), len = u16(p + 2);
        if (type == 0x0033) {
            // The extension has 4 bytes of type and length, then a 2-byte list length, so the
            // first entry is at p + 6 and the data ends at p + 4 + len.
            std::size_t q = p + 6, qend = p + 4 + len;
            while (q + 4 <= qend) {
                std::size_t group = u16(q), klen = u16(q + 2);
                if (group == 0x001d && klen == 32) {
                    Key32 k;
                    std::memcpy(k.data(), m.data() + q + 4, 32);
                    return k;
                }
                q += 4 + klen;
            }
        }
        p += 4 + len;
    }
    return std::nullopt;
}

std::string sslErrors() {
    std::string out;
    // ERR_get_error removes what it returns, so this empties the thread's error queue, oldest
    // first.
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out += out.empty() ? "" : "; ";
        out += buf;
    }
    return out;
}

void messageCallback(int writing, int, int contentType, const void* buf, std::size_t len, SSL* ssl,
                     void*) {
    // The in-memory build has no app data set, so its hello is not taken for one that was sent.
    if (auto* c = static_cast<RealityClient*>(SSL_get_app_data(ssl)))
        c->onMessage(writing, contentType, buf, len);
}

}  // namespace

RealityClient::RealityClient() {
    installScriptedRandom();
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
    // A single group makes the hello offer the X25519 share that x25519Share looks for.
    SSL_CTX_set1_groups_list(ctx_, "X25519");
    // OpenSSL accepts any certificate here; connect makes its own check and leaves the result in
    // verified_.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_msg_callback(ctx_, messageCallback);
}

RealityClient::~RealityClient() {
    close();
    SSL_CTX_free(ctx_);
}

void RealityClient::onMessage(int writing, int contentType, const void* buf, std::size_t len) {
    auto* b = static_cast<const char*>(buf);
    if (contentType == SSL3_RT_HANDSHAKE && len > 0) {
        if (writing && b[0] == SSL3_MT_CLIENT_HELLO && helloSent_.empty())
            helloSent_.assign(b, len);
        if (!writing && b[0] == SSL3_MT_KEY_UPDATE) sawKeyUpdate_ = true;
    }
}

bool RealityClient::connect(std::uint16_t port, const RealityClientConfig& config,
                            std::string& error) {
    close();
    Script script;
    std::string sessionId;
    if (config.Seal) {
        // First build, into memory: the hello exactly as OpenSSL makes it.
        tScript = &script;
        SSL* probe = SSL_new(ctx_);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(probe, in, out);
        SSL_set_tlsext_host_name(probe, config.ServerName.c_str());
        // The input is empty, so this cannot complete: it writes the hello to out and stops,
        // waiting for an answer.
        SSL_connect(probe);
        tScript = nullptr;
        char* data = nullptr;
        long len = BIO_get_mem_data(out, &data);
        // data points into the BIO that SSL_free releases with probe, so it is copied first.
        std::string record(data, len > 0 ? static_cast<std::size_t>(len) : 0);
        SSL_free(probe);
        // After the 5-byte record header, the session id starts at 4 + 2 + 32 + 1 = 39 and its 32
        // bytes end at 71.
        if (record.size() < 5 + 71 || record[0] != 0x16) {
            error = "no ClientHello built";
            return false;
        }
        std::string hello = record.substr(5);
        std::string drawnId = hello.substr(39, 32);
        auto share = x25519Share(hello);
        std::optional<std::size_t> idDraw;
        std::optional<Key32> priv;
        for (std::size_t i = 0; i < script.draws.size(); ++i) {
            if (script.draws[i] == drawnId) idDraw = i;
            // share must be tested first: for a draw that is no key, publicOf returns nullopt,
            // which would equal a missing share.
            if (share && publicOf(script.draws[i]) == share) {
                priv.emplace();
                std::memcpy(priv->data(), script.draws[i].data(), 32);
            }
        }
        if (!idDraw || !priv) {
            error = "cannot find the session id or key share among OpenSSL's random draws";
            return false;
        }
        auto shared = x25519(*priv, config.PublicKey);
        if (!shared) {
            error = "X25519 failed";
            return false;
        }
        // AuthKey = HKDF-SHA256(shared, salt = random[0..19], info "REALITY").
        const auto* random = reinterpret_cast<const unsigned char*>(hello.data() + 6);
        // HKDF written out as two HMACs, extract and expand. The 1 that ends info is the block
        // counter, and one 32-byte block is all the key needs.
        unsigned char prk[32];
        unsigned l = 0;
        HMAC(EVP_sha256(), random, 20, shared->data(), 32, prk, &l);
        const unsigned char info[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y', 1};
        HMAC(EVP_sha256(), prk, 32, info, sizeof info, authKey_.data(), &l);

        // Layout: version in bytes 0 to 2, a zero, the time in 4 to 7 with the high byte first,
        // the short id in 8 to 15. A time of 0x01020304 is stored as 1, 2, 3, 4.
        unsigned char plain[16] = {config.Version[0], config.Version[1], config.Version[2], 0};
        std::uint32_t t = config.Time.value_or(static_cast<std::uint32_t>(std::time(nullptr)));
        plain[4] = static_cast<unsigned char>(t >> 24);
        plain[5] = static_cast<unsigned char>(t >> 16);
        plain[6] = static_cast<unsigned char>(t >> 8);
        plain[7] = static_cast<unsigned char>(t);
        std::memcpy(plain + 8, config.ShortId.data(), 8);
        // The sealed value cannot cover itself, so its place is zero in the authenticated copy.
        // The rest of the hello is covered, and so must not change in the second build.
        std::string aad = hello;
        std::memset(aad.data() + 39, 0, 32);
        unsigned char sealed[32];
        int n = 0;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
        // The key comes from the first 20 bytes of the random and the nonce from the other 12.
        EVP_EncryptInit_ex(c, nullptr, nullptr, authKey_.data(), random + 20);
        // A null output makes this associated data: authenticated but not encrypted.
        EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size()));
        EVP_EncryptUpdate(c, sealed, &n, plain, 16);
        EVP_EncryptFinal_ex(c, sealed + n, &n);
        // 16 bytes of ciphertext and the 16-byte tag fill the 32-byte session id exactly.
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, sealed + 16);
        EVP_CIPHER_CTX_free(c);
        sessionId.assign(reinterpret_cast<char*>(sealed), 32);
        script.draws[*idDraw] = sessionId;
        script.recording = false;
        // The replacement has the same length, so the length fields in the record stay right.
        helloRecord_ = record.substr(0, 5 + 39) + sessionId + record.substr(5 + 71);
    }

    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    // These timeouts bound the blocking handshake; once the socket is non-blocking, the poll
    // deadlines take over.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = "cannot connect";
        return false;
    }
    // Second build, on the wire, with the sealed value drawn for the session id.
    helloSent_.clear();
    ssl_ = SSL_new(ctx_);
    SSL_set_app_data(ssl_, this);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, config.ServerName.c_str());
    tScript = config.Seal ? &script : nullptr;
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    // script is local to this call, so the thread must not keep a pointer to it.
    tScript = nullptr;
    // Tested before rc, so that a changed hello is reported as such even if the handshake failed
    // too. helloSent_ has no record header, hence the 5 bytes skipped.
    if (config.Seal && (script.mismatch || helloSent_ != helloRecord_.substr(5))) {
        error = "OpenSSL built a different ClientHello the second time";
        return false;
    }
    // Without sealing there is no first build, so the record header is put back by hand: a
    // 517-byte hello gets the length bytes 2 and 5.
    if (!config.Seal)
        helloRecord_ = helloSent_.empty()
                           ? ""
                           : std::string("\x16\x03\x01", 3) + char(helloSent_.size() >> 8) +
                                 char(helloSent_.size() & 255) + helloSent_;
    if (rc != 1) {
        error = "TLS handshake failed: " + sslErrors();
        return false;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // The REALITY check of the leaf certificate.
    verified_ = false;
    X509* leaf = SSL_get0_peer_certificate(ssl_);
    EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf) : nullptr;
    unsigned char pub[32];
    std::size_t publen = sizeof pub;
    const ASN1_BIT_STRING* sig = nullptr;
    if (key && EVP_PKEY_id(key) == EVP_PKEY_ED25519 &&
        EVP_PKEY_get_raw_public_key(key, pub, &publen) == 1) {
        X509_get0_signature(&sig, nullptr, leaf);
        unsigned char mac[64];
        unsigned l = 0;
        // The signature field should hold an HMAC-SHA512 of the certificate's public key under
        // authKey_, which takes knowledge of that key. A mismatch does not fail connect; it only
        // leaves verified_ false.
        HMAC(EVP_sha512(), authKey_.data(), 32, pub, 32, mac, &l);
        verified_ = sig && ASN1_STRING_length(sig) == 64 &&
                    CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mac, 64) == 0;
    }
    return true;
}

std::string RealityClient::cipher() const { return ssl_ ? SSL_get_cipher_name(ssl_) : ""; }

std::string RealityClient::peerCertificate() const {
    X509* leaf = ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr;
    if (!leaf) return {};
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the buffer, which is freed below.
    int n = i2d_X509(leaf, &der);
    std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<std::size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

bool RealityClient::exchange(std::string_view out, std::size_t want, std::string& in,
                             int timeoutMs) {
    // One thread drives both directions: OpenSSL objects must not be read and written
    // from two threads, least of all when a KeyUpdate arrives.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // want is the total size in should reach, counting what it already holds.
    while (!out.empty() || in.size() < want) {
        bool moved = false;
        short events = 0;
        // Either direction may need the socket readable or writable, so both add to the same
        // events; any other error ends the exchange.
        auto wait = [&](int err) {
            if (err == SSL_ERROR_WANT_READ)
                events |= POLLIN;
            else if (err == SSL_ERROR_WANT_WRITE)
                events |= POLLOUT;
            else
                return false;
            return true;
        };
        if (!out.empty()) {
            std::size_t n = 0;
            ERR_clear_error();
            // out advances only on success, so a write that has to wait is retried with the same
            // data, as OpenSSL requires.
            if (SSL_write_ex(ssl_, out.data(), std::min<std::size_t>(out.size(), 16384), &n) == 1) {
                out.remove_prefix(n);
                moved = true;
            } else if (!wait(SSL_get_error(ssl_, 0))) {
                return false;
            }
        }
        if (in.size() < want) {
            char buf[16384];
            std::size_t got = 0;
            ERR_clear_error();
            // Never takes more than is still wanted: with want 10 and 4 bytes in hand it asks for
            // 6, and the rest stays for a later read.
            if (SSL_read_ex(ssl_, buf, std::min(want - in.size(), sizeof buf), &got) == 1) {
                in.append(buf, got);
                moved = true;
            } else if (!wait(SSL_get_error(ssl_, 0))) {
                return false;
            }
        }
        // Polls only when neither direction moved, since OpenSSL may hold data already read from
        // the socket that poll would not see.
        if (moved) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, events, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    return true;
}

bool RealityClient::write(std::string_view data) {
    std::string none;
    // With want 0 nothing is read, and the call ends once OpenSSL has taken all the data.
    return exchange(data, 0, none);
}

bool RealityClient::readExact(std::size_t n, std::string& out, int timeoutMs) {
    // Appends to out: if it holds 3 bytes and n is 5, the target is 8.
    return exchange({}, out.size() + n, out, timeoutMs);
}

std::string RealityClient::readToEnd(bool& clean, bool& failed, int timeoutMs) {
    std::string out;
    clean = failed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        char buf[16384];
        std::size_t got = 0;
        ERR_clear_error();
        if (SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) {
            out.append(buf, got);
            continue;
        }
        int err = SSL_get_error(ssl_, 0);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            if (left.count() > 0 && poll(&p, 1, static_cast<int>(left.count())) > 0) continue;
            failed = true;
            return out;
        }
        // Only the peer's close_notify counts as clean; a bare end of the connection or an error
        // is a failure, and the bytes read so far are returned either way.
        clean = err == SSL_ERROR_ZERO_RETURN;
        failed = !clean;
        return out;
    }
}

void RealityClient::closeWrite() {
    if (!ssl_) return;
    // A negative result means close_notify is not sent yet; 0 means it is sent and the peer's is
    // still to come, so the loop ends and reading can go on.
    for (int i = 0; i < 100 && SSL_shutdown(ssl_) < 0; ++i) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 100);
    }
}

void RealityClient::close() {
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free did not close it. Resetting
    // both members lets connect and the destructor call this again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace orsan::test
