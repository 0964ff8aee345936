#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Loopback servers for tests and the demo: an HTTPS server with scripted answers, a CONNECT
// proxy, a server that never answers. Native only (OpenSSL, sockets).
namespace orsan::testing {

// A certificate authority made on the spot, and certificates it issues.
class TestCA {
public:
    TestCA(const std::string& name);
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    std::string certPem() const;
    // A server certificate for the names (DNS names or IP literals): {cert PEM, key PEM}.
    std::pair<std::string, std::string> issue(const std::vector<std::string>& names) const;

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

struct answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the head
    std::string location;                // a Location header when not empty
    // After the head, the body goes out one byte per trickle period (0: all at once).
    std::chrono::milliseconds trickle{0};
    // When not empty, the body is this file's content at the time of the request.
    std::string bodyFile;
};

struct seenRequest {
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
};

// HTTPS (or plain HTTP without a certificate) on 127.0.0.1, port chosen by the system.
class TestBackend {
public:
    // certPem/keyPem empty: plain HTTP. The address is an IPv4 literal; port 0 lets the
    // system choose.
    TestBackend(const std::string& certPem, const std::string& keyPem, const std::string& address = "127.0.0.1",
                int port = 0);
    ~TestBackend();
    TestBackend(const TestBackend&) = delete;
    TestBackend& operator=(const TestBackend&) = delete;

    int port() const { return port_; }
    // "https://ADDRESS:PORT" + path (or http:// without TLS).
    std::string url(const std::string& path) const;

    // Answers for a path, in order; the last one repeats. A path without answers gets 404.
    void script(const std::string& path, std::vector<answer> answers);
    std::vector<seenRequest> requests() const;
    int requestCount(const std::string& path) const;

private:
    void acceptLoop();
    void serve(int fd);
    answer next(const std::string& path);
    bool waitStop(std::chrono::milliseconds d);

    struct tls;
    std::unique_ptr<tls> tls_;
    std::string address_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread acceptThread_;
    mutable std::mutex mu_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    std::map<std::string, std::deque<answer>> answers_;
    std::vector<seenRequest> seen_;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
};

// An HTTP proxy that accepts CONNECT host:port and relays bytes.
class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connects() const { return connects_; }

private:
    void acceptLoop();
    void serve(int fd);
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<int> connects_{0};
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
};

// Accepts connections and never answers.
class StallServer {
public:
    StallServer();
    ~StallServer();
    int port() const { return port_; }

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::thread acceptThread_;
    std::mutex mu_;
    std::vector<int> fds_;
};

// A UDP socket on port 53 of a loopback address that takes queries and never answers.
class SilentNameServer {
public:
    explicit SilentNameServer(const std::string& address);
    ~SilentNameServer();
    bool ready() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Puts this process into a mount namespace of its own (and, with isolateNetwork, a
// network namespace with only loopback) where /etc/ssl/certs is a fresh tmpfs and
// /etc/hosts, /etc/resolv.conf and /etc/nsswitch.conf are files of the test. Call it
// before any thread starts (a static initialiser). False when that was not possible.
bool enterTestNamespace(bool isolateNetwork);
bool inTestNamespace();
// Inside the namespace only: the system trust store then holds exactly these CAs.
bool trustOnly(const std::vector<std::string>& caPems);
// Inside the namespace only: the hosts file's content ("/etc/hosts").
bool setHosts(const std::string& content);
// Inside the namespace only: names missing from the hosts file are asked of the name server
// at this address; an empty address gives the hosts file alone again.
bool askNameServer(const std::string& address);

}  // namespace orsan::testing
