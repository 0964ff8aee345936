// The VLESS/REALITY client against the test server of tools/reality-server, whose TLS side
// is OpenSSL: every handshake here meets an implementation that is not ours.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/format.h"
#include "proxy/config.h"
#include "proxy/dialer.h"
#include "proxy/engine.h"
#include "proxy/error_log.h"
#include "proxy/policy.h"
#include "proxy/reality/stream.h"
#include "proxy/registry.h"
#include "proxy/tls/texts.h"
#include "proxy/vless/texts.h"
#include "proxy/vless/vless.h"
#include "run_task.h"
#include "proxy/vision/stream.h"
#include "support/reality_server.h"
#include "support/trusted_sites.h"

namespace orsan::proxy {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// The one user id both ends share: startServer registers it, and handshake and the outbound
// documents send it. For a server that expects a flow, the tests append a comma and the flow name,
// while a client document carries the flow in a field of its own.
const char* const kUser = "00112233-4455-6677-8899-aabbccddeeff";

// A TCP and a UDP echo on loopback, and a UDP service that answers with the port the
// datagram came from, served on their own thread.
class Echo {
public:
    // Port 0 lets the system pick a free port. The sockets are bound here, before the thread
    // starts, so the port getters give valid numbers as soon as the object exists.
    Echo() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
             udp_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
             who_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept(), asio::detached);
        asio::co_spawn(io_, udpEcho(), asio::detached);
        asio::co_spawn(io_, udpWho(), asio::detached);
        // Bursts of flows must not overflow the echo's socket: every datagram lost here would
        // be taken for one the engine lost.
        udp_.set_option(asio::socket_base::receive_buffer_size(4 << 20));
        // Started last, when the loops are already spawned: io_.run() returns at once if it finds
        // no work, and the pending accept and receives are what keep it running.
        thread_ = std::thread([this] { io_.run(); });
    }
    // The service loops have no end of their own, so stop() is what makes run() return. The join
    // must come before the members go, because destroying a joinable std::thread terminates the
    // program.
    ~Echo() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t tcpPort() const { return acceptor_.local_endpoint().port(); }
    std::uint16_t udpPort() const { return udp_.local_endpoint().port(); }
    std::uint16_t whoPort() const { return who_.local_endpoint().port(); }

private:
    // Spawns one coroutine per connection, so a slow client does not hold up the next accept. An
    // accept error ends the loop.
    Task<void> accept() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(noThrow);
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(s)), asio::detached);
        }
    }
    // Owns its socket by value: returning, on end of stream or an error, closes the connection. A
    // piece is written back in full before the next read, so a client that sends much without
    // reading ends up blocked. Tests with large payloads therefore read and write at the same
    // time.
    static Task<void> serve(tcp::socket s) {
        std::vector<char> buf(65536);
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), noThrow);
            if (ec) co_return;
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), noThrow);
            (void)w;
            if (wec) co_return;
        }
    }
    // Handles one datagram at a time, so answers leave in the order of arrival. The result of the
    // send is ignored; a failed answer looks to the test like a lost datagram.
    Task<void> udpEcho() {
        std::vector<char> buf(65536);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from, noThrow);
            if (ec) co_return;
            co_await udp_.async_send_to(asio::buffer(buf.data(), n), from, noThrow);
        }
    }
    // The payload is ignored and the answer is the sender's port in decimal.
    // RedialKeepsTheFlowsSocket compares these texts to tell whether the server still uses the
    // same socket for a flow.
    Task<void> udpWho() {
        char buf[2048];
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await who_.async_receive_from(asio::buffer(buf), from, noThrow);
            if (ec) co_return;
            std::string port = std::to_string(from.port());
            co_await who_.async_send_to(asio::buffer(port), from, noThrow);
        }
    }

    // Declared first because the acceptor and sockets are built on it, and so that it is destroyed
    // after them.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    udp::socket udp_;
    udp::socket who_;
    std::thread thread_;
};

using test::run;

// Reproducible bytes from a linear congruential generator: the same n and seed give the same
// result, so a test can recompute the expected data instead of keeping it. A shorter pattern is a
// prefix of a longer one with the same seed. The arithmetic is unsigned and wraps modulo 2^32.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after a short period.
        // With seed 0, x starts at 1 and becomes 1103527590; shifted by 16 that is 16838, whose
        // low byte is 198.
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
}

// Holds both ends of the REALITY setup. startServer, settings and outbound must agree on key pair,
// short id, server name and user; a negative test changes one of them and leaves the others
// matching.
class VlessReality : public ::testing::Test {
protected:
    // GoogleTest skips the test body after a fatal failure in SetUp. That matters because
    // settings() dereferences the parsed public key without a check.
    void SetUp() override {
        keys_ = test::realityKeyPair();
        ASSERT_FALSE(keys_.PublicKey.empty());
    }

    // Returns null after recording a failure, because an ASSERT cannot be used in a function that
    // returns a value; callers assert the pointer themselves. The extra flags go after the common
    // ones.
    std::unique_ptr<test::RealityServer> startServer(std::vector<std::string> extra = {},
                                                     const std::string& user = kUser) {
        std::vector<std::string> flags{"--private-key", keys_.PrivateKey, "--short-id", "ab",  "--user", user,
                                       "--dest",        "127.0.0.1:" + std::to_string(echo_.tcpPort()),
                                       "--server-name", "www.example.com"};
        flags.insert(flags.end(), extra.begin(), extra.end());
        std::string error;
        auto s = test::RealityServer::start(flags, &error);
        EXPECT_TRUE(s) << error;
        return s;
    }

    // Settings the server of startServer accepts. The parsers' results are dereferenced unchecked,
    // as the short id and version are constants and SetUp has seen a key. The profile keeps its
    // default unless a test sets it.
    reality::Settings settings() const {
        reality::Settings s;
        s.serverName = "www.example.com";
        s.publicKey = *reality::parsePublicKey(keys_.PublicKey);
        s.shortId = *reality::parseShortId("ab");
        s.version = *reality::parseVersion("26.7.28");
        return s;
    }

