#include "app/connection.h"

#include "app/connection_texts.h"
#include "app/probes.h"
#include "base/format.h"
#include "base/text.h"
#include "config/engine_config.h"

namespace orsan {

namespace T = connectionTexts;

namespace {

constexpr int preferredProxyPort = 10809;
constexpr int probeTries = 4;
constexpr std::chrono::seconds probePause{2};
constexpr std::size_t reasonLimit = 70;

// The failure reason as the status line shows it.
std::string shortReason(const std::string& text) {
    // Counted in code points, not bytes, so that the cut can't split a UTF-8 character: a reason
    // of 71 becomes its first 70 plus the ellipsis.
    if (codePointCount(text) <= reasonLimit) return text;
    return firstCodePoints(text, reasonLimit) + "…";
}

}  // namespace

Controller::Controller(tunnelOps ops, statusSink setStatus) : ops_(std::move(ops)), setStatus_(std::move(setStatus)) {}

void Controller::setStatus(const std::string& text, bool connected) {
    if (setStatus_) setStatus_(text, connected);
}

void Controller::log(const std::string& line) { ops_.log(line); }

bool Controller::enabled() {
    std::lock_guard lock(stateMu_);
    return enabled_;
}

void Controller::setEnabled(bool on) {
    std::lock_guard lock(stateMu_);
    enabled_ = on;
}

Controller::snapshot Controller::state() {
    std::lock_guard lock(stateMu_);
    // The copied shared_ptr keeps the engine object alive for the caller even when disconnect
    // takes it out of the state meanwhile.
    return {enabled_, connecting_, retryAt_, curEngine_, curTunnel_};
}

void Controller::connect(bool userInitiated) {
    {
        std::lock_guard lock(stateMu_);
        // Test and claim share one lock, so of two simultaneous calls one goes on. Returning
        // before the guard exists leaves the other call's flag alone.
        if (connecting_ || curEngine_ || !enabled_) return;
        connecting_ = true;
    }
    // Cleared last, on every way out.
    struct clearConnecting {
        Controller* c;
        ~clearConnecting() {
            std::lock_guard lock(c->stateMu_);
            c->connecting_ = false;
        }
    } guard{this};

    setStatus(T::connecting, false);
    Failure err = startTunnel();
    if (err) {
        failed(*err, userInitiated);
        return;
    }
    if (enabled()) {
        log(T::logConnected);
        setStatus(T::working, true);
        return;
    }
    // Switched off while the attempt ran.
    disconnect();
    setStatus(T::switchedOff, false);
}

void Controller::failed(const Error& error, bool userInitiated) {
    log(sformat(T::logNotConnected, error));
    if (!enabled()) {
        // Switched off while the attempt ran: the disable click has the last word.
        setStatus(T::switchedOff, false);
    } else if (!ops_.defaultGateway()) {
        // retryAt_ stays as it was: a missing network adds no wait before the watchdog's next try.
        setStatus(T::noInternet, false);
    } else {
        {
            std::lock_guard lock(stateMu_);
            // Holds back the watchdog, whose ticks compare the time with retryAt_; connect doesn't
            // look at it, so a click tries at once.
            retryAt_ = ops_.clock->now() + retryHoldOff;
        }
        setStatus(sformat(T::notConnected, shortReason(error.text())), false);
    }
    if (userInitiated && error.isDriver()) ops_.messageBox(sformat(T::driverBox, error.text()));
}

void Controller::disconnect() {
    std::lock_guard op(opMu_);
    std::shared_ptr<engine> e;
    std::vector<std::string> ips;
    {
        std::lock_guard lock(stateMu_);
        // Taken out before the slow steps: a state copy made during the tear-down shows no engine,
        // and a second disconnect finds nothing to do.
        e = std::move(curEngine_);
        curEngine_.reset();
        ips = curTunnel_.ips;
    }
    if (!e) return;
    ops_.stopEngine(*e);
    ops_.teardownRoutes(ips);
    ops_.unguardDns();
    log(T::logDisconnected);
}

Failure Controller::startTunnel() {
    std::lock_guard op(opMu_);
    {
        std::lock_guard lock(stateMu_);
        if (curEngine_ || !enabled_) return std::nullopt;
    }
    Result<std::string> key = ops_.keyForConnect();
    if (!key) return key.error();
    const std::string& userID = *key;
    ops_.refreshServers();
    serverList list = ops_.currentServers();
    // What is cut or left out of a list is told once per list, not at every attempt.
    const bool tell = listTold_ != list.TS;
    listTold_ = list.TS;
    auto leftOut = [&](const std::vector<leftOutServer>& entries) {
        if (!tell) return;
        for (const leftOutServer& out : entries) log(sformat(T::logServerLeftOut, out.ID, out.reason));
    };
    if (list.Servers.size() > maxServers) {
        if (tell) log(sformat(T::logListCut, list.Servers.size(), maxServers));
        list.Servers.resize(maxServers);
    }
    leftOut(leaveOutRefused(userID, list));
    if (list.Servers.empty()) return Error(T::errNoServers);
    serverAddresses addresses = ops_.serverIPs(list);
    leftOut(addresses.leftOut);
    if (list.Servers.empty()) return Error(T::errNoServers);

    auto prepared = ops_.prepareServerRoute(addresses.ips);
    if (!prepared) return prepared.error();
    tunnelState ts = std::move(prepared.value());
    log(sformat(T::logConnectingTo, list.Servers.size(), ts.gw, ts.serverIf));

    int port = ops_.freePort(preferredProxyPort);
    std::string config = ops_.engineConfig(userID, port, list, ops_.logPath());
    auto started = ops_.startEngine(config, ts.serverIf);
    if (!started) {
        ops_.teardownRoutes(ts.ips);
        return started.error();
    }
    std::shared_ptr<engine> e = std::move(started.value());

    Failure err;
    Clock& clock = *ops_.clock;
    if (!retry(probeTries, probePause, [&] { return ops_.probeServer(port); }, clock)) {
        err = Error(T::errServerSilent);
    } else if (Failure tun = ops_.configureTun()) {
        err = tun;
    } else if (!retry(probeTries, probePause, [&] { return ops_.probeTun(); }, clock)) {
        err = Error(T::errNoTunTraffic);
    }
    if (err) {
        ops_.stopEngine(*e);
        ops_.teardownRoutes(ts.ips);
        return err;
    }
    // The tunnel works without the guard; only its look-ups may then leave outside it.
    if (Failure guard = ops_.guardDns()) log(sformat(T::logDnsGuardOff, *guard));
    std::lock_guard lock(stateMu_);
    curEngine_ = std::move(e);
    curTunnel_ = std::move(ts);
    return std::nullopt;
}

}  // namespace orsan
