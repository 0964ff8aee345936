#include "proxy/tun/netstack.h"

#include "base/format.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
}

namespace {

std::uint64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

extern "C" {

// The value wraps after 2^32 ms, about 49.7 days. lwIP compares times by unsigned difference, so
// its timers carry across the wrap.
u32_t sys_now(void) { return static_cast<u32_t>(nowMs()); }

uint32_t orsan_lwip_rand(void) {
    static std::mt19937 gen{std::random_device{}()};
    return gen();
}

// Window updates go out once a quarter of the flow's own window reopened (tcp_recved, the
// only caller, runs for flows only).
u32_t orsan_tcp_update_threshold(const tcp_pcb* pcb) {
    auto* flow = static_cast<const orsan::proxy::tun::TcpFlow*>(pcb->callback_arg);
    return static_cast<u32_t>((flow ? flow->window() : TCP_WND) / 4);
}

void orsan_lwip_assert(const char* message, const char* file, int line) {
    std::fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", message, file, line);
    std::abort();
}
}

namespace orsan::proxy::tun {

namespace {

// The output callbacks are given no pointer to the stack, so they find it here. Null while no
// stack lives.
Netstack* g_stack = nullptr;
netif g_netif;
// Stays set when a stack is destroyed: lwip_init() runs once per process.
bool g_lwipReady = false;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// One's-complement sum, not yet folded.
std::uint32_t sumBytes(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    for (; n > 1; p += 2, n -= 2) sum += get16(p);
    // An odd last byte counts as the high half of a word padded with zero. Sums can therefore be
    // chained only if each part before the last has an even length.
    if (n) sum += static_cast<std::uint32_t>(p[0]) << 8;
    return sum;
}
// Adds the carries back in until 16 bits remain, then inverts. One pass is not enough: 0x1ffff
// becomes 0x10000, then 1, and the result is 0xfffe.
std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Sums the pseudo-header that UDP and ICMPv6 checksums cover besides their own bytes. src decides
// the address size for both, so the families must match. The length is added in two 16-bit halves
// because IPv6 gives it 32 bits.
std::uint32_t pseudoSum(const IpAddress& src, const IpAddress& dst, std::uint8_t proto,
                        std::size_t length) {
    std::size_t n = src.v6 ? 16 : 4;
    std::uint32_t sum = sumBytes(src.bytes.data(), n);
    sum = sumBytes(dst.bytes.data(), n, sum);
    sum += proto;
    sum += static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xffff);
    return sum;
}

IpAddress fromLwip(const ip_addr_t& a) {
    IpAddress out;
    if (IP_IS_V6_VAL(a)) {
        out.v6 = true;
        std::memcpy(out.bytes.data(), ip_2_ip6(&a)->addr, 16);
    } else {
        std::memcpy(out.bytes.data(), &ip_2_ip4(&a)->addr, 4);
    }
    return out;
}

// A new connection on the 4-tuple of one in TIME_WAIT: lwIP would answer the SYN with the
// old connection's ACK until TIME_WAIT ends, and the client's retries would stall that
// long. The client is this host's own stack over the device, which neither delays nor
// duplicates segments of the old connection, so its SYN takes the 4-tuple over at once
// whatever its sequence number.
void endTimeWait(const IpAddress& src, std::uint16_t srcPort, const IpAddress& dst, std::uint16_t dstPort) {
    for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->remote_port == srcPort && pcb->local_port == dstPort && fromLwip(pcb->remote_ip) == src &&
            fromLwip(pcb->local_ip) == dst) {
            tcp_abort(pcb);
            return;
        }
    }
}

