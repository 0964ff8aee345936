#include "proxy/vless/mux.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <map>

#include "proxy/dialer.h"
#include "proxy/tls/crypto.h"
#include "proxy/vless/texts.h"
#include "proxy/vless/vless.h"

namespace orsan::proxy {
namespace {

// Replies held for a flow that does not read, and bytes waiting for the connection:
// beyond them datagrams are dropped, as a full socket buffer would.
constexpr std::size_t maxQueuedReplies = 512;
constexpr std::size_t maxPendingBytes = 1 << 20;
// How long a connection may take a datagram without a sign of life.
constexpr auto silenceLimit = std::chrono::milliseconds(2500);
constexpr auto silenceCheck = std::chrono::milliseconds(500);

struct Reply {
    Destination peer;
    vless::Bytes data;
};

bool runningHere(const Executor& exec) {
    if (auto* e = exec.target<asio::io_context::executor_type>()) return e->running_in_this_thread();
    if (auto* e = exec.target<asio::strand<asio::io_context::executor_type>>())
        return e->get_inner_executor().running_in_this_thread();
    return false;
}

}  // namespace

// Flows hold their connection weakly: at the engine's end a flow's frame may go with its
// own loop after the connection's loop has gone.
struct MuxClient::Joined {
    std::weak_ptr<Connection> conn;
    std::uint16_t id = 0;
    std::optional<Error> error;
};

struct MuxClient::Connection {
    explicit Connection(Executor exec) : wakeWriter(exec, asio::steady_timer::time_point::max()), check(exec) {}

    std::unique_ptr<Stream> stream;
    bool up = false;
    std::atomic<bool> dead{false};
    const std::uint64_t generation = networkGeneration();
    std::optional<Error> error;  // why the dial failed
    std::map<std::uint16_t, std::shared_ptr<Flow>> flows;
    std::vector<std::shared_ptr<Flow>> waiting;
    std::uint16_t lastId = 0;
    vless::Bytes pending;
    asio::steady_timer wakeWriter;
    asio::steady_timer check;  // the watch's
    std::optional<platform::RawSocket> socket;
    // Since the first datagram after the last thing read, and the TCP acknowledgements then.
    bool awaiting = false;
    std::chrono::steady_clock::time_point awaitingSince;
    std::uint64_t ackedThen = 0;

    std::uint64_t acked() const { return socket ? platform::deliveredBytes(*socket) : 0; }

    // Frames from flows: queued for the writer, or dropped when it cannot keep up.
    void enqueue(const vless::Bytes& frame) {
        if (dead || pending.size() + frame.size() > maxPendingBytes) {
            return;
        }
        if (!awaiting) {
            awaiting = true;
            awaitingSince = std::chrono::steady_clock::now();
            ackedThen = acked();
        }
        pending.insert(pending.end(), frame.begin(), frame.end());
        wakeWriter.cancel();
    }
};

// One flow: its replies on its own executor; the connection's part of it (handed over in
// Joined) on the connection's.
struct MuxClient::Flow {
    Flow(Executor e, Destination t) : exec(e), target(std::move(t)),
                                      joinedSignal(e, asio::steady_timer::time_point::max()),
                                      arrived(e, asio::steady_timer::time_point::max()) {}

    Executor exec;
    const Destination target;
    std::atomic<bool> abandoned{false};
    // On the connection's executor: where the flow is attached; the global id is drawn
    // there once, before the flow's first frame.
    std::weak_ptr<Connection> muxConn;
    std::uint16_t muxId = 0;
    vless::GlobalId globalId{};
    // On the flow's executor:
    std::optional<MuxClient::Joined> joined;
    std::deque<Reply> replies;
    bool ended = false;
    bool closed = false;
    asio::steady_timer joinedSignal;
    asio::steady_timer arrived;

