// The "tun" inbound: a TUN device, the userspace stack over it, and every flow the stack
// accepts handed to the dispatcher, with the destination sniffed from the first bytes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "platform/tun.h"
#include "proxy/dispatcher.h"
#include "proxy/error_log.h"
#include "proxy/inbound.h"
#include "proxy/registry.h"
#include "proxy/tun/netstack.h"
#include "proxy/tun/sniff.h"

namespace orsan::proxy {

namespace {

using tun::Endpoint;
using tun::Netstack;
using tun::TcpFlow;
using tun::UdpSession;

constexpr auto sniffBudget = std::chrono::milliseconds(200);
constexpr std::size_t sniffLimit = 32 * 1024;

// Wakes one waiting coroutine of a flow; all on the stack's thread.
class Waker {
public:
    explicit Waker(Executor exec) : timer_(exec) {}
    // Waits until wake() or the deadline; false when the waiting operation was cancelled.
    Task<bool> wait(std::chrono::steady_clock::time_point deadline =
                        std::chrono::steady_clock::time_point::max()) {
        timer_.expires_at(deadline);
        co_await timer_.async_wait(noThrow);
        auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() == asio::cancellation_type::none;
    }
    void wake() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

// A Stream over one TCP flow of the stack. Bytes already taken by sniffing come first.
class FlowStream : public Stream {
public:
    FlowStream(Executor exec, std::shared_ptr<TcpFlow> flow)
        : flow_(std::move(flow)), reader_(exec), writer_(exec) {
        flow_->setNotify([this] {
            reader_.wake();
            writer_.wake();
        });
    }
    ~FlowStream() override {
        flow_->setNotify(nullptr);
        flow_->close();
    }

    void setPrefix(std::vector<std::uint8_t> prefix) { prefix_ = std::move(prefix); }

    Task<IoResult> readSome(asio::mutable_buffer buffer) override {
        auto* out = static_cast<std::uint8_t*>(buffer.data());
        for (;;) {
            if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
            if (prefixUsed_ < prefix_.size()) {
                std::size_t n = std::min(buffer.size(), prefix_.size() - prefixUsed_);
                std::copy_n(prefix_.begin() + static_cast<std::ptrdiff_t>(prefixUsed_), n, out);
                prefixUsed_ += n;
                // Read once; an idle connection keeps no buffer for them.
                if (prefixUsed_ == prefix_.size()) {
                    std::vector<std::uint8_t>().swap(prefix_);
                    prefixUsed_ = 0;
                }
                co_return IoResult{{}, n};
            }
            if (std::size_t n = flow_->read(std::span(out, buffer.size()))) co_return IoResult{{}, n};
            if (flow_->readDone()) {
                std::error_code end = asio::error::eof;
                if (flow_->reset()) end = asio::error::connection_reset;
                co_return IoResult{end, 0};
            }
            if (!co_await reader_.wait()) co_return IoResult{asio::error::operation_aborted, 0};
        }
    }

    Task<std::error_code> write(asio::const_buffer data) override {
        auto* p = static_cast<const std::uint8_t*>(data.data());
        std::size_t left = data.size();
        while (left > 0) {
            if (closed_) co_return asio::error::operation_aborted;
            if (flow_->gone()) co_return asio::error::broken_pipe;
            std::size_t n = flow_->write(std::span(p, left));
            p += n;
            left -= n;
            if (left > 0 && n == 0 && !co_await writer_.wait()) co_return asio::error::operation_aborted;
        }
        co_return std::error_code{};
    }

    Task<void> shutdownWrite() override {
        flow_->shutdownWrite();
        co_return;
    }

    void close() override {
        closed_ = true;
        reader_.wake();
        writer_.wake();
        // What was written still goes out, then FIN (RST when client bytes are unread).
        flow_->close();
    }

    // Reads into the sniff buffer until a result, a mismatch, the end or the deadline.
    Task<tun::SniffResult> sniff(bool http, bool tls) {
        auto deadline = std::chrono::steady_clock::now() + sniffBudget;
        tun::SniffResult result;
        result.Status = tun::SniffStatus::needMore;
        while (prefix_.size() < sniffLimit) {
            std::size_t old = prefix_.size();
            prefix_.resize(old + std::min(flow_->readable(), sniffLimit - old));
            flow_->read(std::span(prefix_).subspan(old));
            if (prefix_.size() > old) {
                result = tun::sniff(prefix_, http, tls);
                if (result.Status != tun::SniffStatus::needMore) break;
            }
            if (flow_->readDone() || std::chrono::steady_clock::now() >= deadline) break;
            if (!co_await reader_.wait(deadline)) break;
        }
        co_return result;
    }

private:
    std::shared_ptr<TcpFlow> flow_;
    Waker reader_, writer_;
    std::vector<std::uint8_t> prefix_;
    std::size_t prefixUsed_ = 0;
    bool closed_ = false;
};

Endpoint endpointOf(const Destination& d, const Endpoint& fallback) {
    if (!d.IP) return fallback;
    return {*d.IP, d.Port};
}

// The inbound side of one UDP session: client datagrams in, replies out.
class SessionPackets : public PacketSession {
public:
    SessionPackets(Executor exec, std::shared_ptr<UdpSession> session)
        : session_(std::move(session)), reader_(exec) {
        session_->setNotify([this] { reader_.wake(); });
    }
    ~SessionPackets() override {
        session_->setNotify(nullptr);
        session_->close();
    }