// lwIP reads one byte past a TCP header whose last option has no room for its length;
// the kernel never sends such headers, so they are dropped before lwIP sees them.
bool tcpHeaderSound(std::span<const std::uint8_t> segment) {
    if (segment.size() < 20) return false;
    std::size_t end = static_cast<std::size_t>(segment[12] >> 4) * 4;
    if (end < 20 || end > segment.size()) return false;
    for (std::size_t i = 20; i < end;) {
        std::uint8_t kind = segment[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        // In a 24-byte header with option bytes 1, 1, 1, 2 the walk reaches byte 23 and finds no
        // byte 24 to hold the length, so the segment is refused.
        if (i + 1 >= end) return false;
        std::size_t len = segment[i + 1];
        if (len < 2 || i + len > end) return false;
        i += len;
    }
    return true;
}

// Segments to a device that cuts them up: with headers and lwIP's pbuf bookkeeping they
// still fit its 16-bit lengths.
constexpr u16_t largeMss = 60 * 1024;

IpAddress address4(const std::uint8_t* p) {
    IpAddress a;
    std::memcpy(a.bytes.data(), p, 4);
    return a;
}
IpAddress address6(const std::uint8_t* p) {
    IpAddress a;
    a.v6 = true;
    std::memcpy(a.bytes.data(), p, 16);
    return a;
}

err_t output4(netif*, pbuf* p, const ip4_addr_t*);
err_t output6(netif*, pbuf* p, const ip6_addr_t*);

err_t netifInit(netif* n) {
    n->name[0] = 'o';
    n->name[1] = 't';
    n->output = output4;
    n->output_ip6 = output6;
    n->flags = 0;
    return ERR_OK;
}

}  // namespace

struct LwipCallbacks {
    static err_t output(pbuf* p) {
        if (!g_stack) return ERR_IF;
        if (p->next == nullptr) {
            g_stack->emit(std::span(static_cast<const std::uint8_t*>(p->payload), p->len));
            return ERR_OK;
        }
        // The handler takes one contiguous packet, so a chain is copied together first. Either way
        // the span is valid only during the call.
        std::vector<std::uint8_t> flat(p->tot_len);
        pbuf_copy_partial(p, flat.data(), p->tot_len, 0);
        g_stack->emit(flat);
        return ERR_OK;
    }

    static err_t accept(void* arg, tcp_pcb* pcb, err_t err) {
        auto* stack = static_cast<Netstack*>(arg);
        if (err != ERR_OK || pcb == nullptr || stack == nullptr) return ERR_VAL;
        if (stack->flows_.size() >= stack->limits_.maxTcpFlows) {
            tcp_abort(pcb);
            return ERR_ABRT;
        }
        Endpoint src{fromLwip(pcb->remote_ip), pcb->remote_port};
        Endpoint dst{fromLwip(pcb->local_ip), pcb->local_port};
        std::shared_ptr<TcpFlow> flow(new TcpFlow(*stack, pcb, src, dst));
        stack->flows_.emplace(flow.get(), flow);
        tcp_arg(pcb, flow.get());
        tcp_recv(pcb, recv);
        tcp_sent(pcb, sent);
        tcp_err(pcb, error);
        tcp_nagle_disable(pcb);
        // The SYN's answer offered 64 KiB (it is never scaled): the window starts there, not
        // at the largest one, and grows as the flow shows it needs more.
        pcb->rcv_wnd = static_cast<tcpwnd_size_t>(std::min<std::size_t>(TcpFlow::firstWindow, TCP_WND_MAX(pcb)));
        pcb->rcv_ann_wnd = TCPWND_MIN16(pcb->rcv_wnd);
        pcb->rcv_ann_right_edge = pcb->rcv_nxt + pcb->rcv_ann_wnd;
        flow->window_ = pcb->rcv_wnd;
        // lwIP caps segments at half the largest window the client offered.
        if (stack->largeTcpOutput_) pcb->mss = largeMss;
        if (stack->handlers_.tcp) {
            stack->handlers_.tcp(flow);
        } else {
            flow->abort();
            return ERR_ABRT;
        }
        return ERR_OK;
    }

    static err_t recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
        auto* flow = static_cast<TcpFlow*>(arg);
        if (flow == nullptr) {
            if (p) {
                tcp_recved(pcb, p->tot_len);
                pbuf_free(p);
            }
            return ERR_OK;
        }
        auto found = flow->stack_->flows_.find(flow);
        if (found == flow->stack_->flows_.end()) return ERR_VAL;
        auto keep = found->second;
        if (p == nullptr) {
            flow->finReceived_ = true;
            // Both directions have ended: lwIP finishes the connection on its own and
            // may free the pcb without telling us.
            if (flow->writeShut_) flow->detach();
        } else {
            flow->queue_.push_back(p);
            flow->queued_ += p->tot_len;
            flow->lastMoved_ = nowMs();
        }
        flow->changed();
        return ERR_OK;
    }

    static err_t sent(void* arg, tcp_pcb*, u16_t) {
        if (auto* flow = static_cast<TcpFlow*>(arg)) flow->changed();
        return ERR_OK;
    }

    static void error(void* arg, err_t err) {
        auto* flow = static_cast<TcpFlow*>(arg);
        if (flow == nullptr) return;
        auto& stack = *flow->stack_;
        auto it = stack.flows_.find(flow);
        std::shared_ptr<TcpFlow> keep;
        if (it != stack.flows_.end()) {
            keep = it->second;
            stack.flows_.erase(it);
        }
        // lwIP has already freed the pcb when it reports an error, so the pointer is dropped
        // without any call on it. Bytes queued earlier stay readable.
        flow->pcb_ = nullptr;
        flow->stack_ = nullptr;
        flow->reset_ = err != ERR_CLSD;
        flow->changed();
    }
};

