#include "proxy/tun/handover.h"

#include "proxy/tun/chunk_ring.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace orsan::proxy::tun {

namespace {

// Datagrams a UDP channel holds per direction; the connection's wakes come at half of it.
constexpr std::size_t channelDatagrams = 1024;

}  // namespace

Task<bool> Waker::wait(std::chrono::steady_clock::time_point deadline) {
    timer_.expires_at(deadline);
    co_await timer_.async_wait(noThrow);
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
}

void Channel::wakeWorkerLocked() {
    if (wakePosted_) return;
    wakePosted_ = true;
    asio::post(worker_, [self = shared_from_this()] {
        {
            std::lock_guard lock(self->mu_);
            self->wakePosted_ = false;
        }
        self->wakeOwner();
    });
}

void Channel::kick() { hub_->kick(shared_from_this()); }

void Channel::askClose() {
    {
        std::lock_guard lock(mu_);
        closeAsked_ = true;
    }
    kick();
}

void Channel::pumpSoon() { hub_->pumpSoon(*this); }

void Handover::kick(std::shared_ptr<Channel> channel) {
    bool post;
    {
        std::lock_guard lock(mu_);
        if (ended_ || channel->queued_) return;
        channel->queued_ = true;
        post = kicked_.empty();
        kicked_.push_back(std::move(channel));
    }
    if (post) asio::post(stack_, [self = shared_from_this()] { self->runKicked(); });
}

void Handover::runKicked() {
    std::vector<std::shared_ptr<Channel>> batch;
    {
        std::lock_guard lock(mu_);
        batch.swap(kicked_);
        for (auto& c : batch) c->queued_ = false;
    }
    for (auto& c : batch) {
        if (live_.count(c)) c->pump();
    }
}

void Handover::pumpSoon(Channel& channel) {
    if (channel.dirty_ || ended_) return;
    channel.dirty_ = true;
    bool post = dirty_.empty();
    dirty_.push_back(channel.shared_from_this());
    if (post) asio::post(stack_, [self = shared_from_this()] { self->runDirty(); });
}

void Handover::runDirty() {
    auto batch = std::move(dirty_);
    dirty_.clear();
    for (auto& c : batch) {
        c->dirty_ = false;
        if (live_.count(c)) c->pump();
    }
}

void Handover::release(Channel* channel) {
    // Aliasing, not owning: the set finds the channel by its address.
    live_.erase(std::shared_ptr<Channel>(std::shared_ptr<Channel>(), channel));
}

void Handover::end() {
    {
        std::lock_guard lock(mu_);
        ended_ = true;
        for (auto& c : kicked_) c->queued_ = false;
        kicked_.clear();
    }
    dirty_.clear();
    auto all = std::move(live_);
    live_.clear();
    for (const auto& c : all) c->detach();
}

namespace {

class TcpStream;

// Client bytes come in lwIP's own buffers, which the connection reads in place and hands
// back; the receive window reopens as it does, so the window alone bounds what a flow
// holds upward. The connection's bytes go down through a ChunkRing. A side wakes the
// other only when that one waits: the stack when the connection finds nothing to read or
// no room to write, the connection when the stack needs the window reopened (a quarter of
// it read, or all that was there once the client waits for it) or ran dry.
class TcpChannel final : public Channel {
public:
    TcpChannel(std::shared_ptr<TcpFlow> flow, Executor worker, std::shared_ptr<Handover> hub)
        : Channel(std::move(worker), hub), down_(hub->budget()), flow_(std::move(flow)) {}
    ~TcpChannel() override {
        // Both sides are gone: nothing reads these any more.
        for (auto& r : up_) freeReceived(r.buffer);
        for (auto* b : upDone_) freeReceived(b);
    }

    void start() {
        // The notify goes before the channel does: in finish() or detach().
        flow_->setNotify([this] { pumpSoon(); });
        pump();
    }

    void pump() override;
    void detach() override;
    void wakeOwner() override;

    // Under mu_.
    std::deque<Received> up_;
    std::size_t upOffset_ = 0;          // read bytes of up_.front()
    std::vector<pbuf*> upDone_;         // read buffers for the stack to free
    std::size_t upRead_ = 0;            // read bytes the stack has not yet reported
    std::size_t upReportAt_ = 0;        // upRead_ that makes the connection kick
    bool upStarved_ = false;            // the client waits for the window
    bool reportAsked_ = false;
    ChunkRing down_;
    bool stackIdle_ = true;  // the stack sent everything: new bytes need a kick
    bool upEnd_ = false, upReset_ = false, gone_ = false;
    bool shutAsked_ = false;
    std::uint64_t downTaken_ = 0;  // bytes the stack took out of down_
    // The connection's side.
    TcpStream* owner_ = nullptr;

private:
    void finish();