    // TCP connect and REALITY handshake with a VLESS header to the echo in the first write.
    Result<std::unique_ptr<reality::RealityStream>> handshake(std::uint16_t port, const reality::Settings& s,
                                                             reality::UnixClock clock = reality::systemUnixClock()) {
        // The flow is empty, so this header suits a server started for the bare user id. The
        // stream then carries raw VLESS: the response header comes back in front of the first
        // echoed bytes, and expectEcho strips it.
        vless::Request req{*vless::parseUserId(kUser), "", vless::Command::tcp, "127.0.0.1", echo_.tcpPort()};
        auto header = *vless::encodeRequest(req);
        // The coroutine captures by reference. That holds because the lambda lives to the end of
        // this full expression and run returns only with the coroutine's result.
        return run(io_, [&]() -> Task<Result<std::unique_ptr<reality::RealityStream>>> {
            tcp::socket sock(io_);
            auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), noThrow);
            if (ec) co_return Error(ec.message());
            // The connected socket moves into the stream. The clock is a parameter so that a test
            // can present a shifted time to the server.
            co_return co_await reality::RealityStream::connect(std::move(sock), s, tls::systemRandom(), header, clock);
        }());
    }

    // The "vless" outbound as the engine builds it from a document; connections run where
    // connectionExecutor says (unset: on io_).
    std::unique_ptr<Outbound> outbound(std::uint16_t serverPort, const std::string& flow = "",
                                       const std::string& packetEncoding = "",
                                       std::function<Executor()> connectionExecutor = nullptr) {
        // The placeholders are filled in order: packet encoding, port, user id, flow, public key.
        // Changing the document means keeping the arguments below in step.
        std::string doc = sformat(
            R"({"outbounds":[{"tag":"v","protocol":"vless","settings":{"packetEncoding":"%s","vnext":[{"address":)"
            R"("127.0.0.1","port":%d,"users":[{"id":"%s","flow":"%s","encryption":"none","level":8}]}]},)"
            R"("streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":)"
            R"("www.example.com","fingerprint":"chrome","publicKey":"%s","shortId":"ab"}}}]})",
            packetEncoding, serverPort, kUser, flow, keys_.PublicKey);
        auto config = loadConfig(doc);
        EXPECT_TRUE(config.ok()) << config.error().text();
        if (!config.ok()) return nullptr;
        // Copied into the fixture so that the config given to the context, and the outbound entry
        // taken from it, outlast this function. A second call overwrites it, so a test that builds
        // several outbounds has let go of the previous one by then.
        config_ = *config;
        EngineContext ctx{io_, dialer_, log_, policies_, nullptr, nullptr, config_, std::move(connectionExecutor)};
        // The factory is looked up by protocol name, as for a real document. The outbound comes
        // back not yet started: callers run start() themselves, where a Failure that tests true
        // means an error.
        auto out = Registry::global().outbound("vless")(config_.Outbounds[0], ctx);
        EXPECT_TRUE(out.ok());
        return out.ok() ? std::move(*out) : nullptr;
    }

    // The order of the members matters: dialer_ is built from log_, and an outbound receives
    // references from this group, so it has to be destroyed before the fixture.
    Echo echo_;
    test::RealityKeyPair keys_;
    asio::io_context io_;
    ErrorLog log_;
    Dialer dialer_{log_};
    Policies policies_;
    Config config_;
};

// Compares an echoed payload, skipping the response header on the connection's first use.
void expectEcho(asio::io_context& io, reality::RealityStream& s, const std::vector<std::uint8_t>& data,
                bool first = true) {
    // The whole payload is written before the first read, so it must fit in what the sockets and
    // the two peers on the loop will hold. The callers stay at 100000 bytes or less; larger
    // transfers in this suite read and write concurrently.
    auto r = run(io, [&]() -> Task<std::pair<std::error_code, std::vector<std::uint8_t>>> {
        auto ec = co_await s.write(asio::buffer(data));
        if (ec) co_return std::make_pair(ec, std::vector<std::uint8_t>{});
        std::vector<std::uint8_t> got, buf(65536);
        vless::ResponseReader header;
        // The VLESS response header comes once per connection. For a later exchange the reader is
        // fed two zero bytes, version 0 and no addons, which brings it to done so that nothing is
        // stripped from the payload.
        if (!first) {
            std::uint8_t none[2] = {0, 0};
            std::size_t used = 0;
            header.feed(none, 2, used);
        }
        while (got.size() < data.size()) {
            IoResult r = co_await s.readSome(asio::buffer(buf));
            if (r.Error) co_return std::make_pair(r.Error, got);
            std::size_t used = 0;
            // The header may arrive split over several reads, so feeding goes on until the reader
            // is done. It reports in used how many bytes of this chunk were header: with 102 bytes
            // read and used at 2, bytes 2 to 101 are payload.
            if (header.status() != vless::ResponseReader::Status::done) header.feed(buf.data(), r.Bytes, used);
            got.insert(got.end(), buf.begin() + static_cast<std::ptrdiff_t>(used),
                       buf.begin() + static_cast<std::ptrdiff_t>(r.Bytes));
        }
        co_return std::make_pair(std::error_code{}, got);
    }());
    // A fatal assertion here leaves this helper but not the calling test, which goes on to its
    // next step.
    ASSERT_FALSE(r.first) << r.first.message();
    EXPECT_EQ(r.second, data);
}

// The server is held to one suite per round, so the suite the client reports has to be that one. A
// TLS record carries at most 16384 bytes of plaintext, so 100000 bytes need at least seven
// records, which also exercises the per-record nonce. The id doubles as the seed.
TEST_F(VlessReality, EachCipherSuite) {
    struct Case {
        const char* name;
        std::uint16_t id;
    } cases[] = {{"TLS_AES_128_GCM_SHA256", 0x1301},
                 {"TLS_AES_256_GCM_SHA384", 0x1302},
                 {"TLS_CHACHA20_POLY1305_SHA256", 0x1303}};
    for (const auto& c : cases) {
        auto server = startServer({"--cipher", c.name});
        ASSERT_TRUE(server);
        auto s = handshake(server->port(), settings());
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text();
        EXPECT_EQ((*s)->tls().suite()->id, c.id);
        expectEcho(io_, **s, pattern(100000, c.id));
    }
}

// Both key exchange groups, chosen by what the hello offers and what the server takes; the
// bad hybrid shares are rows of the misbehaving server's table.
TEST_F(VlessReality, KeyExchangeGroups) {
    using tls::HelloProfile;
    // The codes are the TLS named groups: 0x11ec is X25519MLKEM768 and 0x001d is X25519. In the
    // last row the server would damage its hybrid share, yet the handshake succeeds because the
    // Chrome 120 hello leads to plain X25519.
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        HelloProfile profile;
        std::uint16_t group;
    } cases[] = {
        {"hybrid when offered", {}, HelloProfile::chrome133, 0x11ec},
        {"server held to X25519", {"--x25519-only"}, HelloProfile::chrome133, 0x001d},
        {"Chrome 120 hello", {}, HelloProfile::chrome120, 0x001d},
        {"bad hybrid share, X25519 hello", {"--hybrid-share", "corrupt"}, HelloProfile::chrome120, 0x001d},
    };
    for (const auto& c : cases) {
        auto server = startServer(c.flags);
        ASSERT_TRUE(server);
        auto s = settings();
        s.profile = c.profile;
        auto r = handshake(server->port(), s);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
        EXPECT_EQ((*r)->tls().keyShareGroup(), c.group) << c.name;
        expectEcho(io_, **r, pattern(40000, c.group));
    }
}

