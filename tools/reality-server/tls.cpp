/*
 * Runs the server end of TLS 1.3 with OpenSSL on top of a custom BIO, which puts this code between
 * OpenSSL and the socket. A connection starts with the ClientHello bytes already read, accept
 * completes the handshake, and readInto and writeFrom then serve the relay. wireRead hands out the
 * replay first and then socket bytes cut at record ends; wireWrite passes output on, or holds,
 * reseals or damages it as the options ask. Wire is the state that both callbacks share with
 * TlsConnection. The context's own callbacks adjust OpenSSL's view of the ClientHello and pass key
 * log lines to the forge.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "forge.h"
#include "net.h"

namespace rs {

// What the custom BIO needs: the replayed ClientHello, the socket, and the record damage
// asked for by the test switches.
struct TlsConnection::Wire {
    // The constructor fills fd and replay by position, so these two stay first and in this order.
    int fd;
    std::string replay;
    std::size_t replayPos = 0;
    Damage damage = Damage::None;
    bool armed = false;  // the next record written is the first application data
    // Once set, both BIO callbacks fail without a retry flag and finish sends no close_notify.
    bool dead = false;
    // Socket bytes not yet handed to OpenSSL. OpenSSL gets at most the rest of the current
    // record, so that after a Vision switch the raw bytes behind the last record are here
    // and not hidden inside OpenSSL.
    std::string in;
    // Counts the header too. 0 means that the next byte of in starts a new record header.
    std::size_t recordLeft = 0;
    bool eof = false;
    // The misbehaving modes: the first flight is held until OpenSSL first waits for the
    // client, then sent as the options say; with records of our own, OpenSSL's later
    // records go through the forge.
    const Options* options = nullptr;
    SSL* ssl = nullptr;
    // While holdFlight is set and flightSent is not, OpenSSL's writes collect in flight and
    // nothing reaches the socket.
    bool holdFlight = false;
    bool flightSent = false;
    bool reseal = false;
    std::string flight;
    // The start of a record that OpenSSL has not finished writing; resealedWrite needs whole
    // records.
    std::string pendingOut;
    RecordForge forge;
};

namespace {

using Wire = TlsConnection::Wire;

// Sends everything or returns false, in which case part of the data may already be out. The 30
// seconds are for each wait, not for the whole call.
bool sendAll(int fd, const char* data, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, 30000)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// The whole records at the front of bytes, each with its header.
std::vector<std::string> splitRecords(const std::string& bytes) {
    std::vector<std::string> out;
    // The length field does not count the 5 header bytes, so 00 40 in it means a record of 69
    // bytes. A cut record at the end is left out, and the caller can tell from the sizes how much
    // was used.
    for (std::size_t at = 0; at + 5 <= bytes.size();) {
        std::size_t len = 5 + ((static_cast<std::uint8_t>(bytes[at + 3]) << 8) | static_cast<std::uint8_t>(bytes[at + 4]));
        if (at + len > bytes.size()) break;
        out.push_back(bytes.substr(at, len));
        at += len;
    }
    return out;
}

// The first flight as the options want it. False when the connection is to end here.
bool sendFlight(Wire& w) {
    const Options& o = *w.options;
    w.flightSent = true;
    // The suite is known only after OpenSSL has answered the ClientHello, and the forge needs it
    // before it seals anything below.
    if (const SSL_CIPHER* c = SSL_get_current_cipher(w.ssl)) w.forge.setSuite(SSL_CIPHER_get_protocol_id(c));
    const std::vector<std::string> records = splitRecords(w.flight);
    if (o.GarbageAfterServerHello || o.Alert == AlertAt::Handshake) {
        std::string out = records.empty() ? std::string() : records[0];
        if (o.GarbageAfterServerHello) {
            out += "GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
            logLine("sent the ServerHello and plain text");
        } else {
            if (records.size() > 1) out += records[1];  // the CCS
            // An alert body is two bytes: level 2 (fatal) and code 0x28, which is 40,
            // handshake_failure. The explicit size goes with the raw bytes.
            out += w.forge.sealHandshake(0x15, std::string("\x02\x28", 2));
            logLine("sent the ServerHello and an alert");
        }
        sendAll(w.fd, out.data(), out.size());
        holdUntilPeerGoes(w.fd);
        // False makes wireRead mark the connection dead, so OpenSSL adds nothing to what was sent
        // here.
        return false;
    }
    std::string out = w.flight;
    if (o.EmptyRecordAfterFinished) {
        // This record uses up a sequence number that OpenSSL does not know of, which is why its
        // later records must go through resealedWrite.
        out += w.forge.sealApplication(0x17, std::string(), 200);
    }
    std::size_t at = out.size();
    if (o.SplitFirstFlight) {
        // A negative value counts from the end: with 1000 bytes, -100 splits at 900. The clamp
        // turns values out of range into 0 or the full size, and at the full size everything goes
        // out in one part.
        long long n = *o.SplitFirstFlight;
        if (n < 0) n += static_cast<long long>(out.size());
        at = static_cast<std::size_t>(std::clamp<long long>(n, 0, static_cast<long long>(out.size())));
    }
    if (!sendAll(w.fd, out.data(), at)) return false;
    if (at < out.size()) {
        // The pause makes it likely that the client gets the two parts in separate reads and not
        // joined by TCP.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!sendAll(w.fd, out.data() + at, out.size() - at)) return false;
        logLine("sent the first flight in two parts, " + std::to_string(at) + " bytes first");
    }
    return true;
}

// OpenSSL's writes once records of our own are among them: whole records, renumbered.
int resealedWrite(Wire& w, const char* data, int size) {
    // OpenSSL may write a record in pieces, so bytes are gathered here first. They count as taken,
    // hence the full size is returned even if nothing could be sent yet.
    w.pendingOut.append(data, static_cast<std::size_t>(size));
    std::string out;
    std::size_t at = 0;
    for (const std::string& rec : splitRecords(w.pendingOut)) {
        std::string r = rec;
        // Only type 0x17 records are encrypted under TLS 1.3. Others, such as a ChangeCipherSpec,
        // have no sequence number and pass unchanged.
        if (r[0] == 0x17 && !w.forge.reseal(r)) return -1;
        out += r;
        at += rec.size();
    }
    w.pendingOut.erase(0, at);
    return sendAll(w.fd, out.data(), out.size()) ? size : -1;
}

int wireWrite(BIO* bio, const char* data, int size) {
    auto* w = static_cast<Wire*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (w->dead) return -1;
    // OpenSSL is told that the write succeeded, so it goes on to the end of its flight and then
    // tries to read, which is what triggers sendFlight.
    if (w->holdFlight && !w->flightSent) {
        w->flight.append(data, static_cast<std::size_t>(size));
        return size;
    }
    if (w->reseal && w->flightSent) return resealedWrite(*w, data, size);
    std::string damaged;
    // This expects the write to begin at a record header, and damages one record only because
    // armed is cleared at once.
    if (w->armed && size >= 5 && data[0] == 0x17) {
        w->armed = false;
        std::size_t record =
            5 + ((static_cast<std::uint8_t>(data[3]) << 8) | static_cast<std::uint8_t>(data[4]));
        // OpenSSL may pass less than the whole record; the clip keeps the index below inside data.
        if (record > static_cast<std::size_t>(size)) record = static_cast<std::size_t>(size);
        if (w->damage == Damage::Corrupt) {
            damaged.assign(data, static_cast<std::size_t>(size));
            damaged[record - 1] ^= 0x01;  // inside the AEAD tag
            data = damaged.data();
        } else if (w->damage == Damage::Truncate) {
            // The header and half of the body go out: a record of 106 bytes has a body of 101, so
            // 5 + 50 = 55 bytes are sent. The header still promises all 101.
            std::size_t half = 5 + (record - 5) / 2;
            for (std::size_t sent = 0; sent < half;) {
                ssize_t n = send(w->fd, data + sent, half - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            shutdown(w->fd, SHUT_RDWR);
            w->dead = true;
            logLine("sent half a record and closed");
            return -1;
        }
    }
    // A short count is fine here, as OpenSSL comes back with the remainder.
    ssize_t n = send(w->fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
}

int wireRead(BIO* bio, char* out, int size) {
    auto* w = static_cast<Wire*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (w->dead) return -1;
    // A read past the replay while output is held means that OpenSSL now waits for the client. The
    // flight has to go out first, or both ends would wait for each other.
    if (w->holdFlight && !w->flightSent && w->replayPos >= w->replay.size() && !w->flight.empty() &&
        !sendFlight(*w)) {
        w->dead = true;
        return -1;
    }
    // The replay is handed out without record cutting, since it comes before the socket bytes that
    // in and recordLeft keep track of.
    if (w->replayPos < w->replay.size()) {
        std::size_t n = std::min(static_cast<std::size_t>(size), w->replay.size() - w->replayPos);
        std::memcpy(out, w->replay.data() + w->replayPos, n);
        w->replayPos += n;
        return static_cast<int>(n);
    }
    // The socket is read only when in cannot serve the request: at a record start that takes the 5
    // header bytes, inside a record a single byte is enough.
    if (!w->eof && (w->recordLeft == 0 ? w->in.size() < 5 : w->in.empty())) {
        char buf[16384 + 5];
        ssize_t n = recv(w->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            w->in.append(buf, static_cast<std::size_t>(n));
        else if (n == 0)
            w->eof = true;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
    }
    if (w->eof && (w->in.empty() || (w->recordLeft == 0 && w->in.size() < 5))) return 0;
    if (w->recordLeft == 0) {
        // The retry flag tells OpenSSL that this is a wait and not a failure; SSL_get_error then
        // reports WANT_READ and the caller polls.
        if (w->in.size() < 5) {
            BIO_set_retry_read(bio);
            return -1;
        }
        w->recordLeft =
            5 + ((static_cast<std::uint8_t>(w->in[3]) << 8) | static_cast<std::uint8_t>(w->in[4]));
    }
    // OpenSSL may ask for more than the record has left. The cap at recordLeft stops it there, and
    // later bytes stay in in, where switchToRaw can find them.
    std::size_t n = std::min({static_cast<std::size_t>(size), w->recordLeft, w->in.size()});
    if (n == 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    std::memcpy(out, w->in.data(), n);
    w->in.erase(0, n);
    w->recordLeft -= n;
    return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and takes 0 as a failure. There is nothing to
// flush, as wireWrite does not buffer on that account.
long wireCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* wireMethod() {
    // Built on first use and shared by all connections; initialization of a local static is
    // thread-safe.
    static BIO_METHOD* m = [] {
        BIO_METHOD* method =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "reality-wire");
        BIO_meth_set_write(method, wireWrite);
        BIO_meth_set_read(method, wireRead);
        BIO_meth_set_ctrl(method, wireCtrl);
        return method;
    }();
    return m;
}

// True when a key_share extension body has an X25519MLKEM768 entry.
bool offersHybrid(const unsigned char* body, std::size_t len) {
    if (len < 2) return false;
    // The first two bytes give the size of the list. The smaller of that and len is the bound, so
    // a false size cannot lead past the body.
    std::size_t end = std::min(len, 2 + ((std::size_t(body[0]) << 8) | body[1]));
    for (std::size_t i = 2; i + 4 <= end;) {
        const unsigned group = (unsigned(body[i]) << 8) | body[i + 1];
        const std::size_t size = (std::size_t(body[i + 2]) << 8) | body[i + 3];
        if (group == 0x11ec) return true;
        // An entry is a 2-byte group, a 2-byte size and the key. A size beyond the end just ends
        // the loop.
        i += 4 + size;
    }
    return false;
}

// Chrome's signature_algorithms list has no ed25519, yet the temporary certificate is
// Ed25519 and stock servers sign CertificateVerify with it regardless. OpenSSL only signs
// with a scheme the client offered, so its parsed view of the list gets ed25519 in place
// of the last entry. The transcript is unaffected: OpenSSL has already recorded the
// ClientHello bytes as received when this callback runs.
int onClientHello(SSL* ssl, int*, void*) {
    const unsigned char* body = nullptr;
    std::size_t len = 0;
    // OpenSSL lists its groups in EncryptedExtensions when it settles for one that is not
    // its first; a stock server's EncryptedExtensions is empty. So a hello without a
    // hybrid share gets X25519 as the only group.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &body, &len) == 1 && !offersHybrid(body, len))
        SSL_set1_groups_list(ssl, "X25519");
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &body, &len) != 1 ||
        len < 4)
        return SSL_CLIENT_HELLO_SUCCESS;
    std::size_t listLen = (std::size_t(body[0]) << 8) | body[1];
    // The list must fill the extension exactly and hold whole 2-byte schemes. Otherwise nothing is
    // changed and OpenSSL judges the bytes itself.
    if (listLen + 2 != len || listLen % 2 != 0) return SSL_CLIENT_HELLO_SUCCESS;
    for (std::size_t i = 2; i < len; i += 2)
        if (body[i] == 0x08 && body[i + 1] == 0x07) return SSL_CLIENT_HELLO_SUCCESS;
    // With the list 04 03 08 04 the last pair becomes 08 07, ed25519. Overwriting keeps the
    // length, so no size field needs a change.
    auto* last = const_cast<unsigned char*>(body + len - 2);
    last[0] = 0x08;
    last[1] = 0x07;
    return SSL_CLIENT_HELLO_SUCCESS;
}

std::string sslErrors() {
    std::string out;
    // Reading the queue also empties it, so old errors do not show up in a later message.
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

}  // namespace

SSL_CTX* makeServerContext(const Options& o, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        error = "cannot make the TLS context";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    std::string suites =
        "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
    if (!o.Cipher.empty()) {
        suites = o.Cipher;
        // The wanted suite comes first and the other two follow, so a client without it can still
        // connect. Asking for ChaCha20 gives ChaCha20, AES-128, AES-256.
        for (const char* s :
             {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"})
            if (o.Cipher != s) suites += std::string(":") + s;
        // Without this OpenSSL would follow the client's order and the one set above would not
        // decide.
        SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    }
    if (SSL_CTX_set_ciphersuites(ctx, suites.c_str()) != 1 ||
        SSL_CTX_set1_groups_list(ctx, o.X25519Only ? "X25519" : "X25519MLKEM768:X25519") != 1) {
        error = "cannot configure TLS: " + sslErrors();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // writeFrom needs both modes: it erases what a partial write took, and the relay may append to
    // the string between two tries, which can move its memory.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_num_tickets(ctx, static_cast<std::size_t>(o.Tickets));
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_client_hello_cb(ctx, onClientHello, nullptr);
    // OpenSSL calls this for each secret as it is derived, which is how the forge gets keys for
    // records of its own. The app data set in the constructor leads from the SSL to its Wire.
    SSL_CTX_set_keylog_callback(ctx, [](const SSL* ssl, const char* line) {
        if (auto* w = static_cast<Wire*>(SSL_get_app_data(ssl))) w->forge.noteKeyLog(line);
    });
    return ctx;
}

TlsConnection::TlsConnection(SSL_CTX* ctx, int fd, std::string replay, const Options& options)
    : fd_(fd), wire_(new Wire{fd, std::move(replay)}), options_(options) {
    wire_->damage = options.DamageRecord;
    // Only the address is kept, here and in options_, so the options must outlive the connection.
    wire_->options = &options;
    // These two modes put a record of our own into the encrypted stream while OpenSSL may still
    // write after it.
    wire_->reseal = options.EmptyRecordAfterFinished || options.Alert == AlertAt::Request;
    wire_->holdFlight = wire_->reseal || options.SplitFirstFlight || options.GarbageAfterServerHello ||
                        options.Alert == AlertAt::Handshake;
    ssl_ = SSL_new(ctx);
    wire_->ssl = ssl_;
    SSL_set_app_data(ssl_, wire_.get());
    BIO* bio = BIO_new(wireMethod());
    BIO_set_data(bio, wire_.get());
    BIO_set_init(bio, 1);
    // The SSL now owns the BIO, and SSL_free releases it. With the same BIO for both directions a
    // single reference is handed over.
    SSL_set_bio(ssl_, bio, bio);
}

// SSL_free runs in the body, before the members go, so wire_ is still there for the BIO and its
// callbacks.
TlsConnection::~TlsConnection() {
    finish();
    SSL_free(ssl_);
}

// Repeats op until it returns 1, waiting in between for what OpenSSL asks for. The deadline is set
// once, so a peer that sends a byte at a time cannot stretch it.
bool TlsConnection::drive(int (*op)(SSL*), int timeoutMs, std::string& why) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // SSL_get_error also looks at the thread's error queue; a leftover from another connection
        // would turn a plain wait into an error.
        ERR_clear_error();
        int rc = op(ssl_);
        if (rc == 1) return true;
        int err = SSL_get_error(ssl_, rc);
        short events = err == SSL_ERROR_WANT_READ    ? POLLIN
                       : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                     : 0;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (events == 0 || left <= 0 || !waitFor(fd_, events, static_cast<int>(left))) {
            why = events == 0 ? "TLS: " + sslErrors() : "TLS: timeout";
            return false;
        }
    }
}

bool TlsConnection::accept(const Bytes& certificate, EVP_PKEY* key, int timeoutMs,
                           std::string& why) {
    const unsigned char* p = certificate.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
    bool ok = x && SSL_use_certificate(ssl_, x) == 1 && SSL_use_PrivateKey(ssl_, key) == 1;
    // The SSL holds its own reference by now. X509_free takes null too, so the case of a failed
    // parse needs no branch.
    X509_free(x);
    if (!ok) {
        why = "cannot use the certificate: " + sslErrors();
        return false;
    }
    if (!drive(SSL_accept, timeoutMs, why)) return false;
    if (options_.SendKeyUpdate != KeyUpdate::Off) {
        int type = options_.SendKeyUpdate == KeyUpdate::Requested ? SSL_KEY_UPDATE_REQUESTED
                                                                  : SSL_KEY_UPDATE_NOT_REQUESTED;
        // SSL_key_update only schedules the message; the SSL_do_handshake call writes it.
        if (SSL_key_update(ssl_, type) != 1 || !drive(SSL_do_handshake, timeoutMs, why))
            return false;
        logLine("sent a KeyUpdate");
    }
    // Armed this late because encrypted handshake messages and the KeyUpdate also go out as type
    // 0x17 and would take the damage meant for application data.
    wire_->armed = options_.DamageRecord != Damage::None;
    return true;
}

std::string TlsConnection::cipherName() const { return SSL_get_cipher_name(ssl_); }

void TlsConnection::sendOwnRecord(const std::string& bytes) {
    sendAll(fd_, bytes.data(), bytes.size());
}

// Builds the record without sending it: level 2 (fatal), then code. sendOwnRecord takes such bytes
// to the socket past OpenSSL.
std::string TlsConnection::alertRecord(std::uint8_t code) {
    return wire_->forge.sealApplication(0x15, std::string{'\x02', static_cast<char>(code)});
}

Io TlsConnection::readInto(std::string& out) {
    char buf[16384];
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        return Io::Progress;
    }
    switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_READ:
            return Io::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return Io::WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            return Io::Eof;
        default:
            logLine("TLS read: " + sslErrors());
            return Io::Error;
    }
}

Io TlsConnection::writeFrom(std::string& buffer) {
    ERR_clear_error();
    // At most 16384 bytes, the largest plaintext of one TLS record; the rest stays in buffer for
    // the next call.
    int n = SSL_write(ssl_, buffer.data(),
                      static_cast<int>(std::min<std::size_t>(buffer.size(), 16384)));
    if (n > 0) {
        buffer.erase(0, static_cast<std::size_t>(n));
        return Io::Progress;
    }
    switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_READ:
            return Io::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return Io::WantWrite;
        default:
            return Io::Error;
    }
}

bool TlsConnection::readSome(std::string& out, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Io r = readInto(out);
        if (r == Io::Progress) return true;
        // EOF and errors both end as false, so the caller cannot tell them from a timeout.
        if (r != Io::WantRead && r != Io::WantWrite) return false;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 ||
            !waitFor(fd_, r == Io::WantRead ? POLLIN : POLLOUT, static_cast<int>(left)))
            return false;
    }
}

std::string TlsConnection::switchToRaw() {
    std::string out;
    char buf[16384];
    // SSL_pending counts decrypted bytes only, and asking for no more than that keeps SSL_read
    // from starting on the next record.
    while (SSL_pending(ssl_) > 0) {
        int n = SSL_read(ssl_, buf, std::min<int>(SSL_pending(ssl_), sizeof buf));
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // The order matters: the decrypted bytes came before those still in in. in is then cleared so
    // that they are not delivered twice.
    out += wire_->in;
    wire_->in.clear();
    return out;
}

// Setting the flag turns finish, also the one from the destructor, into a no-op.
void TlsConnection::abandonWrites() { finished_ = true; }

void TlsConnection::finish() {
    if (finished_ || !ssl_) return;
    finished_ = true;
    // One attempt at close_notify; the socket is non-blocking and closes right after.
    if (SSL_is_init_finished(ssl_) && !wire_->dead) SSL_shutdown(ssl_);
}

}  // namespace rs
