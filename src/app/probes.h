#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"

namespace orsan {

// The whole of one probe request: connecting, TLS, redirects and the answer's head.
inline constexpr std::chrono::milliseconds probeLimit{8000};

// One GET through the given proxy ("http://host:port"; empty: no proxy at all, neither the
// environment's nor the system's), on a client of its own without keep-alive. True for a
// final status below 400; the body is never read.
bool get204(const std::string& proxy, const std::string& url, std::chrono::milliseconds limit = probeLimit);

// checkURL through the engine's local HTTP proxy on this port.
bool probeServer(int port);
bool probeServerFor(int port, const std::string& url, std::chrono::milliseconds limit = probeLimit);

// checkURL directly, else altCheckURL directly: traffic by the system's routes.
bool probeTun();
bool probeTunFor(const std::string& url, const std::string& altURL, std::chrono::milliseconds limit = probeLimit);

// Up to n tries of probe, pause between two tries (none before the first or after the
// last); true at the first success.
bool retry(int n, Clock::Duration pause, const std::function<bool()>& probe, Clock& clock = systemClock());

// The preferred port when it can be listened on at 127.0.0.1, else one the system picks,
// else the preferred port anyway. Only tested, not held.
int freePort(int preferred);

}  // namespace orsan
