// GCC 12 at -O3 takes the coroutine frames' sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <memory>
#include <string>

#include "base/format.h"
#include "proxy/dispatcher.h"
#include "proxy/error_log.h"
#include "proxy/http_message.h"
#include "proxy/idle_watch.h"
#include "proxy/policy.h"
#include "proxy/registry.h"
#include "proxy/socket_stream.h"
#include "proxy/texts.h"

namespace orsan::proxy {
namespace {

using asio::ip::tcp;
namespace http = orsan::proxy::http;

constexpr std::string_view connectEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// quiet means the client left or stayed silent before sending a byte of a new request, so it gets
// no answer and no log record.
enum class HeadOutcome { ok, quiet, malformed, truncated, timeout };

// Completion handler of the spawned coroutines: an exception that escapes one of them is dropped
// here and does not reach the event loop.
void swallow(std::exception_ptr) {}

// Accepts HTTP proxy clients. Each connection runs serve(), which reads one request head at a time
// and either hands the socket to tunnel() for CONNECT or lets forward() carry a plain request and
// its response. The bytes read past a head stay in one buffer that is passed along, so bodies and
// following requests are not lost between these steps.
class HttpInbound : public Inbound {
public:
    // The acceptor gets a strand of its own, so the accept loop and the posted close never touch
    // it at the same time.
    HttpInbound(const InboundConfig& config, EngineContext& ctx)
        : config_(config), ctx_(ctx), acceptor_(asio::make_strand(ctx.Loop)) {}

    Failure start() override {
        std::error_code ec;
        // Each step runs only while ec is clear, so the check after the chain reports the first
        // failure.
        auto address = asio::ip::make_address(config_.Listen, ec);
        tcp::endpoint ep(address, config_.Port);
        if (!ec) acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            return Error(sformat(texts::listenFailed, Destination::fromHost(config_.Listen, config_.Port).toString(),
                                 ec.message()));
        }
        // Asked from the socket, because with a configured port of 0 the system picks the number.
        port_ = acceptor_.local_endpoint(ec).port();
        asio::co_spawn(acceptor_.get_executor(), acceptLoop(), swallow);
        return {};
    }

    void close() override {
        // Posted to the acceptor's strand, so close() returns before the acceptor is closed. The
        // handler uses this, so the object has to live until it has run.
        asio::post(acceptor_.get_executor(), [this] {
            std::error_code ec;
            acceptor_.close(ec);
        });
    }

    std::optional<std::uint16_t> port() const override { return port_; }

private:
    Task<void> acceptLoop() {
        for (;;) {
            // The new socket and its serve() coroutine share this executor, apart from the accept
            // loop's strand.
            auto strand = ctx_.connectionExecutor();
            auto [ec, socket] = co_await acceptor_.async_accept(strand, noThrow);
            // Closing the acceptor ends the pending accept with an error; this check comes first
            // so that a close stops the loop and is not retried as a passing failure.
            if (!acceptor_.is_open()) co_return;
            if (ec) {
                // Out of descriptors and the like: let connections end before trying again.
                asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
                co_await pause.async_wait(noThrow);
                continue;
            }
            asio::co_spawn(strand, serve(std::move(socket)), swallow);
        }
    }

    // Handles the requests of one client connection in turn, each with its own session ID, until
    // one of them ends the connection.
    Task<void> serve(tcp::socket socket) {
        auto level = ctx_.Policy.forLevel(config_.Http.UserLevel);
        std::string buffer;
        std::uint32_t id = newSessionID();
        for (;;) {
            http::Head head;
            std::string problem;
            HeadOutcome outcome = co_await readHead(socket, buffer, level.Handshake, head, problem);
            if (outcome == HeadOutcome::quiet) break;
            if (outcome == HeadOutcome::timeout) {
                co_await reply(socket, http::closingResponse(408, "Request Timeout"));
                break;
            }
            if (outcome != HeadOutcome::ok) {
                ctx_.Log.warning(id, sformat(texts::badRequest, problem));
                co_await reply(socket, http::closingResponse(400, "Bad Request"));
                break;
            }
            // Drops the head only. What remains is the start of the body, the next request, or
            // early tunnel data after CONNECT.
            buffer.erase(0, head.Size);
            if (head.Method == "CONNECT") {
                co_await tunnel(std::move(socket), std::move(buffer), head, id);
                // The socket now belongs to the tunnel, so the shutdown after the loop is skipped.
                co_return;
            }
            bool again = co_await forward(socket, buffer, head, id);
            if (!again) break;
            id = newSessionID();
        }
        std::error_code ec;
        // Ends the sending side before closing; errors are ignored, as the client may be gone
        // already.
        socket.shutdown(tcp::socket::shutdown_send, ec);
        socket.close(ec);
    }