// Every way the server can fail to be ours ends the handshake with the one REALITY error,
// and only after the handshake's own checks: nothing is retried.
TEST_F(VlessReality, ServerThatDoesNotProveOurKey) {
    // Read once and captured by value, so the clocks in the rows below return a fixed second
    // however long the earlier handshakes take.
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    // A null change leaves the settings as they are and a null clock means the system clock, so a
    // row departs from the good case in one respect. The old timestamp is 3600 s behind, that is
    // 3600000 ms against a window of 60000.
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::function<void(reality::Settings&)> change;
        reality::UnixClock clock;
    } cases[] = {
        {"wrong public key", {}, [](reality::Settings& s) { s.publicKey[5] ^= 0x40; }, nullptr},
        {"wrong short id", {}, [](reality::Settings& s) { s.shortId = *reality::parseShortId("ac"); }, nullptr},
        {"old timestamp", {"--max-time-diff", "60000"}, nullptr, [now] { return now - 3600; }},
        {"version below the minimum", {}, [](reality::Settings& s) { s.version = *reality::parseVersion("26.3.26"); },
         nullptr},
        {"certificate without the HMAC", {"--plain-certificate"}, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto server = startServer(c.flags);
        ASSERT_TRUE(server);
        auto s = settings();
        if (c.change) c.change(s);
        auto r = handshake(server->port(), s, c.clock ? c.clock : reality::systemUnixClock());
        ASSERT_FALSE(r.ok()) << c.name;
        // The text is the same for the whole table: the client cannot tell which of the server's
        // checks turned it away, and the error does not pretend to.
        EXPECT_EQ(r.error().text(), tls::texts::notReality) << c.name;
    }
    // The boundary rows pass: the minimum version itself and a clock within the window.
    auto server = startServer({"--max-time-diff", "60000"});
    auto s = settings();
    // One step above the rejected 26.3.26. The clock is 20 s behind, 20000 ms within the window of
    // 60000, so together with the table these values fix both limits from either side.
    s.version = *reality::parseVersion("26.3.27");
    auto ok = handshake(server->port(), s, [now] { return now - 20; });
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    expectEcho(io_, **ok, pattern(10, 1));
}

// The handshake must succeed in both rounds: the damage hits a record sent after it, so the error
// has to come out of readSome.
TEST_F(VlessReality, DamagedRecordsFail) {
    for (const char* how : {"corrupt", "truncate"}) {
        auto server = startServer({"--damage-record", how});
        ASSERT_TRUE(server);
        auto s = handshake(server->port(), settings());
        ASSERT_TRUE(s.ok()) << how << ": " << s.error().text();
        auto data = pattern(5000, 7);
        auto r = run(io_, [&]() -> Task<std::error_code> {
            // The result of the write is not checked, because the damage is on the server's
            // records and shows on the reading side. The loop below has no other way out than an
            // error.
            co_await (*s)->write(asio::buffer(data));
            std::vector<std::uint8_t> buf(65536);
            std::size_t total = 0;
            for (;;) {
                IoResult res = co_await (*s)->readSome(asio::buffer(buf));
                if (res.Error) co_return res.Error;
                total += res.Bytes;
            }
        }());
        // Never a clean end: the damaged record is an error, not data and not EOF.
        EXPECT_TRUE(r && r != asio::error::eof) << how << ": " << r.message();
        // Only the corrupt record has one definite cause, a failed authentication tag. For the
        // truncated one the test fixes no exact text, just that the end is not a clean one.
        // failure() keeps the detailed error behind the plain code that readSome returned.
        if (std::string(how) == "corrupt") {
            ASSERT_TRUE((*s)->failure());
            EXPECT_EQ((*s)->failure()->text(), tls::texts::badRecordMac);
        }
    }
}

TEST_F(VlessReality, KeyUpdateAndTicketsFromTheServer) {
    // In TLS 1.3 these are messages after the handshake, mixed with application data. The client
    // must consume them without passing them on as payload or losing its place in the stream.
    // "requested" also obliges the client to change its own sending key.
    for (std::vector<std::string> flags : {std::vector<std::string>{"--key-update", "on"},
                                           std::vector<std::string>{"--key-update", "requested"},
                                           std::vector<std::string>{"--tickets", "2"}}) {
        auto server = startServer(flags);
        ASSERT_TRUE(server);
        auto s = handshake(server->port(), settings());
        ASSERT_TRUE(s.ok()) << flags[0] << ": " << s.error().text();
        expectEcho(io_, **s, pattern(70000, 3));
        // And again after the keys turned: our own updated key must be accepted too.
        expectEcho(io_, **s, pattern(70000, 4), false);
    }
}

// The outbound as the engine builds it, over UDP: datagrams to a local echo and back, whole,
// on the shared mux connection and on a connection of the flow's own.
TEST_F(VlessReality, UdpToLocalEcho) {
    auto server = startServer();
    ASSERT_TRUE(server);
    // An empty packetEncoding selects the shared mux connection, "none" a connection for this flow
    // alone. The expectations are the same for both.
    for (const char* encoding : {"", "none"}) {
        SCOPED_TRACE(encoding);
        auto vless = outbound(server->port(), "", encoding);
        ASSERT_TRUE(vless);
        ASSERT_FALSE(vless->start());

        auto target = Destination::fromHost("127.0.0.1", echo_.udpPort());
        auto result = run(io_, [&]() -> Task<std::vector<std::vector<std::uint8_t>>> {
            auto flow = co_await vless->openPackets(Session::make(io_.get_executor(), "t", Network::udp, target));
            std::vector<std::vector<std::uint8_t>> got;
            if (!flow) co_return got;
            // The size is also the seed, so a datagram that was cut, merged or swapped with
            // another cannot match its expected pattern. The temporary vector lives until the
            // awaited send has finished.
            for (std::size_t size : {1, 29, 1400, 8190}) {
                co_await (*flow)->send(target, asio::buffer(pattern(size, static_cast<unsigned>(size))));
            }
            std::vector<std::uint8_t> buf(65536);
            for (int i = 0; i < 4; ++i) {
                Datagram d = co_await (*flow)->receive(asio::buffer(buf));
                if (d.Error) break;
                // EXPECT rather than ASSERT inside coroutines: ASSERT expands to a plain return
                // statement, which a coroutine may not contain. A receive error just ends the
                // loop, and the count checked after run reports it.
                EXPECT_EQ(d.Peer, target);
                got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d.Bytes));
            }
            (*flow)->close();
            // Closed after its flow and still inside the coroutine, while io_ is being run.
            vless->close();
            co_return got;
        }());
        ASSERT_EQ(result.size(), 4u);
        // UDP on loopback keeps order here: one sender, one socket.
        EXPECT_EQ(result[0], pattern(1, 1));
        EXPECT_EQ(result[1], pattern(29, 29));
        EXPECT_EQ(result[2], pattern(1400, 1400));
        EXPECT_EQ(result[3], pattern(8190, 8190));
    }
}

