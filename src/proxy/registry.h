#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "proxy/asio.h"
#include "proxy/balancer.h"
#include "proxy/buffer_budget.h"
#include "proxy/config.h"
#include "proxy/inbound.h"
#include "proxy/observatory.h"
#include "proxy/outbound.h"

namespace orsan::proxy {

class Dialer;
class Dispatcher;
class ErrorLog;
class Policies;

// What a kind's factory gets from the instance it belongs to. Everything outlives the
// objects the factory makes.
struct EngineContext {
    asio::io_context& Loop;   // listeners, probes and other engine-wide work
    const Dialer& Dial;       // every outgoing socket goes through it
    const ErrorLog& Log;
    const Policies& Policy;
    Dispatcher* Dispatch = nullptr;     // set before any inbound is created
    Observatory* Watch = nullptr;       // set before balancers when configured
    const Config& Document;
    // Where a new connection runs: each event loop thread has its own loop, so that one
    // connection's handlers stay on one thread. Unset: a strand on Loop.
    std::function<Executor()> ConnectionExecutor = nullptr;
    // What connections buffer beyond their fixed minimum, shared by all; unset: no bound.
    BufferBudget* Budget = nullptr;

    Executor connectionExecutor() const {
        return ConnectionExecutor ? ConnectionExecutor() : Executor(asio::make_strand(Loop));
    }
};

using InboundFactory =
    std::function<Result<std::unique_ptr<Inbound>>(const InboundConfig&, EngineContext&)>;
using OutboundFactory =
    std::function<Result<std::unique_ptr<Outbound>>(const OutboundConfig&, EngineContext&)>;
using StrategyFactory =
    std::function<Result<std::unique_ptr<BalancingStrategy>>(const BalancerConfig&, EngineContext&)>;
using ObservatoryFactory =
    std::function<Result<std::unique_ptr<Observatory>>(const ObservatoryConfig&, EngineContext&)>;

// The runtime kinds by name (the lower-case protocol or strategy name). A kind that the
// loader accepts but that has no factory makes createInstance fail with a clear error.
// New kinds add a register function to registerBuiltinKinds (kinds.cpp); tests may add
// their own at any time before creating an instance.
class Registry {
public:
    static Registry& global();

    void addInbound(const std::string& protocol, InboundFactory factory);
    void addOutbound(const std::string& protocol, OutboundFactory factory);
    void addStrategy(const std::string& type, StrategyFactory factory);
    void setObservatory(ObservatoryFactory factory);

    InboundFactory inbound(const std::string& protocol) const;
    OutboundFactory outbound(const std::string& protocol) const;
    StrategyFactory strategy(const std::string& type) const;
    ObservatoryFactory observatory() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, InboundFactory> inbounds_;
    std::map<std::string, OutboundFactory> outbounds_;
    std::map<std::string, StrategyFactory> strategies_;
    ObservatoryFactory observatory_;
};

// The kinds built into the engine; called once by Registry::global().
void registerBuiltinKinds(Registry& registry);

}  // namespace orsan::proxy
