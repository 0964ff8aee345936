#pragma once
#include <memory>
#include <string>
#include <vector>

#include "proxy/config.h"

namespace orsan::proxy {

// A balancer's way of choosing ("random", "leastPing", ...).
class BalancingStrategy {
public:
    virtual ~BalancingStrategy() = default;
    // One of the candidates, or empty when none is usable. Called per connection from any
    // engine thread.
    virtual std::string pick(const std::vector<std::string>& candidates) = 0;
};

// One "balancers" entry: candidates are the outbound tags starting with a selector,
// sorted; an empty pick falls back to FallbackTag.
class Balancer {
public:
    Balancer(BalancerConfig config, std::vector<std::string> outboundTags,
             std::unique_ptr<BalancingStrategy> strategy);
    // A tag, or empty when neither the strategy nor a fallback gives one.
    std::string pick() const;
    const std::string& tag() const { return config_.Tag; }

private:
    BalancerConfig config_;
    std::vector<std::string> candidates_;
    std::unique_ptr<BalancingStrategy> strategy_;
};

}  // namespace orsan::proxy
