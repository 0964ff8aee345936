// GCC 12 at -O3 takes the coroutine frames' sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "proxy/observatory_probe.h"

#include <algorithm>
#include <future>

#include "platform/http.h"
#include "proxy/dispatcher.h"
#include "proxy/http_message.h"
#include "proxy/registry.h"
#include "proxy/socket_stream.h"

namespace orsan::proxy {

namespace {

using asio::ip::tcp;

// Goes with Alive = false and is far above the probe limit, so a dead outbound does not look fast
// to a reader of the delay alone.
constexpr std::chrono::milliseconds deadDelay{99999999};

// Selectors are prefixes: "eu" selects "eu-1" but not "us-eu", and an empty selector selects every
// tag.
bool selected(const std::string& tag, const std::vector<std::string>& selectors) {
    return std::any_of(selectors.begin(), selectors.end(),
                       [&](const std::string& s) { return tag.compare(0, s.size(), s) == 0; });
}

// Completion handler for co_spawn: an exception that leaves a connection's coroutine ends there
// and does not reach the thread running the loop.
void swallow(std::exception_ptr) {}

// A loopback CONNECT endpoint whose every tunnel goes through one outbound, for the life
// of one probe.
class ProbeGate {
public:
    ProbeGate(EngineContext& ctx, std::string tag, std::chrono::milliseconds limit)
        : ctx_(ctx), tag_(std::move(tag)), limit_(limit), acceptor_(asio::make_strand(ctx.Loop)) {}

    // Port 0 lets the system choose a free port, so probes running side by side do not collide.
    // The acceptor is set up before the coroutine starts, so nothing else uses it yet.
    std::optional<std::uint16_t> open() {
        std::error_code ec;
        tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(8, ec);
        if (ec) return std::nullopt;
        auto port = acceptor_.local_endpoint(ec).port();
        asio::co_spawn(acceptor_.get_executor(), acceptLoop(), swallow);
        return port;
    }

    // The accept loop uses the acceptor on its strand, so closing is posted there too. The handler
    // captures locals by reference, hence the wait. Calling this on the loop's own thread would
    // block the thread that has to run the handler.
    void close() {
        std::promise<void> done;
        asio::post(acceptor_.get_executor(), [&] {
            std::error_code ec;
            acceptor_.close(ec);
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    Task<void> acceptLoop() {
        for (;;) {
            // Chosen before the accept, so the new socket belongs from the start to the loop that
            // will serve it.
            auto strand = ctx_.connectionExecutor();
            auto [ec, socket] = co_await acceptor_.async_accept(strand, noThrow);
            if (ec || !acceptor_.is_open()) co_return;
            asio::co_spawn(strand, bounded(std::move(socket), ctx_, tag_, limit_), swallow);
        }
    }

    // A tunnel lasts no longer than its probe: a server that stalls the handshake would
    // otherwise hold the dial for the whole idle limit after the probe gave up.
    static Task<void> bounded(tcp::socket socket, EngineContext& ctx, std::string tag,
                              std::chrono::milliseconds limit) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(socket.get_executor(), limit);
        // The operator finishes with whichever side ends first and cancels the other, so the timer
        // cuts off a slow tunnel and a finished tunnel drops the timer.
        co_await (serve(std::move(socket), ctx, std::move(tag)) || timer.async_wait(asio::use_awaitable));
    }

    // The context and tag are copied in: the tunnel may outlive the gate.
    static Task<void> serve(tcp::socket socket, EngineContext& ctx, std::string tag) {
        std::string buffer;
        std::array<char, 4096> chunk;
        http::Parsed parsed;
        for (;;) {
            // Parses the whole buffer again after each read; the first pass sees an empty buffer,
            // which counts as incomplete. The size limit here is lower than the parser's own.
            parsed = http::parseRequest(buffer);
            if (parsed.Status != http::State::incomplete || buffer.size() > 16384) break;
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), noThrow);
            if (ec) co_return;
            buffer.append(chunk.data(), n);
        }
        if (parsed.Status != http::State::complete || parsed.Message.Method != "CONNECT") co_return;
        auto where = http::parseAuthority(parsed.Message.Target, 443);
        if (!where) co_return;
        // Removes the head but keeps what the client sent after it, which is passed on with the
        // stream as the tunnel's first bytes.
        buffer.erase(0, parsed.Message.Size);
        static constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
        // Success is reported before the outbound is dialled, so a failed dial shows to the client
        // as a broken tunnel, not as an HTTP error.
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(established), noThrow);
        (void)n;
        if (ec) co_return;
        // The session takes the socket's executor, so it has to be made before the socket is moved
        // into the stream.
        Session s = Session::make(socket.get_executor(), "observatory", Network::tcp,
                                  Destination::fromHost(where->Host, where->Port));
        s.ForcedOutbound = tag;
        co_await ctx.Dispatch->dispatchStream(std::move(s),
                                              std::make_unique<SocketStream>(std::move(socket), std::move(buffer)));
    }

    EngineContext& ctx_;
    std::string tag_;
    std::chrono::milliseconds limit_;
    tcp::acceptor acceptor_;
};

}  // namespace

ProbingObservatory::ProbingObservatory(ObservatoryConfig config, std::vector<std::string> outboundTags,
                                       Prober prober, Clock& clock)
    : config_(std::move(config)), prober_(std::move(prober)), clock_(clock) {
    // Sorting makes the probe order depend on the tags and not on their order in the
    // configuration.
    std::sort(outboundTags.begin(), outboundTags.end());
    for (auto& tag : outboundTags)
        if (selected(tag, config_.SubjectSelector)) subjects_.push_back(tag);
}

