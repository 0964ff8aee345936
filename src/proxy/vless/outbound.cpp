#include <chrono>

#include "base/format.h"
#include "proxy/dialer.h"
#include "proxy/error_log.h"
#include "proxy/reality/stream.h"
#include "proxy/registry.h"
#include "proxy/socket_stream.h"
#include "proxy/texts.h"
#include "proxy/vision/stream.h"
#include "proxy/vless/mux.h"
#include "proxy/vless/texts.h"
#include "proxy/vless/vless.h"

// The "vless" outbound: TCP to the server through the engine's dialer, REALITY (or no
// security), the VLESS request header, then the relayed bytes. UDP flows share one mux
// connection (command 0x03), or with packetEncoding "none" each flow has its own
// connection with command 0x02 and length-prefixed datagrams to one destination.
namespace orsan::proxy {
namespace {

// Strips the response header off the front of the downstream bytes.
class VlessStream : public Stream {
public:
    explicit VlessStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}

    Task<IoResult> readSome(asio::mutable_buffer buffer) override {
        for (;;) {
            IoResult r = co_await inner_->readSome(buffer);
            const bool answered = response_.status() == vless::ResponseReader::Status::done;
            if ((r.Error == asio::error::eof || r.Error == asio::error::connection_reset) && !answered && !ended_) {
                // The server read our request and hung up while we still had more to say
                // (a reset when our data was still unread there): it did not take us. After
                // our own end an unanswered close is ordinary: an unused connection.
                failure_ = Error(sformat(vless::texts::closedAfterRequest, r.Error.message()));
            }
            if (r.Error || answered) {
                co_return r;
            }
            auto* data = static_cast<std::uint8_t*>(buffer.data());
            std::size_t used = 0;
            auto status = response_.feed(data, r.Bytes, used);
            if (status == vless::ResponseReader::Status::failed) {
                failure_ = Error(vless::texts::badResponse);
                co_return IoResult{asio::error::connection_refused, 0};
            }
            if (status == vless::ResponseReader::Status::done && used < r.Bytes) {
                std::memmove(data, data + used, r.Bytes - used);
                co_return IoResult{{}, r.Bytes - used};
            }
        }
    }
    Task<std::error_code> write(asio::const_buffer data) override { return inner_->write(data); }
    Task<void> shutdownWrite() override {
        ended_ = true;
        return inner_->shutdownWrite();
    }
    void close() override { inner_->close(); }
    Failure failure() const override { return failure_ ? failure_ : inner_->failure(); }
    std::uint64_t delivered() override { return inner_->delivered(); }

private:
    std::unique_ptr<Stream> inner_;
    vless::ResponseReader response_;
    Failure failure_;
    bool ended_ = false;
};

// Plain UDP over one VLESS connection: every datagram goes to the one destination of the
// request header, and every reply is attributed to it.
class VlessPackets : public PacketSession {
public:
    VlessPackets(std::unique_ptr<Stream> stream, Destination target)
        : stream_(std::move(stream)), target_(std::move(target)), buf_(16384) {}

    Task<std::error_code> send(const Destination& peer, asio::const_buffer data) override {
        if (!(peer == target_)) {
            co_return std::error_code{};  // another destination cannot travel here
        }
        vless::Bytes frame;
        if (!vless::appendDatagram(frame, static_cast<const std::uint8_t*>(data.data()), data.size())) {
            co_return std::error_code{};  // empty or too large for the server: dropped
        }
        co_return co_await stream_->write(asio::buffer(frame));
    }

    Task<Datagram> receive(asio::mutable_buffer buffer) override {
        vless::Bytes d;
        while (!reader_.next(d)) {
            IoResult r = co_await stream_->readSome(asio::buffer(buf_));
            if (r.Error) {
                co_return Datagram{r.Error, 0, target_};
            }
            reader_.feed(buf_.data(), r.Bytes);
        }
        const std::size_t n = std::min(d.size(), buffer.size());
        std::memcpy(buffer.data(), d.data(), n);
        co_return Datagram{{}, n, target_};
    }

