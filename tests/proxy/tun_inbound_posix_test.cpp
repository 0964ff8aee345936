// The engine with a "tun" inbound and a freedom outbound, in a process of its own inside a
// client namespace; servers sit in a second namespace behind a veth pair and on the
// client's loopback. Client sockets use the TUN's address, whose policy route leads into
// the device, while the engine's own sockets take the main table to the veth.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proxy/config.h"
#include "proxy/engine.h"
#include "support/reality_server.h"
#include "tun_netns.h"

namespace orsan::proxy {
namespace {

using Bytes = std::vector<std::uint8_t>;
using orsan::testing::Netns;
using orsan::testing::sh;

const char* engineConfig = R"({
  "log": {"loglevel": "warning", "access": "none", "error": "none"},
  "inbounds": [
    {"tag": "tun", "port": 0, "protocol": "tun", "settings": {"name": "otun0", "MTU": 1500},
     "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}}
  ],
  "outbounds": [
    {"tag": "freedom", "protocol": "freedom"},
    {"tag": "drop", "protocol": "blackhole"}
  ],
  "routing": {"domainStrategy": "AsIs", "rules": [
    {"type": "field", "ip": ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
      "169.254.0.0/16", "fc00::/7", "fe80::/10", "224.0.0.0/4", "255.255.255.255/32", "ff00::/8"],
     "outboundTag": "drop"},
    {"type": "field", "ip": ["::/0"], "outboundTag": "drop"},
    {"type": "field", "network": "tcp,udp", "outboundTag": "freedom"}
  ]}
})";

