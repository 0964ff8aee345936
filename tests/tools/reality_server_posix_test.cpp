#include "base/signal.h"
#include "support/reality_server.h"
#include "tools/reality_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orsan::test {
namespace {

using namespace std::chrono_literals;

const std::string kUser = "00112233-4455-6677-8899-aabbccddeeff";
const std::string kUserBytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);

std::string randomBytes(std::size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
    return s;
}

Key32 decodeKey(std::string text) {
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4) text += '=';
    unsigned char out[64];
    int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    Key32 k{};
    if (n >= 32) std::copy(out, out + 32, k.begin());
    return k;
}

// VLESS request header: version 0, the user, no addons, command, port, IPv4 127.0.0.1.
std::string vlessHeader(unsigned command, std::uint16_t port, const std::string& user = kUserBytes) {
    std::string h(1, '\0');
    h += user;
    h += '\0';
    h += static_cast<char>(command);
    h += static_cast<char>(port >> 8);
    h += static_cast<char>(port & 0xff);
    h += std::string("\x01\x7f\x00\x00\x01", 5);
    return h;
}

bool sendAll(int fd, const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

int loopbackSocket(int type, std::uint16_t& port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A loopback TCP server running handler on each connection in a thread of its own.
class LocalTcpServer {
public:
    explicit LocalTcpServer(std::function<void(int)> handler) : handler_(std::move(handler)) {
        fd_ = loopbackSocket(SOCK_STREAM, port_);
        listen(fd_, 16);
        thread_ = std::thread([this] {
            for (;;) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) {
                    if (stop_) return;
                    continue;
                }
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                std::lock_guard<std::mutex> lock(mu_);
                workers_.emplace_back([this, c] {
                    handler_(c);
                    close(c);
                });
            }
        });
    }
    ~LocalTcpServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
        for (auto& w : workers_) w.join();
    }
    std::uint16_t port() const { return port_; }

private:
    std::function<void(int)> handler_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

void echo(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || !sendAll(fd, std::string(buf, static_cast<std::size_t>(n)))) return;
    }
}

// Stands in for the real site: keeps what it got within a short while, answers like a
// web server that does not speak TLS, and closes.
class FallbackSite {
public:
    FallbackSite()
        : server_([this](int fd) {
              std::string got;
              timeval tv{0, 300000};
              setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
              char buf[4096];
              ssize_t n;
              while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
              sendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
              {
                  std::lock_guard<std::mutex> lock(mu_);
                  received_ = got;
              }
              reached_.fire();
          }) {}
    std::uint16_t port() const { return server_.port(); }
    bool reached(std::chrono::seconds limit = 20s) const { return reached_.waitFor(limit); }
    std::string received() {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }

private:
    std::mutex mu_;
    std::string received_;
    Signal reached_;
    LocalTcpServer server_;
};

class RealityServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys_ = realityKeyPair();
        ASSERT_FALSE(keys_.PrivateKey.empty());
    }

    std::unique_ptr<RealityServer> startServer(std::vector<std::string> extra = {}) {
        std::vector<std::string> flags{"--private-key", keys_.PrivateKey, "--short-id", "0123456789abcdef",
                                       "--short-id", "ab", "--user", kUser, "--dest",
                                       "127.0.0.1:" + std::to_string(site_.port()), "--server-name", "www.example.com"};
        flags.insert(flags.end(), extra.begin(), extra.end());
        std::string error;
        auto server = RealityServer::start(flags, &error);
        EXPECT_TRUE(server) << error;
        return server;
    }

    RealityClientConfig clientConfig() {
        RealityClientConfig c;
        c.PublicKey = decodeKey(keys_.PublicKey);
        c.ShortId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
        return c;
    }

    RealityKeyPair keys_;
    FallbackSite site_;
    LocalTcpServer echo_{echo};
};

