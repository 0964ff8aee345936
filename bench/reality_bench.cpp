// Throughput through HTTP CONNECT -> VLESS/REALITY -> test server -> loopback sink against
// the direct transfer to the same sink, and REALITY handshakes per second of one client
// thread. Prints ratios; all traffic stays on loopback.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>

#include "base/format.h"
#include "proxy/config.h"
#include "proxy/engine.h"
#include "proxy/reality/stream.h"
#include "support/reality_server.h"

using namespace orsan;
using namespace orsan::proxy;
using asio::ip::tcp;

namespace {

const char* const kUser = "00112233-4455-6677-8899-aabbccddeeff";
constexpr std::size_t kBytes = std::size_t{128} << 20;

// Reads kBytes from each connection, answers one byte, closes.
class Sink {
public:
    Sink() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] {
            for (;;) {
                std::error_code ec;
                tcp::socket s = acceptor_.accept(ec);
                if (ec || stop_) return;
                std::vector<char> buf(1 << 16);
                std::size_t total = 0;
                while (total < kBytes) {
                    std::size_t n = s.read_some(asio::buffer(buf), ec);
                    if (ec) break;
                    total += n;
                }
                asio::write(s, asio::buffer("k", 1), ec);
            }
        });
    }
    ~Sink() {
        stop_ = true;
        std::error_code ec;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double sendThrough(tcp::socket& s) {
    std::vector<char> chunk(1 << 16, 'x');
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
    char k;
    asio::read(s, asio::buffer(&k, 1));
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return static_cast<double>(kBytes) / d.count() / 1e6;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    auto keys = test::realityKeyPair();
    Sink sink;
    std::string error;
    auto server = test::RealityServer::start({"--private-key", keys.PrivateKey, "--short-id", "ab", "--user", kUser,
                                              "--dest", "127.0.0.1:" + std::to_string(sink.port())},
                                             &error);
    if (!server) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::string doc = sformat(
        R"({"inbounds":[{"tag":"http","listen":"127.0.0.1","port":10809,"protocol":"http"}],)"
        R"("outbounds":[{"tag":"v","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":%d,)"
        R"("users":[{"id":"%s","flow":"","encryption":"none","level":8}]}]},"streamSettings":{"network":"tcp",)"
        R"("security":"reality","realitySettings":{"serverName":"www.example.com","publicKey":"%s","shortId":"ab"}}}],)"
        R"("routing":{"rules":[{"type":"field","network":"tcp,udp","outboundTag":"v"}]}})",
        server->port(), kUser, keys.PublicKey);
    auto config = loadConfig(doc);
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().text().c_str());
        return 1;
    }
    config->Inbounds[0].Port = 0;
    auto instance = createInstance(*config);
    if (!instance || (*instance)->start()) {
        std::fprintf(stderr, "engine did not start\n");
        return 1;
    }
    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");

    tcp::socket direct(io);
    direct.connect(tcp::endpoint(loopback, sink.port()));
    const double directRate = sendThrough(direct);

    tcp::socket proxied(io);
    proxied.connect(tcp::endpoint(loopback, *(*instance)->inboundPort("http")));
    std::string req = sformat("CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n", sink.port());
    asio::write(proxied, asio::buffer(req));
    std::string reply;
    asio::read_until(proxied, asio::dynamic_buffer(reply), "\r\n\r\n");
    const double proxiedRate = sendThrough(proxied);
    std::printf("upload %zu MiB: direct %.0f MB/s, through VLESS/REALITY %.0f MB/s, ratio %.2f\n", kBytes >> 20,
                directRate, proxiedRate, proxiedRate / directRate);

    reality::Settings settings;
    settings.serverName = "www.example.com";
    settings.publicKey = *reality::parsePublicKey(keys.PublicKey);
    settings.shortId = *reality::parseShortId("ab");
    settings.version = *reality::parseVersion("26.7.28");
    int count = 0;
    const std::clock_t cpu0 = std::clock();
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
        std::optional<Result<std::unique_ptr<reality::RealityStream>>> r;
        asio::co_spawn(
            io,
            [&]() -> Task<void> {
                tcp::socket s(io);
                co_await s.async_connect(tcp::endpoint(loopback, server->port()), noThrow);
                r.emplace(co_await reality::RealityStream::connect(std::move(s), settings, tls::systemRandom()));
            },
            asio::detached);
        io.restart();
        io.run();
        if (!r || !r->ok()) {
            std::fprintf(stderr, "handshake failed\n");
            return 1;
        }
        ++count;
    }
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
    const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    std::printf("handshakes: %d in %.1f s (%.0f/s end to end), client CPU %.2f ms each (%.0f/s per core)\n", count,
                wall.count(), count / wall.count(), 1000 * cpu / count, count / cpu);
    (*instance)->close();
    return 0;
}