    Task<std::error_code> send(const Destination& peer, asio::const_buffer data) override {
        if (closed_ || session_->closed()) co_return asio::error::operation_aborted;
        Endpoint from = endpointOf(peer, session_->destination());
        // A reply of the other family cannot reach this client; the original peer stands in.
        if (from.ip.v6 != session_->source().ip.v6) from = session_->destination();
        session_->sendFrom(from, std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
        co_return std::error_code{};
    }

    Task<Datagram> receive(asio::mutable_buffer buffer) override {
        for (;;) {
            if (closed_ || session_->closed()) co_return Datagram{asio::error::operation_aborted, 0, {}};
            if (session_->pending()) {
                auto d = session_->receive();
                std::size_t n = std::min(d.size(), buffer.size());
                std::copy_n(d.begin(), n, static_cast<std::uint8_t*>(buffer.data()));
                const auto& dst = session_->destination();
                co_return Datagram{{}, n, Destination::fromIP(dst.ip, dst.port)};
            }
            if (!co_await reader_.wait()) co_return Datagram{asio::error::operation_aborted, 0, {}};
        }
    }

    void close() override {
        closed_ = true;
        reader_.wake();
        session_->close();
    }

private:
    std::shared_ptr<UdpSession> session_;
    Waker reader_;
    bool closed_ = false;
};

// The stack and every connection that enters it run on one thread of the inbound's own: the
// stack is single-threaded, and a strand over the engine's threads hands it from thread to
// thread at every packet batch and socket completion, which cost more than it did.
class TunInbound : public Inbound {
public:
    TunInbound(const InboundConfig& config, EngineContext& context)
        : config_(config), context_(context), exec_(loop_.get_executor()), timer_(loop_) {
        for (const auto& p : config.Sniffing.DestOverride) {
            if (p == "http") sniffHttp_ = config.Sniffing.Enabled;
            if (p == "tls" || p == "https" || p == "ssl") sniffTls_ = config.Sniffing.Enabled;
        }
    }

    ~TunInbound() override { close(); }

    Failure start() override {
        std::string name = config_.Tun.Name;
        if (name.empty()) {
            std::mt19937 gen{std::random_device{}()};
            name = "utun" + std::to_string(10 + gen() % 1015);
        }
        Netstack::Handlers h;
        h.output = [this](std::span<const std::uint8_t> p) {
            if (device_) device_->send(p);
        };
        h.tcp = [this](std::shared_ptr<TcpFlow> flow) { acceptTcp(std::move(flow)); };
        h.udp = [this](std::shared_ptr<UdpSession> s) { acceptUdp(std::move(s)); };
        auto stack = Netstack::create(static_cast<int>(config_.Tun.MTU), std::move(h));
        if (!stack) return stack.error();
        auto device = platform::openTun({name, static_cast<int>(config_.Tun.MTU)});
        if (!device) return device.error();
        stack_ = std::move(*stack);
        device_ = std::move(*device);
        stack_->setLargeTcpOutput(device_->takesLargeTcp());
        work_.emplace(exec_);
        worker_ = std::thread([this] { runLoop(); });
        reader_ = std::thread([this] { readPackets(); });
        return {};
    }

    void close() override {
        if (!device_) return;
        device_->stop();
        {
            std::lock_guard lock(mu_);
            closing_ = true;
        }
        room_.notify_all();
        if (reader_.joinable()) reader_.join();
        // The stack belongs to the loop's thread; end it there, then the thread. The
        // connections' coroutines go with the loop.
        std::promise<void> done;
        asio::post(exec_, [&] {
            timer_.cancel();
            stack_.reset();
            done.set_value();
        });
        done.get_future().wait();
        work_.reset();
        loop_.stop();
        if (worker_.joinable()) worker_.join();
        device_.reset();
    }

private:
    void runLoop() {
        for (;;) {
            try {
                loop_.run();
                return;
            } catch (const std::exception& e) {
                context_.Log.write(Severity::error, 0, e.what());
            }
        }
    }

