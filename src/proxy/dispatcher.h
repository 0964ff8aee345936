#pragma once
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "proxy/buffer_budget.h"
#include "proxy/error_log.h"
#include "proxy/outbound.h"
#include "proxy/packet.h"
#include "proxy/policy.h"
#include "proxy/router.h"
#include "proxy/session.h"
#include "proxy/stream.h"

namespace orsan::proxy {

// Takes a connection from an inbound: routes it, dials the chosen outbound within the
// outbound level's idle limit, and relays under that level's limits.
class Dispatcher {
public:
    Dispatcher(const Router& router, const std::map<std::string, Outbound*>& outbounds,
               const Policies& policies, const ErrorLog& log, BufferBudget* budget = nullptr);

    // Serves the connection to its end; the client stream is closed afterwards.
    Task<void> dispatchStream(Session session, std::unique_ptr<Stream> client);
    Task<void> dispatchPackets(Session session, std::unique_ptr<PacketSession> client);

    // Routing and dial only, for inbounds that speak to the upstream themselves (plain
    // HTTP requests) and for observatory probes (Session::ForcedOutbound).
    Task<Result<std::unique_ptr<Stream>>> openStream(const Session& session);

    // The outbound tag routing gives, and the policy level of that outbound.
    std::string route(const Session& session) const;
    PolicyLevel outboundLevel(const std::string& tag) const;
    const Policies& policies() const { return policies_; }
    const ErrorLog& log() const { return log_; }

private:
    Outbound* find(const Session& session, std::string& tag) const;

    const Router& router_;
    const std::map<std::string, Outbound*>& outbounds_;
    const Policies& policies_;
    const ErrorLog& log_;
    BufferBudget* budget_;
};

}  // namespace orsan::proxy