    void close() override { stream_->close(); }

private:
    std::unique_ptr<Stream> stream_;
    Destination target_;
    vless::DatagramReader reader_;
    std::vector<std::uint8_t> buf_;
};

// The flow's parts for one connection; the padding-only first frame joins the header.
std::unique_ptr<vision::Codec> startVision(const vision::UserId& id, vless::Bytes& header) {
    auto codec = std::make_unique<vision::Codec>(id, tls::systemRandom());
    auto first = codec->writer.write(nullptr, 0);
    header.insert(header.end(), first.bytes.begin(), first.bytes.end());
    return codec;
}

std::unique_ptr<Stream> visionStream(reality::RealityStream& s, std::unique_ptr<vision::Codec> codec) {
    auto parts = s.detach();
    return std::make_unique<vision::VisionStream>(std::move(parts.pump), std::move(parts.client), std::move(codec));
}

class VlessOutbound : public Outbound {
public:
    VlessOutbound(const OutboundConfig& config, EngineContext& ctx)
        : config_(config), muxExec_(ctx.connectionExecutor()), dialer_(ctx.Dial), log_(ctx.Log) {}
    ~VlessOutbound() override { close(); }

    // A host name of the server is looked up now, once: later lookups could go through
    // the tunnel this engine serves.
    Failure start() override {
        const std::string& flow = config_.Vless.User.Flow;
        vision_ = flow == "xtls-rprx-vision" || flow == "xtls-rprx-vision-udp443";
        refuseUdp443_ = flow == "xtls-rprx-vision";
        if (config_.Vless.PacketEncoding != "none") {
            mux_ = std::make_shared<MuxClient>(
                muxExec_,
                [this](Executor exec, platform::RawSocket* handle) -> Task<Result<std::unique_ptr<Stream>>> {
                    Session s = Session::make(exec, "", Network::udp, Destination::fromHost("v1.mux.cool", 666));
                    co_return co_await connect(s, vless::Command::mux, handle);
                },
                log_);
        }
        if (vision_ && config_.Stream.Security != "reality") {
            return Error(vless::texts::visionNeedsReality);
        }
        if (config_.Stream.Security == "reality") {
            auto version = reality::parseVersion(config_.Stream.Reality.Version);
            if (!version) {
                return Error(sformat(vless::texts::badVersion, config_.Stream.Reality.Version));
            }
            reality_.version = *version;
            reality_.publicKey = config_.Stream.Reality.PublicKeyBytes;
            if (Failure f = reality::checkServerKey(reality_.publicKey)) {
                return f;
            }
            reality_.shortId = config_.Stream.Reality.ShortIDBytes;
            reality_.profile = config_.Stream.Reality.Fingerprint == "hellochrome_120" ? tls::HelloProfile::chrome120
                                                                                       : tls::HelloProfile::chrome133;
            // No server name means the address, which for an IP literal sends no SNI.
            reality_.serverName =
                config_.Stream.Reality.ServerName.empty() ? config_.Vless.Address : config_.Stream.Reality.ServerName;
        }
        const Destination server = Destination::fromHost(config_.Vless.Address, config_.Vless.Port);
        if (server.IP) {
            servers_.push_back(*server.IP);
            return {};
        }
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        std::error_code ec;
        auto results = resolver.resolve(server.Domain, std::to_string(server.Port), ec);
        for (const auto& r : results) servers_.push_back(fromAsio(r.endpoint().address()));
        if (servers_.empty()) {
            // The engine still starts; every connection through here fails with this.
            resolveError_ = Error(sformat(texts::resolveFailed, server.Domain, ec ? ec.message() : std::string()));
            log_.warning(0, resolveError_->text());
        }
        return {};
    }

    Task<Result<std::unique_ptr<Stream>>> dialStream(const Session& session) override {
        co_return co_await connect(session, vless::Command::tcp);
    }

    // The shared connection carries the flow under Vision too; a Vision user's flow of its
    // own goes as plain command 0x02 without the flow, which the server accepts. UDP to
    // port 443 is refused before dialling, so that browsers give up QUIC for TCP, which
    // Vision carries well.
    Task<Result<std::unique_ptr<PacketSession>>> openPackets(const Session& session) override {
        if (refuseUdp443_ && session.Target.Port == 443) {
            co_return Error(vless::texts::visionUdp443);
        }
        if (resolveError_) {
            co_return *resolveError_;
        }
        if (mux_) {
            co_return co_await mux_->open(session);
        }
        auto stream = co_await connect(session, vless::Command::udp);
        if (!stream) {
            co_return stream.error();
        }
        co_return std::unique_ptr<PacketSession>(new VlessPackets(std::move(*stream), session.Target));
    }

