/*
 * Runs small servers on threads for tests, makes certificates for them and gives the process its
 * own view of system files. The backend answers each path from a scripted queue and records the
 * requests it has read in full; the other servers tunnel to loopback, accept without answering, or
 * hold a name server's port in silence. Each TCP server has an accept thread, and its destructor
 * wakes and joins its threads before their state goes away. The functions that change trust, hosts
 * and name lookup work only after enterTestNamespace has succeeded, since they write to fixed
 * system paths.
 */
#include "testbackend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace orsan::testing {

namespace {

// SSL_write offers no MSG_NOSIGNAL, so a client that hangs up early would otherwise kill the
// process. The setting holds for the whole process and is made once.
void ignoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// port is both input and output: with 0 the kernel picks a free port, and getsockname reads back
// which one. The address must be numeric IPv4. On failure the result is -1 and port is unchanged.
int listenOn(const std::string& address, int& port) {
    ignoreSigpipe();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 || fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 64) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int listenLoopback(int& port) {
    port = 0;
    return listenOn("127.0.0.1", port);
}

// BIO_get_mem_data yields a pointer into the BIO's own buffer, so the text is copied before the
// BIO is freed.
std::string pemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, n);
    BIO_free(bio);
    return out;
}

std::string pemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, n);
    BIO_free(bio);
    return out;
}

// The context names issuer and subject because values such as "hash" and "keyid:always" are
// computed from those certificates. X509_add_ext stores a copy, so the extension is freed here; -1
// appends it.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null names makes a CA certificate, otherwise a server certificate for those names. Without an
// issuer the certificate is its own issuer and is signed with its own key. The caller owns the
// result.
X509* makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
               const std::vector<std::string>* names) {
    static std::atomic<long> serial{1000};
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    // The counter separates certificates made in the same second, the time part moves the numbers
    // between runs. If time % 100000 is 42, the first serial is 42000 + 1000 = 43000 and the next
    // 43001.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++ + time(nullptr) % 100000 * 1000);
    // Starting an hour in the past tolerates clocks that differ a little.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    addExt(cert, signer, NID_subject_key_identifier, "hash");
    if (!names) {
        addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        // Copies the issuer's subject key identifier, which the CA branch has put into its
        // certificate.
        addExt(cert, signer, NID_authority_key_identifier, "keyid:always");
        addExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert, signer, NID_key_usage, "critical,digitalSignature");
        addExt(cert, signer, NID_ext_key_usage, "serverAuth");
        std::string san;
        for (const std::string& n : *names) {
            if (!san.empty()) san += ",";
            in6_addr a6;
            in_addr a4;
            bool ip = inet_pton(AF_INET, n.c_str(), &a4) == 1 || inet_pton(AF_INET6, n.c_str(), &a6) == 1;
            san += (ip ? "IP:" : "DNS:") + n;
        }
        addExt(cert, signer, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

// send may take only part of the data, so the loop goes on from where it stopped. False means that
// the peer may have received a part.
bool writeAllFd(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= w;
    }
    return true;
}

}  // namespace

struct TestCA::impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

TestCA::TestCA(const std::string& name) : p_(std::make_unique<impl>()) {
    p_->key = EVP_EC_gen("P-256");
    p_->cert = makeCert(name, p_->key, nullptr, nullptr, nullptr);
}

TestCA::~TestCA() {
    X509_free(p_->cert);
    EVP_PKEY_free(p_->key);
}

std::string TestCA::certPem() const { return pemOf(p_->cert); }

