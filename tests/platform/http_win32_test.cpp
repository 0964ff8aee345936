// Run by scripts/wine-tests through tests/platform/wine-fixture, which trusts a test CA in
// the system store that Wine reads, maps "orsan-site.test" to loopback and starts three
// HTTPS sites (one with a certificate of an untrusted CA, one that redirects). The proxy,
// the slow servers and the plain redirecting server are this file's own. Wine's TLS does not take IP literals as server names, so every
// HTTPS request here uses the name.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http.h"

namespace orsan::platform {
namespace {

using namespace std::chrono_literals;

// Gives 0 when the variable is not set or does not start with a number, so the tests treat 0 as
// "the fixture is not running".
int envPort(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : 0;
}

// A loopback TCP server whose connections each run serve(socket) on a thread of their own.
class LoopServer {
public:
    template <class F>
    explicit LoopServer(F serve) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listen_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port stays zero, so the system picks a free one; getsockname() below reads it back.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(listen_, 16);
        int len = sizeof(a);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the listening socket and the port are in place, since the thread uses
        // the socket at once.
        thread_ = std::thread([this, serve] {
            for (;;) {
                SOCKET s = accept(listen_, nullptr, nullptr);
                if (s == INVALID_SOCKET) return;
                // Held while both lists grow, because the destructor goes through the sockets from
                // another thread.
                std::lock_guard lock(mu_);
                sockets_.push_back(s);
                workers_.emplace_back([serve, s] { serve(s); });
            }
        });
    }
    // The order matters. Closing the listener makes accept() fail, so the accepting thread ends
    // and no new workers appear. Shutting the connections down then wakes workers blocked in
    // recv(), so they can be joined. The sockets are closed only after that, so no worker uses a
    // handle that is already closed and perhaps given to another socket.
    ~LoopServer() {
        closesocket(listen_);
        thread_.join();
        {
            std::lock_guard lock(mu_);
            for (SOCKET s : sockets_) shutdown(s, SD_BOTH);
        }
        for (std::thread& t : workers_) t.join();
        for (SOCKET s : sockets_) closesocket(s);
    }
    int port() const { return port_; }

private:
    SOCKET listen_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<SOCKET> sockets_;
    std::vector<std::thread> workers_;
};

// Reads until the blank line that ends a request head. It may return bytes beyond it, if they came
// in the same read, and returns an empty string when the peer closes or fails first.
std::string readHead(SOCKET s) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
        int n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) return "";
        in.append(buf, n);
    }
    return in;
}

void sendText(SOCKET s, const std::string& text) { send(s, text.data(), static_cast<int>(text.size()), 0); }

// CONNECT to "orsan-site.test" (the fixture's hosts file maps it to loopback) or
// "127.0.0.1" reaches loopback; nothing else is relayed.
std::atomic<int> connects{0};

