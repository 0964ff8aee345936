// TUN measures (bench/tun-run sets up the namespaces):
//   tun_bench serve NAME                          an engine with a "tun" inbound NAME and freedom,
//                                                 until stdin ends
//   tun_bench serve NAME vless IP PORT KEY FLOW   the same with an HTTP inbound on loopback too and
//                                                 VLESS over REALITY to IP:PORT; prints its port
//   tun_bench server IP PORT                      the far end of transfers (bench_util.h) and a UDP
//                                                 echo on the same port, for good
//   tun_bench transfer FROM IP PORT up|down MIB   one transfer from the address FROM, prints MB/s
//   tun_bench connect PROXY IP PORT up|down MIB   the same through the HTTP inbound on port PROXY
//   tun_bench udp FROM IP PORT FLOWS DATAGRAMS    a burst of new UDP flows from FROM, all at once;
//                                                 prints how many datagrams were answered (and
//                                                 on stderr when the last answer came)
//   tun_bench hold FROM IP PORT N                 N open connections until stdin ends
//   tun_bench stall FROM IP PORT N                N uploads the server never reads, pushed until
//                                                 nothing moves; then held until stdin ends
//   tun_bench setup FROM IP PORT N WIDTH          N new connections, WIDTH at a time, each up to
//                                                 its first answer; prints p50 and p99 in ms and
//                                                 how many failed or took over 10 s
#include <fcntl.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "proxy/engine.h"

using namespace orsan::proxy;

namespace {

const char* const kUser = "00112233-4455-6677-8899-aabbccddeeff";

int serve(const char* name, const char* const* vless) {
    std::string tun = std::string(R"({"tag":"tun","port":0,"protocol":"tun","settings":{"name":")") + name +
                      R"(","MTU":1500},"sniffing":{"enabled":true,"destOverride":["http","tls"]}})";
    std::string doc = std::string(R"({"log":{"loglevel":"warning","access":"none","error":"none"},"inbounds":[)") +
                      tun + R"(],"outbounds":[{"tag":"freedom","protocol":"freedom"}]})";
    if (vless) {
        doc = std::string(R"({"log":{"loglevel":"warning","access":"none","error":"none"},"inbounds":[)") + tun +
              R"(,{"tag":"http","listen":"127.0.0.1","port":1,"protocol":"http"}],)" +
              R"("outbounds":[{"tag":"v","protocol":"vless","settings":{"vnext":[{"address":")" + vless[0] +
              R"(","port":)" + vless[1] + R"(,"users":[{"id":")" + kUser + R"(","flow":")" + vless[3] +
              R"(","encryption":"none","level":8}]}]},"streamSettings":{"network":"tcp","security":"reality",)" +
              R"("realitySettings":{"serverName":"www.example.com","publicKey":")" + vless[2] +
              R"(","shortId":"ab"}}}]})";
    }
    auto config = loadConfig(doc);
    if (!config) {
        std::printf("ERR %s\n", config.error().text().c_str());
        return 1;
    }
    // TUN_PACKET_ENCODING=none: each UDP flow on a connection of its own, for comparison.
    if (const char* encoding = std::getenv("TUN_PACKET_ENCODING"))
        for (auto& outbound : config->Outbounds) outbound.Vless.PacketEncoding = encoding;
    // The HTTP inbound takes a free port.
    for (auto& inbound : config->Inbounds)
        if (inbound.Tag == "http") inbound.Port = 0;
    auto instance = createInstance(*config);
    if (!instance) {
        std::printf("ERR %s\n", instance.error().text().c_str());
        return 1;
    }
    if (auto f = (*instance)->start()) {
        std::printf("ERR %s\n", f->text().c_str());
        return 1;
    }
    if (vless) {
        std::printf("OK %d\n", (*instance)->inboundPort("http").value_or(0));
    } else {
        std::printf("OK\n");
    }
    std::fflush(stdout);
    bench::waitForStdinEnd();
    (*instance)->close();
    return 0;
}

