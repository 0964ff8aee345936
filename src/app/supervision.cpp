#include "app/connection.h"
#include "app/connection_texts.h"
#include "base/format.h"

#include <utility>
#ifdef ORSAN_WORLD_TIME
#include <cstdlib>

#include "platform/files.h"
#endif

namespace orsan {

namespace T = connectionTexts;

namespace {

#ifdef ORSAN_WORLD_TIME
// World builds only: the test world divides the refresher's period by this factor so that
// a newer list is taken within seconds.
Clock::Duration refresherPeriod() {
    long scale = std::strtol(platform::getEnv("ORSAN_WORLD_TIME_SCALE").c_str(), nullptr, 10);
    if (scale <= 1) return refreshPeriod;
    return std::chrono::duration_cast<Clock::Duration>(refreshPeriod) / scale;
}
#else
constexpr Clock::Duration refresherPeriod() { return refreshPeriod; }
#endif

}  // namespace

void Controller::watchdog(const Signal& stop) {
    int failures = 0;
    std::shared_ptr<Signal> wake = wakeSignal();
    while (!stop.fired()) {
        ops_.clock->waitFor(*wake, watchdogPeriod);
        if (stop.fired()) return;
        // Taken before the tick: a resume during it ends the sleep after it.
        wake = wakeSignal();
        failures = watchdogTick(failures);
    }
}

std::shared_ptr<Signal> Controller::wakeSignal() {
    std::lock_guard lock(wakeMu_);
    return wake_;
}

void Controller::resume() {
    std::shared_ptr<Signal> woken;
    {
        std::lock_guard lock(wakeMu_);
        woken = std::exchange(wake_, std::make_shared<Signal>());
    }
    log(T::logResumed);
    woken->fire();
}

void Controller::listRefresher(const Signal& stop) {
    while (!ops_.clock->waitFor(stop, refresherPeriod())) listRefresherPass();
}

// A click or another task may have switched the VPN off or replaced the tunnel while a
// loop waited on the network; what it found then no longer concerns the user.
bool Controller::stillCurrent(const snapshot& s) {
    std::lock_guard lock(stateMu_);
    return enabled_ && curEngine_ == s.curEngine;
}

int Controller::watchdogTick(int failures) {
    snapshot s = state();
    if (!s.enabled || s.connecting) return 0;
    if (!s.curEngine) {
        if (ops_.clock->now() > s.retryAt) connect(false);
        return failures;
    }
    if (s.curEngine->done.fired()) {
        log(T::logEngineEnded);
        disconnect();
        connect(false);
        return 0;
    }
    auto gw = ops_.defaultGateway();
    if (!stillCurrent(s)) return 0;
    if (!gw) {
        setStatus(T::noInternet, false);
        return 0;
    }
    bool moved = gw->gw != s.curTunnel.gw || gw->ifIndex != s.curTunnel.serverIf;
    // An interface that went down and came back on the same network has lost the host routes.
    if (moved || !ops_.serverRoutesPinned(s.curTunnel)) {
        if (moved) {
            log(sformat(T::logNetworkChanged, gw->gw, gw->ifIndex));
            ops_.writeEngine(s.curEngine, sformat("if %d\n", gw->ifIndex));
        } else {
            log(sformat(T::logRoutesLost, gw->gw, gw->ifIndex));
        }
        tunnelState renewed = ops_.setServerRoute(gw->gw, gw->ifIndex, s.curTunnel.ips);
        std::lock_guard lock(stateMu_);
        // A tunnel that another task built meanwhile keeps its own state.
        if (curEngine_ == s.curEngine) curTunnel_ = std::move(renewed);
    }
    bool through = ops_.probeTun();
    if (!stillCurrent(s)) return 0;
    if (through) {
        setStatus(T::working, true);
        return 0;
    }
    ++failures;
    setStatus(T::connectionLost, false);
    log(sformat(T::logNoTraffic, failures));
    if (failures < 3) return failures;
    disconnect();
    connect(false);
    return 0;
}

void Controller::listRefresherPass() {
    snapshot s = state();
    bool changed = ops_.refreshServers();
    if (!changed || !s.curEngine || !s.enabled || !stillCurrent(s)) return;
    setStatus(T::listUpdated, false);
    disconnect();
    connect(false);
}

}  // namespace orsan