    // Reads one request head within the handshake limit.
    Task<HeadOutcome> readHead(tcp::socket& socket, std::string& buffer, std::chrono::milliseconds limit,
                               http::Head& head, std::string& problem) {
        using namespace asio::experimental::awaitable_operators;
        // One timer covers the whole head, so a client sending a byte at a time gains no extra
        // time. On a kept connection it also bounds the wait for the next request.
        asio::steady_timer deadline(socket.get_executor(), limit);
        std::array<char, 8192> chunk;
        for (;;) {
            // Parsing comes before reading, because the buffer may already hold a complete request
            // left over from the previous round.
            http::Parsed parsed = http::parseRequest(buffer);
            if (parsed.Status == http::State::complete) {
                head = std::move(parsed.Message);
                co_return HeadOutcome::ok;
            }
            if (parsed.Status == http::State::malformed) {
                problem = parsed.Problem;
                co_return HeadOutcome::malformed;
            }
            auto r = co_await (socket.async_read_some(asio::buffer(chunk), noThrow) || deadline.async_wait(noThrow));
            // Index 1 is the deadline. Without a byte received this is an idle client; with part
            // of a head it is a timeout that gets a 408 answer.
            if (r.index() == 1) co_return buffer.empty() ? HeadOutcome::quiet : HeadOutcome::timeout;
            auto [ec, n] = std::get<0>(r);
            if (ec) {
                problem = "truncated request";
                co_return buffer.empty() ? HeadOutcome::quiet : HeadOutcome::truncated;
            }
            buffer.append(chunk.data(), n);
        }
    }

    Task<void> reply(tcp::socket& socket, std::string text) {
        co_await asio::async_write(socket, asio::buffer(text), noThrow);
    }

    Session session(const http::Authority& where, std::uint32_t id, const Executor& exec) const {
        Session s = Session::make(exec, config_.Tag, Network::tcp, Destination::fromHost(where.Host, where.Port));
        s.ID = id;
        s.InboundLevel = config_.Http.UserLevel;
        return s;
    }

    // Owns the socket from here on, so the connection closes with this coroutine or with the
    // stream it passes on.
    Task<void> tunnel(tcp::socket socket, std::string early, const http::Head& head, std::uint32_t id) {
        auto where = http::parseAuthority(head.Target, 80);
        if (!where) {
            ctx_.Log.warning(id, sformat(texts::badRequest, head.Target));
            co_await reply(socket, http::closingResponse(400, "Bad Request"));
            co_return;
        }
        // The success answer goes out before the outbound is dialled. A failed dial therefore
        // shows up at the client as a closed tunnel, not as an HTTP status.
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(connectEstablished), noThrow);
        (void)n;
        if (ec) co_return;
        Session s = session(*where, id, socket.get_executor());
        // The early bytes travel with the socket, so data the client sent right behind its CONNECT
        // head still reaches the server.
        co_await ctx_.Dispatch->dispatchStream(std::move(s),
                                               std::make_unique<SocketStream>(std::move(socket), std::move(early)));
    }

