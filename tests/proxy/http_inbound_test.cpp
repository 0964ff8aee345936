// GCC 12 takes the coroutine frames' sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "loopback.h"

namespace orsan::proxy::test {
namespace {

// An origin server: records each request head and answers by path, then closes.
class Origin {
public:
    Origin() : server_([this](tcp::socket s) { return serve(std::move(s)); }) {}
    // The server's thread goes first: it writes the record.
    ~Origin() { server_.reset(); }
    std::uint16_t port() const { return server_->port(); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    Task<void> serve(tcp::socket s) {
        std::string data;
        std::array<char, 4096> buf;
        // A read may go past the blank line; the start of a body then stays in data, and the /post
        // branch takes it from there.
        while (data.find("\r\n\r\n") == std::string::npos) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), noThrow);
            if (ec) co_return;
            data.append(buf.data(), n);
        }
        std::string head = data.substr(0, data.find("\r\n\r\n") + 4);
        {
            std::lock_guard lock(mu_);
            requests_.push_back(head);
        }
        std::string answer;
        if (head.find(" /chunked ") != std::string::npos) {
            answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
        } else if (head.find(" /silent ") != std::string::npos) {
            // Ends without writing a byte, so the proxy sees the connection close instead of a
            // response.
            co_return;
        } else if (head.find(" /post ") != std::string::npos) {
            // The body is always the four bytes that the test sends, so Content-Length is not
            // parsed.
            while (data.size() < head.size() + 4) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), noThrow);
                if (ec) co_return;
                data.append(buf.data(), n);
            }
            answer = "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\n" + data.substr(head.size(), 4);
        } else {
            // Connection names X-Hop, which makes it a hop-by-hop header the proxy has to drop,
            // while X-Kept must get through.
            answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nX-Kept: 2\r\n\r\nhello";
        }
        co_await asio::async_write(s, asio::buffer(answer), noThrow);
        std::error_code ec;
        s.shutdown(tcp::socket::shutdown_send, ec);
    }

    std::optional<TcpServer> server_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

TEST(HttpInbound, ConnectRelaysBothWaysAndKeepsEarlyBytes) {
    HookLog::get().reset();
    TcpServer echoServer(echo);
    Engine engine;
    Client c(engine.port());
    std::string target = "127.0.0.1:" + std::to_string(echoServer.port());
    // "early" travels in the same send as the request head, so the proxy may read it together with
    // the head and must still pass it on to the target.
    c.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nearly");
    EXPECT_EQ(c.readUntil("early"), "HTTP/1.1 200 Connection established\r\n\r\nearly");
    c.clear();
    std::string big(1 << 20, 'x');
    // The filling is lower case only, so the "END" that readUntil looks for cannot turn up before
    // the real end.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    big += "END";
    // Sending runs in its own thread because the echo comes back meanwhile; with nobody reading,
    // the socket buffers could fill up and block both directions.
    std::thread writer([&] { c.send(big); });
    std::string back = c.readUntil("END");
    writer.join();
    EXPECT_EQ(back.size(), big.size());
    EXPECT_TRUE(back == big);

    auto calls = HookLog::get().calls();
    // One tunnel makes one outgoing connection, and the hook sees it with its network and address.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].network, "tcp4");
    EXPECT_EQ(calls[0].address, target);
    EXPECT_TRUE(calls[0].handleValid);
}

// Each end's FIN reaches the other while the other direction still carries bytes.
TEST(HttpInbound, ConnectCarriesHalfClosesBothWays) {
    TcpServer echoServer(echo);
    Engine engine;
    Client c(engine.port());
    std::string target = "127.0.0.1:" + std::to_string(echoServer.port());
    c.send("CONNECT " + target + " HTTP/1.1\r\n\r\n");
    c.readUntil("\r\n\r\n");
    c.clear();
    std::string data(3 << 20, '\0');
    // The i / 4096 term shifts the pattern from block to block. Without it every 4096-byte block
    // would be the same, and a lost or swapped block could go unnoticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    std::thread writer([&] {
        c.send(data);
        c.shutdownSend();
    });
    std::string back = c.readToClose();
    writer.join();
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
}

