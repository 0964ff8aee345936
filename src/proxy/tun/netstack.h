#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "proxy/buffer_budget.h"

struct tcp_pcb;
struct pbuf;

namespace orsan::proxy::tun {

struct Endpoint {
    IpAddress ip;
    std::uint16_t port = 0;

    bool operator==(const Endpoint&) const = default;
    auto key() const { return std::tie(ip.v6, ip.bytes, port); }
    bool operator<(const Endpoint& o) const { return key() < o.key(); }
};

class Netstack;

// Client bytes in one of the stack's own buffers, handed out without a copy. The buffer is
// the holder's until it goes back through freeReceived().
struct Received {
    pbuf* buffer = nullptr;
    std::span<const std::uint8_t> bytes;
};
// Any thread may free: the stack's buffers come from the C heap and nothing else refers to
// one that was handed out.
void freeReceived(pbuf* buffer);

// A packet from the device in memory of its own, made on any thread. The stack keeps a TCP
// segment's bytes in it, without a copy, until they are read.
struct Packet;
Packet* makePacket(std::span<const std::uint8_t> bytes);
void freePacket(Packet* packet);
std::size_t packetSize(const Packet* packet);

// One TCP connection the client opened to any address. Everything runs on the thread that
// drives the stack; notify() only tells the owner that something changed.
class TcpFlow {
public:
    ~TcpFlow();
    TcpFlow(const TcpFlow&) = delete;
    TcpFlow& operator=(const TcpFlow&) = delete;

    const Endpoint& source() const { return source_; }
    // The address and port the client connected to.
    const Endpoint& destination() const { return destination_; }

    // Bytes from the client not yet read or taken. The receive window reopens only as they
    // are read, so a slow reader slows the client.
    std::size_t readable() const { return queued_; }
    std::size_t read(std::span<std::uint8_t> out);
    // Moves every readable byte out in the stack's own buffers; the window stays closed
    // for them until consumed() reports them read.
    void take(std::vector<Received>& out);
    // n of the bytes take() handed out were read: the window reopens for them. A client
    // the window held back gets a wider one while the budget grants it.
    void consumed(std::size_t n);
    // The receive window now, and how much of the budget it holds beyond the first one.
    std::size_t window() const { return window_; }
    // What the client may still send before the window it was told of closes.
    std::size_t windowLeft() const;
    std::size_t windowGrant() const { return grant_.held(); }
    static constexpr std::size_t firstWindow = 64 * 1024;
    // The client sent FIN (or the flow ended) and every byte has been read.
    bool readDone() const { return (finReceived_ || !pcb_) && queued_ == 0; }

    // Space in the send buffer; write() copies at most that much and returns the count.
    std::size_t writable() const;
    std::size_t write(std::span<const std::uint8_t> data);
    // The parts in order, as far as they fit, sent together.
    std::size_t write(std::span<const std::span<const std::uint8_t>> parts);
    // Bytes written but not yet acknowledged by the client.
    std::size_t unacked() const;
    // FIN after the queued bytes.
    void shutdownWrite();
    // Ends the flow: FIN when everything was read, RST when unread bytes remain.
    void close();
    void abort();
    // The connection is gone (closed, reset or failed); reads drain what is left.
    bool gone() const { return pcb_ == nullptr; }
    bool reset() const { return reset_; }

    void setNotify(std::function<void()> notify) { notify_ = std::move(notify); }

private:
    friend class Netstack;
    TcpFlow(Netstack& stack, tcp_pcb* pcb, Endpoint source, Endpoint destination);
    void detach();
    void changed() {
        if (notify_) notify_();
    }
    void reopen(std::size_t n);
    // A flow that moved nothing for a while and holds nothing gives its grant back.
    void shrinkIfIdle(std::uint64_t now);

    Netstack* stack_;  // null once the stack is gone
    tcp_pcb* pcb_;
    Endpoint source_, destination_;
    std::deque<pbuf*> queue_;
    std::size_t offset_ = 0;  // consumed bytes of queue_.front()
    std::size_t queued_ = 0;
    bool finReceived_ = false;
    bool writeShut_ = false;
    bool reset_ = false;
    std::function<void()> notify_;
    // The receive window: what the client may send beyond the bytes consumed.
    std::size_t window_ = firstWindow;
    std::size_t taken_ = 0;  // handed out by take(), not yet consumed
    std::size_t debt_ = 0;   // consumed bytes whose window a shrink keeps closed
    BudgetShare grant_;
    std::uint64_t lastMoved_ = 0;

    friend struct LwipCallbacks;
};

// Datagrams between one client address and one destination.
class UdpSession {
public:
    const Endpoint& source() const { return source_; }
    const Endpoint& destination() const { return destination_; }

