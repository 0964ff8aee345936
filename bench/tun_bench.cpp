// TUN measures (bench/tun-run sets up the namespaces):
//   tun_bench serve NAME                          an engine with a "tun" inbound NAME and freedom,
//                                                 until stdin ends
//   tun_bench server IP PORT                      the far end of transfers (bench_util.h), for good
//   tun_bench transfer FROM IP PORT up|down MIB   one transfer from the address FROM, prints MB/s
//   tun_bench hold FROM IP PORT N                 N open connections until stdin ends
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

#include "bench_util.h"
#include "proxy/engine.h"

using namespace orsan::proxy;

namespace {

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

int hold(const char* from, const char* ip, int port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = -1;
        // A busy machine may drop a handshake now and then: a few more tries.
        for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
            fd = bench::dial(ip, port, from);
            char k;
            if (fd >= 0 && (!bench::sendAll(fd, "hold\n", 5) || ::recv(fd, &k, 1, 0) != 1)) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd < 0) {
            std::printf("flow %d failed: %s\n", i, std::strerror(errno));
            return 1;
        }
        fds.push_back(fd);
    }
    std::printf("OK\n");
    std::fflush(stdout);
    bench::waitForStdinEnd();
    for (int fd : fds) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::raiseFileLimit();
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return serve(argv[2]);
    if (mode == "server" && argc == 4) bench::TransferServer::serveForever(argv[2], std::atoi(argv[3]));
    if (mode == "transfer" && argc == 7 && (std::string(argv[5]) == "up" || std::string(argv[5]) == "down"))
        return transferOnce(argv[2], argv[3], std::atoi(argv[4]), std::string(argv[5]) == "up", std::atol(argv[6]));
    if (mode == "hold" && argc == 6) return hold(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    std::fprintf(stderr, "usage: see the head of bench/tun_bench.cpp\n");
    return 2;
}