std::string engineDocument(std::uint16_t serverPort, const std::string& publicKey, const std::string& flow) {
    // The values go in as port, user id, flow and public key. The routing rule sends TCP and UDP
    // alike to the vless outbound, so the freedom and blackhole entries take no traffic. The
    // user's level 8 picks the policy of that number at the end.
    return sformat(
        R"({"log":{"loglevel":"warning","access":"none"},)"
        R"("inbounds":[{"tag":"http","listen":"127.0.0.1","port":10809,"protocol":"http"}],)"
        R"("outbounds":[{"tag":"direct-1","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1",)"
        R"("port":%d,"users":[{"id":"%s","flow":"%s","encryption":"none","level":8}]}]},)"
        R"("streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":)"
        R"("www.example.com","fingerprint":"chrome","publicKey":"%s","shortId":"ab"}}},)"
        R"({"tag":"freedom","protocol":"freedom"},{"tag":"drop","protocol":"blackhole"}],)"
        R"("routing":{"domainStrategy":"AsIs","rules":[{"type":"field","network":"tcp,udp","outboundTag":"direct-1"}]},)"
        R"("policy":{"levels":{"8":{"handshake":4,"connIdle":300,"uplinkOnly":1,"downlinkOnly":1}}}})",
        serverPort, kUser, flow, publicKey);
}

// An engine of engineDocument with its HTTP inbound on any free port, started.
Result<std::unique_ptr<Instance>> startedEngine(std::uint16_t serverPort, const std::string& publicKey,
                                                const std::string& flow) {
    auto config = loadConfig(engineDocument(serverPort, publicKey, flow));
    if (!config) return config.error();
    // Replaces the fixed port of the document with one the system picks, so that tests do not
    // collide with each other or with a running program. Callers ask inboundPort("http") for the
    // real number, which exists only after start().
    config->Inbounds[0].Port = 0;
    auto instance = createInstance(*config);
    if (!instance) return instance.error();
    // A Failure is empty on success, so this branch is the error path and hands the contained
    // error on.
    if (Failure f = (*instance)->start()) return *f;
    return instance;
}

