#pragma once
#include <atomic>
#include <functional>
#include <memory>

#include "base/error.h"
#include "platform/socket_options.h"
#include "proxy/asio.h"
#include "proxy/error_log.h"
#include "proxy/packet.h"
#include "proxy/session.h"
#include "proxy/stream.h"
#include "proxy/tls/crypto.h"

namespace orsan::proxy {

// The UDP flows of one outbound as sub-sessions of one long-lived VLESS mux connection:
// the first flow dials it, later ones join at once, and a flow whose connection ended
// joins the next one with its next datagram (its global id lets the server keep the same
// socket for it). A connection that has taken a datagram and then neither answered nor
// acknowledged anything at the TCP level for a few seconds is given up (the path is gone,
// as after a change of network), so that the next datagram dials anew. All connection
// state lives on one executor; flows stay on their own.
class MuxClient : public std::enable_shared_from_this<MuxClient> {
public:
    // A connected mux request (header sent, response header stripped from reads); handle
    // gets the TCP socket's.
    using Dial = std::function<Task<Result<std::unique_ptr<Stream>>>(Executor exec, platform::RawSocket* handle)>;

    MuxClient(Executor exec, Dial dial, const ErrorLog& log);

    // A flow starting at session.Target on session.Exec, once a connection is up.
    Task<Result<std::unique_ptr<PacketSession>>> open(const Session& session);
    // Ends the connection; flows end and later opens fail.
    void close();

    struct Flow;
    struct Connection;
    struct Joined;

    // Where the connection state lives.
    const Executor& executor() const { return exec_; }
    bool closed() const { return closed_; }
    // On executor(): joins flow to the connection, dialling one if none is up; the answer
    // is posted to the flow's executor.
    void join(std::shared_ptr<Flow> flow);
    // On executor(): the flow's session ends (an End frame when the connection is up).
    static void leave(const std::shared_ptr<Flow>& flow);

private:
    static void answer(const std::shared_ptr<Flow>& flow, Joined joined);
    static void endFlow(const std::shared_ptr<Flow>& flow);
    // The connection's work, each holding the client alive while it runs.
    static Task<void> dial(std::shared_ptr<MuxClient> self, std::shared_ptr<Connection> conn);
    static Task<void> readLoop(std::shared_ptr<MuxClient> self, std::shared_ptr<Connection> conn);
    static Task<void> writeLoop(std::shared_ptr<MuxClient> self, std::shared_ptr<Connection> conn);
    static Task<void> watch(std::shared_ptr<MuxClient> self, std::shared_ptr<Connection> conn);
    void attach(const std::shared_ptr<Connection>& conn, const std::shared_ptr<Flow>& flow);
    void fail(const std::shared_ptr<Connection>& conn);

    Executor exec_;
    Dial dial_;
    const ErrorLog& log_;
    std::shared_ptr<Connection> conn_;  // the one flows join; null or dead: dial anew
    std::atomic<bool> closed_{false};
    std::atomic<bool> used_{false};  // a flow has asked for a connection
    tls::BufferedRandom random_;  // global ids
};

}  // namespace orsan::proxy
