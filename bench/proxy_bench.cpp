// Engine measures on loopback:
//   proxy_bench throughput [MiB]        one large transfer direct and through CONNECT + freedom
//   proxy_bench serve                   an engine on a free port (printed), until stdin ends
//   proxy_bench tunnels PORT PID COUNT  the engine's resident memory idle and with COUNT tunnels
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/asio.h"
#include "proxy/engine.h"

using namespace orsan::proxy;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const auto loopback = asio::ip::make_address("127.0.0.1");

std::unique_ptr<Instance> startEngine(std::size_t bufferSize = 0) {
    auto config = loadConfig(R"({"log":{"loglevel":"warning","access":"none","error":"none"},
        "inbounds":[{"tag":"http","listen":"127.0.0.1","port":1,"protocol":"http"}],
        "outbounds":[{"tag":"freedom","protocol":"freedom"}]})");
    if (!config) {
        std::cerr << config.error().text() << "\n";
        return nullptr;
    }
    config->Inbounds[0].Port = 0;
    if (bufferSize) config->Policy.Levels[0].BufferSize = bufferSize;
    auto instance = createInstance(*config, {static_cast<unsigned>(std::atoi(std::getenv("BENCH_THREADS") ? std::getenv("BENCH_THREADS") : "0"))});
    if (!instance || (*instance)->start()) {
        std::cerr << "engine did not start\n";
        return nullptr;
    }
    return std::move(*instance);
}

// Accepts connections and discards (sink) or returns (echo) what they send.
class Server {
public:
    explicit Server(bool echo) : acceptor_(ctx_, tcp::endpoint(loopback, 0)), echo_(echo) {
        asio::co_spawn(ctx_, accept(), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    ~Server() {
        ctx_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::uint64_t received() const { return received_; }

private:
    Task<void> accept() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(noThrow);
            if (ec) co_return;
            asio::co_spawn(ctx_, serve(std::move(s)), asio::detached);
        }
    }
    Task<void> serve(tcp::socket s) {
        std::vector<char> buf(1 << 16);
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), noThrow);
            if (ec) co_return;
            received_ += n;
            if (echo_) co_await asio::async_write(s, asio::buffer(buf.data(), n), noThrow);
        }
    }
    asio::io_context ctx_;
    tcp::acceptor acceptor_;
    bool echo_;
    std::atomic<std::uint64_t> received_{0};
    std::thread thread_;
};

bool connectThrough(tcp::socket& s, std::uint16_t enginePort, std::uint16_t target) {
    s.connect(tcp::endpoint(loopback, enginePort));
    std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
    asio::write(s, asio::buffer(request));
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && asio::read(s, asio::buffer(&c, 1))) answer += c;
    return answer.rfind("HTTP/1.1 200", 0) == 0;
}

// MiB/s for one transfer of bytes, until the sink has all of them.
double transfer(Server& sink, std::uint16_t enginePort, std::uint64_t bytes) {
    asio::io_context ctx;
    tcp::socket s(ctx);
    if (enginePort) {
        if (!connectThrough(s, enginePort, sink.port())) return 0;
    } else {
        s.connect(tcp::endpoint(loopback, sink.port()));
    }
    std::vector<char> block(1 << 18, 'x');
    std::uint64_t start = sink.received();
    auto t0 = Clock::now();
    for (std::uint64_t sent = 0; sent < bytes; sent += block.size()) asio::write(s, asio::buffer(block));
    while (sink.received() - start < bytes) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(bytes) / (1 << 20) / seconds;
}

int throughput(std::uint64_t mib, std::size_t bufferSize) {
    auto engine = startEngine(bufferSize);
    if (!engine) return 1;
    Server sink(false);
    std::uint16_t port = engine->inboundPort("http").value_or(0);
    std::uint64_t bytes = mib << 20;
    double direct = 0, proxied = 0;
    for (int round = 0; round < 3; ++round) {
        direct = std::max(direct, transfer(sink, 0, bytes));
        proxied = std::max(proxied, transfer(sink, port, bytes));
    }
    std::printf("throughput, one %llu MiB transfer (best of 3): direct %.0f MiB/s, through engine %.0f MiB/s, ratio %.2f\n",
                static_cast<unsigned long long>(mib), direct, proxied, proxied / direct);
    engine->close();
    return 0;
}

int serve() {
    auto engine = startEngine();
    if (!engine) return 1;
    std::cout << engine->inboundPort("http").value_or(0) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    engine->close();
    return 0;
}

long rssKiB(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

int tunnels(std::uint16_t port, const std::string& pid, int count) {
    Server echo(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long idle = rssKiB(pid);
    asio::io_context ctx;
    std::vector<std::unique_ptr<tcp::socket>> open;
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<tcp::socket>(ctx);
        if (!connectThrough(*s, port, echo.port())) {
            std::cerr << "tunnel " << i << " failed\n";
            return 1;
        }
        asio::write(*s, asio::buffer("x", 1));
        char c;
        asio::read(*s, asio::buffer(&c, 1));
        open.push_back(std::move(s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long busy = rssKiB(pid);
    std::printf("engine resident memory: idle %.1f MiB, with %d idle CONNECT tunnels %.1f MiB (%.1f KiB per tunnel)\n",
                idle / 1024.0, count, busy / 1024.0, static_cast<double>(busy - idle) / count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "throughput") return throughput(argc > 2 ? std::stoull(argv[2]) : 1024, argc > 3 ? std::stoull(argv[3]) : 0);
        if (mode == "serve") return serve();
        if (mode == "tunnels" && argc > 4) {
            return tunnels(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], std::stoi(argv[4]));
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: proxy_bench throughput [MiB] | serve | tunnels PORT PID COUNT\n";
    return 2;
}