TcpFlow::TcpFlow(Netstack& stack, tcp_pcb* pcb, Endpoint source, Endpoint destination)
    : stack_(&stack),
      pcb_(pcb),
      source_(std::move(source)),
      destination_(std::move(destination)),
      grant_(stack.budget_),
      lastMoved_(nowMs()) {}

void freeReceived(pbuf* buffer) { pbuf_free(buffer); }

struct Packet {
    pbuf_custom custom;  // first: lwIP hands it to the free function
    std::size_t size;
    std::uint8_t data[8];  // and the rest of the packet after it
};

Packet* makePacket(std::span<const std::uint8_t> bytes) {
    auto* p = static_cast<Packet*>(std::malloc(offsetof(Packet, data) + std::max<std::size_t>(bytes.size(), 8)));
    if (!p) return nullptr;
    p->size = bytes.size();
    std::memcpy(p->data, bytes.data(), bytes.size());
    return p;
}

void freePacket(Packet* packet) { std::free(packet); }

std::size_t packetSize(const Packet* packet) { return packet->size; }

namespace {
void freeCustom(pbuf* p) { freePacket(reinterpret_cast<Packet*>(p)); }

// Frees an owned packet at the end of the scope unless it was handed on.
struct PacketGuard {
    Packet*& packet;
    ~PacketGuard() {
        if (packet) freePacket(packet);
    }
};
}  // namespace

void Netstack::input(Packet* packet) {
    input(std::span<const std::uint8_t>(packet->data, packet->size), packet);
}

TcpFlow::~TcpFlow() {
    for (auto* p : queue_) pbuf_free(p);
}

// Cuts the flow loose from lwIP and the stack but leaves the pcb itself as it is. A caller that
// still has to close or abort the pcb must copy the pointer first.
void TcpFlow::detach() {
    if (pcb_) {
        tcp_arg(pcb_, nullptr);
        tcp_recv(pcb_, nullptr);
        tcp_sent(pcb_, nullptr);
        tcp_err(pcb_, nullptr);
        pcb_ = nullptr;
    }
    // Nothing of the stack is needed once the connection is gone; the owner may keep
    // the flow longer than the stack lives.
    if (stack_) stack_->flows_.erase(this);
    stack_ = nullptr;
}

std::size_t TcpFlow::read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size() && !queue_.empty()) {
        pbuf* p = queue_.front();
        std::size_t left = p->tot_len - offset_;
        std::size_t n = std::min(left, out.size() - done);
        pbuf_copy_partial(p, out.data() + done, static_cast<u16_t>(n), static_cast<u16_t>(offset_));
        done += n;
        offset_ += n;
        if (offset_ == p->tot_len) {
            pbuf_free(p);
            queue_.pop_front();
            offset_ = 0;
        }
    }
    queued_ -= done;
    reopen(done);
    return done;
}

void TcpFlow::take(std::vector<Received>& out) {
    std::size_t bytes = 0;
    for (pbuf* p : queue_) {
        // Each piece of a chain becomes a buffer of its own.
        while (p) {
            pbuf* rest = p->next;
            if (rest) {
                pbuf_ref(rest);
                pbuf_dechain(p);
            }
            std::size_t skip = std::min<std::size_t>(offset_, p->len);
            offset_ -= skip;
            if (p->len > skip) {
                out.push_back({p, std::span(static_cast<const std::uint8_t*>(p->payload) + skip, p->len - skip)});
                bytes += p->len - skip;
            } else {
                pbuf_free(p);
            }
            p = rest;
        }
    }
    queue_.clear();
    offset_ = 0;
    queued_ = 0;
    taken_ += bytes;
}

