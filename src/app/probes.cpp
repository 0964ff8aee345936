/*
 * Checks whether traffic gets through, either by the engine's local proxy or by the system's
 * routes, and supplies the retry loop and the port choice for a bring-up.
 */
#include "app/probes.h"

#include "orsan/settings.h"
#include "platform/http.h"
#include "platform/listen.h"

namespace orsan {

bool get204(const std::string& proxy, const std::string& url, std::chrono::milliseconds limit) {
    platform::HttpClient client({.timeout = limit, .proxy = proxy, .keepAlive = false});
    auto status = client.status(url);
    // No status at all counts as failure, like a 404; a 200 passes as well as a 204.
    return status && *status < 400;
}

bool probeServer(int port) { return probeServerFor(port, std::string(settings::checkURL)); }

bool probeServerFor(int port, const std::string& url, std::chrono::milliseconds limit) {
    return get204("http://127.0.0.1:" + std::to_string(port), url, limit);
}

bool probeTun() { return probeTunFor(std::string(settings::checkURL), std::string(settings::altCheckURL)); }

bool probeTunFor(const std::string& url, const std::string& altURL, std::chrono::milliseconds limit) {
    // The second address is asked only after the first fails, so a failing call can take two
    // limits, 16 s by default.
    return get204("", url, limit) || get204("", altURL, limit);
}

bool retry(int n, Clock::Duration pause, const std::function<bool()>& probe, Clock& clock) {
    for (int i = 0; i < n; ++i) {
        // With n = 4 and a pause of 2 s, four failures include 6 s of pauses.
        if (i > 0) clock.sleep(pause);
        if (probe()) return true;
    }
    return false;
}

int freePort(int preferred) {
    if (platform::tryListenLoopback(preferred)) return preferred;
    return platform::tryListenLoopback(0).value_or(preferred);
}

}  // namespace orsan
