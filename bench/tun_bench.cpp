// TUN measures (bench/tun-run sets up the namespaces):
//   tun_bench serve NAME              an engine with a "tun" inbound NAME and freedom, until stdin ends
//   tun_bench sink IP PORT            accepts and discards, for good
//   tun_bench send FROM IP PORT MIB   one transfer from the address FROM, prints MB/s
//   tun_bench hold FROM IP PORT N     opens N connections and keeps them until stdin ends
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "proxy/engine.h"

using namespace orsan::proxy;

namespace {

sockaddr_in address(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

int dial(const char* from, const char* ip, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto local = address(from, 0);
    auto remote = address(ip, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int serve(const char* name) {
    std::string doc = std::string(R"({"log":{"loglevel":"warning","access":"none","error":"none"},
        "inbounds":[{"tag":"tun","port":0,"protocol":"tun","settings":{"name":")") + name +
                      R"(","MTU":1500},"sniffing":{"enabled":true,"destOverride":["http","tls"]}}],
        "outbounds":[{"tag":"freedom","protocol":"freedom"}]})";
    auto config = loadConfig(doc);
    if (!config) {
        std::printf("ERR %s\n", config.error().text().c_str());
        return 1;
    }
    auto instance = createInstance(*config);
    if (!instance) {
        std::printf("ERR %s\n", instance.error().text().c_str());
        return 1;
    }
    if (auto f = (*instance)->start()) {
        std::printf("ERR %s\n", f->text().c_str());
        return 1;
    }
    std::printf("OK\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    (*instance)->close();
    return 0;
}

int sink(const char* ip, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = address(ip, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) return 1;
    for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        std::thread([c] {
            std::vector<char> buf(1 << 20);
            while (::recv(c, buf.data(), buf.size(), 0) > 0) {
            }
            ::close(c);
        }).detach();
    }
}

int send(const char* from, const char* ip, int port, long mib) {
    int fd = dial(from, ip, port);
    if (fd < 0) return 1;
    std::vector<char> buf(1 << 20, 'x');
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < mib; ++i) {
        std::size_t off = 0;
        while (off < buf.size()) {
            ssize_t n = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return 1;
            off += static_cast<std::size_t>(n);
        }
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f\n", static_cast<double>(mib) * 1048576.0 / s / 1e6);
    ::close(fd);
    return 0;
}

int hold(const char* from, const char* ip, int port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = dial(from, ip, port);
        if (fd < 0) return 1;
        ::send(fd, "x", 1, MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    std::printf("OK\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (int fd : fds) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return serve(argv[2]);
    if (mode == "sink" && argc == 4) return sink(argv[2], std::atoi(argv[3]));
    if (mode == "send" && argc == 6) return send(argv[2], argv[3], std::atoi(argv[4]), std::atol(argv[5]));
    if (mode == "hold" && argc == 6) return hold(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    std::fprintf(stderr, "usage: see the head of bench/tun_bench.cpp\n");
    return 2;
}
