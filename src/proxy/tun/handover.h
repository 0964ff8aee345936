#pragma once
// The stack keeps its thread; each flow's outbound work (TLS, VLESS, the socket) runs on
// one of the engine's loops. A flow's bytes cross between the two in a channel: the stack
// fills and drains it in whole batches, and each side wakes the other only when it waits
// for the channel, so nothing crosses threads per segment.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "proxy/asio.h"
#include "proxy/buffer_budget.h"
#include "proxy/packet.h"
#include "proxy/stream.h"
#include "proxy/tun/netstack.h"

namespace orsan::proxy::tun {

class Handover;

// Wakes one waiting coroutine; all on the loop of the timer's executor.
class Waker {
public:
    explicit Waker(Executor exec) : timer_(std::move(exec)) {}
    // Waits until wake() or the deadline; false when the waiting operation was cancelled.
    Task<bool> wait(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    void wake() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

// One flow's channel. Fields under mu_ are shared; the rest belong to one side.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    virtual ~Channel() = default;

    explicit Channel(Executor worker, std::shared_ptr<Handover> hub)
        : worker_(std::move(worker)), hub_(std::move(hub)) {}
    // Stack side: moves what is due in both directions.
    virtual void pump() = 0;
    // Stack side, when the stack goes: the flow is gone for the connection.
    virtual void detach() = 0;
    // Connection side, on its loop.
    virtual void wakeOwner() = 0;

    // Stack side: tells the connection's loop, once per wait, that the channel changed.
    // Called with mu_ held.
    void wakeWorkerLocked();
    // Connection side: asks the stack to pump soon.
    void kick();
    // Connection side: asks the stack to end the flow, then kicks.
    void askClose();
    // Stack side: pump after the current batch (lwIP callbacks must not re-enter it).
    void pumpSoon();

    Executor worker_;
    std::shared_ptr<Handover> hub_;
    std::mutex mu_;
    bool readWaiting_ = false, writeWaiting_ = false;  // under mu_
    bool wakePosted_ = false;                          // under mu_
    bool closeAsked_ = false;                          // under mu_
    bool queued_ = false;                              // under the hub's lock
    bool dirty_ = false;                               // stack side
};

// The stack's side of all channels: kicks from the connections' loops gather under one
// lock and reach the stack's loop with one post per batch; notifications inside the
// stack gather without a lock.
class Handover : public std::enable_shared_from_this<Handover> {
public:
    // The flows' rings grow beyond their first chunk out of the budget, when given.
    explicit Handover(Executor stack, BufferBudget* budget = nullptr) : stack_(std::move(stack)), budget_(budget) {}
    BufferBudget* budget() const { return budget_; }

    // Stack side: the channel's flow stays with the stack until the channel lets it go.
    void adopt(const std::shared_ptr<Channel>& channel) { live_.insert(channel); }
    void release(Channel* channel);
    // Stack side, before the stack goes: every flow ends for its connection, and later
    // kicks do nothing.
    void end();

private:
    friend class Channel;
    void kick(std::shared_ptr<Channel> channel);
    void pumpSoon(Channel& channel);
    void runKicked();
    void runDirty();

    Executor stack_;
    BufferBudget* budget_;
    std::mutex mu_;
    std::vector<std::shared_ptr<Channel>> kicked_;  // under mu_
    bool ended_ = false;                            // under mu_
    // Stack side.
    std::vector<std::shared_ptr<Channel>> dirty_;
    std::unordered_set<std::shared_ptr<Channel>> live_;
};

// A TCP flow of the stack as a Stream for a connection's loop. Bytes already taken by
// sniffing come first.
std::unique_ptr<Stream> handOverTcp(std::shared_ptr<TcpFlow> flow, std::vector<std::uint8_t> prefix,
                                    Executor worker, const std::shared_ptr<Handover>& hub);

// A UDP session of the stack as a PacketSession for a connection's loop.
std::unique_ptr<PacketSession> handOverUdp(std::shared_ptr<UdpSession> session, Executor worker,
                                           const std::shared_ptr<Handover>& hub);

}  // namespace orsan::proxy::tun