// HTTP CONNECT -> VLESS/REALITY -> test server -> echo, started from a document shaped like
// the one the program renders.
TEST_F(VlessReality, ConnectThroughTheEngine) {
    auto server = startServer();
    ASSERT_TRUE(server);
    auto instance = startedEngine(server->port(), keys_.PublicKey, "");
    ASSERT_TRUE(instance.ok()) << instance.error().text();
    const std::uint16_t port = *(*instance)->inboundPort("http");

    tcp::socket client(io_);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string request = sformat("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", echo_.tcpPort(),
                                  echo_.tcpPort());
    asio::write(client, asio::buffer(request));
    std::string reply;
    asio::read_until(client, asio::dynamic_buffer(reply), "\r\n\r\n");
    ASSERT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
    // read_until may take in more than the delimiter, so the head is cut off and the rest checked.
    // Nothing may be left: the echo has nothing to say before the client has sent data.
    reply.erase(0, reply.find("\r\n\r\n") + 4);
    ASSERT_TRUE(reply.empty());

    const auto data = pattern(1 << 20, 11);
    std::vector<std::uint8_t> got;
    // Writing needs a thread of its own. The echo answers while it reads, so a client that first
    // wrote the whole 1 MiB could fill the buffers in both directions and block for good.
    std::thread writer([&] { asio::write(client, asio::buffer(data)); });
    std::vector<std::uint8_t> buf(65536);
    std::error_code ec;
    while (got.size() < data.size() && !ec) {
        // On an error n is 0, so the insert below adds nothing and the loop condition ends the
        // loop.
        std::size_t n = client.read_some(asio::buffer(buf), ec);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    writer.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(got == data) << got.size();
    client.close();
    (*instance)->close();
}

// A blocking inner client on a loopback socket of its own: TLS 1.3 (or plain HTTP), a
// POST with a body, then the whole answer up to the site's close.
struct InnerResult {
    // True when the request went out in full and the answer ended properly, either with the
    // announced number of body bytes or with a clean close. The response holds status line,
    // headers and body together, which is why callers compare its tail.
    std::string response;
    bool ok = false;
};

// With connectTo set, port is an HTTP proxy and a CONNECT tunnel is opened first; otherwise the
// request goes straight to port. The function blocks, so if io_ serves the other end it has to run
// on another thread. The early returns leave ok false.
InnerResult innerPost(std::uint16_t port, bool useTls, const std::string& head, const std::string& body,
                      const std::string& connectTo = "") {
    InnerResult r;
    asio::io_context io;
    tcp::socket sock(io);
    std::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return r;
    if (!connectTo.empty()) {
        std::string req = "CONNECT " + connectTo + " HTTP/1.1\r\nHost: " + connectTo + "\r\n\r\n";
        asio::write(sock, asio::buffer(req), ec);
        std::string reply;
        asio::read_until(sock, asio::dynamic_buffer(reply), "\r\n\r\n", ec);
        if (ec || reply.substr(0, 12) != "HTTP/1.1 200") return r;
    }
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    if (useTls) {
        ctx = SSL_CTX_new(TLS_client_method());
        // With this minimum the handshake either gives TLS 1.3 or fails, so a test of the Vision
        // switch cannot quietly run over TLS 1.2.
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        ssl = SSL_new(ctx);
        // OpenSSL works directly on the descriptor but does not own it: SSL_free leaves it open
        // and sock closes it when the function returns.
        SSL_set_fd(ssl, sock.native_handle());
        if (SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            return r;
        }
    }
    auto send = [&](const std::string& d) {
        for (std::size_t at = 0; at < d.size();) {
            // Pieces of at most 16384 bytes, the most a TLS record carries: 40000 bytes go out as
            // 16384, 16384 and 7232. An empty body skips the loop and counts as sent, which the
            // GET requests rely on.
            std::size_t n = std::min<std::size_t>(16384, d.size() - at);
            if (ssl) {
                if (SSL_write(ssl, d.data() + at, static_cast<int>(n)) <= 0) return false;
            } else {
                asio::write(sock, asio::buffer(d.data() + at, n), ec);
                if (ec) return false;
            }
            at += n;
        }
        return true;
    };
    // The answer is read even if sending failed, but ok then stays false.
    bool sent = send(head) && send(body);
    char buf[65536];
    for (;;) {
        int n;
        if (ssl) {
            n = SSL_read(ssl, buf, sizeof buf);
        } else {
            n = static_cast<int>(sock.read_some(asio::buffer(buf), ec));
            // Brings the plain socket to the convention of SSL_read: 0 for an orderly end and a
            // negative number for an error, so that one check below serves both.
            if (ec) n = ec == asio::error::eof ? 0 : -1;
        }
        if (n <= 0) {
            // For TLS an orderly end means the peer's close_notify has arrived; a bare TCP close
            // counts as a failure, because the answer could have been cut short.
            r.ok = sent && (ssl ? SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN : n == 0);
            break;
        }
        r.response.append(buf, static_cast<std::size_t>(n));
        // A whole answer is enough: a proxy may keep the connection open after it.
        std::size_t end = r.response.find("\r\n\r\n"), at = r.response.find("Content-Length: ");
        // The length header must stand before the blank line, or it would be text in the body.
        // With the blank line found at 40 and a length of 100, the answer is complete at 144
        // bytes. The offset 16 is the length of the header name with its colon and space, and
        // stoul stops at the line end.
        if (end != std::string::npos && at != std::string::npos && at < end &&
            r.response.size() >= end + 4 + std::stoul(r.response.substr(at + 16, 20))) {
            r.ok = sent;
            break;
        }
    }
    if (ssl) {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    return r;
}

// The bytes of pattern as a string, so not printable text and possibly with zero bytes inside.
// Equal arguments give equal text, which is how the tests rebuild what they expect.
std::string randomText(std::size_t n, unsigned seed) {
    auto p = pattern(n, seed);
    return std::string(p.begin(), p.end());
}

// TCP connections the engine opens, by remote port (every engine socket passes the
// dialer's controls).
std::atomic<int>& connectsTo(std::uint16_t port) {
    // Shared by the whole process and not reset between tests, so callers take the value before
    // their first dial and compare differences. The counters are atomic because connections may be
    // opened on other threads, such as the mux thread.
    static std::array<std::atomic<int>, 65536> counts{};
    // A static initialiser runs once, so the controller is registered on the first call.
    // Connections opened before that call are not counted: reading the counter before the first
    // datagram is necessary, not just tidy.
    static const bool registered = [] {
        registerDialerController([](std::string_view network, std::string_view address, const RawConn&) -> Failure {
            std::string host, port;
            // The prefix matches network names such as "tcp4" and "tcp6" as well as "tcp" and
            // leaves UDP out. The empty Failure returned below lets the connection proceed.
            if (network.substr(0, 3) == "tcp" && splitHostPort(address, host, port)) ++counts[std::stoi(port)];
            return {};
        });
        return true;
    }();
    (void)registered;
    return counts[port];
}

// One datagram to target and its answer, within limit; empty on an error or none in time.
Task<std::string> ask(PacketSession& flow, const Destination& target, const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    using namespace asio::experimental::awaitable_operators;
    // The result of the send is ignored: a datagram that did not go out ends as an empty answer
    // once the limit has passed. Answers are not matched to questions, so the first datagram to
    // arrive is the one returned.
    co_await flow.send(target, asio::buffer(text));
    std::vector<char> buf(65536);
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The operator resumes with whichever finishes first and cancels the other. Index 0 is the
    // receive, index 1 the timer.
    auto r = co_await (flow.receive(asio::buffer(buf)) || timer.async_wait(noThrow));
    if (r.index() != 0 || std::get<0>(r).Error) co_return std::string();
    co_return std::string(buf.data(), std::get<0>(r).Bytes);
}

// The shared connection on a thread of its own, as in the engine, where flows run on other
// threads than their connection.
class VlessMuxFlows : public VlessReality, public ::testing::WithParamInterface<const char*> {
protected:
    // The work guard exists before the thread starts. Without it run() would find an empty context
    // and return before the first connection was placed there.
    VlessMuxFlows() : work_(muxIo_.get_executor()), muxThread_([this] { muxIo_.run(); }) {}
    ~VlessMuxFlows() override {
        // Dropping the guard lets run() return once the remaining work is done, without cutting it
        // off. A test therefore has to close its outbound first, since operations still pending on
        // muxIo_ would hold up the join.
        work_.reset();
        muxThread_.join();
    }

    std::unique_ptr<test::RealityServer> startMux(std::vector<std::string> extra = {}) {
        // The suite runs once per flow. The server takes the bare id for the empty flow, or the
        // id, a comma and the flow name.
        const std::string flow = GetParam();
        return startServer(std::move(extra), flow.empty() ? std::string(kUser) : std::string(kUser) + "," + flow);
    }
    std::unique_ptr<Outbound> muxOutbound(std::uint16_t serverPort) {
        // Connections run on muxIo_ while the sessions of udpSession run on io_, so a datagram
        // passes between two threads in each direction.
        return outbound(serverPort, GetParam(), "", [this] { return Executor(muxIo_.get_executor()); });
    }
    Session udpSession(const Destination& target) { return Session::make(io_.get_executor(), "t", Network::udp, target); }

    // The order is part of the design: the guard needs the context and the thread needs both, and
    // members are initialised in the order they are declared.
    asio::io_context muxIo_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread muxThread_;
};

// Many flows at once share one connection, each gets its own answers; a flow that comes
// while the connection is up joins it.
TEST_P(VlessMuxFlows, FlowsShareOneConnection) {
    auto server = startMux();
    ASSERT_TRUE(server);
    auto vless = muxOutbound(server->port());
    ASSERT_TRUE(vless);
    ASSERT_FALSE(vless->start());
    const int before = connectsTo(server->port());
    const auto echo = Destination::fromHost("127.0.0.1", echo_.udpPort());
    constexpr int kFlows = 200;
    // Sized in advance, with one slot per flow, so the coroutines can store their results by index
    // and the vector does not move under them.
    std::vector<std::string> answers(kFlows);
    run(io_, [&]() -> Task<bool> {
        int done = 0;
        for (int i = 0; i < kFlows; ++i) {
            // The lambda itself goes to co_spawn, which keeps it and its captures alive as long as
            // the coroutine runs. The index is copied because the loop moves on, while the other
            // captures refer to variables that outlast the wait below.
            asio::co_spawn(io_, [&, i]() -> Task<void> {
                auto flow = co_await vless->openPackets(udpSession(echo));
                if (flow) {
                    // Two datagrams per flow: the New frame and a Keep frame.
                    std::string a = co_await ask(**flow, echo, "flow " + std::to_string(i));
                    // Size and seed both depend on the flow, giving 700 to 899 bytes, so an answer
                    // delivered to the wrong flow comes out as "bad".
                    std::string b = co_await ask(**flow, echo, randomText(700 + i, i));
                    answers[i] = a + "|" + (b == randomText(700 + i, i) ? "ok" : "bad");
                    (*flow)->close();
                }
                ++done;
            }, asio::detached);
        }
        asio::steady_timer tick(io_);
        // The detached coroutines use variables of this one, so it must not finish before they do.
        // done goes up even when a flow could not be opened, so a failure shows in the answers and
        // not as an endless wait.
        while (done < kFlows) {
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(noThrow);
        }
        auto late = co_await vless->openPackets(udpSession(echo));
        EXPECT_TRUE(late);
        if (late) {
            EXPECT_EQ(co_await ask(**late, echo, "late"), "late");
            (*late)->close();
        }
        vless->close();
        co_return true;
    }());
    for (int i = 0; i < kFlows; ++i) EXPECT_EQ(answers[i], "flow " + std::to_string(i) + "|ok");
    // 201 flows, counting the late one, for a single dial.
    EXPECT_EQ(connectsTo(server->port()) - before, 1);
}

// The server ends the connection after a reply: the next datagram of the same flow dials
// again, and its global id gets it the same socket at the server, so the far end sees
// the same source port.
TEST_P(VlessMuxFlows, RedialKeepsTheFlowsSocket) {
    auto server = startMux({"--mux-fault", "close"});
    ASSERT_TRUE(server);
    auto vless = muxOutbound(server->port());
    ASSERT_TRUE(vless);
    ASSERT_FALSE(vless->start());
    const int before = connectsTo(server->port());
    const auto who = Destination::fromHost("127.0.0.1", echo_.whoPort());
    auto ports = run(io_, [&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto flow = co_await vless->openPackets(udpSession(who));
        if (!flow) co_return seen;
        seen.push_back(co_await ask(**flow, who, "1"));
        // Until our side has seen the end, a datagram may still go to the old connection.
        std::string again;
        // Up to 50 tries of 200 ms, about 10 s, before the test gives up.
        for (int i = 0; i < 50 && again.empty(); ++i) again = co_await ask(**flow, who, "2", std::chrono::milliseconds(200));
        seen.push_back(again);
        auto other = co_await vless->openPackets(udpSession(who));
        if (other) {
            std::string third;
            for (int i = 0; i < 50 && third.empty(); ++i) third = co_await ask(**other, who, "3", std::chrono::milliseconds(200));
            seen.push_back(third);
            (*other)->close();
        }
        (*flow)->close();
        vless->close();
        co_return seen;
    }());
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_FALSE(ports[0].empty());
    // The same source port at the far end means the server found the flow's earlier socket again,
    // although the datagram came in over another connection.
    EXPECT_EQ(ports[1], ports[0]);
    EXPECT_FALSE(ports[2].empty());
    EXPECT_NE(ports[2], ports[0]) << "another flow has a socket of its own";
    // A lower bound, because the server closes after replies on the new connections too, and how
    // many dials that causes depends on timing.
    EXPECT_GE(connectsTo(server->port()) - before, 2);
}

// After a change of the physical network the connection may lead nowhere without knowing
// it: the next datagram of a flow dials anew, and a new flow joins the new connection.
TEST_P(VlessMuxFlows, NetworkChangeDialsAnew) {
    auto server = startMux();
    ASSERT_TRUE(server);
    // Built without a connection executor, unlike the other mux tests, so the connection runs on
    // io_, the same context from which networkChanged is called.
    auto vless = outbound(server->port(), GetParam());
    ASSERT_TRUE(vless);
    ASSERT_FALSE(vless->start());
    const int before = connectsTo(server->port());
    const auto echo = Destination::fromHost("127.0.0.1", echo_.udpPort());
    int dialsAfterFirst = 0;
    auto answers = run(io_, [&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto flow = co_await vless->openPackets(udpSession(echo));
        if (!flow) co_return seen;
        seen.push_back(co_await ask(**flow, echo, "before"));
        seen.push_back(co_await ask(**flow, echo, "same network"));
        // Noted before the change, to show that two datagrams on an unchanged network used one
        // connection. Only then does the later total of 2 mean that the change itself caused the
        // second dial.
        dialsAfterFirst = connectsTo(server->port()) - before;
        networkChanged();
        seen.push_back(co_await ask(**flow, echo, "after"));
        auto other = co_await vless->openPackets(udpSession(echo));
        if (other) {
            seen.push_back(co_await ask(**other, echo, "new flow"));
            (*other)->close();
        }
        (*flow)->close();
        vless->close();
        co_return seen;
    }());
    EXPECT_EQ(answers, (std::vector<std::string>{"before", "same network", "after", "new flow"}));
    EXPECT_EQ(dialsAfterFirst, 1);
    // One dial before and one after the change: the second flow joined the new connection and did
    // not open a third.
    EXPECT_EQ(connectsTo(server->port()) - before, 2);
}

// A server that breaks the mux: no flow hangs, and the next datagram finds a working way
// (a new connection) unless the server merely stays silent on a good one.
TEST_P(VlessMuxFlows, PeerMisbehaviour) {
    // The two flags are independent. "end" finishes the flow but leaves the connection good, so
    // nothing is dialled again; "bad-frame" costs the connection, yet the flow's receive keeps
    // waiting and its next datagram brings a new one.
    struct Row {
        std::vector<std::string> flags;
        bool flowEnds;  // the flow's receive ends at once
        bool redials;   // a later datagram opens a new connection
    } rows[] = {
        {{"--mux-fault", "bad-frame"}, false, true},
        {{"--mux-fault", "end"}, true, false},
        {{"--mux-fault", "silence"}, false, false},
        {{"--close-after-request"}, false, true},
    };
    const auto echo = Destination::fromHost("127.0.0.1", echo_.udpPort());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flags.back());
        auto server = startMux(row.flags);
        ASSERT_TRUE(server);
        auto vless = muxOutbound(server->port());
        ASSERT_TRUE(vless);
        ASSERT_FALSE(vless->start());
        const int before = connectsTo(server->port());
        run(io_, [&]() -> Task<bool> {
            using namespace asio::experimental::awaitable_operators;
            auto flow = co_await vless->openPackets(udpSession(echo));
            EXPECT_TRUE(flow);
            if (!flow) co_return false;
            co_await (*flow)->send(echo, asio::buffer(std::string("x")));
            std::vector<char> buf(2048);
            asio::steady_timer timer(io_, std::chrono::milliseconds(1500));
            // The timer is the test for silence: 1500 ms without a result counts as no answer, and
            // the receive is then cancelled.
            auto r = co_await ((*flow)->receive(asio::buffer(buf)) || timer.async_wait(noThrow));
            if (row.flowEnds) {
                EXPECT_EQ(r.index(), 0u) << "the End frame ends the flow";
                if (r.index() == 0) {
                    EXPECT_TRUE(std::get<0>(r).Error);
                }
            } else {
                EXPECT_EQ(r.index(), 1u) << "no answer comes";
            }
            // Later datagrams: a dead connection is dialled anew, a live one is kept.
            for (int i = 0; i < 3; ++i) {
                // Three datagrams 300 ms apart, because the first may still leave before the
                // client has noticed that the connection is dead.
                co_await (*flow)->send(echo, asio::buffer(std::string("y")));
                timer.expires_after(std::chrono::milliseconds(300));
                co_await timer.async_wait(noThrow);
            }
            (*flow)->close();
            vless->close();
            co_return true;
        }());
        const int dials = connectsTo(server->port()) - before;
        // At least 2 and not exactly 2, since the new connection meets the same fault and may be
        // replaced in turn.
        if (row.redials)
            EXPECT_GE(dials, 2);
        else
            EXPECT_EQ(dials, 1);
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so neither the empty
// flow nor the hyphenated one could serve as its own. The lambda looks at the first character,
// which is the terminator for the empty flow.
INSTANTIATE_TEST_SUITE_P(Flows, VlessMuxFlows, ::testing::Values("", "xtls-rprx-vision"),
                         [](const auto& info) { return std::string(*info.param ? "Vision" : "NoFlow"); });

class VlessVision : public VlessReality {
protected:
    // Starts the server for the same user with the Vision flow, so the outbound of a test has to
    // name a matching flow.
    std::unique_ptr<test::RealityServer> startVision() { return startServer({}, std::string(kUser) + ",xtls-rprx-vision"); }
};

// Our stream against the test server: an inner TLS 1.3 upload and download switch both
// directions to direct copy with the content intact; inner plain HTTP never switches.
TEST_F(VlessVision, InnerTlsSwitchesBothWaysPlainHttpNever) {
    using namespace asio::experimental::awaitable_operators;
    testing::TestCA ca("Vision CA");
    auto https = test::httpsSite(ca);
    testing::TestBackend plain("", "");
    const std::string answer = randomText(3 << 20, 1), upload = randomText(1 << 20, 2);
    https->script("/up", {testing::answer{200, answer}});
    plain.script("/up", {testing::answer{200, answer}});
    auto server = startVision();
    ASSERT_TRUE(server);
    auto vless = outbound(server->port(), "xtls-rprx-vision");
    ASSERT_TRUE(vless);
    ASSERT_FALSE(vless->start());
    for (bool useTls : {true, false}) {
        SCOPED_TRACE(useTls ? "TLS" : "plain");
        testing::TestBackend& site = useTls ? *https : plain;
        // The test takes the place of the inbound: the inner client connects here and the
        // coroutine below relays between that socket and the stream. This gives the test the
        // stream object itself, whose switch state it reads at the end.
        tcp::acceptor local(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const std::string head = "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(upload.size()) + "\r\n\r\n";
        // launch::async is needed: a deferred call would not start before get(), while the accept
        // below would wait for its connection. The port is copied, and the other captures outlive
        // the get().
        auto inner = std::async(std::launch::async,
                                [&, port = local.local_endpoint().port()] { return innerPost(port, useTls, head, upload); });
        bool upDirect = false, downDirect = false;
        run(io_, [&]() -> Task<bool> {
            auto [aec, app] = co_await local.async_accept(noThrow);
            if (aec) co_return false;
            auto target = Destination::fromHost("127.0.0.1", static_cast<std::uint16_t>(site.port()));
            auto stream = co_await vless->dialStream(Session::make(io_.get_executor(), "t", Network::tcp, target));
            if (!stream) co_return false;
            Stream& s = **stream;
            auto up = [&]() -> Task<void> {
                std::vector<std::uint8_t> buf(65536);
                for (;;) {
                    auto [ec, n] = co_await app.async_read_some(asio::buffer(buf), noThrow);
                    if (ec) break;
                    if (co_await s.write(asio::buffer(buf.data(), n))) break;
                }
                // Passes the end of the client's data on without closing the other direction, so
                // the answer can still arrive.
                co_await s.shutdownWrite();
            };
            auto down = [&]() -> Task<void> {
                std::vector<std::uint8_t> buf(65536);
                for (;;) {
                    IoResult r = co_await s.readSome(asio::buffer(buf));
                    if (r.Error) break;
                    auto [ec, n] = co_await asio::async_write(app, asio::buffer(buf.data(), r.Bytes), noThrow);
                    (void)n;
                    if (ec) break;
                }
                std::error_code ignored;
                // Ends the sending side towards the inner client, which then sees the end of the
                // answer.
                app.shutdown(tcp::socket::shutdown_send, ignored);
            };
            // Waits for both directions. The two handle errors by leaving their loops and do not
            // throw, so one ending does not cancel the other. They are named objects because their
            // captures must last until both are done.
            co_await (up() && down());
            // Read before the close, once both directions have finished. If the stream were of
            // another type the flags would stay false and the TLS round would fail.
            auto* v = dynamic_cast<vision::VisionStream*>(&s);
            if (v) {
                upDirect = v->upstreamDirect();
                downDirect = v->downstreamDirect();
            }
            s.close();
            co_return true;
        }());
        InnerResult r = inner.get();
        EXPECT_TRUE(r.ok);
        // Fatal, since the subtraction below would wrap around for a response shorter than the
        // answer.
        ASSERT_GE(r.response.size(), answer.size());
        EXPECT_EQ(r.response.substr(0, 12), "HTTP/1.1 200");
        EXPECT_TRUE(r.response.substr(r.response.size() - answer.size()) == answer) << "the answer differs";
        auto seen = site.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].body == upload) << "the upload differs";
        // The plain round makes this more than a test that switching happens: the same sizes over
        // the same outbound must leave both directions framed.
        EXPECT_EQ(upDirect, useTls);
        EXPECT_EQ(downDirect, useTls);
    }
}

// UDP for a Vision user: mux under Vision, or plain command 0x02 without the flow, reaches
// the echo; port 443 is refused before anything is dialled (the server port here is closed).
TEST_F(VlessVision, UdpForAVisionUser) {
    auto server = startVision();
    ASSERT_TRUE(server);
    auto target = Destination::fromHost("127.0.0.1", echo_.udpPort());
    // Two flows times two encodings. The server knows only the plain Vision flow, so the variant
    // with the suffix has to reach it as a flow it accepts.
    for (const char* flow : {"xtls-rprx-vision", "xtls-rprx-vision-udp443"}) {
        for (const char* encoding : {"", "none"}) {
            SCOPED_TRACE(::testing::Message() << flow << " packetEncoding " << encoding);
            auto vless = outbound(server->port(), flow, encoding);
            ASSERT_TRUE(vless);
            ASSERT_FALSE(vless->start());
            auto got = run(io_, [&]() -> Task<std::vector<std::uint8_t>> {
                auto packets =
                    co_await vless->openPackets(Session::make(io_.get_executor(), "t", Network::udp, target));
                std::vector<std::uint8_t> out;
                if (packets) {
                    co_await (*packets)->send(target, asio::buffer(pattern(1200, 9)));
                    std::vector<std::uint8_t> buf(65536);
                    Datagram d = co_await (*packets)->receive(asio::buffer(buf));
                    (*packets)->close();
                    out.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d.Bytes));
                }
                vless->close();
                co_return out;
            }());
            EXPECT_EQ(got, pattern(1200, 9));
        }
    }
    // Port 443, against a port where nothing listens: refused at once, not a dial error.
    tcp::acceptor closed(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t nowhere = closed.local_endpoint().port();
    closed.close();
    // The second row need not succeed. It shows that the variant is not stopped by the port rule,
    // whatever comes of it with nobody listening.
    struct Row {
        const char* flow;
        bool refused;
    } rows[] = {{"xtls-rprx-vision", true}, {"xtls-rprx-vision-udp443", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flow);
        auto vless = outbound(nowhere, row.flow);
        ASSERT_TRUE(vless);
        ASSERT_FALSE(vless->start());
        auto quic = Destination::fromHost("127.0.0.1", 443);
        auto r = run(io_, [&]() -> Task<std::string> {
            auto packets = co_await vless->openPackets(Session::make(io_.get_executor(), "t", Network::udp, quic));
            // Success becomes an empty string, which differs from the refusal text and so also
            // passes the second row.
            co_return packets ? std::string() : packets.error().text();
        }());
        if (row.refused)
            EXPECT_EQ(r, vless::texts::visionUdp443);
        else
            EXPECT_NE(r, vless::texts::visionUdp443);
    }
    // This document has no streamSettings and therefore no REALITY. It loads and the outbound can
    // be built; the combination is turned down by start(), and that is where the error is
    // expected.
    auto plainSecurity = loadConfig(
        R"({"outbounds":[{"tag":"v","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":1,)"
        R"("users":[{"id":"00112233-4455-6677-8899-aabbccddeeff","flow":"xtls-rprx-vision","encryption":"none"}]}]}}]})");
    ASSERT_TRUE(plainSecurity.ok()) << plainSecurity.error().text();
    EngineContext ctx{io_, dialer_, log_, policies_, nullptr, nullptr, *plainSecurity};
    auto out = Registry::global().outbound("vless")(plainSecurity->Outbounds[0], ctx);
    ASSERT_TRUE(out.ok());
    Failure f = (*out)->start();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text(), vless::texts::visionNeedsReality);
}

