#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxy/balancer.h"
#include "proxy/config.h"
#include "proxy/session.h"

namespace orsan::proxy {

// Field rules in order, first match wins; no match (or a balancer that yields nothing)
// goes to the first outbound. "ip" looks at the session's original IP only.
class Router {
public:
    Router(RoutingConfig config, std::string defaultTag,
           std::map<std::string, std::unique_ptr<Balancer>> balancers);
    // The outbound tag for the session (which may name no outbound; the dispatcher checks).
    std::string route(const Session& session) const;

private:
    RoutingConfig config_;
    std::string defaultTag_;
    std::map<std::string, std::unique_ptr<Balancer>> balancers_;
};

bool ruleMatches(const RoutingRule& rule, const Session& session);

}  // namespace orsan::proxy
