// The engine, as a browser meets it (HTTP CONNECT, then VLESS over REALITY), against the
// test server in each of its misbehaving modes: what the client gets, how soon, and the
// one log line that names what happened.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "proxy/config.h"
#include "proxy/engine.h"
#include "proxy/tls/texts.h"
#include "proxy/vless/texts.h"
#include "support/reality_server.h"

namespace orsan::proxy {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const char* const kUser = "00112233-4455-6677-8899-aabbccddeeff";
// Differs from kUser in the last digit only. The client is always configured with kUser, so a
// server started with this one does not know the client.
const char* const kOtherUser = "00112233-4455-6677-8899-aabbccddeef0";

// The targets behind the server: both echo what they get; once the client's side has
// ended, the first says "late" and closes, the quiet one just closes.
class LateEcho {
public:
    // Both accept coroutines are spawned before the thread starts, so run() finds work at once and
    // does not return early. The pending accepts then keep it going.
    LateEcho()
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          quiet_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept(acceptor_, true), asio::detached);
        asio::co_spawn(io_, accept(quiet_, false), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LateEcho() {
        // stop() abandons the pending accepts and reads, and the join makes sure nothing touches
        // the acceptors while they are destroyed.
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::uint16_t quietPort() const { return quiet_.local_endpoint().port(); }

private:
    // The acceptor is taken by reference, which holds because it is a member and the loop thread
    // is joined before members go.
    Task<void> accept(tcp::acceptor& a, bool late) {
        for (;;) {
            auto [ec, s] = co_await a.async_accept(noThrow);
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(s), late), asio::detached);
        }
    }
    static Task<void> serve(tcp::socket s, bool late) {
        std::vector<char> buf(65536);
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), noThrow);
            // Only a clean end of stream earns the late text; a reset goes to the plain return
            // below. Seeing "late" at the client therefore shows that its half-close reached the
            // target and that the way back was still open.
            if (ec == asio::error::eof && late) {
                static const std::string text = "late\n";
                co_await asio::async_write(s, asio::buffer(text), noThrow);
                co_return;
            }
            if (ec) co_return;
            co_await asio::async_write(s, asio::buffer(buf.data(), n), noThrow);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::acceptor quiet_;
    std::thread thread_;
};

enum class Action {
    ping,       // "ping\n" through CONNECT, then read until the answer, the end or 5 s
    halfClose,  // the same, then our side ends, then read to the end
    plainGet,   // a plain HTTP GET through the HTTP inbound
    unused,     // CONNECT to the quiet target, then our side ends at once, then read to the end
};

struct Outcome {
    std::string text;
    bool closed = false;  // the engine ended the connection (rather than our timeout)
};

// Reads until want has arrived, the connection ends or 5 s pass.
void readFor(tcp::socket& s, Outcome& out, const std::string& want) {
    // The limit applies to each recv, so it starts again whenever data arrives. The time of the
    // whole exchange is checked by the test through within.
    timeval tv{5, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    // An empty want is never satisfied, so the loop then runs until the connection ends or a recv
    // times out.
    while (want.empty() || out.text.find(want) == std::string::npos) {
        ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) {
            // 0 is an orderly end and ECONNRESET an abrupt one; both mean that the other side
            // ended the connection. A timeout returns -1 with another errno and leaves closed
            // false.
            out.closed = n == 0 || errno == ECONNRESET;
            return;
        }
        out.text.append(buf, static_cast<std::size_t>(n));
    }
}