std::size_t TcpFlow::windowLeft() const {
    if (!pcb_ || TCP_SEQ_GEQ(pcb_->rcv_nxt, pcb_->rcv_ann_right_edge)) return 0;
    return pcb_->rcv_ann_right_edge - pcb_->rcv_nxt;
}

void TcpFlow::consumed(std::size_t n) {
    taken_ -= std::min(n, taken_);
    reopen(n);
}

void TcpFlow::reopen(std::size_t n) {
    if (n == 0) return;
    lastMoved_ = nowMs();
    std::size_t paid = std::min(n, debt_);
    debt_ -= paid;
    n -= paid;
    if (!pcb_) return;
    // The client had used most of the window by the time its bytes were read: the window,
    // not the reader, held it back.
    std::size_t most = TCP_WND_MAX(pcb_);
    if (windowLeft() < window_ / 4 && window_ < most) {
        std::size_t more = std::min(window_, most - window_);
        if (grant_.grow(more)) {
            window_ += more;
            n += more;
        }
    }
    for (; n > 0;) {
        auto k = static_cast<u16_t>(std::min<std::size_t>(n, 0xffff));
        tcp_recved(pcb_, k);
        n -= k;
    }
    // lwIP holds a window update back until the window grew by a whole segment, and ours
    // are 60 KiB for a device that cuts them up: as large as a first window. The rule
    // meant is the receiver's (RFC 1122: the smaller of a segment and half the buffer),
    // here a quarter of this flow's window.
    u32_t edge = pcb_->rcv_nxt + pcb_->rcv_wnd;
    if (TCP_SEQ_GEQ(edge, pcb_->rcv_ann_right_edge + static_cast<u32_t>(window_ / 4))) {
        pcb_->rcv_ann_wnd = pcb_->rcv_wnd;
        tcp_ack_now(pcb_);
        tcp_output(pcb_);
    }
}

void TcpFlow::shrinkIfIdle(std::uint64_t now) {
    if (grant_.held() == 0 || queued_ > 0 || taken_ > 0 || now - lastMoved_ < stack_->limits_.windowIdleMs) return;
    // The window already offered cannot be taken back: it closes as the client uses it.
    std::size_t grant = grant_.held();
    debt_ += grant;
    window_ -= grant;
    grant_.shrink(grant);
}

std::size_t TcpFlow::writable() const {
    if (!pcb_ || writeShut_) return 0;
    // Small writes can use up the segment queue while buffer bytes remain, so the flow already
    // counts as full at 2044 of its 2048 entries.
    if (tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN - 4) return 0;
    return tcp_sndbuf(pcb_);
}

std::size_t TcpFlow::write(std::span<const std::uint8_t> data) {
    std::span<const std::uint8_t> parts[] = {data};
    return write(parts);
}

std::size_t TcpFlow::write(std::span<const std::span<const std::uint8_t>> parts) {
    std::size_t total = 0;
    std::size_t room = writable();
    for (std::size_t i = 0; i < parts.size() && room > 0; ++i) {
        auto data = parts[i];
        std::size_t done = 0;
        while (done < data.size() && room > 0) {
            auto n = static_cast<u16_t>(std::min<std::size_t>({data.size() - done, room, 0xffff}));
            u8_t flags = TCP_WRITE_FLAG_COPY;
            if (done + n < data.size() || i + 1 < parts.size()) flags |= TCP_WRITE_FLAG_MORE;
            if (tcp_write(pcb_, data.data() + done, n, flags) != ERR_OK) {
                room = 0;
                break;
            }
            done += n;
            room = writable();
        }
        total += done;
        if (done < data.size()) break;
    }
    if (total > 0) tcp_output(pcb_);
    return total;
}

// Bytes lwIP has accepted and the client has not yet acknowledged, whether sent or still waiting.
std::size_t TcpFlow::unacked() const {
    if (!pcb_) return 0;
    return TCP_SND_BUF - tcp_sndbuf(pcb_);
}

void TcpFlow::shutdownWrite() {
    if (!pcb_ || writeShut_) return;
    writeShut_ = true;
    if (tcp_shutdown(pcb_, 0, 1) != ERR_OK) {
        abort();
        return;
    }
    // The counterpart of the check in recv(): whichever direction ends second detaches the flow,
    // because lwIP may then free the pcb unannounced.
    if (finReceived_) detach();
}

