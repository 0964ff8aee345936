#include "proxy/tun/handover.h"

#include <algorithm>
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

// A connection's read or write lends its buffer to the stack, which copies straight
// between it and lwIP's buffers, under mu_, so that a cancelled call can take its buffer
// back at any time.
class TcpChannel final : public Channel {
public:
    TcpChannel(std::shared_ptr<TcpFlow> flow, Executor worker, std::shared_ptr<Handover> hub)
        : Channel(std::move(worker), std::move(hub)), flow_(std::move(flow)) {}

    void start() {
        // The notify goes before the channel does: in finish() or detach().
        flow_->setNotify([this] { pumpSoon(); });
    }

    void pump() override;
    void detach() override;
    void wakeOwner() override;

    // Under mu_.
    std::uint8_t* readBuffer_ = nullptr;
    std::size_t readRoom_ = 0, readGot_ = 0;
    const std::uint8_t* writeData_ = nullptr;
    std::size_t writeSize_ = 0, writeDone_ = 0;
    bool upEnd_ = false, upReset_ = false, gone_ = false;
    bool shutAsked_ = false, closeAsked_ = false;
    // The connection's side.
    TcpStream* owner_ = nullptr;

private:
    void finish();

    // The stack's side.
    std::shared_ptr<TcpFlow> flow_;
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
        for (;;) {
            bool kick = false;
            {
                std::lock_guard lock(ch_->mu_);
                auto& c = *ch_;
                if (c.readGot_ > 0) {
                    std::size_t n = c.readGot_;
                    c.readGot_ = 0;
                    c.readBuffer_ = nullptr;
                    co_return IoResult{{}, n};
                }
                if (closed_ || c.upEnd_) {
                    c.readBuffer_ = nullptr;
                    std::error_code end = asio::error::operation_aborted;
                    if (!closed_) end = c.upReset_ ? std::error_code(asio::error::connection_reset)
                                                   : std::error_code(asio::error::eof);
                    co_return IoResult{end, 0};
                }
                if (!c.readBuffer_) {
                    c.readBuffer_ = out;
                    c.readRoom_ = buffer.size();
                    kick = true;
                }
                c.readWaiting_ = true;
            }
            if (kick) ch_->kick();
            bool woken = co_await reader_.wait();
            std::lock_guard lock(ch_->mu_);
            ch_->readWaiting_ = false;
            // Bytes already copied are the caller's even when the call was cancelled.
            if (!woken && ch_->readGot_ == 0) {
                ch_->readBuffer_ = nullptr;
                co_return IoResult{asio::error::operation_aborted, 0};
            }
        }
    }

    Task<std::error_code> write(asio::const_buffer data) override {
        if (closed_) co_return asio::error::operation_aborted;
        if (data.size() == 0) co_return std::error_code{};
        {
            std::lock_guard lock(ch_->mu_);
            if (ch_->gone_) co_return asio::error::broken_pipe;
            ch_->writeData_ = static_cast<const std::uint8_t*>(data.data());
            ch_->writeSize_ = data.size();
            ch_->writeDone_ = 0;
        }
        ch_->kick();
        for (;;) {
            {
                std::lock_guard lock(ch_->mu_);
                auto& c = *ch_;
                std::error_code result;
                bool done = true;
                if (closed_) {
                    result = asio::error::operation_aborted;
                } else if (c.writeDone_ == c.writeSize_) {
                } else if (c.gone_) {
                    result = asio::error::broken_pipe;
                } else {
                    done = false;
                    c.writeWaiting_ = true;
                }
                if (done) {
                    c.writeData_ = nullptr;
                    co_return result;
                }
            }
            bool woken = co_await writer_.wait();
            std::lock_guard lock(ch_->mu_);
            ch_->writeWaiting_ = false;
            if (!woken) {
                ch_->writeData_ = nullptr;
                co_return asio::error::operation_aborted;
            }
        }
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
        {
            std::lock_guard lock(ch_->mu_);
            ch_->closeAsked_ = true;
            ch_->readBuffer_ = nullptr;
            ch_->readGot_ = 0;
            ch_->writeData_ = nullptr;
        }
        ch_->kick();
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
    bool closing;
    {
        std::lock_guard lock(mu_);
        bool due = false;
        if (readBuffer_ && readGot_ == 0) {
            readGot_ = flow_->read(std::span(readBuffer_, readRoom_));
            due = readGot_ > 0;
        }
        if (writeData_ && writeDone_ < writeSize_) {
            writeDone_ += flow_->write(std::span(writeData_ + writeDone_, writeSize_ - writeDone_));
            due = due || writeDone_ == writeSize_;
        }
        if (shutAsked_ && !shutDone_ && !(writeData_ && writeDone_ < writeSize_)) {
            shutDone_ = true;
            flow_->shutdownWrite();
        }
        if (!upEnd_ && flow_->readDone()) {
            upEnd_ = true;
            upReset_ = flow_->reset();
            due = due || readBuffer_;
        }
        if (!gone_ && flow_->gone()) {
            gone_ = true;
            due = true;
        }
        if (due && (readWaiting_ || writeWaiting_)) wakeWorkerLocked();
        closing = closeAsked_;
    }
    if (closing) finish();
}

void TcpChannel::finish() {
    // What was written is in the flow already: FIN after it, RST when client bytes are unread.
    flow_->setNotify(nullptr);
    flow_->close();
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
    readBuffer_ = nullptr;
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
    bool closeAsked_ = false, gone_ = false;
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
        {
            std::lock_guard lock(ch_->mu_);
            ch_->closeAsked_ = true;
        }
        ch_->kick();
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