// Serves one connection of an HTTP proxy: it checks the CONNECT line, connects to the port on
// loopback, then copies bytes both ways until either side ends.
void proxyServe(SOCKET s) {
    std::string head = readHead(s);
    char host[256] = {};
    int port = 0;
    // Both fields have to be read. The width of 255 leaves room for the terminating zero in host;
    // an empty head from readHead() matches nothing and is answered with 403.
    if (sscanf(head.c_str(), "CONNECT %255[^:]:%d ", host, &port) != 2 ||
        (std::string(host) != "orsan-site.test" && std::string(host) != "127.0.0.1")) {
        sendText(s, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // Counted before the upstream connection is tried, so the tests see accepted CONNECT requests,
    // including those that then get a 502.
    ++connects;
    SOCKET up = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        sendText(s, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        closesocket(up);
        return;
    }
    sendText(s, "HTTP/1.1 200 Connection established\r\n\r\n");
    char buf[16384];
    for (;;) {
        // select() leaves only the ready sockets in the set, so it is filled again on each pass.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        FD_SET(up, &set);
        if (select(0, &set, nullptr, nullptr, nullptr) <= 0) break;
        // If both sides are ready, the client goes first; the other is still readable on the next
        // pass.
        SOCKET from = FD_ISSET(s, &set) ? s : up;
        SOCKET to = from == s ? up : s;
        int n = recv(from, buf, sizeof(buf), 0);
        if (n <= 0 || send(to, buf, n, 0) != n) break;
    }
    closesocket(up);
    // The socket is only shut down here; the LoopServer owns it and closes it in its destructor.
    shutdown(s, SD_BOTH);
}

// Plain HTTP that sends its answer one byte every 200 ms, so no single phase times out.
void trickleBody(SOCKET s) {
    readHead(s);
    sendText(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n");
    // A hundred bytes at 200 ms each take 20 s, far beyond the 2 s limit in the test.
    for (int i = 0; i < 100; ++i) {
        Sleep(200);
        if (send(s, "x", 1, 0) != 1) return;
    }
    shutdown(s, SD_BOTH);
}

// Sends the head itself one byte at a time. Its 148 bytes take about 30 s at 200 ms each, so the
// client's limit runs out before the head is complete.
void trickleHead(SOCKET s) {
    readHead(s);
    std::string head = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(100, 'y') + "\r\nContent-Length: 0\r\n\r\n";
    for (char c : head) {
        Sleep(200);
        // Once the client has hung up, a send fails and the worker ends, so the server's
        // destructor need not wait for the rest.
        if (send(s, &c, 1, 0) != 1) return;
    }
}

// Reads and discards without ever answering. The loop ends when the client closes or when the
// LoopServer's destructor shuts the socket down.
void stall(SOCKET s) {
    char buf[4096];
    while (recv(s, buf, sizeof(buf), 0) > 0) {
    }
}

// Accepts, never answers, and counts the connections that the client has let go.
std::atomic<int> stallOpened{0}, stallClosed{0};

void countedStall(SOCKET s) {
    ++stallOpened;
    stall(s);
    ++stallClosed;
}

// Plain HTTP with the redirect site's rules: "/redirect?status=N&to=URL" answers N with
// Location URL, every other path 200 "arrived" (counted).
std::atomic<int> plainArrivals{0};

void plainRedirects(SOCKET s) {
    std::string head = readHead(s);
    char path[1024] = {};
    // Skips the method and keeps the path, so GET and POST are treated alike.
    if (sscanf(head.c_str(), "%*s %1023s ", path) != 1) return;
    std::string p = path;
    const std::string prefix = "/redirect?status=";
    if (p.rfind(prefix, 0) == 0) {
        std::string status = p.substr(prefix.size(), 3);
        std::string to = p.substr(p.find("&to=") + 4);
        sendText(s, "HTTP/1.1 " + status + " Moved\r\nLocation: " + to + "\r\nContent-Length: 5\r\n\r\nmoved");
    } else {
        ++plainArrivals;
        sendText(s, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\narrived");
    }
    // Each connection serves one request; a client has to connect again for the next, as when it
    // follows a redirect back to this server.
    shutdown(s, SD_BOTH);
}

class WinHttp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(trusted, 0) << "run through scripts/wine-tests (tests/platform/wine-fixture)";
        ASSERT_NE(untrusted, 0);
        // The counter is shared by all tests in the process, so each test starts it from zero.
        connects = 0;
    }
    int trusted = envPort("ORSAN_WINE_TRUSTED_PORT");
    int untrusted = envPort("ORSAN_WINE_UNTRUSTED_PORT");
    LoopServer proxy{proxyServe};
    // Declared after proxy, because members are initialised in order and this one needs the port.
    std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
};

TEST_F(WinHttp, TrustedSiteThroughTheConnectProxy) {
    HttpClient client({.timeout = 20s, .proxy = proxyURL, .keepAlive = false});
    // The site keeps its connection open after the page: the limit ends the read.
    auto got = client.get("https://orsan-site.test:" + std::to_string(trusted) + "/", 200);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body.size(), 200u);
    EXPECT_NE(got->body.find("s_server"), std::string::npos) << got->body;
    // One CONNECT shows that the request went through the proxy.
    EXPECT_EQ(connects, 1);

    auto direct = HttpClient({.timeout = 20s}).status("https://orsan-site.test:" + std::to_string(trusted) + "/");
    ASSERT_TRUE(direct) << direct.error().text();
    EXPECT_EQ(*direct, 200);
    // Still one, so the request without a proxy option went directly.
    EXPECT_EQ(connects, 1);
}

TEST_F(WinHttp, UntrustedCertificateFails) {
    HttpClient client({.timeout = 20s, .proxy = proxyURL, .keepAlive = false});
    EXPECT_FALSE(client.get("https://orsan-site.test:" + std::to_string(untrusted) + "/", 1000));
    // The tunnel was opened, so the failure came after the proxy had accepted the request, not
    // from a refusal by the proxy.
    EXPECT_EQ(connects, 1);
    EXPECT_FALSE(HttpClient({.timeout = 20s}).get("https://orsan-site.test:" + std::to_string(untrusted) + "/", 1000));
}

// A request over TLS never leaves TLS by a redirect; a plain one may go either way.
TEST_F(WinHttp, RedirectsFromHttpsStayOnHttps) {
    const int redirecting = envPort("ORSAN_WINE_REDIRECT_PORT");
    ASSERT_NE(redirecting, 0);
    LoopServer plain{plainRedirects};
    const std::string secure = "https://orsan-site.test:" + std::to_string(redirecting);
    const std::string insecure = "http://127.0.0.1:" + std::to_string(plain.port());
    struct Case {
        const char* name;
        std::string from;  // a site that redirects
        std::string to;    // a site that answers 200 "arrived"
        int status;
        bool post;
        bool followed;
    };
    const Case cases[] = {
        {"https to https", secure, secure, 302, false, true},
        {"https to http, 301", secure, insecure, 301, false, false},
        {"https to http, 302", secure, insecure, 302, false, false},
        {"https to http, 303", secure, insecure, 303, false, false},
        {"https to http, 307 of a POST", secure, insecure, 307, true, false},
        {"https to http, 308 of a POST", secure, insecure, 308, true, false},
        {"http to http", insecure, insecure, 302, false, true},
        {"http to https", insecure, secure, 307, true, true},
    };
    for (const Case& c : cases) {
        std::string url = c.from + "/redirect?status=" + std::to_string(c.status) + "&to=" + c.to + "/to";
        // Refused cases all point at the plain server, so its counter is enough to show that no
        // request left TLS.
        int before = plainArrivals;
        HttpClient client({.timeout = 20s});
        auto got = c.post ? client.post(url, "application/json", R"({"id":"x"})", 1000) : client.get(url, 1000);
        if (c.followed) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            EXPECT_EQ(got->status, 200) << c.name;
            EXPECT_EQ(got->body, "arrived") << c.name;
        } else {
            EXPECT_FALSE(got) << c.name;
            EXPECT_EQ(plainArrivals, before) << c.name;
        }
    }
}

