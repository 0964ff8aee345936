#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "proxy/balancer.h"
#include "proxy/config.h"
#include "proxy/observatory.h"

namespace orsan::proxy {

struct EngineContext;

// One probe through one outbound: alive with the delay, or dead.
using Prober = std::function<OutboundStatus(const std::string& tag)>;

// Probes every outbound whose tag starts with a selector, a round at a time: all at once
// with concurrency, else one after the other; then it sleeps the probe interval. No
// subject, no probe.
class ProbingObservatory final : public Observatory {
public:
    ProbingObservatory(ObservatoryConfig config, std::vector<std::string> outboundTags, Prober prober,
                       Clock& clock = systemClock());
    ~ProbingObservatory() override;

    Failure start() override;
    void close() override;
    std::vector<OutboundStatus> statuses() const override;

    // Rounds finished so far (tests).
    int rounds() const;

private:
    void loop();
    void record(const OutboundStatus& status);

    ObservatoryConfig config_;
    std::vector<std::string> subjects_;
    Prober prober_;
    Clock& clock_;
    Signal stop_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<OutboundStatus> statuses_;
    int rounds_ = 0;
};

// A probe that sends an HTTPS GET of the probe URL through the outbound, with the
// platform's verifying HTTP client reaching the outbound through a loopback CONNECT
// endpoint of its own.
// "leastPing": per connection, the alive candidate with the smallest delay.
std::unique_ptr<BalancingStrategy> makeLeastPing(const Observatory* watch);

Prober httpsProber(EngineContext& ctx, std::string probeURL, std::chrono::milliseconds limit);

}  // namespace orsan::proxy