// Returns certificate and key as PEM text, in that order. Both objects can be freed here because
// the strings are copies; the CA's own key stays in the impl.
std::pair<std::string, std::string> TestCA::issue(const std::vector<std::string>& names) const {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = makeCert(names.empty() ? "server" : names[0], key, p_->cert, p_->key, &names);
    auto out = std::make_pair(pemOf(cert), pemOf(key));
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

struct TestBackend::tls {
    SSL_CTX* ctx = nullptr;
    ~tls() { SSL_CTX_free(ctx); }
};

// An empty certPem means plain HTTP; tls_ then stays null, which url() and serve() test. Only the
// first certificate of the PEM text is loaded.
TestBackend::TestBackend(const std::string& certPem, const std::string& keyPem, const std::string& address, int port)
    : address_(address), port_(port) {
    if (!certPem.empty()) {
        tls_ = std::make_unique<tls>();
        tls_->ctx = SSL_CTX_new(TLS_server_method());
        BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(tls_->ctx, cert);
        SSL_CTX_use_PrivateKey(tls_->ctx, key);
        // The context holds its own references to the certificate and key, so these are dropped.
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cb);
        BIO_free(kb);
    }
    // Must come before the thread starts: it sets the descriptor that acceptLoop uses and replaces
    // port 0 by the real port that url() reports.
    listenFd_ = listenOn(address_, port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. stopping_ is set under the lock, so a connection accepted from then on is
// closed instead of served; the shutdowns and the notify wake threads blocked in reads or waits.
// The accept thread is joined before workers_ is walked, because it appends to that list, and the
// listening descriptor is closed only when nobody uses it.
TestBackend::~TestBackend() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    }
    stopCv_.notify_all();
    shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    close(listenFd_);
    for (std::thread& t : workers_) t.join();
}

std::string TestBackend::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_) + path;
}

// Replaces whatever was still queued for the path. The path is given without a query, as serve()
// cuts that off before the lookup.
void TestBackend::script(const std::string& path, std::vector<answer> answers) {
    std::lock_guard lock(mu_);
    answers_[path] = std::deque<answer>(answers.begin(), answers.end());
}

std::vector<seenRequest> TestBackend::requests() const {
    std::lock_guard lock(mu_);
    return seen_;
}

// Compares the request target as received, query included: a request for "/a?x=1" is not counted
// under "/a", though it takes its answer from there.
int TestBackend::requestCount(const std::string& path) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const seenRequest& r : seen_) n += r.path == path;
    return n;
}

// Answers are used up in order, but the last one stays: with 500 and 200 scripted, the first
// request gets 500 and all later ones 200. An unscripted path or an empty script gives 404.
answer TestBackend::next(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(path);
    if (it == answers_.end() || it->second.empty()) return answer{404, "", {}, {}, {}};
    answer a = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return a;
}

// Sleeps for d but returns true as soon as the backend is stopping. With a zero d it just reports
// whether it is.
bool TestBackend::waitStop(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void TestBackend::acceptLoop() {
    for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The lock spans the test of stopping_ and both insertions, so the destructor either sees
        // the new descriptor and shuts it down or has the connection closed here.
        std::lock_guard lock(mu_);
        if (stopping_) {
            close(fd);
            return;
        }
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// Handles one request per connection on its own thread. Each way out goes through finish(), which
// ends TLS and releases the descriptor.
void TestBackend::serve(int fd) {
    SSL* ssl = nullptr;
    auto finish = [&] {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
        // number that has meanwhile been reused.
        std::lock_guard lock(mu_);
        std::erase(openFds_, fd);
        close(fd);
    };
    auto readSome = [&](char* buf, int n) -> int {
        return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(recv(fd, buf, n, 0));
    };
    auto writeAll = [&](const std::string& data) -> bool {
        if (!ssl) return writeAllFd(fd, data.data(), data.size());
        size_t off = 0;
        while (off < data.size()) {
            int w = SSL_write(ssl, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 65536)));
            if (w <= 0) return false;
            off += w;
        }
        return true;
    };
    if (tls_) {
        ssl = SSL_new(tls_->ctx);
        SSL_set_fd(ssl, fd);
        // A failed handshake, such as a client that refuses the certificate, ends here, so no
        // request is recorded for it.
        if (SSL_accept(ssl) <= 0) return finish();
    }
    std::string in;
    char buf[16384];
    size_t headEnd;
    // Reads may end anywhere, so the blank line is searched for in everything received so far.
    // Bytes behind it belong to the body and are picked up below.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        int n = readSome(buf, sizeof(buf));
        if (n <= 0 || in.size() > 65536) return finish();
        in.append(buf, n);
    }
    std::string head = in.substr(0, headEnd);
    seenRequest req;
    // For "POST /api/register HTTP/1.1" the spaces are at 4 and 18, so the path is the 13
    // characters from position 5.
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        size_t colon = head.find(':', pos);
        size_t eol = head.find("\r\n", pos);
        // A line without a colon is skipped; the colon found then lies beyond the end of that
        // line. The last header has no line end inside head, which is why eol may be npos.
        if (colon == std::string::npos || colon > eol) continue;
        std::string name = head.substr(pos, colon - pos);
        for (char& c : name) c = static_cast<char>(tolower(c));
        std::string value = head.substr(colon + 1, eol == std::string::npos ? std::string::npos : eol - colon - 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") contentLength = std::stoul(value);
        if (name == "content-type") req.contentType = value;
    }
    req.body = in.substr(headEnd + 4);
    // Without a Content-Length the body is just what arrived along with the header.
    while (req.body.size() < contentLength) {
        int n = readSome(buf, sizeof(buf));
        if (n <= 0) return finish();
        req.body.append(buf, n);
    }
    std::string path = req.path.substr(0, req.path.find('?'));
    {
        std::lock_guard lock(mu_);
        // Recorded once the body is complete and before the answer goes out, so a client that has
        // its response will find its request in requests().
        seen_.push_back(req);
    }
    answer a = next(path);
    // The file is read for each answer, so replacing it changes the next response. This has to
    // precede the Content-Length computed from a.body; a file that can't be opened gives an empty
    // body.
    if (!a.bodyFile.empty()) {
        std::ifstream file(a.bodyFile, std::ios::binary);
        a.body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    if (waitStop(a.delay)) return finish();
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Scripted\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
    if (!a.location.empty()) out += "Location: " + a.location + "\r\n";
    out += "\r\n";
    // Without trickle all goes out together. Otherwise the headers go first, then a pause before
    // every body byte: three bytes at 100 ms take about 300 ms, and stopping cuts this short.
    if (a.trickle.count() == 0) {
        writeAll(out + a.body);
    } else if (writeAll(out)) {
        for (char c : a.body) {
            if (waitStop(a.trickle) || !writeAll(std::string(1, c))) break;
        }
    }
    finish();
}