// Sends the header and payload, expects the response header and the echo in full.
void expectEcho(RealityClient& client, std::uint16_t echoPort, std::size_t size) {
    std::string payload = randomBytes(size);
    std::thread writer([&] { EXPECT_TRUE(client.write(vlessHeader(1, echoPort) + payload)); });
    std::string got;
    EXPECT_TRUE(client.readExact(2 + size, got));
    writer.join();
    ASSERT_EQ(got.size(), 2 + size);
    EXPECT_EQ(got.substr(0, 2), std::string(2, '\0'));
    EXPECT_TRUE(got.substr(2) == payload) << "echoed bytes differ";
}

TEST_F(RealityServerTest, AuthenticatedClientRelaysTcpWithContentIntact) {
    auto server = startServer();
    ASSERT_TRUE(server);
    RealityClient client;
    std::string error;
    ASSERT_TRUE(client.connect(server->port(), clientConfig(), error)) << error;
    EXPECT_TRUE(client.verified());
    // Several MiB both ways at once, through OpenSSL's records on both sides.
    expectEcho(client, echo_.port(), 4 << 20);
    EXPECT_FALSE(site_.reached(0s));
}


// The acceptance rule, one row per condition: accepted clients get the REALITY certificate
// and a relay; refused ones reach the fallback site with their ClientHello unchanged.
TEST_F(RealityServerTest, AcceptanceRuleAcceptsOrForwardsToTheSite) {
    auto now = static_cast<std::uint32_t>(std::time(nullptr));
    struct Row {
        const char* name;
        std::vector<std::string> flags;
        std::function<void(RealityClientConfig&)> change;
        bool accepted;
    };
    const Row rows[] = {
        {"current client", {}, [](RealityClientConfig&) {}, true},
        {"version at the default minimum", {}, [](RealityClientConfig& c) { c.Version = {26, 3, 27}; }, true},
        {"version below the default minimum", {}, [](RealityClientConfig& c) { c.Version = {26, 3, 26}; }, false},
        {"version above the maximum", {"--max-client-version", "26.7.27"}, [](RealityClientConfig&) {}, false},
        {"short short id, zero-filled", {}, [](RealityClientConfig& c) { c.ShortId = {0xab}; }, true},
        {"unknown short id", {}, [](RealityClientConfig& c) { c.ShortId[7] ^= 1; }, false},
        {"clock within the window", {"--max-time-diff", "60000"}, [&](RealityClientConfig& c) { c.Time = now - 20; },
         true},
        {"old timestamp", {"--max-time-diff", "60000"}, [&](RealityClientConfig& c) { c.Time = now - 120; }, false},
        {"old timestamp, window off", {}, [&](RealityClientConfig& c) { c.Time = now - 86400; }, true},
        {"unlisted server name", {}, [](RealityClientConfig& c) { c.ServerName = "www.example.org"; }, false},
        {"wrong public key", {}, [](RealityClientConfig& c) { c.PublicKey[0] ^= 0x40; }, false},
        {"plain TLS client", {}, [](RealityClientConfig& c) { c.Seal = false; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FallbackSite site;
        std::vector<std::string> flags = row.flags;
        flags.insert(flags.end(), {"--dest", "127.0.0.1:" + std::to_string(site.port())});
        auto server = startServer(flags);
        ASSERT_TRUE(server);
        RealityClientConfig config = clientConfig();
        row.change(config);
        RealityClient client;
        std::string error;
        bool connected = client.connect(server->port(), config, error);
        if (row.accepted) {
            ASSERT_TRUE(connected) << error;
            EXPECT_TRUE(client.verified());
            expectEcho(client, echo_.port(), 1000);
            EXPECT_FALSE(site.reached(0s));
        } else {
            EXPECT_FALSE(connected);
            ASSERT_TRUE(site.reached());
            std::string hello = client.helloRecord();
            ASSERT_FALSE(hello.empty());
            EXPECT_TRUE(site.received().substr(0, hello.size()) == hello) << "the site got other bytes";
        }
    }
}

}  // namespace
}  // namespace orsan::test