    // One plain request: true when the client connection carries on with the next one.
    Task<bool> forward(tcp::socket& socket, std::string& buffer, const http::Head& head, std::uint32_t id) {
        // A proxy request names its target as an absolute URL. With AllowTransparent, a bare path
        // is accepted too and the Host header supplies the server: path /a with Host h goes to h
        // and asks for /a.
        std::optional<http::AbsoluteTarget> target = http::parseAbsolute(head.Target);
        if (!target && config_.Http.AllowTransparent && head.find("Host") && !head.Target.empty() &&
            head.Target.front() == '/') {
            if (auto where = http::parseAuthority(*head.find("Host"), 80)) {
                target = http::AbsoluteTarget{*where, *head.find("Host"), head.Target};
            }
        }
        if (!target) {
            co_await reply(socket, http::closingResponse(400, "Bad Request"));
            co_return false;
        }
        auto body = http::requestBody(head);
        if (!body) {
            ctx_.Log.warning(id, sformat(texts::badRequest, "Content-Length"));
            co_await reply(socket, http::closingResponse(400, "Bad Request"));
            co_return false;
        }
        // copyBody() counts bytes and does not read chunk sizes, so it could not tell where a
        // chunked request ends and the next one begins.
        if (body->Kind == http::Framing::chunked) {
            co_await reply(socket, http::closingResponse(411, "Length Required"));
            co_return false;
        }
        // Only this header keeps the client connection open for another request; a client that
        // does not send it is closed after one exchange.
        bool keepAlive = head.hasToken("Proxy-Connection", "keep-alive");
        std::vector<http::Header> headers = head.Headers;
        http::removeHopByHop(headers);
        // The client's Host header is replaced by the target's, so the server sees exactly one.
        // The length test has to come first, since the comparison relies on equal lengths.
        std::erase_if(headers, [](const http::Header& h) { return h.Name.size() == 4 && strncasecmpAscii(h.Name, "Host"); });
        headers.insert(headers.begin(), {"Host", target->HostHeader});
        // The server connection serves a single request and is closed afterwards, whatever happens
        // to the client's.
        headers.push_back({"Connection", "close"});
        std::string request = http::serialize(head.Method + " " + target->Path + " HTTP/1.1", headers);

        Session s = session(target->Where, id, socket.get_executor());
        // Nothing has been sent to the client yet, so a failed dial can still be answered with a
        // 503.
        auto upstream = co_await ctx_.Dispatch->openStream(s);
        if (!upstream || !*upstream) {
            ctx_.Log.warning(id, sformat(texts::noResponse, target->Where.Host,
                                         upstream ? std::string("closed") : upstream.error().text()));
            co_await reply(socket, http::closingResponse(503, "Service Unavailable"));
            co_return false;
        }
        Stream& server = **upstream;
        // The exchange works on streams, so the socket is lent to one here and moved back below
        // for serve() to reuse or close.
        SocketStream client(std::move(socket));
        // openStream() does not return its tag, so the session is routed once more to find the
        // idle limit of the outbound.
        IdleWatch watch(client.socket().get_executor(),
                        ctx_.Dispatch->outboundLevel(ctx_.Dispatch->route(s)).ConnIdle);
        Exchange ex{client, server, watch, buffer, head.Method, id, target->Where.Host};
        using namespace asio::experimental::awaitable_operators;
        bool again = false;
        try {
            // Another request follows only if the exchange finished before the idle watch,
            // reported a whole response, and the client asked for keep-alive. The loser of the
            // race has ended before the code goes on, so ex can refer to locals.
            auto r = co_await (exchange(ex, request, *body) || watch.run());
            again = r.index() == 0 && std::get<0>(r) && keepAlive;
        } catch (const std::exception&) {
        }
        server.close();
        socket = std::move(client.socket());
        co_return again;
    }

