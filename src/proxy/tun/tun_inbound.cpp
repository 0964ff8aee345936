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
#include "proxy/tun/handover.h"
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

// Reads the flow's first bytes into prefix until a result, a mismatch, the end or the
// deadline; on the stack's loop.
Task<tun::SniffResult> sniffFlow(TcpFlow& flow, std::vector<std::uint8_t>& prefix, bool http, bool tls) {
    tun::Waker reader(co_await asio::this_coro::executor);
    flow.setNotify([&reader] { reader.wake(); });
    auto deadline = std::chrono::steady_clock::now() + sniffBudget;
    tun::SniffResult result;
    result.Status = tun::SniffStatus::needMore;
    while (prefix.size() < sniffLimit) {
        std::size_t old = prefix.size();
        prefix.resize(old + std::min(flow.readable(), sniffLimit - old));
        flow.read(std::span(prefix).subspan(old));
        if (prefix.size() > old) {
            result = tun::sniff(prefix, http, tls);
            if (result.Status != tun::SniffStatus::needMore) break;
        }
        if (flow.readDone() || std::chrono::steady_clock::now() >= deadline) break;
        if (!co_await reader.wait(deadline)) break;
    }
    flow.setNotify(nullptr);
    co_return result;
}

// The stack runs on one thread of the inbound's own (it is single-threaded); every flow's
// connection runs on one of the engine's loops, its bytes handed over in batches
// (tun/handover.h), so that TLS and the outbounds' sockets use every loop.
class TunInbound : public Inbound {
public:
    TunInbound(const InboundConfig& config, EngineContext& context)
        : config_(config),
          context_(context),
          exec_(loop_.get_executor()),
          timer_(loop_),
          hub_(std::make_shared<tun::Handover>(exec_, context.Budget)) {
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
        auto stack = Netstack::create(static_cast<int>(config_.Tun.MTU), std::move(h), {}, context_.Budget);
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
            hub_->end();
            stack_.reset();
            done.set_value();
        });
        done.get_future().wait();
        work_.reset();
        loop_.stop();
        if (worker_.joinable()) worker_.join();
        // What the loop did not take any more.
        for (auto* p : inbox_) tun::freePacket(p);
        inbox_.clear();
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

    // The device's reader thread: each packet goes into memory of its own (which the stack
    // keeps for TCP segments instead of copying them again) and joins one inbox for the
    // loop; a wake-up goes only with the first packets of an empty inbox, so the loop takes
    // everything read meanwhile in one go. The reader waits only when the inbox holds
    // inboxLimit bytes: a loop busy with handshakes then costs memory, not the device's queue.
    void readPackets() {
        std::vector<tun::Packet*> read;
        std::size_t readBytes = 0;
        while (device_->receive([&](std::span<const std::uint8_t> p) {
            if (auto* packet = tun::makePacket(p)) {
                read.push_back(packet);
                readBytes += p.size();
            }
        })) {
            if (read.empty()) continue;
            bool wake;
            {
                std::unique_lock lock(mu_);
                room_.wait(lock, [this] { return closing_ || inboxBytes_ < inboxLimit; });
                if (closing_) break;
                wake = inbox_.empty();
                inbox_.insert(inbox_.end(), read.begin(), read.end());
                inboxBytes_ += readBytes;
            }
            read.clear();
            readBytes = 0;
            if (wake) asio::post(exec_, [this] { inputInbox(); });
        }
        for (auto* p : read) tun::freePacket(p);
    }

    void inputInbox() {
        {
            std::lock_guard lock(mu_);
            batch_.swap(inbox_);
            inboxBytes_ = 0;
        }
        room_.notify_one();
        for (auto* p : batch_) {
            if (stack_) {
                stack_->input(p);
            } else {
                tun::freePacket(p);
            }
        }
        if (stack_) armTimer();
        batch_.clear();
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
        asio::post(exec_, [this, session = std::move(session)]() mutable { serveUdp(std::move(session)); });
    }

    // On the stack's loop until the flow is handed over.
    Task<void> serveTcp(std::shared_ptr<TcpFlow> flow) {
        const auto& dst = flow->destination();
        Executor worker = context_.connectionExecutor();
        auto session = Session::make(worker, config_.Tag, Network::tcp, Destination::fromIP(dst.ip, dst.port));
        session.InboundLevel = config_.Tun.UserLevel;
        std::vector<std::uint8_t> prefix;
        if (sniffHttp_ || sniffTls_) {
            auto found = co_await sniffFlow(*flow, prefix, sniffHttp_, sniffTls_);
            // The name goes to the outbound; routing still sees the original address.
            if (found.Status == tun::SniffStatus::found) {
                session.Target = Destination::fromHost(found.Domain, session.Target.Port);
            }
        }
        Dispatcher* dispatch = context_.Dispatch;
        if (!dispatch || !stack_) {
            flow->close();
            co_return;
        }
        auto stream = tun::handOverTcp(std::move(flow), std::move(prefix), worker, hub_);
        asio::co_spawn(worker, dispatch->dispatchStream(std::move(session), std::move(stream)), asio::detached);
    }

    void serveUdp(std::shared_ptr<UdpSession> udp) {
        Dispatcher* dispatch = context_.Dispatch;
        if (!dispatch || !stack_) {
            udp->close();
            return;
        }
        const auto& dst = udp->destination();
        Executor worker = context_.connectionExecutor();
        auto session = Session::make(worker, config_.Tag, Network::udp, Destination::fromIP(dst.ip, dst.port));
        session.InboundLevel = config_.Tun.UserLevel;
        auto packets = tun::handOverUdp(std::move(udp), worker, hub_);
        asio::co_spawn(worker, dispatch->dispatchPackets(std::move(session), std::move(packets)), asio::detached);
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
    std::shared_ptr<tun::Handover> hub_;
    std::unique_ptr<Netstack> stack_;
    std::unique_ptr<platform::TunDevice> device_;
    std::thread reader_;
    static constexpr std::size_t inboxLimit = 8 << 20;
    std::mutex mu_;
    std::condition_variable room_;
    std::vector<tun::Packet*> inbox_;  // packets for the loop
    std::size_t inboxBytes_ = 0;
    std::vector<tun::Packet*> batch_;  // the loop's: the inbox being input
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
