// Vision's raw phase: an HTTPS download inside the tunnel (HTTP CONNECT -> VLESS over
// REALITY -> the test server -> a loopback HTTPS site), flow "" against
// "xtls-rprx-vision", interleaved, each through an engine child of its own. After the
// inner handshake Vision copies the inner TLS records as they are, without a second layer
// of encryption, so its engine CPU per GiB is what to compare.
//   vision_bench [MiB [runs]]   (defaults 256, 5)
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>

#include "bench_engine.h"
#include "reality_doc.h"
#include "support/reality_server.h"
#include "testbackend.h"

using namespace bench;
using namespace orsan;

namespace {

// Seconds of one GET of `path` over TLS inside a CONNECT tunnel; the body must be `size`.
double download(int enginePort, int sitePort, const std::string& path, std::uint64_t size) {
    int fd = dial("127.0.0.1", enginePort);
    if (fd < 0) throw std::runtime_error("no connection");
    // The clock starts before CONNECT, so the time covers the tunnel's setup and the inner
    // handshake as well as the body.
    auto t0 = Clock::now();
    if (!connectThrough(fd, "127.0.0.1", sitePort)) throw std::runtime_error("CONNECT refused");
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // Vision goes over to raw copying only for an inner TLS 1.3 session; an older version would
    // leave nothing to compare.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) throw std::runtime_error("inner TLS handshake failed");
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0)
        throw std::runtime_error("inner request failed");
    std::vector<char> buf(1 << 18);
    std::string head;
    std::uint64_t body = 0;
    for (;;) {
        int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        if (head.find("\r\n\r\n") == std::string::npos) {
            head.append(buf.data(), static_cast<std::size_t>(n));
            std::size_t end = head.find("\r\n\r\n");
            // The read that completes the head may carry the first body bytes too: with 1000 bytes
            // gathered and the blank line at 96, 900 belong to the body.
            if (end != std::string::npos) body = head.size() - end - 4;
        } else {
            body += static_cast<std::uint64_t>(n);
        }
        // The request does not ask for a close, so the byte count ends the download rather than
        // the end of the stream.
        if (body >= size) break;
    }
    double s = seconds(t0);
    ::close(fd);
    if (body < size) throw std::runtime_error("the inner download ended early");
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    raiseFileLimit();
    try {
        // The engine children are this same program started again, so this comes before the
        // arguments are read as numbers: stoull would throw on "engine".
        if (argc == 3 && std::string(argv[1]) == "engine") return engineMain(argv[2]);
        std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
        int runs = argc > 2 ? std::stoi(argv[2]) : 5;
        const std::uint64_t bytes = mib << 20;

        testing::TestCA ca("Bench CA");
        auto [cert, key] = ca.issue({"127.0.0.1"});
        testing::TestBackend site(cert, key);
        site.script("/big", {testing::answer{200, std::string(bytes, 'v')}});
        auto keys = test::realityKeyPair();
        // The order fixes the indexes below: 0 is plain and 1 is Vision, in servers, engines,
        // mbps, cpu and c.
        const std::string flows[] = {"", "xtls-rprx-vision"};
        std::vector<std::unique_ptr<test::RealityServer>> servers;
        std::vector<std::unique_ptr<EngineChild>> engines;
        for (const auto& flow : flows) {
            std::string error;
            // Each server knows its user with one flow, so server and engine get the same one. The
            // short id, server name and key pair must also agree with what realityEngineDoc
            // writes.
            servers.push_back(test::RealityServer::start(
                {"--private-key", keys.PrivateKey, "--short-id", "ab", "--user", realityUserFlag(flow), "--dest",
                 "127.0.0.1:" + std::to_string(site.port()), "--server-name", "www.example.com"},
                &error));
            if (!servers.back()) throw std::runtime_error("test server: " + error);
            engines.push_back(std::make_unique<EngineChild>(
                argv[0], realityEngineDoc(servers.back()->port(), keys.PublicKey, flow)));
        }
        std::vector<double> mbps[2], cpu[2], ratio;
        for (int i = 0; i < runs; ++i) {
            double c[2];
            for (int f = 0; f < 2; ++f) {
                // Only the engine child's CPU is taken, as a difference around the download; the
                // TLS client in this process stays out of it.
                double cpu0 = cpuSeconds(engines[f]->pid());
                double s = download(engines[f]->port(), site.port(), "/big", bytes);
                // Scaled to one GiB: 0.5 s over 256 MiB counts as 2 s.
                c[f] = (cpuSeconds(engines[f]->pid()) - cpu0) * gib / static_cast<double>(bytes);
                mbps[f].push_back(static_cast<double>(bytes) / s / 1e6);
                cpu[f].push_back(c[f]);
            }
            // Paired within a round, so a slow spell of the machine weighs on both sides; 0.5 s
            // against 2 s gives 0.25, and below 1 Vision used less CPU.
            ratio.push_back(c[1] / c[0]);
        }
        result("vision.plain.mbps", median(mbps[0]));
        result("vision.plain.cpu_s_per_gib", median(cpu[0]));
        result("vision.vision.mbps", median(mbps[1]));
        result("vision.vision.cpu_s_per_gib", median(cpu[1]));
        result("vision.cpu_ratio", median(ratio));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vision_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