// The whole way: HTTP inbound -> vless outbound with Vision -> test server -> local HTTPS
// and plain HTTP sites.
TEST_F(VlessVision, HttpsAndPlainHttpThroughTheEngine) {
    testing::TestCA ca("Vision CA");
    auto https = test::httpsSite(ca);
    testing::TestBackend plain("", "");
    const std::string answer = randomText(1 << 20, 3);
    https->script("/page", {testing::answer{200, answer}});
    plain.script("/page", {testing::answer{200, answer}});
    auto server = startVision();
    ASSERT_TRUE(server);
    auto instance = startedEngine(server->port(), keys_.PublicKey, "xtls-rprx-vision");
    ASSERT_TRUE(instance.ok()) << instance.error().text();
    const std::uint16_t port = *(*instance)->inboundPort("http");
    const std::string head = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // With TLS the proxy is asked for a tunnel to the site, and the handshake runs through it end
    // to end.
    InnerResult viaTls = innerPost(port, true, head, "", sformat("127.0.0.1:%d", https->port()));
    EXPECT_TRUE(viaTls.ok);
    EXPECT_TRUE(viaTls.response.size() >= answer.size() &&
                viaTls.response.substr(viaTls.response.size() - answer.size()) == answer);
    // Without TLS the request goes to the proxy itself, in absolute form and with no CONNECT, so
    // the inbound's other path is covered as well.
    InnerResult viaPlain =
        innerPost(port, false, sformat("GET http://127.0.0.1:%d/page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", plain.port()), "");
    EXPECT_TRUE(viaPlain.ok);
    EXPECT_TRUE(viaPlain.response.size() >= answer.size() &&
                viaPlain.response.substr(viaPlain.response.size() - answer.size()) == answer);
    (*instance)->close();
}

