// The REALITY and Vision streams on a loopback socket against the scripted peer, where the
// bytes can be cut and timed at will: a first flight ending inside a record, data after
// our close_notify, a server that never answers, a connect that never completes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/format.h"
#include "proxy/dialer.h"
#include "proxy/error_log.h"
#include "proxy/reality/stream.h"
#include "proxy/texts.h"
#include "proxy/tls/texts.h"
#include "proxy/vision/stream.h"
#include "run_task.h"
#include "tls_peer.h"

namespace orsan::proxy {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using tls::Bytes;

const vision::UserId kUser = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

using test::run;

// Reads one whole record off a blocking socket.
Bytes readRecord(tcp::socket& s) {
    Bytes rec(5);
    asio::read(s, asio::buffer(rec));
    rec.resize(5 + static_cast<std::size_t>(rec[3] << 8 | rec[4]));
    asio::read(s, asio::buffer(rec.data() + 5, rec.size() - 5));
    return rec;
}

// The scripted peer on a loopback port, serving one connection on its own thread with the
// script it is given.
class ScriptedServer {
public:
    using Script = std::function<void(tcp::socket&, tls::Peer&)>;

    explicit ScriptedServer(Script script)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this, script = std::move(script)] {
            tcp::socket s(io_);
            std::error_code ec;
            acceptor_.accept(s, ec);
            if (ec) return;
            try {
                script(s, peer_);
            } catch (const std::exception&) {
            }
            done_ = true;
            // Keeps the socket open until the client has gone.
            char c;
            s.read_some(asio::buffer(&c, 1), ec);
        });
    }
    ~ScriptedServer() {
        std::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    reality::Settings settings() const {
        reality::Settings s;
        s.serverName = "www.example.com";
        s.publicKey = peer_.realityPublic();
        s.version = {26, 7, 28};
        return s;
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    tls::Peer peer_;
    std::thread thread_;
    std::atomic<bool> done_{false};
};

// Writes data with a pause after the first at bytes.
void sendSplit(tcp::socket& s, const Bytes& data, std::size_t at, std::chrono::milliseconds pause) {
    asio::write(s, asio::buffer(data.data(), at));
    std::this_thread::sleep_for(pause);
    asio::write(s, asio::buffer(data.data() + at, data.size() - at));
}

// The server's first flight after the client's hello: ServerHello, CCS, the encrypted
// flight in four records, one empty application-data record as a REALITY server sends
// when its target had a ticket ready, all padded to look like the target's records.
const tls::Shape kShape = [] {
    tls::Shape s;
    s.emptyRecords = 1;
    s.padding = 200;
    return s;
}();
constexpr std::size_t kEmptyRecord = 5 + 1 + 200 - 1 + 16;  // header, type, zeros, tag

class RealityStreams : public ::testing::Test {
protected:
    asio::io_context io_;
};

// However the first flight is cut, every byte of it reaches the layer above, with and
// without Vision: a stream that loses the start of a record waits for the idle limit.
TEST_F(RealityStreams, FirstFlightCutAnywhere) {
    struct Cut {
        const char* name;
        std::size_t fromEnd;  // the pause comes this many bytes before the flight's end
    } cuts[] = {
        {"inside the empty record", 172},
        {"inside the empty record's header", kEmptyRecord - 2},
        {"between Finished and the empty record", kEmptyRecord},
        {"inside the Finished record", kEmptyRecord + 30},
        {"not cut", 0},
    };
    for (bool withVision : {false, true}) {
        for (const auto& cut : cuts) {
            SCOPED_TRACE(std::string(cut.name) + (withVision ? ", Vision" : ", no flow"));
            ScriptedServer server([&](tcp::socket& s, tls::Peer& peer) {
                const Bytes answer = peer.respond(readRecord(s), kShape);
                sendSplit(s, answer, answer.size() - cut.fromEnd, std::chrono::milliseconds(300));
                readRecord(s);  // CCS
                readRecord(s);  // Finished
                readRecord(s);  // the request
                Bytes content{0x00, 0x00};  // the VLESS response header
                const std::string hello = "hello";
                if (withVision) {
                    vision::appendFrame(content, &kUser, vision::Command::padding,
                                        reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size(), 10);
                } else {
                    content.insert(content.end(), hello.begin(), hello.end());
                }
                Bytes rec;
                peer.serverApplication().seal(tls::applicationData, content, rec);
                asio::write(s, asio::buffer(rec));
            });
            const auto start = Clock::now();
            auto got = run(io_, [&]() -> Task<std::string> {
                tcp::socket sock(io_);
                auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                                      server.port()),
                                                        noThrow);
                if (ec) co_return "connect: " + ec.message();
                Bytes first{'r', 'e', 'q'};
                auto codec = std::make_unique<vision::Codec>(kUser, tls::systemRandom());
                if (withVision) first = codec->writer.write(first.data(), first.size()).bytes;
                auto s = co_await reality::RealityStream::connect(std::move(sock), server.settings(),
                                                                  tls::systemRandom(), first);
                if (!s) co_return "handshake: " + s.error().text();
                std::unique_ptr<Stream> stream;
                if (withVision) {
                    auto parts = (*s)->detach();
                    stream = std::make_unique<vision::VisionStream>(std::move(parts.pump), std::move(parts.client),
                                                                    std::move(codec));
                } else {
                    stream = std::move(*s);
                }
                asio::steady_timer limit(io_, std::chrono::seconds(5));
                limit.async_wait([&](std::error_code e) {
                    if (!e) stream->close();
                });
                std::string text;
                while (text.find("hello") == std::string::npos) {
                    std::array<char, 256> buf;
                    IoResult r = co_await stream->readSome(asio::buffer(buf));
                    if (r.Error) co_return text + " read: " + r.Error.message();
                    text.append(buf.data(), r.Bytes);
                }
                limit.cancel();
                co_return text.substr(text.size() - 5);
            }());
            EXPECT_EQ(got, "hello");
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
        }
    }
}