ConnectProxy::ConnectProxy() {
    listenFd_ = listenLoopback(port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The accept thread is joined first so that no further clients are added; then the open sockets
// are shut down to wake workers blocked on them, and the workers are joined.
ConnectProxy::~ConnectProxy() {
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    close(listenFd_);
    {
        std::lock_guard lock(mu_);
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
}

void ConnectProxy::acceptLoop() {
    for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stopping_) {
            if (fd >= 0) close(fd);
            return;
        }
        std::lock_guard lock(mu_);
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void ConnectProxy::serve(int fd) {
    int up = -1;
    // up stays -1 until the target socket exists, so finish() can be called at any stage and
    // closes just what was opened.
    auto finish = [&] {
        std::lock_guard lock(mu_);
        std::erase(openFds_, fd);
        close(fd);
        if (up >= 0) {
            std::erase(openFds_, up);
            close(up);
        }
    };
    std::string in;
    char buf[16384];
    while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0 || in.size() > 65536) return finish();
        in.append(buf, n);
    }
    // Only "CONNECT 127.0.0.1:PORT": the proxy never reaches beyond loopback.
    int targetPort = 0;
    if (sscanf(in.c_str(), "CONNECT 127.0.0.1:%d ", &targetPort) != 1) {
        // 45 is the length of the literal, 24 + 19 + 2 bytes; it has to change with the text.
        writeAllFd(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 45);
        return finish();
    }
    // Counted before connecting, so a CONNECT whose target refuses is included, while one answered
    // with 403 is not.
    ++connects_;
    up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(targetPort));
    {
        std::lock_guard lock(mu_);
        // Listed before connect so that the destructor can shut this side down as well.
        openFds_.push_back(up);
    }
    if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        writeAllFd(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", 47);
        return finish();
    }
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    writeAllFd(fd, ok, sizeof(ok) - 1);
    // The client may have sent tunnel data right behind its request; those bytes are already out
    // of the socket and must be forwarded by hand.
    std::string rest = in.substr(in.find("\r\n\r\n") + 4);
    if (!rest.empty()) writeAllFd(up, rest.data(), rest.size());
    pollfd fds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    // The 200 ms limit makes the loop look at stopping_ even when neither side sends, which covers
    // a target socket that was listed after the destructor's shutdown pass.
    while (!stopping_ && poll(fds, 2, 200) >= 0) {
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors also go to recv, which then reports the end. When either side
            // ends, both directions are closed.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
            if (n <= 0 || !writeAllFd(fds[1 - i].fd, buf, n)) return finish();
        }
    }
    finish();
}