// One transfer from the address FROM, up or down; prints MB/s.
int transferOnce(const char* from, const char* ip, int port, bool up, long mib) {
    int fd = bench::dial(ip, port, from);
    if (fd < 0) return 1;
    double s = bench::transfer(fd, up, static_cast<std::uint64_t>(mib) << 20);
    ::close(fd);
    if (s <= 0) return 1;
    std::printf("%.1f\n", static_cast<double>(mib) * 1048576.0 / s / 1e6);
    return 0;
}

int connectOnce(int proxy, const char* ip, int port, bool up, long mib) {
    int fd = bench::dial("127.0.0.1", proxy);
    if (fd < 0 || !bench::connectThrough(fd, ip, port)) return 1;
    double s = bench::transfer(fd, up, static_cast<std::uint64_t>(mib) << 20);
    ::close(fd);
    if (s <= 0) return 1;
    std::printf("%.1f\n", static_cast<double>(mib) * 1048576.0 / s / 1e6);
    return 0;
}

// Answers every datagram with itself, for good.
void udpEcho(const char* ip, int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    auto a = bench::address(ip, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    char buf[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

// `flows` new flows (a socket each) send `each` datagrams of 100 bytes as fast as they
// can, like a browser's first name lookups; then the answers are counted until none came
// for three seconds (a connection whose handshake packet was lost tries again after one).
int udpBurst(const char* from, const char* ip, int port, int flows, int each) {
    std::vector<pollfd> fds;
    auto to = bench::address(ip, port);
    for (int i = 0; i < flows; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        auto local = bench::address(from, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            std::printf("flow %d: %s\n", i, std::strerror(errno));
            return 1;
        }
        fds.push_back({fd, POLLIN, 0});
    }
    char msg[100] = {};
    for (int d = 0; d < each; ++d) {
        for (int i = 0; i < flows; ++i) {
            std::snprintf(msg, sizeof msg, "%d/%d", i, d);
            if (::send(fds[static_cast<std::size_t>(i)].fd, msg, sizeof msg, 0) != sizeof msg) {
                std::printf("flow %d: %s\n", i, std::strerror(errno));
                return 1;
            }
        }
    }
    const auto sent = std::chrono::steady_clock::now();
    auto last = sent;
    std::vector<std::vector<bool>> seen(static_cast<std::size_t>(flows), std::vector<bool>(static_cast<std::size_t>(each)));
    int answered = 0;
    while (answered < flows * each && ::poll(fds.data(), fds.size(), 3000) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            char buf[256];
            ssize_t n;
            while ((n = ::recv(fds[i].fd, buf, sizeof buf, 0)) > 0) {
                int f = -1, d = -1;
                buf[std::min<ssize_t>(n, 255)] = 0;
                if (std::sscanf(buf, "%d/%d", &f, &d) == 2 && f == static_cast<int>(i) && d >= 0 && d < each &&
                    !seen[i][static_cast<std::size_t>(d)]) {
                    seen[i][static_cast<std::size_t>(d)] = true;
                    ++answered;
                    last = std::chrono::steady_clock::now();
                }
            }
        }
    }
    for (auto& p : fds) ::close(p.fd);
    std::printf("%d\n", answered);
    std::fprintf(stderr, "last answer %.3f s after the burst\n", std::chrono::duration<double>(last - sent).count());
    return 0;
}

// `count` connections that each sent `command` and got its answer.
std::vector<int> openFlows(const char* from, const char* ip, int port, int count, const std::string& command) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = -1;
        // A busy machine may drop a handshake now and then: a few more tries.
        for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
            fd = bench::dial(ip, port, from);
            char k;
            if (fd >= 0 && (!bench::sendAll(fd, command.data(), command.size()) || ::recv(fd, &k, 1, 0) != 1)) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd < 0) {
            std::printf("flow %d failed: %s\n", i, std::strerror(errno));
            for (int f : fds) ::close(f);
            return {};
        }
        fds.push_back(fd);
    }
    return fds;
}

