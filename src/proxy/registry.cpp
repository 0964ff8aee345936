/*
 * Keeps factories for inbounds, outbounds, balancing strategies and the observatory, and hands out
 * copies of them. One mutex guards all four stores, so registering and looking up may happen on
 * different threads. A lookup copies the factory and drops the lock before the caller runs it. A
 * name that was never registered gives an empty std::function, which the caller has to test before
 * calling.
 */
#include "proxy/registry.h"

namespace orsan::proxy {

// The built-in kinds are added inside the initializer, so no caller sees a half-filled registry.
// The object is never deleted and so stays usable during static destruction.
Registry& Registry::global() {
    static Registry* registry = [] {
        auto* r = new Registry;
        registerBuiltinKinds(*r);
        return r;
    }();
    return *registry;
}

// A second registration under the same name replaces the first.
void Registry::addInbound(const std::string& protocol, InboundFactory factory) {
    std::lock_guard lock(mu_);
    inbounds_[protocol] = std::move(factory);
}

void Registry::addOutbound(const std::string& protocol, OutboundFactory factory) {
    std::lock_guard lock(mu_);
    outbounds_[protocol] = std::move(factory);
}

void Registry::addStrategy(const std::string& type, StrategyFactory factory) {
    std::lock_guard lock(mu_);
    strategies_[type] = std::move(factory);
}

void Registry::setObservatory(ObservatoryFactory factory) {
    std::lock_guard lock(mu_);
    observatory_ = std::move(factory);
}

template <class M>
static typename M::mapped_type lookup(std::mutex& mu, const M& map, const std::string& key) {
    std::lock_guard lock(mu);
    auto it = map.find(key);
    return it == map.end() ? typename M::mapped_type{} : it->second;
}

InboundFactory Registry::inbound(const std::string& protocol) const {
    return lookup(mu_, inbounds_, protocol);
}

OutboundFactory Registry::outbound(const std::string& protocol) const {
    return lookup(mu_, outbounds_, protocol);
}

StrategyFactory Registry::strategy(const std::string& type) const {
    return lookup(mu_, strategies_, type);
}

ObservatoryFactory Registry::observatory() const {
    std::lock_guard lock(mu_);
    return observatory_;
}

}  // namespace orsan::proxy
