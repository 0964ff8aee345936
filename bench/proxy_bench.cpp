// HTTP CONNECT + freedom against the direct transfer on loopback, interleaved (direct,
// engine, direct, engine, ...), uploads and downloads; then the engine's resident memory
// idle and with many idle CONNECT tunnels. The engine runs in a child process so that its
// CPU time and memory are its own.
//   proxy_bench [MiB [runs [tunnels]]]   (defaults 256, 5, 1000)
#include "bench_engine.h"

using namespace bench;

namespace {

// Port 1 is never bound: engineMain sets the port of the inbound tagged "http" to 0, and the
// parent learns the real one from the PORT line. Changing that tag breaks both steps.
const char* const kFreedom = R"({"log":{"loglevel":"warning","access":"none","error":"none"},
    "inbounds":[{"tag":"http","listen":"127.0.0.1","port":1,"protocol":"http"}],
    "outbounds":[{"tag":"freedom","protocol":"freedom"}]})";

// Seconds of one transfer, direct when enginePort is 0.
double once(int enginePort, int serverPort, bool up, std::uint64_t bytes) {
    int fd = dial("127.0.0.1", enginePort ? enginePort : serverPort);
    if (fd < 0) throw std::runtime_error("no connection");
    // The tunnel is opened before transfer() starts its clock, so the time covers the request and
    // the bytes, not the connection set-up.
    if (enginePort && !connectThrough(fd, "127.0.0.1", serverPort)) throw std::runtime_error("CONNECT refused");
    double s = transfer(fd, up, bytes);
    ::close(fd);
    if (s <= 0) throw std::runtime_error("transfer failed");
    return s;
}

// Each run pairs a direct transfer with a proxied one straight after it, and the ratio is taken
// within the pair, so a slow drift of the machine's speed touches both sides alike.
void throughput(const EngineChild& engine, std::uint64_t bytes, int runs) {
    TransferServer server;
    for (bool up : {false, true}) {
        std::vector<double> direct, proxied, ratio, cpu;
        for (int i = 0; i < runs; ++i) {
            double d = once(0, server.port(), up, bytes);
            double cpu0 = cpuSeconds(engine.pid());
            double p = once(engine.port(), server.port(), up, bytes);
            // The kernel counts CPU in clock ticks. At 100 ticks a second and 256 MiB, one tick is
            // 0.01 s * 4 = 0.04 s per GiB, so small transfers give coarse values. The CONNECT
            // exchange is included here.
            cpu.push_back((cpuSeconds(engine.pid()) - cpu0) * gib / static_cast<double>(bytes));
            // Millions of bytes per second: 256 MiB in 0.1 s gives about 2684.
            direct.push_back(static_cast<double>(bytes) / d / 1e6);
            proxied.push_back(static_cast<double>(bytes) / p / 1e6);
            // 1 means as fast as direct; 0.5 means the proxied transfer took twice as long.
            ratio.push_back(d / p);
        }
        std::string key = std::string("freedom.") + (up ? "up" : "down");
        result(key + ".direct_mbps", median(direct));
        result(key + ".mbps", median(proxied));
        result(key + ".ratio", median(ratio));
        result(key + ".cpu_s_per_gib", median(cpu));
    }
}

void memory(const EngineChild& engine, int count) {
    TransferServer server;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long idle = rssKiB(engine.pid());
    std::vector<int> open;
    for (int i = 0; i < count; ++i) {
        int fd = dial("127.0.0.1", engine.port());
        if (fd < 0 || !connectThrough(fd, "127.0.0.1", server.port()) || !sendAll(fd, "hold\n", 5))
            throw std::runtime_error("tunnel " + std::to_string(i) + " failed");
        char k;
        // The server's "k" has to come back through the engine, so a tunnel counts only once it
        // has carried data both ways.
        if (::recv(fd, &k, 1, 0) != 1) throw std::runtime_error("tunnel " + std::to_string(i) + " silent");
        open.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Read while all tunnels are still open; closing them first would let the engine release what
    // is being measured.
    long busy = rssKiB(engine.pid());
    for (int fd : open) ::close(fd);
    result("memory.base_kib", static_cast<double>(engine.baseKiB()));
    result("memory.idle_kib", static_cast<double>(idle));
    result("memory.connections", count);
    // Growth over the idle reading, shared out: 50000 KiB more with 1000 tunnels is 50 each.
    result("memory.per_connection_kib", static_cast<double>(busy - idle) / count);
}

}  // namespace

int main(int argc, char** argv) {
    // A tunnel takes two descriptors in this process, the client's and the transfer server's.
    raiseFileLimit();
    try {
        // EngineChild runs this same program again with these arguments. The test must precede the
        // number parsing, where "engine" would throw.
        if (argc == 3 && std::string(argv[1]) == "engine") return engineMain(argv[2]);
        std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
        int runs = argc > 2 ? std::stoi(argv[2]) : 5;
        int tunnels = argc > 3 ? std::stoi(argv[3]) : 1000;
        {
            // This engine ends with the block, so the memory figures come from a fresh process
            // that has not yet grown by large transfers.
            EngineChild engine(argv[0], kFreedom);
            throughput(engine, mib << 20, runs);
        }
        EngineChild engine(argv[0], kFreedom);
        memory(engine, tunnels);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "proxy_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