    void deliver(Reply r) {
        if (replies.size() < maxQueuedReplies) {
            replies.push_back(std::move(r));
            arrived.cancel();
        }
    }
};

namespace {

// Waits on the flow's executor for the connection's answer to a join; a flow given up
// meanwhile (closed, or its open cancelled) leaves again.
Task<MuxClient::Joined> joinFlow(MuxClient& mux, const std::shared_ptr<MuxClient::Flow>& flow) {
    flow->joined.reset();
    if (mux.closed()) {
        co_return MuxClient::Joined{{}, 0, Error(vless::texts::muxClosed)};
    }
    asio::post(mux.executor(), [mux = mux.shared_from_this(), flow] { mux->join(flow); });
    bool cancelled = false;
    while (!flow->joined && !flow->closed && !cancelled) {
        co_await flow->joinedSignal.async_wait(noThrow);
        auto cs = co_await asio::this_coro::cancellation_state;
        cancelled = cs.cancelled() != asio::cancellation_type::none;
    }
    if (flow->joined && !flow->closed && !cancelled) {
        MuxClient::Joined joined = std::move(*flow->joined);
        flow->joined.reset();
        co_return joined;
    }
    flow->abandoned = true;
    if (!mux.closed()) asio::post(mux.executor(), [flow] { MuxClient::leave(flow); });
    co_return MuxClient::Joined{{}, 0, Error(vless::texts::muxClosed)};
}

class MuxPackets final : public PacketSession {
public:
    MuxPackets(std::shared_ptr<MuxClient> mux, std::shared_ptr<MuxClient::Flow> flow, MuxClient::Joined joined)
        : mux_(std::move(mux)), flow_(std::move(flow)), conn_(std::move(joined.conn)), id_(joined.id) {}
    ~MuxPackets() override { close(); }

    Task<std::error_code> send(const Destination& peer, asio::const_buffer data) override {
        if (flow_->closed || mux_->closed()) {
            co_return asio::error::operation_aborted;
        }
        auto conn = conn_.lock();
        if (!conn || conn->dead || conn->generation != networkGeneration()) {
            // The connection ended under us, or the network changed since its dial (it
            // may be dead without knowing): this datagram opens the flow on the next one.
            auto joined = co_await joinFlow(*mux_, flow_);
            if (flow_->closed) {
                co_return asio::error::operation_aborted;
            }
            conn = joined.conn.lock();
            if (!conn) {
                co_return asio::error::connection_refused;
            }
            conn_ = conn;
            id_ = joined.id;
            opened_ = false;
        }
        vless::Bytes frame;
        vless::MuxDatagram meta{id_, !opened_, flow_->globalId, peer.host(), peer.Port};
        if (!vless::appendMuxDatagram(frame, meta, static_cast<const std::uint8_t*>(data.data()), data.size())) {
            co_return std::error_code{};  // empty, too large or unaddressable: dropped
        }
        opened_ = true;
        asio::post(mux_->executor(), [conn = std::move(conn), frame = std::move(frame)] { conn->enqueue(frame); });
        co_return std::error_code{};
    }

    Task<Datagram> receive(asio::mutable_buffer buffer) override {
        for (;;) {
            if (flow_->closed) {
                co_return Datagram{asio::error::operation_aborted, 0, flow_->target};
            }
            if (!flow_->replies.empty()) {
                Reply r = std::move(flow_->replies.front());
                flow_->replies.pop_front();
                const std::size_t n = std::min(r.data.size(), buffer.size());
                std::memcpy(buffer.data(), r.data.data(), n);
                co_return Datagram{{}, n, std::move(r.peer)};
            }
            if (flow_->ended) {
                co_return Datagram{asio::error::eof, 0, flow_->target};
            }
            co_await flow_->arrived.async_wait(noThrow);
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                co_return Datagram{asio::error::operation_aborted, 0, flow_->target};
            }
        }
    }

    void close() override {
        if (flow_->closed) {
            return;
        }
        flow_->closed = true;
        flow_->arrived.cancel();
        flow_->joinedSignal.cancel();
        if (!mux_->closed()) asio::post(mux_->executor(), [flow = flow_] { MuxClient::leave(flow); });
    }

private:
    std::shared_ptr<MuxClient> mux_;
    std::shared_ptr<MuxClient::Flow> flow_;
    std::weak_ptr<MuxClient::Connection> conn_;
    std::uint16_t id_ = 0;
    bool opened_ = false;
};

}  // namespace

