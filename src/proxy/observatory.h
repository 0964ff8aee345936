#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace orsan::proxy {

struct OutboundStatus {
    std::string Tag;
    bool Alive = false;
    std::chrono::milliseconds Delay{0};
};

// Probes outbounds and keeps their live state ("observatory"). Probes dial through
// EngineContext::Dispatch->openStream with Session::ForcedOutbound set.
class Observatory {
public:
    virtual ~Observatory() = default;
    virtual Failure start() = 0;
    virtual void close() = 0;
    // Results in the order their first result arrived. Thread-safe.
    virtual std::vector<OutboundStatus> statuses() const = 0;
};

}  // namespace orsan::proxy