    bool pending() const { return !queue_.empty(); }
    // The oldest datagram from the client, or empty when none waits.
    std::vector<std::uint8_t> receive();
    // A reply from the destination to the client.
    void send(std::span<const std::uint8_t> payload) { sendFrom(destination_, payload); }
    // A reply that shows another sender (full cone); it must be of the client's family.
    void sendFrom(const Endpoint& from, std::span<const std::uint8_t> payload);
    // Ends the session; the next datagram of the pair opens a new one.
    void close();
    bool closed() const { return closed_; }

    void setNotify(std::function<void()> notify) { notify_ = std::move(notify); }

private:
    friend class Netstack;
    UdpSession(Netstack& stack, Endpoint source, Endpoint destination)
        : stack_(&stack), source_(std::move(source)), destination_(std::move(destination)) {}
    void changed() {
        if (notify_) notify_();
    }

    Netstack* stack_;
    Endpoint source_, destination_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t lastActive_ = 0;
    bool closed_ = false;
    std::function<void()> notify_;
};

struct NetstackLimits {
    std::size_t maxTcpFlows = 4096;
    std::size_t maxUdpSessions = 4096;
    std::uint64_t udpIdleMs = 60000;
    std::size_t udpQueueBytes = 256 * 1024;
    std::size_t udpQueueDatagrams = 1024;
    // A grown receive window goes back to the first size after this long without a byte.
    std::uint64_t windowIdleMs = 2000;
};

// A userspace TCP/IP stack without I/O: IP packets go in through input() and come out
// through the output handler. TCP to any address and port is accepted and handed over as
// a TcpFlow; UDP becomes UdpSessions; ICMP echo requests are answered at once and other
// ICMP is swallowed. lwIP keeps global state, so one stack exists per process.
class Netstack {
public:
    struct Handlers {
        std::function<void(std::span<const std::uint8_t>)> output;
        std::function<void(std::shared_ptr<TcpFlow>)> tcp;
        std::function<void(std::shared_ptr<UdpSession>)> udp;
    };

    // Fails when another stack is alive.
    // Receive windows grow beyond the first one out of the budget, when given.
    static Result<std::unique_ptr<Netstack>> create(int mtu, Handlers handlers,
                                                    NetstackLimits limits = {},
                                                    BufferBudget* budget = nullptr);
    ~Netstack();
    Netstack(const Netstack&) = delete;
    Netstack& operator=(const Netstack&) = delete;

    void input(std::span<const std::uint8_t> packet) { input(packet, nullptr); }
    // The same for a packet the stack takes over.
    void input(Packet* packet);
    // The output takes TCP packets up to 64 KiB (the device cuts them up) and leaves their
    // TCP checksum to the device: segments to clients that connect afterwards grow to what
    // their window allows. Otherwise every packet fits the MTU and is complete.
    void setLargeTcpOutput(bool on);

    // Runs the protocol timers; call every timerIntervalMs while busy().
    void tick();
    static constexpr int timerIntervalMs = 250;
    bool busy() const;

    std::size_t tcpFlows() const { return flows_.size(); }
    std::size_t udpSessions() const { return sessions_.size(); }
    int mtu() const { return mtu_; }

private:
    friend class TcpFlow;
    friend class UdpSession;
    friend struct LwipCallbacks;
    Netstack(int mtu, Handlers handlers, NetstackLimits limits, BufferBudget* budget);

    void input(std::span<const std::uint8_t> packet, Packet* owned);
    void inputTcp(std::span<const std::uint8_t> packet, const IpAddress& dst, bool syn, Packet* owned);
    void inputUdp(const Endpoint& src, const Endpoint& dst, std::span<const std::uint8_t> payload);
    void inputIcmp4(std::span<const std::uint8_t> packet, std::size_t headerLen);
    void inputIcmp6(std::span<const std::uint8_t> packet);
    bool ensureListener(std::uint16_t port);
    void sendUdp(const Endpoint& from, const Endpoint& to, std::span<const std::uint8_t> payload);
    void emit(std::span<const std::uint8_t> packet);
    void expireUdp(std::uint64_t now);
    void sweepListeners(std::uint64_t now);
    void shrinkIdleWindows(std::uint64_t now);

    int mtu_;
    Handlers handlers_;
    NetstackLimits limits_;
    BufferBudget* budget_;
    bool largeTcpOutput_ = false;
    struct Listener {
        tcp_pcb* pcb;
        std::uint64_t lastSyn;
    };
    std::unordered_map<std::uint16_t, Listener> listeners_;
    std::unordered_map<TcpFlow*, std::shared_ptr<TcpFlow>> flows_;
    std::map<std::pair<Endpoint, Endpoint>, std::shared_ptr<UdpSession>> sessions_;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace orsan::proxy::tun