MuxClient::MuxClient(Executor exec, Dial dial, const ErrorLog& log)
    : exec_(std::move(exec)), dial_(std::move(dial)), log_(log), random_(tls::systemRandom()) {}

Task<Result<std::unique_ptr<PacketSession>>> MuxClient::open(const Session& session) {
    auto flow = std::make_shared<Flow>(session.Exec, session.Target);
    Joined joined = co_await joinFlow(*this, flow);
    if (joined.error) {
        co_return *joined.error;
    }
    co_return std::unique_ptr<PacketSession>(new MuxPackets(shared_from_this(), flow, std::move(joined)));
}

// The connection goes while its loop still runs, and nothing is posted to that loop from
// here on: at the engine's end the loops go one by one.
void MuxClient::close() {
    if (closed_.exchange(true) || !used_) return;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(exec_, [self = shared_from_this(), done] {
        if (self->conn_) self->fail(self->conn_);
        done->set_value();
    });
    // A close from the connection's own loop cannot wait for it; the loop then ends it.
    if (!runningHere(exec_)) finished.wait_for(std::chrono::seconds(1));
}

void MuxClient::join(std::shared_ptr<Flow> flow) {
    used_ = true;
    if (closed_) {
        answer(flow, Joined{{}, 0, Error(vless::texts::muxClosed)});
        return;
    }
    // A dial under way has limits of its own; a connection that is up may be dead.
    if (conn_ && conn_->up && !conn_->dead && conn_->generation != networkGeneration()) fail(conn_);
    if (!conn_ || conn_->dead) {
        conn_ = std::make_shared<Connection>(exec_);
        asio::co_spawn(exec_, dial(shared_from_this(), conn_), asio::detached);
    }
    if (conn_->up) {
        attach(conn_, flow);
    } else {
        conn_->waiting.push_back(std::move(flow));
    }
}

void MuxClient::leave(const std::shared_ptr<Flow>& flow) {
    auto conn = flow->muxConn.lock();
    flow->muxConn.reset();
    if (!conn) return;
    auto it = conn->flows.find(flow->muxId);
    if (it == conn->flows.end() || it->second != flow) return;
    conn->flows.erase(it);
    vless::Bytes end;
    vless::appendMuxEnd(end, flow->muxId);
    conn->enqueue(end);
}

void MuxClient::endFlow(const std::shared_ptr<Flow>& flow) {
    asio::post(flow->exec, [flow] {
        flow->ended = true;
        flow->arrived.cancel();
    });
}

void MuxClient::answer(const std::shared_ptr<Flow>& flow, Joined joined) {
    asio::post(flow->exec, [flow, joined = std::move(joined)]() mutable {
        flow->joined = std::move(joined);
        flow->joinedSignal.cancel();
    });
}

void MuxClient::attach(const std::shared_ptr<Connection>& conn, const std::shared_ptr<Flow>& flow) {
    if (flow->abandoned) return;
    // Ids from 1 up, skipping those in use; 0 is the single session of a one-flow
    // connection, which this is not.
    do {
        ++conn->lastId;
    } while (conn->lastId == 0 || conn->flows.count(conn->lastId));
    if (flow->globalId == vless::GlobalId{}) random_.fill(flow->globalId.data(), flow->globalId.size());
    flow->muxConn = conn;
    flow->muxId = conn->lastId;
    conn->flows[conn->lastId] = flow;
    answer(flow, Joined{conn, conn->lastId, std::nullopt});
}

void MuxClient::fail(const std::shared_ptr<Connection>& conn) {
    if (conn->dead) return;
    conn->dead = true;
    if (conn->stream) conn->stream->close();
    conn->wakeWriter.cancel();
    conn->check.cancel();
    for (auto& flow : conn->waiting) {
        answer(flow, Joined{{}, 0, conn->error ? *conn->error : Error(vless::texts::muxClosed)});
    }
    conn->waiting.clear();
    // Attached flows stay open: their next datagram joins the next connection; after
    // close() they end.
    for (auto& [id, flow] : conn->flows) {
        flow->muxConn.reset();
        if (closed_) endFlow(flow);
    }
    conn->flows.clear();
    if (conn_ == conn) conn_.reset();
}

