/*
 * Narrows the outbound tags to those matching a selector once, at construction, then lets the
 * strategy choose among them on each pick.
 */
#include "proxy/balancer.h"

#include <algorithm>

namespace orsan::proxy {

Balancer::Balancer(BalancerConfig config, std::vector<std::string> outboundTags,
                   std::unique_ptr<BalancingStrategy> strategy)
    : config_(std::move(config)), strategy_(std::move(strategy)) {
    for (auto& tag : outboundTags) {
        for (const auto& prefix : config_.Selector) {
            // An empty prefix matches every tag. The break keeps a tag that matches several
            // selectors from being added twice.
            if (tag.compare(0, prefix.size(), prefix) == 0) {
                candidates_.push_back(tag);
                break;
            }
        }
    }
    std::sort(candidates_.begin(), candidates_.end());
}

std::string Balancer::pick() const {
    std::string tag;
    if (strategy_ && !candidates_.empty()) tag = strategy_->pick(candidates_);
    return tag.empty() ? config_.FallbackTag : tag;
}

}  // namespace orsan::proxy