void TcpFlow::close() {
    if (!pcb_) {
        if (stack_) stack_->flows_.erase(this);
        return;
    }
    tcp_pcb* pcb = pcb_;
    bool unread = queued_ > 0;
    detach();
    // Unread bytes mean the client's data was not all taken, so it gets a reset instead of an
    // orderly end. A tcp_close() that fails leaves the pcb allocated, and the abort frees it.
    if (unread || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

void TcpFlow::abort() {
    if (!pcb_) {
        if (stack_) stack_->flows_.erase(this);
        return;
    }
    tcp_pcb* pcb = pcb_;
    detach();
    // detach() has removed the error callback, so tcp_abort() does not reach error() and the flag
    // has to be set here.
    reset_ = true;
    tcp_abort(pcb);
}

std::vector<std::uint8_t> UdpSession::receive() {
    if (queue_.empty()) return {};
    auto d = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= d.size();
    return d;
}

void UdpSession::sendFrom(const Endpoint& from, std::span<const std::uint8_t> payload) {
    if (closed_ || !stack_) return;
    lastActive_ = nowMs();
    // The session's source is the client, so replies go there, while the caller picks the address
    // they appear to come from.
    stack_->sendUdp(from, source_, payload);
}

void UdpSession::close() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    if (stack_) stack_->sessions_.erase({source_, destination_});
}

namespace {
err_t output4(netif*, pbuf* p, const ip4_addr_t*) { return LwipCallbacks::output(p); }
err_t output6(netif*, pbuf* p, const ip6_addr_t*) { return LwipCallbacks::output(p); }
}  // namespace

Result<std::unique_ptr<Netstack>> Netstack::create(int mtu, Handlers handlers,
                                                   NetstackLimits limits, BufferBudget* budget) {
    if (g_stack) return Error("сетевой стек TUN уже запущен");
    if (mtu < 1280 || mtu > 65535) return Error(sformat("недопустимый MTU: %d", mtu));
    if (!g_lwipReady) {
        lwip_init();
        g_lwipReady = true;
    }
    std::unique_ptr<Netstack> stack(new Netstack(mtu, std::move(handlers), limits, budget));
    g_stack = stack.get();
    netif_add_noaddr(&g_netif, nullptr, netifInit, ip_input);
    g_netif.mtu = static_cast<u16_t>(mtu);
    netif_set_default(&g_netif);
    netif_set_link_up(&g_netif);
    netif_set_up(&g_netif);
    return stack;
}

// When on, lwIP leaves TCP checksums to the device, which must fill them in for the segments it
// cuts. The larger segment size is applied in accept(), so flows accepted earlier keep theirs.
void Netstack::setLargeTcpOutput(bool on) {
    largeTcpOutput_ = on;
    NETIF_SET_CHECKSUM_CTRL(&g_netif, on ? NETIF_CHECKSUM_ENABLE_ALL & ~NETIF_CHECKSUM_GEN_TCP
                                         : NETIF_CHECKSUM_ENABLE_ALL);
}

Netstack::Netstack(int mtu, Handlers handlers, NetstackLimits limits, BufferBudget* budget)
    : mtu_(mtu), handlers_(std::move(handlers)), limits_(limits), budget_(budget) {}

Netstack::~Netstack() {
    // No packet may leave once the owner is going away.
    handlers_.output = nullptr;
    while (!flows_.empty()) {
        // abort() erases the flow from the map, which ends the loop; this copy keeps the object
        // alive until changed() has told its owner.
        auto flow = flows_.begin()->second;
        flow->abort();
        flow->changed();
    }
    for (auto& [port, l] : listeners_) tcp_close(l.pcb);
    listeners_.clear();
    // Connections already handed back to lwIP (closing, time-wait) go too.
    while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
    for (auto& [key, s] : sessions_) {
        // Set before changed(), so that a close() made from there returns at once and cannot erase
        // from the map being walked.
        s->closed_ = true;
        s->stack_ = nullptr;
        s->changed();
    }
    sessions_.clear();
    netif_remove(&g_netif);
    g_stack = nullptr;
}

void Netstack::emit(std::span<const std::uint8_t> packet) {
    if (handlers_.output) handlers_.output(packet);
}

// Counts the pcbs too, since a connection lwIP is still closing has already left flows_.
bool Netstack::busy() const {
    return !flows_.empty() || !sessions_.empty() || tcp_active_pcbs != nullptr ||
           tcp_tw_pcbs != nullptr || !listeners_.empty();
}

void Netstack::tick() {
    sys_check_timeouts();
    auto now = nowMs();
    expireUdp(now);
    sweepListeners(now);
    shrinkIdleWindows(now);
}

void Netstack::shrinkIdleWindows(std::uint64_t now) {
    for (auto& [raw, flow] : flows_) flow->shrinkIfIdle(now);
}

void Netstack::expireUdp(std::uint64_t now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        auto s = it->second;
        if (now - s->lastActive_ >= limits_.udpIdleMs) {
            it = sessions_.erase(it);
            // Unlike close(), this leaves the queue alone, so receive() can still return datagrams
            // that arrived earlier.
            s->closed_ = true;
            s->changed();
        } else {
            ++it;
        }
    }
}