// Accepts connections and keeps them open without reading or writing, so a client connects and
// then waits for an answer that doesn't come.
StallServer::StallServer() {
    listenFd_ = listenLoopback(port_);
    acceptThread_ = std::thread([this] {
        for (;;) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mu_);
            fds_.push_back(fd);
        }
    });
}

// Once the accept thread is joined nothing else touches fds_, so the list is walked without the
// lock.
StallServer::~StallServer() {
    shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    close(listenFd_);
    for (int fd : fds_) close(fd);
}

// Holds UDP port 53 without ever reading. Because the port is bound, queries are not refused but
// stay unanswered, and a resolver has to wait for its timeout. fd_ is set only after a successful
// bind.
SilentNameServer::SilentNameServer(const std::string& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
}

SilentNameServer::~SilentNameServer() {
    if (fd_ >= 0) close(fd_);
}

namespace {

bool namespaceEntered = false;
constexpr const char* certDir = "/etc/ssl/certs";

// Truncates and rewrites the file in place. Bind mounts follow the file itself, so replacing it by
// a rename would leave them showing the old content.
bool writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

// Mounts a file from the tmpfs over target, which must exist. The real file below is covered, not
// changed.
bool bindFile(const std::string& name, const std::string& target, const std::string& content) {
    std::string path = std::string(certDir) + "/" + name;
    return writeFile(path, content) && mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

// Needs the privilege to unshare and mount. unshare moves only the calling thread, and threads it
// starts later inherit the namespace, so this belongs before any servers are started. A repeated
// call after success returns at once, whatever its argument.
bool enterTestNamespace(bool isolateNetwork) {
    if (namespaceEntered) return true;
    if (unshare(CLONE_NEWNS | (isolateNetwork ? CLONE_NEWNET : 0)) != 0) return false;
    // Where the root mount is shared, the mounts below would spread to the rest of the system;
    // making the tree private prevents that.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // Hides the system's certificates and gives the writable place where bindFile and trustOnly
    // put their files, so it must precede them.
    if (mount("tmpfs", certDir, "tmpfs", 0, "mode=0755") != 0) return false;
    // Name resolution from the hosts file only: nothing asks a name server.
    if (!bindFile(".orsan-nsswitch", "/etc/nsswitch.conf", "hosts: files\n") ||
        !bindFile(".orsan-hosts", "/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n")) {
        return false;
    }
    // The result is not checked: with "hosts: files" this file plays no part until askNameServer
    // adds dns.
    bindFile(".orsan-resolv", "/etc/resolv.conf", "nameserver 127.0.0.1\n");
    if (isolateNetwork) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
        if (s >= 0) close(s);
        if (!up) return false;
    }
    // Set only when every required step has worked, because the functions below take it as leave
    // to write.
    namespaceEntered = true;
    return true;
}

bool inTestNamespace() { return namespaceEntered; }

// Outside the namespace this path would be the system's own bundle, hence the guard. PEM blocks
// can simply be joined; an empty list leaves a bundle without any CA.
bool trustOnly(const std::vector<std::string>& caPems) {
    if (!namespaceEntered) return false;
    std::string bundle;
    for (const std::string& pem : caPems) bundle += pem;
    return writeFile(std::string(certDir) + "/ca-certificates.crt", bundle);
}

// Replaces the whole hosts file, so the localhost lines vanish unless content has them.
bool setHosts(const std::string& content) {
    if (!namespaceEntered) return false;
    // The bind mount shows the file's new content.
    return writeFile(std::string(certDir) + "/.orsan-hosts", content);
}

// An empty address goes back to the hosts file alone. Otherwise resolv.conf is written before dns
// is switched on, so no lookup goes to the previous server; names in the hosts file are still
// found first.
bool askNameServer(const std::string& address) {
    if (!namespaceEntered) return false;
    std::string dir = std::string(certDir) + "/";
    if (address.empty()) return writeFile(dir + ".orsan-nsswitch", "hosts: files\n");
    return writeFile(dir + ".orsan-resolv", "nameserver " + address + "\n") &&
           writeFile(dir + ".orsan-nsswitch", "hosts: files dns\n");
}

}  // namespace orsan::testing