Task<void> MuxClient::dial(std::shared_ptr<MuxClient> self, std::shared_ptr<Connection> conn) {
    platform::RawSocket handle{};
    auto stream = co_await self->dial_(self->exec_, &handle);
    if (!stream) {
        conn->error = stream.error();
        self->fail(conn);
        co_return;
    }
    conn->stream = std::move(*stream);
    if (conn->dead) {
        conn->stream->close();
        co_return;
    }
    conn->up = true;
    conn->socket = handle;
    auto waiting = std::move(conn->waiting);
    for (auto& flow : waiting) self->attach(conn, flow);
    asio::co_spawn(self->exec_, readLoop(self, conn), asio::detached);
    asio::co_spawn(self->exec_, writeLoop(self, conn), asio::detached);
    asio::co_spawn(self->exec_, watch(self, conn), asio::detached);
}

// A server that only stays silent still acknowledges our bytes; a path that is gone does
// neither (where the system does not count acknowledgements, silence alone decides).
Task<void> MuxClient::watch(std::shared_ptr<MuxClient> self, std::shared_ptr<Connection> conn) {
    while (!conn->dead) {
        conn->check.expires_after(silenceCheck);
        co_await conn->check.async_wait(noThrow);
        if (conn->dead || !conn->awaiting || std::chrono::steady_clock::now() - conn->awaitingSince < silenceLimit) {
            continue;
        }
        const std::uint64_t acked = conn->acked();
        if (acked != 0 && acked != conn->ackedThen) {
            conn->awaiting = false;
            continue;
        }
        self->log_.warning(0, vless::texts::muxSilent);
        self->fail(conn);
    }
}

Task<void> MuxClient::writeLoop(std::shared_ptr<MuxClient> self, std::shared_ptr<Connection> conn) {
    vless::Bytes out;
    while (!conn->dead) {
        if (conn->pending.empty()) {
            co_await conn->wakeWriter.async_wait(noThrow);
            continue;
        }
        // Whatever queued up meanwhile goes out in one write.
        out.clear();
        out.swap(conn->pending);
        if (co_await conn->stream->write(asio::buffer(out))) {
            self->fail(conn);
        }
    }
}

Task<void> MuxClient::readLoop(std::shared_ptr<MuxClient> self, std::shared_ptr<Connection> conn) {
    std::vector<std::uint8_t> buf(65536);
    vless::MuxReader reader;
    vless::MuxFrame frame;
    while (!conn->dead) {
        IoResult r = co_await conn->stream->readSome(asio::buffer(buf));
        if (r.Error) {
            if (Failure f = conn->stream->failure(); f && !conn->dead) self->log_.warning(0, f->text());
            break;
        }
        conn->awaiting = false;
        reader.feed(buf.data(), r.Bytes);
        vless::MuxReader::Status st;
        while ((st = reader.next(frame)) == vless::MuxReader::Status::frame) {
            auto it = conn->flows.find(frame.session);
            if (it == conn->flows.end() || frame.status == vless::MuxStatus::keepAlive) {
                continue;
            }
            auto flow = it->second;
            if (frame.status != vless::MuxStatus::keep) {
                // The server ended this flow's session.
                flow->muxConn.reset();
                conn->flows.erase(it);
                endFlow(flow);
                continue;
            }
            if (!frame.hasData || frame.data.empty()) {
                continue;
            }
            Reply reply{frame.hasAddress ? Destination::fromHost(frame.host, frame.port) : flow->target,
                        std::move(frame.data)};
            asio::post(flow->exec, [flow, reply = std::move(reply)]() mutable { flow->deliver(std::move(reply)); });
        }
        if (st == vless::MuxReader::Status::failed) {
            self->log_.warning(0, vless::texts::badMuxFrame);
            break;
        }
    }
    self->fail(conn);
}

}  // namespace orsan::proxy