    // The stack's side.
    std::shared_ptr<TcpFlow> flow_;
    std::vector<Received> taken_;
    std::vector<pbuf*> freed_;
    bool shutDone_ = false;
};

class TcpStream final : public Stream {
public:
    TcpStream(std::shared_ptr<TcpChannel> channel, std::vector<std::uint8_t> prefix, Executor worker)
        : ch_(std::move(channel)), prefix_(std::move(prefix)), reader_(worker), writer_(worker) {
        ch_->owner_ = this;
    }
    ~TcpStream() override {
        close();
        ch_->owner_ = nullptr;
    }

    void wake() {
        reader_.wake();
        writer_.wake();
    }

    Task<IoResult> readSome(asio::mutable_buffer buffer) override {
        auto* out = static_cast<std::uint8_t*>(buffer.data());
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
        if (buffer.size() == 0) co_return IoResult{{}, 0};
        auto& c = *ch_;
        for (;;) {
            // The buffers stay in the channel while they are copied: only this side takes
            // them out, and it does so under the lock afterwards.
            std::array<std::span<const std::uint8_t>, 16> parts;
            std::size_t count = 0;
            std::error_code end;
            {
                std::lock_guard lock(c.mu_);
                std::size_t want = buffer.size(), skip = c.upOffset_;
                for (auto it = c.up_.begin(); it != c.up_.end() && want > 0 && count < parts.size(); ++it) {
                    auto part = it->bytes.subspan(skip).first(std::min(want, it->bytes.size() - skip));
                    skip = 0;
                    parts[count++] = part;
                    want -= part.size();
                }
                if (count == 0) {
                    if (c.upEnd_) {
                        end = c.upReset_ ? std::error_code(asio::error::connection_reset)
                                         : std::error_code(asio::error::eof);
                    } else {
                        c.readWaiting_ = true;
                    }
                }
            }
            if (count > 0) {
                std::size_t done = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    std::memcpy(out + done, parts[i].data(), parts[i].size());
                    done += parts[i].size();
                }
                bool kick = false;
                {
                    std::lock_guard lock(c.mu_);
                    c.upOffset_ += done;
                    while (!c.up_.empty() && c.upOffset_ >= c.up_.front().bytes.size()) {
                        c.upOffset_ -= c.up_.front().bytes.size();
                        c.upDone_.push_back(c.up_.front().buffer);
                        c.up_.pop_front();
                    }
                    c.upRead_ += done;
                    if (!c.reportAsked_ && (c.upRead_ >= c.upReportAt_ || (c.up_.empty() && c.upStarved_))) {
                        c.reportAsked_ = true;
                        kick = true;
                    }
                }
                if (kick) c.kick();
                co_return IoResult{{}, done};
            }
            if (end) co_return IoResult{end, 0};
            bool woken = co_await reader_.wait();
            {
                std::lock_guard lock(c.mu_);
                c.readWaiting_ = false;
            }
            if (!woken || closed_) co_return IoResult{asio::error::operation_aborted, 0};
        }
    }

    Task<std::error_code> write(asio::const_buffer data) override {
        auto* p = static_cast<const std::uint8_t*>(data.data());
        std::size_t left = data.size();
        auto& c = *ch_;
        bool kick = false;
        while (left > 0) {
            if (closed_) co_return asio::error::operation_aborted;
            std::span<std::uint8_t> space;
            {
                std::lock_guard lock(c.mu_);
                if (c.gone_) co_return asio::error::broken_pipe;
                space = c.down_.freeSpan();
                if (space.empty()) c.writeWaiting_ = true;
            }
            if (!space.empty()) {
                std::size_t n = std::min(space.size(), left);
                std::memcpy(space.data(), p, n);
                p += n;
                left -= n;
                std::lock_guard lock(c.mu_);
                c.down_.commit(n);
                kick = kick || c.stackIdle_;
                c.stackIdle_ = false;
                continue;
            }
            // Everything so far goes to the stack in one wake-up, before this side waits.
            if (kick) c.kick();
            kick = false;
            bool woken = co_await writer_.wait();
            {
                std::lock_guard lock(c.mu_);
                c.writeWaiting_ = false;
            }
            if (!woken) co_return asio::error::operation_aborted;
        }
        if (kick) c.kick();
        co_return std::error_code{};
    }

    std::uint64_t delivered() override {
        std::lock_guard lock(ch_->mu_);
        return ch_->downTaken_;
    }

    Task<void> shutdownWrite() override {
        {
            std::lock_guard lock(ch_->mu_);
            ch_->shutAsked_ = true;
        }
        ch_->kick();
        co_return;
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        ch_->askClose();
        wake();
    }

private:
    std::shared_ptr<TcpChannel> ch_;
    std::vector<std::uint8_t> prefix_;
    std::size_t prefixUsed_ = 0;
    Waker reader_, writer_;
    bool closed_ = false;
};