    // The device's reader thread: what it reads joins one inbox for the loop, and a wake-up
    // goes only with the first packets of an empty inbox, so the loop takes everything
    // read meanwhile in one go. The reader waits only when the inbox holds inboxLimit
    // bytes: a loop busy with handshakes then costs memory, not the device's queue.
    void readPackets() {
        std::vector<std::uint8_t> read;
        while (device_->receive([&](std::span<const std::uint8_t> p) {
            auto n = static_cast<std::uint32_t>(p.size());
            auto* len = reinterpret_cast<const std::uint8_t*>(&n);
            read.insert(read.end(), len, len + 4);
            read.insert(read.end(), p.begin(), p.end());
        })) {
            if (read.empty()) continue;
            bool wake;
            {
                std::unique_lock lock(mu_);
                room_.wait(lock, [this] { return closing_ || inbox_.size() < inboxLimit; });
                if (closing_) return;
                wake = inbox_.empty();
                if (wake) {
                    inbox_.swap(read);
                } else {
                    inbox_.insert(inbox_.end(), read.begin(), read.end());
                }
            }
            read.clear();
            if (wake) asio::post(exec_, [this] { inputInbox(); });
        }
    }

    void inputInbox() {
        {
            std::lock_guard lock(mu_);
            batch_.swap(inbox_);
        }
        room_.notify_one();
        if (stack_) {
            for (std::size_t off = 0; off + 4 <= batch_.size();) {
                std::uint32_t n;
                std::copy_n(batch_.data() + off, 4, reinterpret_cast<std::uint8_t*>(&n));
                off += 4;
                stack_->input(std::span(batch_.data() + off, n));
                off += n;
            }
            armTimer();
        }
        batch_.clear();
        // A burst's buffer is not kept for an idle device.
        if (batch_.capacity() > keptBatch) std::vector<std::uint8_t>().swap(batch_);
    }

    // The stack's timers run only while it has something to time.
    void armTimer() {
        if (timerRunning_ || !stack_ || !stack_->busy()) return;
        timerRunning_ = true;
        timer_.expires_after(std::chrono::milliseconds(Netstack::timerIntervalMs));
        timer_.async_wait([this](std::error_code ec) {
            timerRunning_ = false;
            if (ec || !stack_) return;
            stack_->tick();
            armTimer();
        });
    }

    // Called inside the stack's input processing: the connection starts afterwards, from
    // a handler of its own, so that nothing re-enters the stack from its callbacks.
    void acceptTcp(std::shared_ptr<TcpFlow> flow) {
        asio::post(exec_, [this, flow = std::move(flow)]() mutable {
            asio::co_spawn(exec_, serveTcp(std::move(flow)), asio::detached);
        });
    }

    void acceptUdp(std::shared_ptr<UdpSession> session) {
        asio::post(exec_, [this, session = std::move(session)]() mutable {
            asio::co_spawn(exec_, serveUdp(std::move(session)), asio::detached);
        });
    }

    Task<void> serveTcp(std::shared_ptr<TcpFlow> flow) {
        const auto& dst = flow->destination();
        auto session = Session::make(exec_, config_.Tag, Network::tcp,
                                     Destination::fromIP(dst.ip, dst.port));
        session.InboundLevel = config_.Tun.UserLevel;
        auto stream = std::make_unique<FlowStream>(exec_, std::move(flow));
        if (sniffHttp_ || sniffTls_) {
            auto found = co_await stream->sniff(sniffHttp_, sniffTls_);
            // The name goes to the outbound; routing still sees the original address.
            if (found.Status == tun::SniffStatus::found) {
                session.Target = Destination::fromHost(found.Domain, session.Target.Port);
            }
        }
        if (!context_.Dispatch) co_return;
        co_await context_.Dispatch->dispatchStream(std::move(session), std::move(stream));
    }

    Task<void> serveUdp(std::shared_ptr<UdpSession> udp) {
        const auto& dst = udp->destination();
        auto session = Session::make(exec_, config_.Tag, Network::udp,
                                     Destination::fromIP(dst.ip, dst.port));
        session.InboundLevel = config_.Tun.UserLevel;
        auto packets = std::make_unique<SessionPackets>(exec_, std::move(udp));
        if (!context_.Dispatch) co_return;
        co_await context_.Dispatch->dispatchPackets(std::move(session), std::move(packets));
    }

    InboundConfig config_;
    EngineContext& context_;
    // The connections' coroutines end with the loop; what they use is declared before it.
    asio::io_context loop_{1};
    asio::io_context::executor_type exec_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread worker_;
    asio::steady_timer timer_;
    bool timerRunning_ = false;
    bool sniffHttp_ = false, sniffTls_ = false;
    std::unique_ptr<Netstack> stack_;
    std::unique_ptr<platform::TunDevice> device_;
    std::thread reader_;
    static constexpr std::size_t inboxLimit = 8 << 20;
    static constexpr std::size_t keptBatch = 256 << 10;
    std::mutex mu_;
    std::condition_variable room_;
    std::vector<std::uint8_t> inbox_;  // length-prefixed packets for the loop
    std::vector<std::uint8_t> batch_;  // the loop's: the inbox being input
    bool closing_ = false;
};

}  // namespace

void registerTunInbound(Registry& registry) {
    registry.addInbound("tun", [](const InboundConfig& config, EngineContext& context)
                                   -> Result<std::unique_ptr<Inbound>> {
        return std::unique_ptr<Inbound>(new TunInbound(config, context));
    });
}

}  // namespace orsan::proxy