TEST_F(WinHttp, WholeRequestLimit) {
    // One server for each phase that can hang: the TLS handshake, the response head and the body.
    LoopServer stalled{stall}, slowHead{trickleHead}, slowBody{trickleBody};
    struct Case {
        const char* name;
        std::string url;
        bool headArrives;
    };
    const Case cases[] = {
        {"no TLS answer", "https://orsan-site.test:" + std::to_string(stalled.port()) + "/", false},
        {"slow head", "http://127.0.0.1:" + std::to_string(slowHead.port()) + "/", false},
        {"slow body", "http://127.0.0.1:" + std::to_string(slowBody.port()) + "/", true},
    };
    HttpClient client({.timeout = 2s});
    for (const Case& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto got = client.get(c.url, 1000);
        auto took = std::chrono::steady_clock::now() - start;
        // Ending before about 2 s would mean that something other than the limit stopped the
        // request.
        EXPECT_GE(took, 1900ms) << c.name;
        EXPECT_LT(took, 6s) << c.name;
        // When the limit strikes during the body, the result is good and keeps what has arrived.
        // Before the head is complete there is nothing to return, so it is an error.
        ASSERT_EQ(got.ok(), c.headArrives) << c.name;
        if (got) {
            EXPECT_EQ(got->status, 200);
            // At one byte every 200 ms, about ten of the hundred bytes arrive within 2 s.
            EXPECT_LT(got->body.size(), 100u);
        }
    }
}

// A request given up at any step, also before its handle exists, leaves no connection
// behind: the worker closes what it opened once its own phase limit ends the call.
TEST_F(WinHttp, GivenUpRequestsCloseTheirConnections) {
    LoopServer stalled{countedStall};
    std::string url = "http://127.0.0.1:" + std::to_string(stalled.port()) + "/";
    for (auto limit : {0ms, 1ms, 20ms, 300ms}) {
        HttpClient client({.timeout = limit});
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(client.get(url, 1000)) << limit.count();
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (stallClosed < stallOpened && std::chrono::steady_clock::now() < deadline) Sleep(50);
    EXPECT_EQ(stallClosed.load(), stallOpened.load());
    EXPECT_GT(stallOpened.load(), 0) << "no request reached the server";
}

}  // namespace
}  // namespace orsan::platform
