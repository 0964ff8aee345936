// HTTP CONNECT -> VLESS over REALITY -> the test server -> a loopback server, against the
// direct transfer to the same server, interleaved with the AES-128-GCM floor of the same
// bytes (open for downloads, seal for uploads); then REALITY handshakes per CPU second of
// one client thread, interleaved with X25519 multiplications; then connection set-up: a
// batch of new tunnels, each carrying one short answer, 50 at a time against one after the
// other. All traffic stays on loopback; the engine runs in a child process.
//   reality_bench [MiB [runs [handshake seconds [connections]]]]
//   (defaults 256, 5, 1, 1000; BENCH_FLOW sets the flow, REALITY_BENCH_ONLY=setup only the set-up)
#include <mutex>
#include <optional>

#include "base/format.h"
#include "bench_engine.h"
#include "crypto_floor.h"
#include "reality_doc.h"
#include "proxy/reality/stream.h"
#include "proxy/tls/crypto.h"
#include "proxy/tls/mlkem.h"
#include "support/reality_server.h"

using namespace bench;
using namespace orsan;
using namespace orsan::proxy;

namespace {

double once(int enginePort, int serverPort, bool up, std::uint64_t bytes) {
    int fd = dial("127.0.0.1", enginePort ? enginePort : serverPort);
    if (fd < 0) throw std::runtime_error("no connection");
    if (enginePort && !connectThrough(fd, "127.0.0.1", serverPort)) throw std::runtime_error("CONNECT refused");
    double s = transfer(fd, up, bytes);
    ::close(fd);
    if (s <= 0) throw std::runtime_error("transfer failed");
    return s;
}

void throughput(const EngineChild& engine, int serverPort, std::uint64_t bytes, int runs) {
    CryptoFloor floor(Cipher::aes128gcm);
    for (bool up : {false, true}) {
        std::vector<double> direct, proxied, ratio, cpu, floors, floorRatio;
        for (int i = 0; i < runs; ++i) {
            double d = once(0, serverPort, up, bytes);
            double cpu0 = cpuSeconds(engine.pid());
            double p = once(engine.port(), serverPort, up, bytes);
            double c = (cpuSeconds(engine.pid()) - cpu0) * gib / static_cast<double>(bytes);
            double f = floor.secondsPerGiB(up, bytes);
            direct.push_back(static_cast<double>(bytes) / d / 1e6);
            proxied.push_back(static_cast<double>(bytes) / p / 1e6);
            ratio.push_back(d / p);
            cpu.push_back(c);
            floors.push_back(f);
            floorRatio.push_back(c / f);
        }
        std::string key = std::string("reality.") + (up ? "up" : "down");
        result(key + ".direct_mbps", median(direct));
        result(key + ".mbps", median(proxied));
        result(key + ".ratio", median(ratio));
        result(key + ".cpu_s_per_gib", median(cpu));
        result(key + ".floor_s_per_gib", median(floors));
        result(key + ".floor_ratio", median(floorRatio));
    }
}

// One new tunnel carrying a short answer; seconds.
double shortTunnel(int enginePort, int serverPort) {
    auto t0 = Clock::now();
    int fd = dial("127.0.0.1", enginePort);
    if (fd < 0) throw std::runtime_error("no connection");
    bool ok = connectThrough(fd, "127.0.0.1", serverPort) && transfer(fd, false, 64) > 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("a short tunnel failed");
    return seconds(t0);
}

// Wall seconds for `count` new tunnels, `width` at a time; the per-tunnel times join `each`.
double setupBatch(int enginePort, int serverPort, int count, int width, std::vector<double>& each) {
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::mutex mu;
    auto t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < width; ++i) {
        clients.emplace_back([&] {
            std::vector<double> mine;
            while (!failed && next++ < count) {
                try {
                    mine.push_back(shortTunnel(enginePort, serverPort));
                } catch (const std::exception&) {
                    failed = true;
                }
            }
            std::lock_guard lock(mu);
            each.insert(each.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : clients) t.join();
    if (failed) throw std::runtime_error("a short tunnel failed");
    return seconds(t0);
}

void setup(const EngineChild& engine, int serverPort, int count, int runs) {
    constexpr int width = 50;
    std::vector<double> sequential, parallel, speedup, p50seq, p50par, cpuSeq, cpuPar;
    for (int i = 0; i < runs; ++i) {
        std::vector<double> a, b;
        double c0 = cpuSeconds(engine.pid());
        double s = setupBatch(engine.port(), serverPort, count, 1, a);
        double c1 = cpuSeconds(engine.pid());
        double p = setupBatch(engine.port(), serverPort, count, width, b);
        double c2 = cpuSeconds(engine.pid());
        sequential.push_back(s);
        parallel.push_back(p);
        speedup.push_back(s / p);
        p50seq.push_back(median(a) * 1000);
        p50par.push_back(median(b) * 1000);
        cpuSeq.push_back((c1 - c0) * 1000 / count);
        cpuPar.push_back((c2 - c1) * 1000 / count);
    }
    long threads = envLong("BENCH_THREADS", 0);
    if (threads <= 0) threads = std::clamp<long>(std::thread::hardware_concurrency(), 1, 4);
    result("setup.connections", count);
    result("setup.width", width);
    result("setup.threads", static_cast<double>(threads));
    result("setup.sequential_s", median(sequential));
    result("setup.parallel_s", median(parallel));
    result("setup.speedup", median(speedup));
    result("setup.sequential_p50_ms", median(p50seq));
    result("setup.parallel_p50_ms", median(p50par));
    result("setup.sequential_cpu_ms", median(cpuSeq));
    result("setup.parallel_cpu_ms", median(cpuPar));
}

// Handshakes per CPU second of this thread for about `span` seconds of wall time.
double handshakes(int serverPort, const reality::Settings& settings, double span) {
    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    int count = 0;
    double cpu0 = threadCpuSeconds();
    auto t0 = Clock::now();
    while (seconds(t0) < span) {
        std::optional<Result<std::unique_ptr<reality::RealityStream>>> r;
        asio::co_spawn(
            io,
            [&]() -> Task<void> {
                asio::ip::tcp::socket s(io);
                co_await s.async_connect(asio::ip::tcp::endpoint(loopback, static_cast<std::uint16_t>(serverPort)),
                                         noThrow);
                r.emplace(co_await reality::RealityStream::connect(std::move(s), settings, tls::systemRandom()));
            },
            asio::detached);
        io.restart();
        io.run();
        if (!r || !r->ok()) throw std::runtime_error("a handshake failed");
        ++count;
    }
    return count / (threadCpuSeconds() - cpu0);
}

// Microseconds of this thread's CPU per ML-KEM-768 operation, each timed for about span
// seconds: key generation, encapsulation to a fresh key, decapsulation of its ciphertext.
// The randomness comes in blocks, as in the hello (one libgcrypt call per op would cost
// about a tenth of an op).
struct MlKemCosts {
    double keyGen, encaps, decaps;
};

MlKemCosts mlkemMicroseconds(double span) {
    namespace mlkem = tls::mlkem;
    std::vector<std::uint8_t> ek(mlkem::encapsulationKeyLength), dk(mlkem::decapsulationKeyLength),
        ct(mlkem::ciphertextLength);
    std::uint8_t ss[mlkem::sharedSecretLength];
    auto timed = [span](auto op) {
        int count = 0;
        double cpu0 = threadCpuSeconds();
        auto t0 = Clock::now();
        while (seconds(t0) < span) {
            op();
            ++count;
        }
        return (threadCpuSeconds() - cpu0) * 1e6 / count;
    };
    tls::BufferedRandom rnd(tls::systemRandom());
    MlKemCosts c{};
    c.keyGen = timed([&] { mlkem::keyGen(rnd, ek.data(), dk.data()); });
    c.encaps = timed([&] { mlkem::encaps(ek, rnd, ss, ct.data()); });
    c.decaps = timed([&] { mlkem::decaps(dk, ct, ss); });
    return c;
}

// X25519 multiplications per CPU second: one for a key pair, one for the shared secret.
double x25519PerSecond(double span) {
    tls::X25519Key priv{}, peer = tls::x25519Public(priv), shared{};
    int count = 0;
    double cpu0 = threadCpuSeconds();
    auto t0 = Clock::now();
    while (seconds(t0) < span) {
        tls::systemRandom().fill(priv.data(), priv.size());
        peer = tls::x25519Public(priv);
        tls::x25519(priv, peer, shared);
        count += 2;
    }
    return count / (threadCpuSeconds() - cpu0);
}

}  // namespace

int main(int argc, char** argv) {
    raiseFileLimit();
    try {
        if (argc == 3 && std::string(argv[1]) == "engine") return engineMain(argv[2]);
        std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
        int runs = argc > 2 ? std::stoi(argv[2]) : 5;
        double span = argc > 3 ? std::stod(argv[3]) : 1;
        int connections = argc > 4 ? std::stoi(argv[4]) : 1000;
        const char* partsEnv = std::getenv("REALITY_BENCH_ONLY");
        bool setupOnly = partsEnv && std::string(partsEnv) == "setup";
        bool handshakeOnly = partsEnv && std::string(partsEnv) == "handshake";
        const char* flowEnv = std::getenv("BENCH_FLOW");
        std::string flow = flowEnv ? flowEnv : "";

        TransferServer server;
        auto keys = test::realityKeyPair();
        std::string error;
        auto reality = test::RealityServer::start(
            {"--private-key", keys.PrivateKey, "--short-id", "ab", "--user", realityUserFlag(flow),
             "--dest", "127.0.0.1:" + std::to_string(server.port()), "--server-name", "www.example.com"},
            &error);
        if (!reality) throw std::runtime_error("test server: " + error);
        if (!handshakeOnly) {
            EngineChild engine(argv[0], realityEngineDoc(reality->port(), keys.PublicKey, flow));
            if (!setupOnly) throughput(engine, server.port(), mib << 20, runs);
            // A thousand handshakes each way take a while: three pairs of batches.
            setup(engine, server.port(), connections, std::min(runs, 3));
        }
        if (setupOnly) return 0;

        reality::Settings settings;
        settings.serverName = "www.example.com";
        settings.publicKey = *reality::parsePublicKey(keys.PublicKey);
        settings.shortId = *reality::parseShortId("ab");
        settings.version = *reality::parseVersion("26.7.28");
        // Today's hello (the server answers X25519MLKEM768) against the Chrome 120 hello of
        // X25519 alone, and the ML-KEM operations against X25519 multiplications.
        reality::Settings before = settings;
        before.profile = tls::HelloProfile::chrome120;
        std::vector<double> rate, x25519, ratio, rate120, against120, keyGen, encaps, decaps, x25519us;
        for (int i = 0; i < runs; ++i) {
            double h = handshakes(reality->port(), settings, span);
            double h120 = handshakes(reality->port(), before, span);
            double x = x25519PerSecond(span / 3);
            MlKemCosts m = mlkemMicroseconds(span / 9);
            rate.push_back(h);
            rate120.push_back(h120);
            against120.push_back(h / h120);
            x25519.push_back(x);
            ratio.push_back(h / x);
            keyGen.push_back(m.keyGen);
            encaps.push_back(m.encaps);
            decaps.push_back(m.decaps);
            x25519us.push_back(1e6 / x);
        }
        result("handshake.per_core_s", median(rate));
        result("handshake.x25519_per_core_s", median(x25519));
        result("handshake.ratio", median(ratio));
        result("handshake.chrome120_per_core_s", median(rate120));
        result("handshake.against_chrome120", median(against120));
        result("mlkem.x25519_us", median(x25519us));
        result("mlkem.keygen_us", median(keyGen));
        result("mlkem.encaps_us", median(encaps));
        result("mlkem.decaps_us", median(decaps));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reality_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