// Plays the browser with blocking calls, one connection for each run. Connect, write and
// read_until throw on failure, which gtest reports as a failed test, while whatever happens after
// the CONNECT reply is returned in the Outcome.
Outcome exercise(std::uint16_t proxyPort, const LateEcho& targets, Action action) {
    const std::uint16_t targetPort = action == Action::unused ? targets.quietPort() : targets.port();
    asio::io_context io;
    tcp::socket s(io);
    Outcome out;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxyPort));
    const std::string target = "127.0.0.1:" + std::to_string(targetPort);
    if (action == Action::plainGet) {
        asio::write(s, asio::buffer("GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
        readFor(s, out, "");
        return out;
    }
    asio::write(s, asio::buffer("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    std::string reply;
    // Bytes read past the blank line would stay in reply and not reach out, but the targets speak
    // only after they get data or an end, and nothing has been sent to them yet.
    asio::read_until(s, asio::dynamic_buffer(reply), "\r\n\r\n");
    // A refused CONNECT hands back the reply as the text, so a case that expects no text fails and
    // prints what the engine answered.
    if (reply.rfind("HTTP/1.1 200", 0) != 0) return Outcome{reply, true};
    if (action == Action::unused) {
        // Ends our side before any payload, so the tunnel is opened and closed without carrying a
        // byte from the client.
        s.shutdown(tcp::socket::shutdown_send);
        readFor(s, out, "");
        return out;
    }
    asio::write(s, asio::buffer(std::string("ping\n")));
    if (action == Action::halfClose) {
        // The ping is already written, so the target gets it first and the end of stream after it,
        // and answers "ping\n" and then "late\n".
        s.shutdown(tcp::socket::shutdown_send);
        readFor(s, out, "");
    } else {
        readFor(s, out, "ping\n");
    }
    return out;
}

// A file that does not exist gives an empty string, which the log polling relies on when nothing
// has been written yet.
std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Up to the first number or name a text carries.
std::string fixedPart(const char* text) {
    // The texts are format strings: "closed after %d ms" would give "closed after ", and a text
    // without % comes back whole. This lets a case match a log line whose numbers differ from run
    // to run.
    std::string t(text);
    return t.substr(0, t.find('%'));
}

// Every case gets a new server and a new engine, while the targets, the key pair and the log path
// are shared. An ASSERT leaves the whole test, so a server or engine that cannot start skips the
// remaining cases; a failed EXPECT does not.
TEST(MisbehavingServer, EveryModeEndsSoonAndSaysWhy) {
    const auto keys = test::realityKeyPair();
    ASSERT_FALSE(keys.PublicKey.empty());
    LateEcho target;
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/orsan-misbehaving-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string logPath = std::string(dir) + "/engine.log";

    struct Case {
        const char* name;
        std::vector<std::string> flags;
        Action action;
        std::string answer;  // what the client gets; empty: nothing, and the end
        std::string log;     // a piece of the log line; empty: none expected
        std::chrono::milliseconds within;
        // The user the server is told to accept; the client's configuration does not change with
        // it.
        const char* serverUser = kUser;
        bool withVision = true;  // also with the Vision flow
    };
    // Expected lines are built from the engine's own format strings, so rewording a text does not
    // break the test, but changing its arguments does.
    const std::string alert40 = sformat(tls::texts::peerAlert, 40, "handshake_failure");
    // A case that should work has an answer and no log piece; one that should fail has a log piece
    // and, except for the plain GET, which gets a 503, no answer. The overflow case expects 16641,
    // which is 2^14 + 257 = 16384 + 257. The last two fields keep their defaults unless a case
    // names them.
    const std::vector<Case> cases = {
        {"first flight cut inside the empty record", {"--empty-record-after-finished", "--split-first-flight", "-172"},
         Action::ping, "ping\n", "", std::chrono::seconds(3)},
        {"first flight cut inside the ServerHello", {"--split-first-flight", "20"}, Action::ping, "ping\n", "",
         std::chrono::seconds(3)},
        {"first flight cut after Finished", {"--empty-record-after-finished", "--split-first-flight", "-222"},
         Action::ping, "ping\n", "", std::chrono::seconds(3)},
        {"empty record after Finished", {"--empty-record-after-finished"}, Action::ping, "ping\n", "",
         std::chrono::seconds(3)},
        {"silence after the ClientHello", {"--silent-after-hello"}, Action::ping, "",
         sformat(tls::texts::handshakeTimeout, 1), std::chrono::seconds(4)},
        {"close right after the request", {"--close-after-request"}, Action::ping, "",
         fixedPart(vless::texts::closedAfterRequest), std::chrono::seconds(3)},
        {"wrong user id", {}, Action::ping, "", fixedPart(vless::texts::closedAfterRequest), std::chrono::seconds(3),
         kOtherUser},
        {"alert instead of the ServerHello", {"--alert-at", "hello"}, Action::ping, "", alert40,
         std::chrono::seconds(3)},
        {"alert in the handshake", {"--alert-at", "handshake"}, Action::ping, "", alert40, std::chrono::seconds(3)},
        {"alert after the request", {"--alert-at", "request"}, Action::ping, "",
         sformat(tls::texts::peerAlert, 80, "internal_error"), std::chrono::seconds(3)},
        {"record of 2^14+257 bytes", {"--oversized-record"}, Action::ping, "", sformat(tls::texts::recordOverflow, 16641),
         std::chrono::seconds(3)},
        {"plain text after the ServerHello", {"--garbage-after-server-hello"}, Action::ping, "",
         fixedPart(tls::texts::notRecord), std::chrono::seconds(3)},
        {"hybrid share one byte short", {"--hybrid-share", "short"}, Action::ping, "", tls::texts::notReality,
         std::chrono::seconds(3)},
        {"ML-KEM ciphertext that does not decapsulate", {"--hybrid-share", "corrupt"}, Action::ping, "",
         tls::texts::badRecordMac, std::chrono::seconds(3)},
        {"data after our close_notify", {}, Action::halfClose, "ping\nlate\n", "", std::chrono::seconds(4)},
        {"a connection left unused", {}, Action::unused, "", "", std::chrono::seconds(4)},
        {"bad VLESS response version", {"--bad-response-version"}, Action::ping, "", vless::texts::badResponse,
         std::chrono::seconds(3), kUser, false},
        {"close after the request, plain HTTP", {"--close-after-request"}, Action::plainGet,
         "HTTP/1.1 503", fixedPart(vless::texts::closedAfterRequest), std::chrono::seconds(3)},
    };
    // All 18 cases run without a flow and 17 of them again with Vision, which makes 35 runs.
    for (const char* flow : {"", "xtls-rprx-vision"}) {
        for (const auto& c : cases) {
            if (*flow && !c.withVision) continue;
            SCOPED_TRACE(std::string(c.name) + ", flow \"" + flow + "\"");
            // The user flag is the bare id without a flow and "id,xtls-rprx-vision" with one. The
            // short id and server name here must match those in the client's configuration below,
            // and the private key must pair with its publicKey.
            std::vector<std::string> flags{"--private-key", keys.PrivateKey, "--short-id", "ab",
                                           "--user",        std::string(c.serverUser) + (*flow ? "," : "") + flow,
                                           "--dest",        "127.0.0.1:" + std::to_string(target.port()),
                                           "--server-name", "www.example.com"};
            flags.insert(flags.end(), c.flags.begin(), c.flags.end());
            std::string error;
            auto server = test::RealityServer::start(flags, &error);
            ASSERT_TRUE(server) << error;
            // Each run must start with no log, because the check for a quiet run counts the lines
            // in the whole file.
            std::remove(logPath.c_str());
            // connIdle is 300, far above every within, so a connection that only the idle limit
            // would end fails its case instead of passing slowly.
            auto config = loadConfig(sformat(
                R"({"log":{"loglevel":"warning","access":"none","error":"%s"},)"
                R"("inbounds":[{"tag":"http","listen":"127.0.0.1","port":10809,"protocol":"http"}],)"
                R"("outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1",)"
                R"("port":%d,"users":[{"id":"%s","flow":"%s","encryption":"none","level":8}]}]},)"
                R"("streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":)"
                R"("www.example.com","fingerprint":"chrome","publicKey":"%s","shortId":"ab"}}}],)"
                R"("policy":{"levels":{"8":{"handshake":4,"connIdle":300,"uplinkOnly":1,"downlinkOnly":1}}}})",
                logPath, server->port(), kUser, flow, keys.PublicKey));
            ASSERT_TRUE(config.ok()) << config.error().text();
            // Replaces the port in the JSON so that the system picks a free one; inboundPort tells
            // which after start().
            config->Inbounds[0].Port = 0;
            InstanceOptions options;
            options.Limits.Connect = std::chrono::seconds(1);
            // One second stays well below the 4 s allowed to the silent server, and it is the
            // number its expected log text carries.
            options.Limits.Handshake = std::chrono::seconds(1);
            auto instance = createInstance(*config, options);
            ASSERT_TRUE(instance.ok()) << instance.error().text();
            // start() returns a Failure, which tests true when something went wrong.
            ASSERT_FALSE((*instance)->start());

            // The clock covers the client's exchange alone, not the start of the server and the
            // engine.
            const auto start = Clock::now();
            Outcome out = exercise(*(*instance)->inboundPort("http"), target, c.action);
            const auto took = Clock::now() - start;
            if (c.answer.empty()) {
                EXPECT_EQ(out.text, "");
                // An empty text is not enough, since a hung connection gives one too; closed tells
                // that the engine ended it before our timeout.
                EXPECT_TRUE(out.closed);
            } else {
                // Compares a prefix, so the 503 case need not spell out the whole response. A text
                // shorter than the answer fails the comparison and does not throw.
                EXPECT_EQ(out.text.substr(0, c.answer.size()), c.answer);
            }
            EXPECT_LT(took, c.within);
            // The log line may follow the close by a moment.
            std::string log;
            // Waits for the line for at most 50 × 20 ms, about one second. With no line expected,
            // the first read is enough.
            for (int i = 0; i < 50; ++i) {
                log = readFile(logPath);
                if (c.log.empty() || log.find(c.log) != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (c.log.empty()) {
                EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;  // "started" alone
            } else {
                EXPECT_NE(log.find(c.log), std::string::npos) << log;
            }
            (*instance)->close();
        }
    }
    // rmdir removes only an empty directory, so the log has to go first.
    std::remove(logPath.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace orsan::proxy