void TcpChannel::wakeOwner() {
    if (owner_) owner_->wake();
}

void TcpChannel::pump() {
    if (!flow_) return;
    bool closing = false;
    // Client bytes go over in lwIP's own buffers; the connection's bytes from the ring
    // into lwIP's, until neither moves (the ring's chunks end, the other side adds).
    for (bool moved = true; moved;) {
        std::array<std::span<const std::uint8_t>, ChunkRing::limit / ChunkRing::chunk> filled;
        std::size_t parts, read;
        {
            std::lock_guard lock(mu_);
            closing = closeAsked_;
            parts = down_.filledSpans(filled);
            freed_.swap(upDone_);
            read = upRead_;
            upRead_ = 0;
            reportAsked_ = false;
        }
        for (auto* b : freed_) freeReceived(b);
        freed_.clear();
        if (read > 0) flow_->consumed(read);
        if (!closing) flow_->take(taken_);
        std::size_t sent = parts == 0 ? 0 : flow_->write(std::span(filled).first(parts));
        moved = sent > 0;
        std::lock_guard lock(mu_);
        bool got = !taken_.empty();
        for (auto& r : taken_) up_.push_back(r);
        taken_.clear();
        down_.consume(sent);
        downTaken_ += sent;
        upReportAt_ = std::max<std::size_t>(flow_->window() / 4, 1);
        upStarved_ = flow_->windowLeft() < flow_->window() / 4;
        // Empty and taken by lwIP: the next bytes need a kick. Otherwise lwIP's
        // acknowledgements bring the next pump.
        stackIdle_ = down_.size() == 0;
        if (stackIdle_ && shutAsked_ && !shutDone_) {
            shutDone_ = true;
            flow_->shutdownWrite();
        }
        upEnd_ = flow_->readDone();
        upReset_ = flow_->reset();
        if (flow_->gone()) {
            gone_ = true;
            moved = false;
        }
        bool readDue = readWaiting_ && (got || upEnd_ || gone_);
        // Not before half the ring is free again, so a bulk transfer crosses threads once
        // per half ring.
        bool writeDue = writeWaiting_ && ((sent > 0 && down_.size() <= ChunkRing::limit / 2) || gone_);
        if (readDue || writeDue) wakeWorkerLocked();
    }
    if (closing) finish();
}

void TcpChannel::finish() {
    bool unread, unsent;
    {
        std::lock_guard lock(mu_);
        unread = !up_.empty() || flow_->readable() > 0;
        unsent = down_.size() > 0;
    }
    // What the connection wrote still goes out before the FIN: the flow stays until
    // lwIP took it all, the pumps coming with the client's acknowledgements. Unread client
    // bytes make it RST at once.
    if (unsent && !unread && !flow_->gone()) return;
    flow_->setNotify(nullptr);
    if (unread) {
        flow_->abort();
    } else {
        flow_->close();
    }
    flow_.reset();
    // May be the last owner: nothing of this after it.
    hub_->release(this);
}

void TcpChannel::detach() {
    flow_->setNotify(nullptr);
    flow_.reset();
    std::lock_guard lock(mu_);
    gone_ = true;
    upEnd_ = true;
    upReset_ = true;
    if (readWaiting_ || writeWaiting_) wakeWorkerLocked();
}

class UdpPackets;

class UdpChannel final : public Channel {
public:
    UdpChannel(std::shared_ptr<UdpSession> session, Executor worker, std::shared_ptr<Handover> hub)
        : Channel(std::move(worker), std::move(hub)),
          source_(session->source()),
          destination_(session->destination()),
          session_(std::move(session)) {}

    void start() {
        session_->setNotify([this] { pumpSoon(); });
        pump();
    }

    void pump() override;
    void detach() override;
    void wakeOwner() override;

    const Endpoint source_, destination_;
    // Under mu_.
    std::deque<std::vector<std::uint8_t>> up_;
    bool upBlocked_ = false;
    std::deque<std::pair<Endpoint, std::vector<std::uint8_t>>> down_;
    bool gone_ = false;
    // The connection's side.
    UdpPackets* owner_ = nullptr;

private:
    std::shared_ptr<UdpSession> session_;
};

Endpoint endpointOf(const Destination& d, const Endpoint& fallback) {
    if (!d.IP) return fallback;
    return {*d.IP, d.Port};
}

class UdpPackets final : public PacketSession {
public:
    UdpPackets(std::shared_ptr<UdpChannel> channel, Executor worker) : ch_(std::move(channel)), reader_(worker) {
        ch_->owner_ = this;
    }
    ~UdpPackets() override {
        close();
        ch_->owner_ = nullptr;
    }

    void wake() { reader_.wake(); }