// Our close_notify ends our direction only: what the server sends afterwards still
// arrives, then its own close_notify ends the stream.
TEST_F(RealityStreams, DataAfterOurCloseNotify) {
    ScriptedServer server([&](tcp::socket& s, tls::Peer& peer) {
        const Bytes answer = peer.respond(readRecord(s), kShape);
        asio::write(s, asio::buffer(answer));
        readRecord(s);  // CCS
        readRecord(s);  // Finished
        readRecord(s);  // the request
        readRecord(s);  // the client's close_notify
        Bytes out;
        const std::string text = "late answer";
        peer.serverApplication().seal(tls::applicationData, Bytes(text.begin(), text.end()), out);
        peer.serverApplication().seal(tls::alert, Bytes{1, 0}, out);
        asio::write(s, asio::buffer(out));
    });
    auto got = run(io_, [&]() -> Task<std::string> {
        tcp::socket sock(io_);
        co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), noThrow);
        Bytes request(3, 'r');
        auto s = co_await reality::RealityStream::connect(std::move(sock), server.settings(), tls::systemRandom(),
                                                          request);
        if (!s) co_return "handshake: " + s.error().text();
        co_await (*s)->shutdownWrite();
        std::string text;
        for (;;) {
            std::array<char, 256> buf;
            IoResult r = co_await (*s)->readSome(asio::buffer(buf));
            if (r.Error == asio::error::eof) co_return text;
            if (r.Error) co_return text + " read: " + r.Error.message();
            text.append(buf.data(), r.Bytes);
        }
    }());
    EXPECT_EQ(got, "late answer");
}

// A server that reads our hello and says nothing costs the handshake limit, not the idle
// limit, and says so.
TEST_F(RealityStreams, SilentServerMeetsTheHandshakeLimit) {
    ScriptedServer server([&](tcp::socket& s, tls::Peer&) { readRecord(s); });
    const auto start = Clock::now();
    auto got = run(io_, [&]() -> Task<std::string> {
        tcp::socket sock(io_);
        co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), noThrow);
        Bytes nothing;
        auto s = co_await reality::RealityStream::connect(std::move(sock), server.settings(), tls::systemRandom(),
                                                          nothing, reality::systemUnixClock(),
                                                          std::chrono::milliseconds(300));
        co_return s ? std::string("connected") : s.error().text();
    }());
    EXPECT_EQ(got, sformat(tls::texts::handshakeTimeout, 1));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::seconds(3));
}

// A TCP connect that gets no answer (the listener's queue is full, so its SYNs are
// dropped) ends at the connect limit with its own text.
TEST_F(RealityStreams, UnansweredConnectMeetsTheConnectLimit) {
    tcp::acceptor full(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    full.listen(0);
    const auto to = tcp::endpoint(asio::ip::make_address("127.0.0.1"), full.local_endpoint().port());
    // Connects started on a loop that never runs fill the queue and stay pending.
    asio::io_context idle;
    std::vector<std::unique_ptr<tcp::socket>> queued;
    for (int i = 0; i < 4; ++i) {
        queued.push_back(std::make_unique<tcp::socket>(idle));
        queued.back()->async_connect(to, [](std::error_code) {});
    }
    ErrorLog log;
    Dialer dialer(log, DialLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    const auto start = Clock::now();
    auto got = run(io_, [&]() -> Task<std::string> {
        auto s = co_await dialer.dialTcp(io_.get_executor(), Destination::fromIP(fromAsio(to.address()), to.port()),
                                         1);
        co_return s ? std::string("connected") : s.error().text();
    }());
    EXPECT_EQ(got, sformat(texts::connectTimeout, "127.0.0.1:" + std::to_string(to.port()), 1));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace orsan::proxy