void Netstack::sweepListeners(std::uint64_t now) {
    // A listener outlives the handshakes it started; those end within 20 s.
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        // Each new SYN for the port restarts the minute: with SYNs at 0 s and 59 s the listener
        // stays until at least 119 s.
        if (now - it->second.lastSyn >= 60000) {
            tcp_close(it->second.pcb);
            it = listeners_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Netstack::ensureListener(std::uint16_t port) {
    auto now = nowMs();
    auto it = listeners_.find(port);
    if (it != listeners_.end()) {
        it->second.lastSyn = now;
        return true;
    }
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) return false;
    // Connections accepted by an earlier, swept listener may still use this port; without the
    // option they would make the bind fail.
    ip_set_option(pcb, SOF_REUSEADDR);
    if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
        tcp_abort(pcb);
        return false;
    }
    tcp_pcb* listener = tcp_listen(pcb);
    if (!listener) {
        // A failed tcp_listen() leaves the original pcb allocated; a successful one replaces it,
        // and pcb must not be used again.
        tcp_abort(pcb);
        return false;
    }
    tcp_arg(listener, this);
    tcp_accept(listener, LwipCallbacks::accept);
    listeners_.emplace(port, Listener{listener, now});
    return true;
}

// An owned packet is freed here unless its segment goes into lwIP.
void Netstack::input(std::span<const std::uint8_t> packet, Packet* owned) {
    PacketGuard guard{owned};
    if (packet.empty()) return;
    int version = packet[0] >> 4;
    if (version == 4) {
        if (packet.size() < 20) return;
        std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
        std::size_t total = get16(&packet[2]);
        if (ihl < 20 || total < ihl || total > packet.size()) return;
        packet = packet.first(total);
        // Fragments are not reassembled.
        if ((get16(&packet[6]) & 0x3fff) != 0) return;
        std::uint8_t proto = packet[9];
        IpAddress src = address4(&packet[12]);
        IpAddress dst = address4(&packet[16]);
        auto payload = packet.subspan(ihl);
        if (proto == 6) {
            if (payload.size() < 20) return;
            bool syn = (payload[13] & 0x12) == 0x02;
            inputTcp(packet, dst, syn, std::exchange(owned, nullptr));
        } else if (proto == 17) {
            if (payload.size() < 8) return;
            std::size_t len = get16(&payload[4]);
            if (len < 8 || len > payload.size()) return;
            inputUdp({src, get16(&payload[0])}, {dst, get16(&payload[2])},
                     payload.subspan(8, len - 8));
        } else if (proto == 1) {
            inputIcmp4(packet, ihl);
        }
    } else if (version == 6) {
        if (packet.size() < 40) return;
        std::size_t total = 40 + static_cast<std::size_t>(get16(&packet[4]));
        if (total > packet.size()) return;
        packet = packet.first(total);
        std::uint8_t next = packet[6];
        IpAddress src = address6(&packet[8]);
        IpAddress dst = address6(&packet[24]);
        auto payload = packet.subspan(40);
        if (next == 6) {
            if (payload.size() < 20) return;
            bool syn = (payload[13] & 0x12) == 0x02;
            inputTcp(packet, dst, syn, std::exchange(owned, nullptr));
        } else if (next == 17) {
            if (payload.size() < 8) return;
            std::size_t len = get16(&payload[4]);
            if (len < 8 || len > payload.size()) return;
            inputUdp({src, get16(&payload[0])}, {dst, get16(&payload[2])},
                     payload.subspan(8, len - 8));
        } else if (next == 58) {
            inputIcmp6(packet);
        }
    }
}

