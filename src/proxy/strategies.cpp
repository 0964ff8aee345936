/*
 * Supplies two ways to pick one of several candidates and registers a factory for each, so that
 * each strategy object made has its own state.
 */
#include <atomic>
#include <random>

#include "proxy/registry.h"

namespace orsan::proxy {
namespace {

class RandomStrategy : public BalancingStrategy {
public:
    std::string pick(const std::vector<std::string>& candidates) override {
        thread_local std::mt19937 gen{std::random_device{}()};
        // The bounds are inclusive. An empty list would wrap size() - 1 to the largest value, so
        // callers must pass at least one candidate.
        std::uniform_int_distribution<std::size_t> dist(0, candidates.size() - 1);
        return candidates[dist(gen)];
    }
};

class RoundRobinStrategy : public BalancingStrategy {
public:
    std::string pick(const std::vector<std::string>& candidates) override {
        // The increment is one atomic step, so concurrent picks get different numbers; three
        // candidates are taken as 0, 1, 2, 0.
        return candidates[next_++ % candidates.size()];
    }

private:
    std::atomic<std::size_t> next_{0};
};

}  // namespace

// Neither factory reads its configuration or context, and neither returns an error.
void registerSimpleStrategies(Registry& registry) {
    registry.addStrategy("random", [](const BalancerConfig&, EngineContext&)
                                       -> Result<std::unique_ptr<BalancingStrategy>> {
        return std::unique_ptr<BalancingStrategy>(new RandomStrategy);
    });
    registry.addStrategy("roundrobin", [](const BalancerConfig&, EngineContext&)
                                           -> Result<std::unique_ptr<BalancingStrategy>> {
        return std::unique_ptr<BalancingStrategy>(new RoundRobinStrategy);
    });
}

}  // namespace orsan::proxy