ProbingObservatory::~ProbingObservatory() { close(); }

// Starts no thread when nothing is selected, and no second one while the first is still joinable.
Failure ProbingObservatory::start() {
    if (!subjects_.empty() && !thread_.joinable()) thread_ = std::thread([this] { loop(); });
    return std::nullopt;
}

// A probe under way is not interrupted, as the prober gets no stop signal, so the join can last
// until that probe ends.
void ProbingObservatory::close() {
    stop_.fire();
    if (thread_.joinable()) thread_.join();
}

// Returns a copy made under the lock, so the caller can go through it while probes record new
// results.
std::vector<OutboundStatus> ProbingObservatory::statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
}

int ProbingObservatory::rounds() const {
    std::lock_guard lock(mu_);
    return rounds_;
}

// Replaces an existing entry in place, so its position still reflects when the first result came
// in. The least-ping choice relies on that order for ties.
void ProbingObservatory::record(const OutboundStatus& status) {
    std::lock_guard lock(mu_);
    for (auto& s : statuses_) {
        if (s.Tag == status.Tag) {
            s = status;
            return;
        }
    }
    statuses_.push_back(status);
}

void ProbingObservatory::loop() {
    while (!stop_.fired()) {
        if (config_.EnableConcurrency) {
            // Each result counts as soon as it is in: a slow or stalled probe holds back
            // only the round's end, and ties go to the first answer.
            std::vector<std::future<void>> probes;
            for (const auto& tag : subjects_)
                probes.push_back(std::async(std::launch::async, [this, tag] { record(prober_(tag)); }));
            // wait() does not rethrow: if a probe throws, its subject keeps the status it had
            // before.
            for (auto& p : probes) p.wait();
        } else {
            for (const auto& tag : subjects_) {
                record(prober_(tag));
                // Comparing addresses finds the last subject, even if two tags are equal. Its
                // pause is the one at the end of the round, so three subjects make three pauses
                // per round. A true result means stop, and the unfinished round is not counted.
                if (&tag != &subjects_.back() && clock_.waitFor(stop_, config_.ProbeInterval)) return;
            }
        }
        {
            std::lock_guard lock(mu_);
            ++rounds_;
        }
        if (clock_.waitFor(stop_, config_.ProbeInterval)) return;
    }
}

// The returned function keeps a reference to the context, which must outlive it, and copies of the
// rest. It blocks its caller until the answer or the time limit, and the engine's loops must be
// running to serve the gate. Each call opens its own gate, so calls can overlap.
Prober httpsProber(EngineContext& ctx, std::string probeURL, std::chrono::milliseconds limit) {
    return [&ctx, probeURL, limit](const std::string& tag) {
        OutboundStatus status{tag, false, deadDelay};
        ProbeGate gate(ctx, tag, limit);
        auto port = gate.open();
        if (!port) return status;
        platform::httpOptions options;
        options.timeout = limit;
        options.proxy = "http://127.0.0.1:" + std::to_string(*port);
        // The gate serves this one probe, so there would be no later request to reuse the
        // connection for.
        options.keepAlive = false;
        platform::HttpClient client(options);
        auto began = std::chrono::steady_clock::now();
        // Any answer in time, whatever its status, means the outbound carries traffic.
        auto answer = client.status(probeURL);
        // Taken before the gate is closed, so the delay covers connecting, the tunnel and the
        // answer but not the clean-up.
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        gate.close();
        if (answer) status = {tag, true, took};
        return status;
    };
}

namespace {

// Per connection, the alive candidate with the smallest delay; ties go to the one whose
// first result came first.
class LeastPingStrategy final : public BalancingStrategy {
public:
    explicit LeastPingStrategy(const Observatory* watch) : watch_(watch) {}

    // Returns an empty string when there is no observatory or no candidate is known to be alive,
    // for instance before the first results.
    std::string pick(const std::vector<std::string>& candidates) override {
        if (!watch_) return {};
        std::string best;
        std::chrono::milliseconds bestDelay{};
        for (const auto& s : watch_->statuses()) {
            if (!s.Alive || std::find(candidates.begin(), candidates.end(), s.Tag) == candidates.end()) continue;
            // The strict comparison keeps the earlier entry: with a at 120 ms, b at 80 and c at
            // 80, b is chosen. Testing best.empty() first keeps the initial bestDelay of zero from
            // beating real delays.
            if (best.empty() || s.Delay < bestDelay) best = s.Tag, bestDelay = s.Delay;
        }
        return best;
    }

private:
    const Observatory* watch_;
};

}  // namespace

std::unique_ptr<BalancingStrategy> makeLeastPing(const Observatory* watch) {
    return std::make_unique<LeastPingStrategy>(watch);
}

void registerLeastPing(Registry& registry) {
    registry.addStrategy("leastping", [](const BalancerConfig&, EngineContext& ctx)
                                          -> Result<std::unique_ptr<BalancingStrategy>> {
        // Reads the observatory at the moment the strategy is made, so it has to exist by then; a
        // null one is accepted and leads to empty picks.
        return makeLeastPing(ctx.Watch);
    });
    registry.setObservatory([](const ObservatoryConfig& config, EngineContext& ctx)
                                -> Result<std::unique_ptr<Observatory>> {
        // Passes the tags of all outbounds; the constructor narrows them down to the selected
        // ones.
        std::vector<std::string> tags;
        for (const auto& o : ctx.Document.Outbounds) tags.push_back(o.Tag);
        return std::unique_ptr<Observatory>(new ProbingObservatory(
            config, tags, httpsProber(ctx, config.ProbeURL, std::chrono::milliseconds(5000))));
    });
}

}  // namespace orsan::proxy