TEST(HttpInbound, ConnectToUnreachableTargetAnswersThenCloses) {
    // The server is destroyed at the end of the inner block, which leaves a port number where
    // nobody listens.
    std::uint16_t deadPort;
    {
        TcpServer gone(echo);
        deadPort = gone.port();
    }
    Engine engine;
    Client c(engine.port());
    c.send("CONNECT 127.0.0.1:" + std::to_string(deadPort) + " HTTP/1.1\r\n\r\n");
    // The 200 is sent even though the target cannot be reached, so the client learns of the
    // failure only from the close.
    EXPECT_EQ(c.readToClose(), "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_TRUE(c.closed());
}

TEST(HttpInbound, PlainRequestsGoInOriginFormAndKeepAlive) {
    HookLog::get().reset();
    Origin origin;
    Engine engine;
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    Client c(engine.port());
    // On the way to the origin the URI loses its scheme, authority and fragment. Proxy-Connection,
    // Proxy-Authorization and Connection are removed, and so is X-Private, because Connection
    // names it.
    c.send("GET http://" + authority + "/a/b?q=1#frag HTTP/1.1\r\nHost: " + authority +
           "\r\nProxy-Connection: keep-alive\r\nConnection: X-Private\r\nX-Private: secret\r\n"
           "Proxy-Authorization: Basic eA==\r\nUser-Agent: t\r\n\r\n");
    std::string first = c.readUntil("hello");
    EXPECT_EQ(first,
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Kept: 2\r\nProxy-Connection: keep-alive\r\n"
              "Connection: keep-alive\r\nKeep-Alive: timeout=60\r\n\r\nhello");
    c.clear();
    // Sent on the same client connection and without a Host header; the origin still gets one,
    // taken from the URI.
    c.send("POST http://" + authority + "/post HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(c.readToClose(),
              "HTTP/1.1 201 Created\r\nContent-Length: 4\r\nProxy-Connection: keep-alive\r\n"
              "Connection: keep-alive\r\nKeep-Alive: timeout=60\r\n\r\nbody");
    EXPECT_TRUE(c.closed());  // the second request asked for no keep-alive

    auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /a/b?q=1 HTTP/1.1\r\nHost: " + authority +
                               "\r\nUser-Agent: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(requests[1], "POST /post HTTP/1.1\r\nHost: " + authority +
                               "\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    // Keep-alive holds on the client side only: each request goes out with Connection: close and
    // needs its own connection to the origin.
    EXPECT_EQ(HookLog::get().calls().size(), 2u);
}

TEST(HttpInbound, ChunkedResponseEndsTheConnection) {
    Origin origin;
    Engine engine;
    Client c(engine.port());
    c.send("GET http://127.0.0.1:" + std::to_string(origin.port()) +
           "/chunked HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    // The chunks are passed on as they came, not decoded, and the connection is closed although
    // the client asked to keep it.
    EXPECT_EQ(c.readToClose(),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_TRUE(c.closed());
}

TEST(HttpInbound, NoResponseGives503AndAWarning) {
    Origin origin;
    Engine engine;
    Client c(engine.port());
    c.send("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/silent HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readToClose(), "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                               "Proxy-Connection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_NE(engine.log().find("http: нет ответа от 127.0.0.1"), std::string::npos) << engine.log();
}

TEST(HttpInbound, BadRequestsGet4xxAndClose) {
    struct Case {
        const char* name;
        std::string input;
        bool halfClose;
        std::string status;
    };
    // The TLS bytes include zeros, so the string needs an explicit length. The truncated head
    // needs the half-close, which tells the proxy that nothing more will come; otherwise it would
    // wait for the handshake limit.
    const std::vector<Case> cases = {
        {"garbage", "GARBAGE\r\n\r\n", false, "HTTP/1.1 400 "},
        {"tls bytes", std::string("\x16\x03\x01\x02\x00\x01\x00", 7), false, "HTTP/1.1 400 "},
        {"relative uri", "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", false, "HTTP/1.1 400 "},
        {"http/2 line", "GET http://a/ HTTP/2.0\r\n\r\n", false, "HTTP/1.1 400 "},
        {"folded header", "GET http://a/ HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false, "HTTP/1.1 400 "},
        {"bad length", "GET http://a/ HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", false, "HTTP/1.1 400 "},
        {"two lengths", "GET http://a/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
         "HTTP/1.1 400 "},
        {"bad port", "CONNECT a:99999 HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400 "},
        {"huge head", "GET http://a/ HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", false, "HTTP/1.1 400 "},
        {"truncated", "GET http://a/ HTTP/1.1\r\nHost: a", true, "HTTP/1.1 400 "},
        {"chunked request", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false, "HTTP/1.1 411 "},
    };
    // One engine serves all the cases, so a bad request must not stop it from accepting the next
    // client.
    Engine engine;
    for (const auto& tc : cases) {
        Client c(engine.port());
        c.send(tc.input);
        if (tc.halfClose) c.shutdownSend();
        std::string out = c.readToClose();
        EXPECT_EQ(out.substr(0, tc.status.size()), tc.status) << tc.name << ": " << out;
        EXPECT_TRUE(c.closed()) << tc.name;
    }
}

// A client that has sent part of a request gets a 408, while one that has sent nothing is closed
// without a byte. Both wait at the same time, and the clock starts before either connects, so the
// lower bound holds for the pair.
TEST(HttpInbound, HandshakeLimitBoundsTheWaitForTheRequest) {
    Engine engine("[{\"tag\":\"f\",\"protocol\":\"freedom\"}]", "[]", [](Config& c) {
        c.Policy.Levels[0].Handshake = 300ms;
    });
    auto start = std::chrono::steady_clock::now();
    Client stalled(engine.port());
    stalled.send("GET http://a/ HTTP/1.1\r\n");
    Client silent(engine.port());
    EXPECT_EQ(stalled.readToClose().substr(0, 13), "HTTP/1.1 408 ");
    EXPECT_EQ(silent.readToClose(), "");
    EXPECT_TRUE(stalled.closed());
    EXPECT_TRUE(silent.closed());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
}

TEST(HttpInbound, IdleLimitsEndARelayedConnection) {
    TcpServer echoServer(echo);
    struct Case {
        const char* name;
        bool halfClose;
    };
    for (Case tc : {Case{"idle", false}, Case{"client finished, downlink only", true}}) {
        // The half-closed case has no lower time bound below, since the shorter downlink limit may
        // end it before the 300 ms of the idle limit.
        Engine engine("[{\"tag\":\"f\",\"protocol\":\"freedom\"}]", "[]", [](Config& c) {
            c.Policy.Levels[0].ConnIdle = 300ms;
            c.Policy.Levels[0].DownlinkOnly = 200ms;
        });
        Client c(engine.port());
        c.send("CONNECT 127.0.0.1:" + std::to_string(echoServer.port()) + " HTTP/1.1\r\n\r\nping");
        c.readUntil("ping");
        auto start = std::chrono::steady_clock::now();
        if (tc.halfClose) c.shutdownSend();
        // Waits longer than the 5 s bound, so a slow close is still seen and measured.
        c.readToClose(10s);
        EXPECT_TRUE(c.closed()) << tc.name;
        auto took = std::chrono::steady_clock::now() - start;
        if (!tc.halfClose) {
            EXPECT_GE(took, 300ms) << tc.name;
        }
        EXPECT_LT(took, 5s) << tc.name;
    }
}

// After the client's half-close only the download runs, under the one-way limit, to a
// reader slower than the engine's writes: a write that waits while the reader's window
// drains is activity, and every byte arrives (spliced, on Linux).
TEST(HttpInbound, SlowReaderAfterAHalfCloseGetsTheWholeDownload) {
    std::string data(8 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 1021);
    // Answers once the client's direction has ended.
    TcpServer origin([&](tcp::socket s) -> Task<void> {
        std::array<char, 4096> buf;
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), noThrow);
            if (ec) break;
        }
        co_await asio::async_write(s, asio::buffer(data), noThrow);
        std::error_code ec;
        s.shutdown(tcp::socket::shutdown_send, ec);
    });
    Engine engine("[{\"tag\":\"f\",\"protocol\":\"freedom\"}]", "[]", [](Config& c) {
        c.Policy.Levels[0].DownlinkOnly = 200ms;
    });
    asio::io_context ctx;
    tcp::socket s(ctx);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), engine.port()));
    std::string request = "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n";
    asio::write(s, asio::buffer(request));
    s.shutdown(tcp::socket::shutdown_send);
    // About 2 MB/s: seconds of downlink, each write waiting far longer than the limit.
    std::string got;
    std::array<char, 8192> buf;
    auto start = Clock::now();
    for (;;) {
        std::error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got.append(buf.data(), n);
        std::this_thread::sleep_until(start + std::chrono::microseconds(got.size() / 2));
    }
    const std::string head = "HTTP/1.1 200 Connection established\r\n\r\n";
    ASSERT_EQ(got.substr(0, head.size()), head);
    got.erase(0, head.size());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace orsan::proxy::test