int hold(const char* from, const char* ip, int port, int count) {
    auto fds = openFlows(from, ip, port, count, "hold\n");
    if (fds.empty()) return 1;
    std::printf("OK\n");
    std::fflush(stdout);
    bench::waitForStdinEnd();
    for (int fd : fds) ::close(fd);
    return 0;
}

// Every flow writes until its buffers and the engine's are full: done when no flow took a
// byte for two seconds.
int stall(const char* from, const char* ip, int port, int count) {
    auto fds = openFlows(from, ip, port, count, "stall\n");
    if (fds.empty()) return 1;
    std::vector<char> chunk(1 << 16, 's');
    for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto quietSince = bench::Clock::now();
    std::uint64_t pushed = 0;
    while (bench::seconds(quietSince) < 2 && pushed < (std::uint64_t{64} << 30)) {
        bool moved = false;
        for (int fd : fds) {
            ssize_t n;
            while ((n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0) {
                pushed += static_cast<std::uint64_t>(n);
                moved = true;
            }
        }
        if (moved) quietSince = bench::Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("OK %llu\n", static_cast<unsigned long long>(pushed));
    std::fflush(stdout);
    bench::waitForStdinEnd();
    for (int fd : fds) ::close(fd);
    return 0;
}

// From the connect call to the server's first byte, like a program's first request.
int setup(const char* from, const char* ip, int port, int count, int width) {
    constexpr double lostAfter = 10;
    std::atomic<int> next{0};
    std::mutex mu;
    std::vector<double> times;
    int lost = 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < width; ++w) {
        workers.emplace_back([&] {
            while (next.fetch_add(1) < count) {
                auto t0 = bench::Clock::now();
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                timeval limit{static_cast<time_t>(lostAfter), 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                auto local = bench::address(from, 0);
                auto remote = bench::address(ip, port);
                char k;
                bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                          ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
                          bench::sendAll(fd, "hold\n", 5) && ::recv(fd, &k, 1, 0) == 1;
                double s = bench::seconds(t0);
                ::close(fd);
                std::lock_guard lock(mu);
                if (ok && s < lostAfter) {
                    times.push_back(s * 1000);
                } else {
                    ++lost;
                }
            }
        });
    }
    for (auto& t : workers) t.join();
    std::sort(times.begin(), times.end());
    auto at = [&](double q) {
        return times.empty() ? 0.0 : times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
    };
    std::printf("%.2f %.2f %d\n", at(0.5), at(0.99), lost);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::raiseFileLimit();
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return serve(argv[2], nullptr);
    if (mode == "serve" && argc == 8 && std::string(argv[3]) == "vless") return serve(argv[2], argv + 4);
    if (mode == "server" && argc == 4) {
        std::thread(udpEcho, argv[2], std::atoi(argv[3])).detach();
        bench::TransferServer::serveForever(argv[2], std::atoi(argv[3]));
    }
    if (mode == "connect" && argc == 7 && (std::string(argv[5]) == "up" || std::string(argv[5]) == "down"))
        return connectOnce(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::string(argv[5]) == "up",
                           std::atol(argv[6]));
    if (mode == "udp" && argc == 7)
        return udpBurst(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    if (mode == "transfer" && argc == 7 && (std::string(argv[5]) == "up" || std::string(argv[5]) == "down"))
        return transferOnce(argv[2], argv[3], std::atoi(argv[4]), std::string(argv[5]) == "up", std::atol(argv[6]));
    if (mode == "hold" && argc == 6) return hold(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    if (mode == "stall" && argc == 6) return stall(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    if (mode == "setup" && argc == 7)
        return setup(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    std::fprintf(stderr, "usage: see the head of bench/tun_bench.cpp\n");
    return 2;
}