    Task<std::error_code> send(const Destination& peer, asio::const_buffer data) override {
        if (closed_) co_return asio::error::operation_aborted;
        Endpoint from = endpointOf(peer, ch_->destination_);
        // A reply of the other family cannot reach this client; the original peer stands in.
        if (from.ip.v6 != ch_->source_.ip.v6) from = ch_->destination_;
        auto* p = static_cast<const std::uint8_t*>(data.data());
        bool kick;
        {
            std::lock_guard lock(ch_->mu_);
            if (ch_->gone_) co_return asio::error::operation_aborted;
            // A stack that far behind loses replies, as a full link would.
            if (ch_->down_.size() >= channelDatagrams) co_return std::error_code{};
            kick = ch_->down_.empty();
            ch_->down_.emplace_back(from, std::vector<std::uint8_t>(p, p + data.size()));
        }
        if (kick) ch_->kick();
        co_return std::error_code{};
    }

    Task<Datagram> receive(asio::mutable_buffer buffer) override {
        for (;;) {
            if (closed_) co_return Datagram{asio::error::operation_aborted, 0, {}};
            std::vector<std::uint8_t> d;
            bool got = false, kick = false, gone = false;
            {
                std::lock_guard lock(ch_->mu_);
                auto& c = *ch_;
                if (!c.up_.empty()) {
                    d = std::move(c.up_.front());
                    c.up_.pop_front();
                    got = true;
                    if (c.upBlocked_ && c.up_.size() <= channelDatagrams / 2) {
                        c.upBlocked_ = false;
                        kick = true;
                    }
                } else if (c.gone_) {
                    gone = true;
                } else {
                    c.readWaiting_ = true;
                }
            }
            if (kick) ch_->kick();
            if (got) {
                std::size_t n = std::min(d.size(), buffer.size());
                std::copy_n(d.begin(), n, static_cast<std::uint8_t*>(buffer.data()));
                const auto& dst = ch_->destination_;
                co_return Datagram{{}, n, Destination::fromIP(dst.ip, dst.port)};
            }
            if (gone) co_return Datagram{asio::error::operation_aborted, 0, {}};
            bool woken = co_await reader_.wait();
            {
                std::lock_guard lock(ch_->mu_);
                ch_->readWaiting_ = false;
            }
            if (!woken) co_return Datagram{asio::error::operation_aborted, 0, {}};
        }
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        ch_->askClose();
        wake();
    }

private:
    std::shared_ptr<UdpChannel> ch_;
    Waker reader_;
    bool closed_ = false;
};

void UdpChannel::wakeOwner() {
    if (owner_) owner_->wake();
}

void UdpChannel::pump() {
    if (!session_) return;
    std::deque<std::pair<Endpoint, std::vector<std::uint8_t>>> replies;
    bool closing;
    std::size_t room;
    {
        std::lock_guard lock(mu_);
        replies.swap(down_);
        closing = closeAsked_;
        room = channelDatagrams - std::min(channelDatagrams, up_.size());
    }
    std::vector<std::vector<std::uint8_t>> got;
    while (!closing && room > 0 && session_->pending()) {
        got.push_back(session_->receive());
        --room;
    }
    for (const auto& [from, d] : replies) session_->sendFrom(from, d);
    {
        std::lock_guard lock(mu_);
        for (auto& d : got) up_.push_back(std::move(d));
        upBlocked_ = session_->pending();
        if (session_->closed()) gone_ = true;
        if (readWaiting_ && (!up_.empty() || gone_)) wakeWorkerLocked();
    }
    if (closing) {
        session_->setNotify(nullptr);
        session_->close();
        session_.reset();
        hub_->release(this);
    }
}

void UdpChannel::detach() {
    session_->setNotify(nullptr);
    session_.reset();
    std::lock_guard lock(mu_);
    gone_ = true;
    if (readWaiting_) wakeWorkerLocked();
}

}  // namespace

std::unique_ptr<Stream> handOverTcp(std::shared_ptr<TcpFlow> flow, std::vector<std::uint8_t> prefix,
                                    Executor worker, const std::shared_ptr<Handover>& hub) {
    auto channel = std::make_shared<TcpChannel>(std::move(flow), worker, hub);
    auto stream = std::make_unique<TcpStream>(channel, std::move(prefix), worker);
    hub->adopt(channel);
    channel->start();
    return stream;
}

std::unique_ptr<PacketSession> handOverUdp(std::shared_ptr<UdpSession> session, Executor worker,
                                           const std::shared_ptr<Handover>& hub) {
    auto channel = std::make_shared<UdpChannel>(std::move(session), worker, hub);
    auto packets = std::make_unique<UdpPackets>(channel, worker);
    hub->adopt(channel);
    channel->start();
    return packets;
}

}  // namespace orsan::proxy::tun