void Netstack::inputTcp(std::span<const std::uint8_t> packet, const IpAddress& dst, bool syn, Packet* owned) {
    PacketGuard guard{owned};
    if (dst.v6) {
        if (dst.bytes[0] == 0xff) return;
    } else if (dst.bytes[0] >= 224 || (dst.bytes[0] == 0 && dst.bytes[1] == 0 && dst.bytes[2] == 0 && dst.bytes[3] == 0)) {
        return;
    }
    auto segment = packet.subspan(dst.v6 ? 40 : static_cast<std::size_t>(packet[0] & 0x0f) * 4);
    if (!tcpHeaderSound(segment)) return;
    std::uint16_t port = get16(&segment[2]);
    if (port == 0) return;
    if (syn && !ensureListener(port)) return;
    if (syn) {
        IpAddress src = dst.v6 ? address6(&packet[8]) : address4(&packet[12]);
        endTimeWait(src, get16(&segment[0]), dst, port);
    }
    // The stack owns no address: it takes on each packet's destination, so that lwIP
    // accepts it, without the address-change hooks that would drop other connections.
    if (dst.v6) {
        std::memcpy(ip_2_ip6(&g_netif.ip6_addr[0])->addr, dst.bytes.data(), 16);
        IP_SET_TYPE_VAL(g_netif.ip6_addr[0], IPADDR_TYPE_V6);
        g_netif.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
    } else {
        std::memcpy(&ip_2_ip4(&g_netif.ip_addr)->addr, dst.bytes.data(), 4);
        ip4_addr_set_u32(ip_2_ip4(&g_netif.netmask), 0xffffffffu);
    }
    // An offloaded IPv6 segment may exceed what one pbuf holds.
    if (packet.size() > 0xffff) return;
    auto size = static_cast<u16_t>(packet.size());
    pbuf* p;
    if (owned && packet.data() == owned->data) {
        owned->custom.custom_free_function = freeCustom;
        p = pbuf_alloced_custom(PBUF_RAW, size, PBUF_RAM, &owned->custom, owned->data, size);
        owned = nullptr;
    } else {
        p = pbuf_alloc(PBUF_RAW, size, PBUF_RAM);
        if (!p) return;
        std::memcpy(p->payload, packet.data(), packet.size());
    }
    if (g_netif.input(p, &g_netif) != ERR_OK) pbuf_free(p);
}

void Netstack::inputUdp(const Endpoint& src, const Endpoint& dst,
                        std::span<const std::uint8_t> payload) {
    if (dst.port == 0 || src.port == 0) return;
    auto key = std::make_pair(src, dst);
    auto it = sessions_.find(key);
    std::shared_ptr<UdpSession> s;
    bool fresh = false;
    if (it == sessions_.end()) {
        if (!handlers_.udp) return;
        // Full: the session idle longest makes room, as a NAT table's oldest entry does;
        // a burst of new flows is not turned away by the quiet ones before it.
        if (sessions_.size() >= limits_.maxUdpSessions) {
            auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
                return a.second->lastActive_ < b.second->lastActive_;
            });
            // Reached when the limit is zero: there is nothing to evict, so no session is opened.
            if (oldest == sessions_.end()) return;
            auto gone = oldest->second;
            sessions_.erase(oldest);
            gone->closed_ = true;
            gone->changed();
        }
        s.reset(new UdpSession(*this, src, dst));
        sessions_.emplace(key, s);
        fresh = true;
    } else {
        s = it->second;
    }
    // Refreshed even if the datagram is then dropped for a full queue: traffic from the client
    // alone keeps the session from expiring.
    s->lastActive_ = nowMs();
    if (s->queue_.size() >= limits_.udpQueueDatagrams ||
        s->queuedBytes_ + payload.size() > limits_.udpQueueBytes) {
        return;
    }
    s->queue_.emplace_back(payload.begin(), payload.end());
    s->queuedBytes_ += payload.size();
    if (fresh) {
        // The first datagram is queued before the handler runs, so a new owner can receive it at
        // once.
        handlers_.udp(s);
    } else {
        s->changed();
    }
}