// The outbound's TCP side: 8 MiB each way through the echo, content checked.
TEST_F(VlessReality, LargeTransferBothWays) {
    using namespace asio::experimental::awaitable_operators;
    auto server = startServer();
    ASSERT_TRUE(server);
    auto vless = outbound(server->port());
    ASSERT_TRUE(vless);
    ASSERT_FALSE(vless->start());
    const auto data = pattern(8 << 20, 5);
    std::vector<std::uint8_t> got;
    auto ec = run(io_, [&]() -> Task<std::error_code> {
        auto target = Destination::fromHost("127.0.0.1", echo_.tcpPort());
        auto stream = co_await vless->dialStream(Session::make(io_.get_executor(), "t", Network::tcp, target));
        if (!stream) co_return asio::error::not_connected;
        Stream& s = **stream;
        auto writer = [&]() -> Task<std::error_code> {
            // 8 MiB is 8388608 bytes: 83 pieces of 100000 and a last one of 88608. The piece size
            // is no multiple of a TLS record's limit, so the ends of pieces and records fall in
            // different places.
            for (std::size_t at = 0; at < data.size(); at += 100000) {
                std::size_t n = std::min<std::size_t>(data.size() - at, 100000);
                if (auto e = co_await s.write(asio::buffer(data.data() + at, n))) co_return e;
            }
            co_return std::error_code{};
        };
        auto reader = [&]() -> Task<std::error_code> {
            std::vector<std::uint8_t> buf(65536);
            while (got.size() < data.size()) {
                IoResult r = co_await s.readSome(asio::buffer(buf));
                if (r.Error) co_return r.Error;
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.Bytes));
            }
            co_return std::error_code{};
        };
        // Both directions must run at once, as the echo stops reading when its answers are not
        // collected. The two return their errors as values, so a failure on one side does not
        // cancel the other.
        auto [w, r] = co_await (writer() && reader());
        s.close();
        // The reader's error comes first, and the writer's is reported only if reading succeeded.
        co_return r ? r : w;
    }());
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(got == data) << got.size();
}