    std::uint32_t userLevel() const override { return config_.Vless.User.Level; }

    void close() override {
        if (mux_) mux_->close();
    }

private:
    // Up to five TCP attempts, 0, 200, 400, 600 and 800 ms apart after failures. A failed
    // REALITY handshake is not retried: repeating it would only make us easier to spot.
    // handle, when given, gets the TCP socket's system handle.
    Task<Result<std::unique_ptr<Stream>>> connect(const Session& session, vless::Command command,
                                                  platform::RawSocket* handle = nullptr) {
        if (resolveError_) {
            co_return *resolveError_;
        }
        const bool vision = vision_ && command != vless::Command::udp;
        vless::Request request{config_.Vless.User.UUID, vision ? "xtls-rprx-vision" : "", command,
                               session.Target.host(), session.Target.Port};
        auto header = vless::encodeRequest(request);
        if (!header) {
            co_return header.error();
        }
        std::optional<asio::ip::tcp::socket> socket;
        std::optional<Error> last;
        for (int attempt = 0; attempt < 5 && !socket; ++attempt) {
            if (attempt > 0) {
                asio::steady_timer pause(session.Exec, std::chrono::milliseconds(200 * attempt));
                co_await pause.async_wait(noThrow);
            }
            for (const auto& ip : servers_) {
                auto s = co_await dialer_.dialTcp(session.Exec, Destination::fromIP(ip, config_.Vless.Port), session.ID);
                if (s) {
                    socket.emplace(std::move(*s));
                    break;
                }
                last = s.error();
            }
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                break;
            }
        }
        if (!socket) {
            co_return last ? *last : Error(sformat(texts::dialFailed, config_.Vless.Address, ""));
        }
        if (handle) *handle = static_cast<platform::RawSocket>(socket->native_handle());
        co_return co_await secure(std::move(*socket), std::move(*header), session.ID, vision);
    }

    // The security layer over the connected socket, with the request header sent.
    Task<Result<std::unique_ptr<Stream>>> secure(asio::ip::tcp::socket socket, vless::Bytes header,
                                                 std::uint32_t sessionID, bool vision) {
        if (config_.Stream.Security == "reality") {
            // With Vision the header goes with a padding-only first frame, in the record
            // after our Finished: the server's first read then holds the header and the
            // frame's user id together.
            std::unique_ptr<vision::Codec> codec = vision ? startVision(config_.Vless.User.UUID, header) : nullptr;
            auto s = co_await reality::RealityStream::connect(std::move(socket), reality_, tls::systemRandom(),
                                                              std::move(header), reality::systemUnixClock(),
                                                              dialer_.limits().Handshake);
            if (!s) {
                log_.warning(sessionID, s.error().text());
                co_return s.error();
            }
            co_return vision ? visionStream(**s, std::move(codec)) : std::unique_ptr<Stream>(new VlessStream(std::move(*s)));
        }
        auto plain = std::make_unique<SocketStream>(std::move(socket));
        std::error_code ec = co_await plain->write(asio::buffer(header));
        if (ec) {
            co_return Error(sformat(texts::dialFailed, config_.Vless.Address, ec.message()));
        }
        co_return std::unique_ptr<Stream>(new VlessStream(std::move(plain)));
    }

    OutboundConfig config_;
    Executor muxExec_;  // where the shared UDP connection lives
    const Dialer& dialer_;
    const ErrorLog& log_;
    reality::Settings reality_;
    std::vector<IpAddress> servers_;
    std::optional<Error> resolveError_;
    bool vision_ = false;
    bool refuseUdp443_ = false;
    std::shared_ptr<MuxClient> mux_;
};

}  // namespace

void registerVless(Registry& registry) {
    registry.addOutbound("vless", [](const OutboundConfig& config, EngineContext& ctx)
                                      -> Result<std::unique_ptr<Outbound>> {
        return std::unique_ptr<Outbound>(new VlessOutbound(config, ctx));
    });
}

}  // namespace orsan::proxy