// Bounds each blocking call, so a stalled flow ends as a failed call instead of hanging the test.
// On Linux the send timeout limits connect too.
void timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A socket of the current namespace bound to ip:port.
int bound(int type, const std::string& ip, int port) {
    // Port 0 lets the kernel pick one. The caller closes the result; -1 means that the bind failed
    // and nothing is left open.
    socklen_t len;
    auto ss = testing::socketAddress(ip, port, len);
    int fd = ::socket(ss.ss_family, type, 0);
    int one = 1;
    // Lets a port be bound again while an earlier connection on it is still winding down, which
    // the port reuse test depends on.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP client from the TUN's address (so through the device) to ip:port.
int dial(const std::string& ip, int port) {
    bool v6 = ip.find(':') != std::string::npos;
    int fd = bound(SOCK_STREAM, v6 ? "fd00:233::2" : "10.233.0.2", 0);
    if (fd < 0) return -1;
    timeouts(fd, 30);
    socklen_t len;
    auto ss = testing::socketAddress(ip, port, len);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send may take just a part, so the loop goes on from where it stopped. MSG_NOSIGNAL turns a
// closed peer into a false result; otherwise SIGPIPE would end the test binary.
bool sendAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// End of stream, an error and a timeout end the loop alike, so callers have to compare the
// contents to notice a cut transfer.
Bytes readToEnd(int fd) {
    Bytes got;
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// Sends and reads at the same time: against an echo server, sending a large block first would fill
// the buffers in both directions and neither side could go on. The half-close tells the server
// that the request is complete, so that it closes and readToEnd returns.
Bytes roundTrip(int fd, const Bytes& data) {
    std::thread writer([&] {
        sendAll(fd, data.data(), data.size());
        ::shutdown(fd, SHUT_WR);
    });
    auto got = readToEnd(fd);
    writer.join();
    return got;
}

// The same seed gives the same bytes, so a failure can be repeated.
Bytes randomBytes(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::mt19937 gen(seed);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

// Servers on listening sockets made by the test; each connection on its own thread.
class Servers {
public:
    // stop_ is set first because a woken recvfrom may return 0, which the UDP loop does not take
    // as an end. The shutdown wakes threads blocked in accept or recvfrom, and the descriptors are
    // closed after the joins, so that their numbers cannot be reused under a running thread. An
    // accept thread joins its connections, so an echo peer that stays open would keep this
    // waiting.
    ~Servers() {
        stop_ = true;
        for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : threads_) t.join();
        for (int fd : listeners_) ::close(fd);
    }

    void echo(int listener) {
        serve(listener, [](int fd) {
            std::uint8_t buf[65536];
            for (;;) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0 || !sendAll(fd, buf, static_cast<std::size_t>(n))) break;
            }
        });
    }

    // Keeps the first bytes of every connection, then answers and closes.
    void recorder(int listener, std::vector<Bytes>& seen) {
        // The vector is held by reference and has to outlive the connection threads. One recv of
        // up to 4096 bytes is kept; a connection that sends nothing for 2 seconds leaves an empty
        // entry, so it still counts.
        serve(listener, [this, &seen](int fd) {
            timeouts(fd, 2);
            Bytes got;
            std::uint8_t buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) got.assign(buf, buf + n);
            {
                // Connections run in parallel and recorders may share a vector. The entry is
                // stored before the reply goes out, so a client that has read its answer can rely
                // on finding it.
                std::lock_guard lock(mu_);
                seen.push_back(got);
            }
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            sendAll(fd, reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
        });
    }

    // Reads until the client's direction ends, then sends data and closes.
    void download(int listener, const Bytes& data) {
        serve(listener, [&data](int fd) {
            std::uint8_t buf[4096];
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
            }
            sendAll(fd, data.data(), data.size());
        });
    }

    void udpAnswer(int fd) {
        // Bursts of a thousand datagrams wait here, not in the kernel's drop counter.
        int size = 4 << 20;
        // The FORCE form may exceed the system's limit and needs network admin rights, which the
        // fixture's need for root covers.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        // Not a listener, but kept with them so that the destructor shuts it down and closes it.
        listeners_.push_back(fd);
        threads_.emplace_back([this, fd] {
            char buf[2048];
            while (!stop_) {
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) break;
                // The prefix tells a server's answer from a datagram that merely came back.
                std::string reply = "answer:" + std::string(buf, static_cast<std::size_t>(n));
                ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
    }

    // Guards the vectors given to recorder; tests take it as well when they read them.
    std::mutex mu_;

private:
    // One thread accepts and starts a further thread per connection, with its own copy of the
    // handler. The socket is closed here once the handler returns, so a handler must not close it.
    void serve(int listener, std::function<void(int)> handle) {
        ::listen(listener, 512);
        listeners_.push_back(listener);
        threads_.emplace_back([this, listener, handle] {
            std::vector<std::thread> conns;
            while (!stop_) {
                int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0) break;
                conns.emplace_back([fd, handle] {
                    handle(fd);
                    ::close(fd);
                });
            }
            for (auto& t : conns) t.join();
        });
    }

    std::atomic<bool> stop_{false};
    std::vector<int> listeners_;
    std::vector<std::thread> threads_;
};

// Fixes the order of a test's life: SetUp builds the namespaces, binds the servers, starts the
// engine and then routes the TUN addresses into its device; the test body runs with its thread in
// the client namespace; TearDown ends the engine before the members are destroyed.
class TunInbound : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest calls TearDown even after a skip, which is why it copes with an absent engine
        // and namespace.
        if (!orsan::testing::canMakeNamespaces()) GTEST_SKIP() << "needs root, ip netns and /dev/net/tun";
        cli_ = std::make_unique<Netns>();
        srv_ = std::make_unique<Netns>();
        ASSERT_TRUE(cli_->ok() && srv_->ok());
        const auto& c = cli_->name();
        const auto& s = srv_->name();
        ASSERT_TRUE(sh("ip -n " + c + " link add vc type veth peer name vs netns " + s));
        ASSERT_TRUE(sh("ip -n " + c + " addr add 192.0.2.2/24 dev vc && ip -n " + c + " link set vc up"));
        ASSERT_TRUE(sh("ip -n " + s + " addr add 192.0.2.1/24 dev vs && ip -n " + s + " link set vs up"));
        // The client can reach the servers through two devices, so the kernel's check of a
        // packet's source against the route back is turned off. Devices made later, such as otun0,
        // start with the default value.
        ASSERT_TRUE(sh(cli_->exec("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0")));

        // Servers: echo and UDP behind the veth, recorders on both sides.
        ASSERT_TRUE(srv_->enter());
        // A socket stays in the namespace it was created in, so these keep serving from the far
        // side after the thread has left.
        int echo = bound(SOCK_STREAM, "192.0.2.1", 7);
        int udp = bound(SOCK_DGRAM, "192.0.2.1", 5353);
        int far = bound(SOCK_STREAM, "192.0.2.1", 8080);
        int download = bound(SOCK_STREAM, "192.0.2.1", 8081);
        srv_->leave();
        // The thread stays here until TearDown, so config(), the ip commands below and the test's
        // own sockets work in the client namespace.
        ASSERT_TRUE(cli_->enter());
        int http = bound(SOCK_STREAM, "127.0.0.1", 8080);
        int tls = bound(SOCK_STREAM, "127.0.0.1", 8443);
        ASSERT_TRUE(echo >= 0 && udp >= 0 && far >= 0 && download >= 0 && http >= 0 && tls >= 0);
        servers_.echo(echo);
        servers_.download(download, download_);
        servers_.udpAnswer(udp);
        servers_.recorder(far, farSeen_);
        // The loopback recorders share localSeen_ and the far one has its own vector, so a test
        // can tell where a flow came out.
        servers_.recorder(http, localSeen_);
        servers_.recorder(tls, localSeen_);

        std::string doc = config();
        ASSERT_FALSE(doc.empty());
        startEngine(doc);
        // The assertions inside startEngine return from that function alone, but a fatal failure
        // there still keeps the test body from running.
        ASSERT_GT(engine_, 0);
        // The engine creates otun0, so its address and routes can be set only after the engine has
        // reported OK.
        ASSERT_TRUE(sh("ip addr add 10.233.0.2/32 dev otun0"));
        // Table 100 applies to packets from the TUN address. The engine's own sockets have another
        // source and use the main table; without this split its outbound connections would run
        // back into the device.
        ASSERT_TRUE(sh("ip rule add from 10.233.0.2 table 100 && ip route add default dev otun0 table 100"));
        // nodad makes the address usable at once, without the wait for duplicate address
        // detection.
        ASSERT_TRUE(sh("ip -6 addr add fd00:233::2/128 dev otun0 nodad"));
        ASSERT_TRUE(sh("ip -6 rule add from fd00:233::2 table 100 && ip -6 route add default dev otun0 table 100"));
    }

    void TearDown() override {
        // Done first, so that the engine's connections to the servers close and their threads can
        // finish when servers_ is destroyed.
        stopEngine();
        if (cli_) cli_->leave();
    }

    // The engine's configuration document; made while in the client namespace.
    virtual std::string config() { return engineConfig; }

    // The engine in a process of its own in the client namespace: this test binary again,
    // running only the serving case below.
    void startEngine(const std::string& doc) {
        // One pipe feeds the engine's standard input and keeps it running until the test closes
        // its end; the other carries the engine's answer back.
        int in[2], out[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        std::string self(4096, '\0');
        ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
        ASSERT_GT(n, 0);
        self.resize(static_cast<std::size_t>(n));
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::setenv("ORSAN_TUN_ENGINE", doc.c_str(), 1);
            ::setenv("ORSAN_TUN_DOWNLINK_MS", std::to_string(downlinkOnlyMs_).c_str(), 1);
            // ip netns exec replaces itself with the command, so pid remains the engine's own
            // process, which the kill test depends on.
            const char* argv[] = {"ip", "netns", "exec", cli_->name().c_str(), self.c_str(),
                                  "--gtest_filter=TunEngineProcess.Serve", nullptr};
            ::execvp("ip", const_cast<char**>(argv));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        hold_ = in[1];
        engine_ = pid;
        std::string answer;
        FILE* f = ::fdopen(out[0], "r");
        char line[4096];
        // GoogleTest prints lines of its own first, so reading goes on until the ENGINE prefix. If
        // the process ends without one, the last line read lands in the failure message.
        while (std::fgets(line, sizeof line, f)) {
            answer = line;
            if (answer.rfind("ENGINE ", 0) == 0) break;
        }
        std::fclose(f);
        ASSERT_EQ(answer, "ENGINE OK\n");
    }

    // Closing the pipe ends the engine's read loop, and waitpid then waits until the process is
    // gone. With engine_ at -1, after a kill or without a start, this does nothing.
    void stopEngine() {
        if (engine_ <= 0) return;
        ::close(hold_);
        int st;
        ::waitpid(engine_, &st, 0);
        engine_ = -1;
    }

    std::size_t seen(std::vector<Bytes>& v) {
        std::lock_guard lock(servers_.mu_);
        return v.size();
    }

    // The one-way limit after the client's half-close; the engine's default is 1 s.
    int downlinkOnlyMs_ = 1000;
    const Bytes download_ = randomBytes(1536 << 10, 9);
    std::unique_ptr<Netns> cli_, srv_;
    std::vector<Bytes> farSeen_, localSeen_;
    // Has to stay below download_ and the two vectors: members are destroyed in reverse order, so
    // the server threads are joined before the data they refer to goes away.
    Servers servers_;
    pid_t engine_ = -1;
    int hold_ = -1;
};