void Netstack::sendUdp(const Endpoint& from, const Endpoint& to,
                       std::span<const std::uint8_t> payload) {
    std::size_t header = from.ip.v6 ? 40 : 20;
    std::size_t udpLen = 8 + payload.size();
    // For IPv4 the largest payload is 65507 bytes: 20 + 8 + 65507 = 65535. Anything larger is
    // dropped without notice.
    if (header + udpLen > 65535 || from.ip.v6 != to.ip.v6) return;
    auto& b = scratch_;
    // Zeroes the whole reused buffer, so fields not written below, and the checksum fields while
    // they are being summed, read as zero.
    b.assign(header + udpLen, 0);
    if (from.ip.v6) {
        b[0] = 0x60;
        put16(&b[4], static_cast<std::uint16_t>(udpLen));
        b[6] = 17;
        b[7] = 64;
        std::memcpy(&b[8], from.ip.bytes.data(), 16);
        std::memcpy(&b[24], to.ip.bytes.data(), 16);
    } else {
        b[0] = 0x45;
        put16(&b[2], static_cast<std::uint16_t>(header + udpLen));
        b[8] = 64;
        b[9] = 17;
        std::memcpy(&b[12], from.ip.bytes.data(), 4);
        std::memcpy(&b[16], to.ip.bytes.data(), 4);
        put16(&b[10], fold(sumBytes(b.data(), 20)));
    }
    std::uint8_t* u = b.data() + header;
    put16(u, from.port);
    put16(u + 2, to.port);
    put16(u + 4, static_cast<std::uint16_t>(udpLen));
    std::memcpy(u + 8, payload.data(), payload.size());
    std::uint16_t sum = fold(sumBytes(u, udpLen, pseudoSum(from.ip, to.ip, 17, udpLen)));
    // In UDP a zero checksum means none was computed, so a sum that comes out as zero is sent as
    // 0xffff.
    put16(u + 6, sum == 0 ? 0xffff : sum);
    emit(b);
}

// Answers echo requests for whatever address they name, so a reply says nothing about whether that
// host can be reached.
void Netstack::inputIcmp4(std::span<const std::uint8_t> packet, std::size_t ihl) {
    auto icmp = packet.subspan(ihl);
    if (icmp.size() < 8 || icmp[0] != 8 || icmp[1] != 0) return;
    std::vector<std::uint8_t> reply(packet.begin(), packet.end());
    // Options are not echoed back.
    reply.erase(reply.begin() + 20, reply.begin() + static_cast<std::ptrdiff_t>(ihl));
    // From a 24-byte header the 4 option bytes are gone by now, so the header length becomes five
    // words and the total length 4 less. The header checksum is computed last, once the other
    // fields have their final values.
    reply[0] = 0x45;
    put16(&reply[2], static_cast<std::uint16_t>(reply.size()));
    put16(&reply[6], 0);
    reply[8] = 64;
    std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
    put16(&reply[10], 0);
    put16(&reply[10], fold(sumBytes(reply.data(), 20)));
    std::uint8_t* m = reply.data() + 20;
    m[0] = 0;
    put16(m + 2, 0);
    put16(m + 2, fold(sumBytes(m, reply.size() - 20)));
    emit(reply);
}

void Netstack::inputIcmp6(std::span<const std::uint8_t> packet) {
    auto icmp = packet.subspan(40);
    if (icmp.size() < 8 || icmp[0] != 128 || icmp[1] != 0) return;
    if (packet[24] == 0xff) return;  // multicast echo gets no answer
    std::vector<std::uint8_t> reply(packet.begin(), packet.end());
    // IPv6 has no header checksum, so changing the hop limit needs no further work.
    reply[7] = 64;
    std::swap_ranges(reply.begin() + 8, reply.begin() + 24, reply.begin() + 24);
    std::uint8_t* m = reply.data() + 40;
    m[0] = 129;
    // The old checksum must be cleared before summing, or it would be counted into the new one.
    // Unlike the IPv4 reply, this sum also covers the addresses.
    put16(m + 2, 0);
    IpAddress src = address6(&reply[8]);
    IpAddress dst = address6(&reply[24]);
    std::size_t len = reply.size() - 40;
    put16(m + 2, fold(sumBytes(m, len, pseudoSum(src, dst, 58, len))));
    emit(reply);
}

}  // namespace orsan::proxy::tun