    // Precondition: b is at least as long as a, since only the length of a bounds the loop.
    static bool strncasecmpAscii(std::string_view a, std::string_view b) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
                return false;
            }
        }
        return true;
    }

    // What the steps of one exchange share. The references point into the frames of forward() and
    // serve(), which wait for the exchange to end.
    struct Exchange {
        SocketStream& client;
        Stream& server;
        IdleWatch& watch;
        std::string& buffer;  // client bytes read past the head
        std::string method;
        std::uint32_t id;
        std::string host;
    };

    // Copies exactly length bytes (or to the end when length is null), the pending bytes
    // first. False when the source ended early or a write failed.
    static Task<bool> copyBody(Stream& from, Stream& to, std::string& pending, std::optional<std::uint64_t> length,
                               IdleWatch& watch) {
        // Without a length the counter starts at the largest 64-bit value, so in practice the end
        // of the source stops the loop.
        std::uint64_t left = length.value_or(~0ull);
        // With a length of 10 and 4 pending bytes, 4 are written and 6 are left to read. With 15
        // pending bytes, 10 are written and the other 5 stay for the next request.
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, pending.size()));
        if (take > 0) {
            std::error_code ec = co_await to.write(asio::buffer(pending.data(), take));
            if (ec) co_return false;
            pending.erase(0, take);
            left -= take;
            watch.poke();
        }
        std::vector<char> chunk(16384);
        while (left > 0) {
            // Never asks for more than the body still needs; a larger read from the client could
            // swallow the start of its next request.
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            IoResult r = co_await from.readSome(asio::buffer(chunk.data(), want));
            // No bytes means the source has ended. That is a proper finish only when no length was
            // given and the reason is a plain end of stream; a counted body is then short.
            if (r.Bytes == 0) co_return !length && r.Error == asio::error::eof;
            watch.poke();
            std::error_code ec = co_await to.write(asio::buffer(chunk.data(), r.Bytes));
            if (ec) co_return false;
            left -= r.Bytes;
            watch.poke();
        }
        co_return true;
    }

    // The stream's own account of the failure, else the system's words.
    static std::string whyNoAnswer(const Stream& server, std::error_code ec) {
        // Read the failure before anything else is done with the stream, and fall back to the
        // error code when it has none.
        Failure f = server.failure();
        return f ? f->text() : ec.message();
    }

    // Logs the reason but tells the client only that the service is unavailable. A failed write is
    // ignored because the callers end the connection anyway.
    Task<void> noAnswer(Exchange& ex, std::string why) {
        ctx_.Log.warning(ex.id, sformat(texts::noResponse, ex.host, why));
        std::string text = http::closingResponse(503, "Service Unavailable");
        std::error_code ec = co_await ex.client.write(asio::buffer(text));
        (void)ec;
    }

    // Sends the request, relays the response; true when its length was known and it
    // arrived whole.
    Task<bool> exchange(Exchange& ex, std::string request, http::Body body) {
        // The request head and then the whole body are sent before the first read of the response.
        std::error_code ec = co_await ex.server.write(asio::buffer(request));
        if (ec) {
            std::string why = whyNoAnswer(ex.server, ec);
            co_await noAnswer(ex, std::move(why));
            co_return false;
        }
        if (body.Kind == http::Framing::length) {
            bool sent = co_await copyBody(ex.client, ex.server, ex.buffer, body.Length, ex.watch);
            // The body broke off or the server stopped taking it; no answer is written and the
            // client connection ends.
            if (!sent) co_return false;
        }
        std::string pending;
        std::vector<char> chunk(16384);
        for (;;) {
            // An empty or partial head parses as incomplete, which leads to a read and another try
            // with all bytes gathered so far.
            http::Parsed parsed = http::parseResponse(pending);
            if (parsed.Status == http::State::malformed) {
                co_await noAnswer(ex, parsed.Problem);
                co_return false;
            }
            if (parsed.Status == http::State::incomplete) {
                IoResult r = co_await ex.server.readSome(asio::buffer(chunk));
                if (r.Bytes == 0) {
                    std::string why = whyNoAnswer(ex.server, r.Error);
                    co_await noAnswer(ex, std::move(why));
                    co_return false;
                }
                ex.watch.poke();
                pending.append(chunk.data(), r.Bytes);
                continue;
            }
            http::Head& resp = parsed.Message;
            // Interim answers such as 100 are passed on unchanged, and the loop goes on to the
            // final one. 101 is left out because no further HTTP response follows it.
            if (resp.Status / 100 == 1 && resp.Status != 101) {
                ec = co_await ex.client.write(asio::buffer(pending.data(), resp.Size));
                if (ec) co_return false;
                pending.erase(0, resp.Size);
                continue;
            }
            pending.erase(0, resp.Size);
            // The request method matters here: the answer to a HEAD request has no body even when
            // it states a length.
            auto framing = http::responseBody(resp, ex.method);
            if (!framing) {
                co_await noAnswer(ex, "Content-Length");
                co_return false;
            }
            // With a known length the client can tell where the response ends, so its connection
            // may stay open. Otherwise the response is sent with a close.
            bool known = framing->Kind == http::Framing::none || framing->Kind == http::Framing::length;
            http::removeHopByHop(resp.Headers);
            if (known) {
                resp.Headers.push_back({"Proxy-Connection", "keep-alive"});
                resp.Headers.push_back({"Connection", "keep-alive"});
                resp.Headers.push_back({"Keep-Alive", "timeout=60"});
            } else {
                // The chunks are copied through as they arrive, so the header that describes them
                // has to be put back after the hop-by-hop headers are removed.
                if (framing->Kind == http::Framing::chunked) resp.Headers.push_back({"Transfer-Encoding", "chunked"});
                resp.Headers.push_back({"Connection", "close"});
            }
            std::string status = resp.Version;
            status += ' ';
            status += std::to_string(resp.Status);
            if (!resp.Reason.empty()) {
                status += ' ';
                status += resp.Reason;
            }
            std::string text = http::serialize(status, resp.Headers);
            ec = co_await ex.client.write(asio::buffer(text));
            if (ec) co_return false;
            if (known) {
                bool whole = co_await copyBody(ex.server, ex.client, pending, framing->Length, ex.watch);
                // A response cut short returns false, so the client sees the connection close and
                // does not wait for the missing bytes.
                co_return whole;
            }
            // The result makes no difference: the client was told that the connection closes, so
            // it ends in either case.
            bool ignored = co_await copyBody(ex.server, ex.client, pending, std::nullopt, ex.watch);
            (void)ignored;
            co_return false;
        }
    }

    InboundConfig config_;
    // Held by reference, unlike the copied config, so the context has to outlive the inbound and
    // its connections.
    EngineContext& ctx_;
    tcp::acceptor acceptor_;
    // Empty until start() has bound the acceptor.
    std::optional<std::uint16_t> port_;
};

}  // namespace

void registerHttpInbound(Registry& registry) {
    registry.addInbound("http", [](const InboundConfig& config, EngineContext& ctx)
                                    -> Result<std::unique_ptr<Inbound>> {
        return std::unique_ptr<Inbound>(new HttpInbound(config, ctx));
    });
}

}  // namespace orsan::proxy