// Sends 32 MiB through the echo server. The size check tells a cut transfer from an altered one,
// and comparing inside EXPECT_TRUE keeps a mismatch from printing the vectors.
TEST_F(TunInbound, LargeTransfersBothWaysArriveIntact) {
    int fd = dial("192.0.2.1", 7);
    ASSERT_GE(fd, 0);
    auto data = randomBytes(32 << 20, 3);
    auto got = roundTrip(fd, data);
    ::close(fd);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

// After the client's half-close, a reader slower than the engine's writes: a write that
// waits on the ring while the client's window drains is activity, and every byte arrives.
class TunSlowReader : public TunInbound {
protected:
    void SetUp() override {
        // Set before the base set-up, which hands the value to the engine's process through the
        // environment.
        downlinkOnlyMs_ = 200;
        TunInbound::SetUp();
    }
};

TEST_F(TunSlowReader, GetsTheWholeDownloadAfterAHalfClose) {
    // Not dial(), because the receive buffer has to be set before connect for the small window to
    // hold from the handshake on.
    int fd = bound(SOCK_STREAM, "10.233.0.2", 0);
    ASSERT_GE(fd, 0);
    int window = 32768;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    timeouts(fd, 30);
    socklen_t len;
    auto ss = testing::socketAddress("192.0.2.1", 8081, len);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ::send(fd, "GET", 3, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // About 300 KB/s: each write waits on the ring far longer than the limit.
    Bytes got;
    std::uint8_t buf[4096];
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
        // Ten microseconds for three bytes: 4096 bytes are due after about 13.7 ms and the whole
        // 1.5 MiB after about 5.2 s, many times the 200 ms limit. Counting from the start keeps
        // late wake-ups from adding up.
        std::this_thread::sleep_until(start + std::chrono::microseconds(got.size() * 10 / 3));
    }
    ::close(fd);
    EXPECT_EQ(got.size(), download_.size());
    EXPECT_TRUE(got == download_);
}

// The server closes first, so the stack holds each connection in TIME_WAIT; the client
// comes back from the same source port at once. Through the TUN an answer takes
// milliseconds; a SYN the stack answered with the old connection's ACK would cost at least
// the client's one-second SYN retry.
TEST_F(TunInbound, SourcePortReusedRightAfterTheServerClosedFirst) {
    struct Case {
        const char* name;
        // The product is the number of set-ups: 1 x 1 x 20 = 20 and 8 x 4 x 63 = 2016.
        int threads, portsEach, rounds;
    } cases[] = {{"one port, again and again", 1, 1, 20}, {"a few thousand set-ups", 8, 4, 63}};
    // Runs on through the cases, so threads never share a port: 41000 for the first case, then
    // 41001 to 41032 for the second.
    int nextPort = 41000;
    for (const auto& c : cases) {
        std::atomic<int> lost{0}, answered{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t) {
            int first = nextPort;
            nextPort += c.portsEach;
            threads.emplace_back([&, first] {
                for (int round = 0; round < c.rounds; ++round) {
                    for (int port = first; port < first + c.portsEach; ++port) {
                        auto start = std::chrono::steady_clock::now();
                        // The client's own socket of the last round may still wait for
                        // the stack's ACK of its FIN for a moment; that is no stall.
                        int fd = -1;
                        bool ok = false;
                        // Repeats on EADDRNOTAVAIL alone; another error ends the loop. The time
                        // spent here counts against the same one-second limit as the answer.
                        while (!ok && std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
                            if (fd >= 0) ::close(fd);
                            fd = bound(SOCK_STREAM, "10.233.0.2", port);
                            if (fd < 0) break;
                            timeouts(fd, 10);
                            socklen_t len;
                            auto ss = testing::socketAddress("192.0.2.1", 8080, len);
                            ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
                            if (!ok && errno != EADDRNOTAVAIL) break;
                            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        // Not a protocol the sniffer waits for more of.
                        ok = ok && ::send(fd, "\x01ping", 5, MSG_NOSIGNAL) == 5;
                        Bytes got = ok ? readToEnd(fd) : Bytes{};
                        if (fd >= 0) ::close(fd);
                        ok = ok && got.size() >= 2 && got[got.size() - 2] == 'o' && got.back() == 'k';
                        if (ok) ++answered;
                        // A late answer counts both as answered and as lost, so a SYN retry shows
                        // even when the data came through.
                        if (!ok || std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) ++lost;
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(lost.load(), 0) << c.name;
        EXPECT_EQ(answered.load(), c.threads * c.portsEach * c.rounds) << c.name;
    }
}

TEST_F(TunInbound, ManyParallelConnections) {
    constexpr int count = 200;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back([&, i] {
            int fd = dial("192.0.2.1", 7);
            if (fd < 0) return;
            // The length and the seed differ per connection, so bytes that strayed into another
            // flow would be noticed. A failed dial or a wrong echo leaves good below count.
            auto data = randomBytes(64 * 1024 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
            if (roundTrip(fd, data) == data) ++good;
            ::close(fd);
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), count);
}

TEST_F(TunInbound, UdpExchangeWithALocalServer) {
    int fd = bound(SOCK_DGRAM, "10.233.0.2", 0);
    ASSERT_GE(fd, 0);
    timeouts(fd, 10);
    socklen_t len;
    auto to = testing::socketAddress("192.0.2.1", 5353, len);
    for (int i = 0; i < 3; ++i) {
        std::string q = "q" + std::to_string(i);
        ASSERT_GT(::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), len), 0);
        char buf[256];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        ASSERT_GT(n, 0) << i;
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "answer:" + q);
        char text[32];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        // The client has to see the server's own address and port as the source, not those of a
        // socket of the engine.
        EXPECT_STREQ(text, "192.0.2.1");
        EXPECT_EQ(ntohs(from.sin_port), 5353);
    }
    ::close(fd);
}

// Builds a minimal ClientHello record whose one extension is the server name. Lengths go into
// single bytes, so the name may have up to 199 characters. For "localhost", 9 characters: name
// list 12, extension 14, hello body 61, handshake message 65, whole record 70 bytes.
Bytes clientHello(const std::string& name) {
    Bytes sni = {0, 0, 0, static_cast<std::uint8_t>(name.size() + 5), 0,
                 static_cast<std::uint8_t>(name.size() + 3), 0, 0, static_cast<std::uint8_t>(name.size())};
    sni.insert(sni.end(), name.begin(), name.end());
    Bytes hello = {3, 3};
    hello.resize(2 + 32, 0x11);
    hello.push_back(0);
    // Two bytes of suites holding 0x1301, then one compression method, null.
    for (int b : {0, 2, 0x13, 0x01, 1, 0}) hello.push_back(static_cast<std::uint8_t>(b));
    hello.push_back(0);
    hello.push_back(static_cast<std::uint8_t>(sni.size()));
    hello.insert(hello.end(), sni.begin(), sni.end());
    Bytes rec = {0x16, 3, 1, 0, static_cast<std::uint8_t>(hello.size() + 4), 1, 0, 0,
                 static_cast<std::uint8_t>(hello.size())};
    rec.insert(rec.end(), hello.begin(), hello.end());
    return rec;
}

TEST_F(TunInbound, SniffedNamesBecomeTheOutboundsTarget) {
    // Nothing listens on 192.0.2.77: only the sniffed name leads to the loopback servers.
    std::string get = "GET /x HTTP/1.1\r\nHost: LocalHost:8080\r\n\r\n";
    Bytes request(get.begin(), get.end());
    auto hello = clientHello("localhost");
    struct Case {
        int port;
        Bytes first;
    } cases[] = {{8080, request}, {8443, hello}};
    for (const auto& c : cases) {
        std::size_t before = seen(localSeen_);
        int fd = dial("192.0.2.77", c.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.first.data(), c.first.size()));
        auto reply = readToEnd(fd);
        ::close(fd);
        EXPECT_EQ(std::string(reply.begin(), reply.end()), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // Locked here and not through seen(), which takes the same non-recursive mutex and would
        // deadlock.
        std::lock_guard lock(servers_.mu_);
        ASSERT_EQ(localSeen_.size(), before + 1) << c.port;
        // The bytes read for sniffing have to reach the server unchanged.
        EXPECT_EQ(localSeen_.back(), c.first) << c.port;
    }
}

TEST_F(TunInbound, PrivateAndIPv6DestinationsAreDroppedEvenWithASniffedName) {
    // Names a server that does listen on the loopback, so a flow let through by its sniffed name
    // would leave an entry in localSeen_.
    std::string get = "GET / HTTP/1.1\r\nHost: localhost:8080\r\n\r\n";
    for (const char* ip : {"10.1.2.3", "192.168.7.7", "2001:db8::1"}) {
        int fd = dial(ip, 8080);
        ASSERT_GE(fd, 0) << ip;  // the stack completes every handshake
        // The result is ignored, as the engine may close the flow before the data is sent.
        sendAll(fd, reinterpret_cast<const std::uint8_t*>(get.data()), get.size());
        EXPECT_TRUE(readToEnd(fd).empty()) << ip;
        ::close(fd);
    }
    // An IPv6 flow to a real server's port is not carried either.
    int fd = dial("2001:db8::1", 7);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(roundTrip(fd, Bytes(100, 1)).empty());
    ::close(fd);
    EXPECT_EQ(seen(localSeen_), 0u);
    EXPECT_EQ(seen(farSeen_), 0u);
}

// SIGKILL leaves the engine no chance to clean up, so the device has to disappear when the kernel
// closes the process's descriptors.
TEST_F(TunInbound, TheAdapterGoesWithAKilledEngine) {
    ASSERT_TRUE(sh("ip link show otun0 >/dev/null"));
    ::kill(engine_, SIGKILL);
    int st;
    ::waitpid(engine_, &st, 0);
    // Already reaped, so stopEngine must not wait for this process again.
    engine_ = -1;
    bool gone = false;
    // Polls for up to 50 x 100 ms = 5 s, since the removal may lag behind the exit.
    for (int i = 0; i < 50 && !gone; ++i) {
        gone = !sh("ip link show otun0 >/dev/null 2>&1");
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone);
}

// Every UDP datagram the client sends on `flows` new flows, `each` per flow, all at once,
// like a browser's first name lookups; the count answered by the UDP server.
int udpBurst(int flows, int each) {
    // One socket stands for one flow, as each gets a source port of its own. A socket that cannot
    // be set up or a failed send gives -1, which no expected count equals.
    std::vector<pollfd> fds;
    socklen_t len;
    auto to = testing::socketAddress("192.0.2.1", 5353, len);
    for (int i = 0; i < flows; ++i) {
        int fd = bound(SOCK_DGRAM, "10.233.0.2", 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) return -1;
        fds.push_back({fd, POLLIN, 0});
    }
    // The flow index runs fastest, so the flows have all sent their first datagram before one
    // sends a second.
    for (int d = 0; d < each; ++d) {
        for (int i = 0; i < flows; ++i) {
            std::string q = std::to_string(i) + "/" + std::to_string(d);
            if (::send(fds[static_cast<std::size_t>(i)].fd, q.data(), q.size(), 0) < 0) return -1;
        }
    }
    // A set, so a repeated answer counts once. The socket's index goes in front: "3:answer:3/7" is
    // datagram 7 of flow 3.
    std::set<std::string> answered;
    // Generous: a busy machine may take seconds for the flows' handshakes.
    while (answered.size() < static_cast<std::size_t>(flows * each) && ::poll(fds.data(), fds.size(), 10000) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            char buf[256];
            // Takes one datagram per ready socket; if more are waiting, the next poll returns at
            // once. Ten seconds of silence end the loop, so a lost datagram shows as a low count.
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) answered.insert(std::to_string(i) + ":" + std::string(buf, static_cast<std::size_t>(n)));
        }
    }
    for (auto& p : fds) ::close(p.fd);
    return static_cast<int>(answered.size());
}

TEST_F(TunInbound, BurstsOfNewUdpFlowsAreAllAnswered) {
    EXPECT_EQ(udpBurst(100, 10), 1000);
}

// The same TUN with VLESS over REALITY to the test server on the client's loopback: the
// flows share the outbound's one UDP connection.
class TunVless : public TunInbound {
protected:
    // Called from SetUp with the thread in the client namespace, so the test server listens on the
    // loopback that the engine sees and is up before the engine starts.
    std::string config() override {
        auto keys = test::realityKeyPair();
        std::string error;
        reality_ = test::RealityServer::start({"--private-key", keys.PrivateKey, "--short-id", "ab", "--user",
                                               "00112233-4455-6677-8899-aabbccddeeff", "--dest", "127.0.0.1:1",
                                               "--server-name", "www.example.com"},
                                              &error);
        if (!reality_) {
            // A fatal ASSERT cannot be used in a function that returns a value; the empty document
            // makes SetUp stop instead.
            ADD_FAILURE() << error;
            return "";
        }
        // The public key, short id and user id have to match the server's arguments above. Without
        // routing rules the flows go to the single outbound.
        return R"({"log": {"loglevel": "warning", "access": "none", "error": "none"},
          "inbounds": [{"tag": "tun", "port": 0, "protocol": "tun", "settings": {"name": "otun0", "MTU": 1500}}],
          "outbounds": [{"tag": "v", "protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
               std::to_string(reality_->port()) +
               R"(, "users": [{"id": "00112233-4455-6677-8899-aabbccddeeff", "encryption": "none"}]}]},
            "streamSettings": {"network": "tcp", "security": "reality", "realitySettings": {
              "serverName": "www.example.com", "publicKey": ")" +
               keys.PublicKey + R"(", "shortId": "ab"}}}]})";
    }

    std::unique_ptr<test::RealityServer> reality_;
};

TEST_F(TunVless, BurstsOfNewUdpFlowsAreAllAnswered) {
    struct Case {
        int flows, each;
    } cases[] = {{100, 10}, {1000, 1}};
    for (const auto& c : cases) EXPECT_EQ(udpBurst(c.flows, c.each), c.flows * c.each) << c.flows << " x " << c.each;
}

TEST_F(TunVless, TcpThroughTheTunnel) {
    int fd = dial("192.0.2.1", 7);
    ASSERT_GE(fd, 0);
    auto data = randomBytes(4 << 20, 5);
    std::thread writer([&] { sendAll(fd, data.data(), data.size()); });
    Bytes got;
    std::uint8_t buf[65536];
    // Counts bytes instead of waiting for the end of the stream: the client does not half-close
    // here, so the echo server keeps the connection open.
    while (got.size() < data.size()) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    writer.join();
    ::close(fd);
    EXPECT_TRUE(got == data);
}

// The engine side of the tests above; does nothing unless they start it.
TEST(TunEngineProcess, Serve) {
    // The document comes through the environment, so an ordinary run of the test binary finds none
    // and skips.
    const char* doc = std::getenv("ORSAN_TUN_ENGINE");
    if (doc == nullptr) GTEST_SKIP() << "run by the TunInbound tests";
    std::string answer = "OK";
    std::unique_ptr<Instance> instance;
    auto config = loadConfig(doc);
    if (const char* ms = std::getenv("ORSAN_TUN_DOWNLINK_MS"); config && ms)
        config->Policy.Levels[0].DownlinkOnly = std::chrono::milliseconds(std::atoi(ms));
    // An error's text goes into the ENGINE line, so the parent's comparison shows why the start
    // failed.
    if (!config) {
        answer = config.error().text();
    } else if (auto made = createInstance(*config); !made) {
        answer = made.error().text();
    } else {
        instance = std::move(*made);
        if (Failure f = instance->start()) answer = f->text();
    }
    std::printf("ENGINE %s\n", answer.c_str());
    // Standard output is a pipe here and therefore buffered; without the flush the parent would
    // wait for the line while this process waits for its input to close.
    std::fflush(stdout);
    // Serves until the test closes our input (or kills us).
    char c;
    // read returns 0 once the parent's end of the pipe is closed, which also happens when the
    // parent dies.
    while (::read(0, &c, 1) > 0) {
    }
    if (instance) instance->close();
}

}  // namespace
}  // namespace orsan::proxy
