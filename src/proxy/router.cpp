/*
 * Turns a session into an outbound tag: ruleMatches() tests a single rule, and route() walks the
 * rules until one holds.
 */
#include "proxy/router.h"

namespace orsan::proxy {

// The conditions of a rule must all hold, while one fitting entry is enough within a condition. An
// absent condition holds, so a rule with neither matches every session.
bool ruleMatches(const RoutingRule& rule, const Session& session) {
    if (rule.IP) {
        if (!session.OriginalIP) return false;
        bool any = false;
        for (const auto& range : *rule.IP) {
            // For a negated range, an address outside it gives false != true and so matches.
            if (range.contains(*session.OriginalIP) != range.Negated) {
                any = true;
                break;
            }
        }
        if (!any) return false;
    }
    if (rule.Networks) {
        bool any = false;
        for (Network n : *rule.Networks) any = any || n == session.Net;
        if (!any) return false;
    }
    return true;
}

Router::Router(RoutingConfig config, std::string defaultTag,
               std::map<std::string, std::unique_ptr<Balancer>> balancers)
    : config_(std::move(config)), defaultTag_(std::move(defaultTag)), balancers_(std::move(balancers)) {}

std::string Router::route(const Session& session) const {
    for (const auto& rule : config_.Rules) {
        if (!ruleMatches(rule, session)) continue;
        if (!rule.OutboundTag.empty()) return rule.OutboundTag;
        auto it = balancers_.find(rule.BalancerTag);
        // The matching rule is final: an unknown balancer, or one that picks nothing, leads to the
        // default tag and not to the next rule.
        std::string tag = it == balancers_.end() ? std::string() : it->second->pick();
        return tag.empty() ? defaultTag_ : tag;
    }
    return defaultTag_;
}

}  // namespace orsan::proxy