// Not a test: bench/vision runs it. An inner TLS download through the engine, with the
// flow "" and with Vision, each against its own test server in the same run.
TEST_F(VlessVision, DISABLED_Throughput) {
    // GoogleTest skips names that begin with DISABLED_ unless it is told to run them as well.
    testing::TestCA ca("Vision CA");
    auto https = test::httpsSite(ca);
    const std::size_t size = 128u << 20;
    const std::string answer = randomText(size, 4);
    https->script("/big", {testing::answer{200, answer}});
    for (const std::string flow : {"", "xtls-rprx-vision"}) {
        auto server = startServer({}, flow.empty() ? std::string(kUser) : std::string(kUser) + "," + flow);
        ASSERT_TRUE(server);
        auto instance = startedEngine(server->port(), keys_.PublicKey, flow);
        ASSERT_TRUE(instance.ok()) << instance.error().text();
        const std::uint16_t port = *(*instance)->inboundPort("http");
        // The measured time covers the connection, the CONNECT exchange and the inner handshake as
        // well as the download; with 128 MiB the download is meant to outweigh them.
        auto start = std::chrono::steady_clock::now();
        InnerResult r = innerPost(port, true, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "",
                                  sformat("127.0.0.1:%d", https->port()));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The response includes the headers, so its size exceeds that of the body. The content is
        // not compared here; the other Vision tests do that.
        EXPECT_TRUE(r.ok && r.response.size() >= size);
        // The shift by 20 turns bytes into MiB: 128 MiB in 2 s prints as 64.0 MiB/s.
        std::printf("flow \"%s\": %zu MiB in %.2f s = %.1f MiB/s\n", flow.c_str(), size >> 20, seconds,
                    static_cast<double>(size >> 20) / seconds);
        (*instance)->close();
    }
}

}  // namespace
}  // namespace orsan::proxy
