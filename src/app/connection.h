#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"
#include "engine/supervisor.h"
#include "servers/resolve.h"
#include "servers/server_list.h"
#include "tunnel/routes.h"
#include "tunnel/tunnel_state.h"

namespace orsan {

// Status text and connected flag, shown by the tray; callable from any task.
using statusSink = std::function<void(const std::string& text, bool connected)>;

// What the controller reaches below it. realTunnelOps binds the real operations; tests
// put fakes in.
struct tunnelOps {
    std::function<Result<std::string>()> keyForConnect;
    std::function<bool()> refreshServers;
    std::function<serverList()> currentServers;
    std::function<serverAddresses(serverList&)> serverIPs;
    std::function<Result<tunnelState>(const std::vector<std::string>&)> prepareServerRoute;
    std::function<tunnelState(const std::string& gw, std::uint32_t ifIndex, const std::vector<std::string>& ips)>
        setServerRoute;
    std::function<Result<GatewayRoute>()> defaultGateway;
    std::function<bool(const tunnelState&)> serverRoutesPinned;
    std::function<void(const std::vector<std::string>& ips)> teardownRoutes;
    std::function<int(int preferred)> freePort;
    std::function<std::string(const std::string& userID, int port, const serverList&, const std::string& logPath)>
        engineConfig;
    std::function<std::string()> logPath;
    std::function<Result<std::shared_ptr<engine>>(const std::string& config, std::uint32_t ifIndex)> startEngine;
    std::function<void(engine&)> stopEngine;
    // A line to the engine's standard input; false when it could not be written.
    std::function<bool(const std::shared_ptr<engine>&, const std::string& line)> writeEngine;
    std::function<bool(int port)> probeServer;
    std::function<Failure()> configureTun;
    std::function<bool()> probeTun;
    // The DNS guard: on at the end of a bring-up, off at tear-down.
    std::function<Failure()> guardDns;
    std::function<void()> unguardDns;
    std::function<void(const std::string&)> messageBox;
    std::function<void(const std::string&)> log;
    Clock* clock = &systemClock();
};

tunnelOps realTunnelOps(Clock& clock = systemClock());

// The tray process's connection state and the operations that change it. Lock order:
// opMu before stateMu; stateMu is held only for short reads and writes.
class Controller {
public:
    Controller(tunnelOps ops, statusSink setStatus);

    // One connect attempt with its status texts, log lines and hold-off.
    void connect(bool userInitiated);
    // Tears the live tunnel down; waits for a bring-up that is under way.
    void disconnect();
    // The bring-up sequence; no error also when nothing was done.
    Failure startTunnel();

    // The supervision loops: each sleeps its period first; they end only when stop fires.
    void watchdog(const Signal& stop);
    void listRefresher(const Signal& stop);
    // One watchdog tick with the count of failed probes in a row; gives the new count.
    int watchdogTick(int failures);
    // Ends the watchdog's current sleep, or the next one when a tick runs: the tick itself
    // is the usual one. Any task; returns at once.
    void resume();
    void listRefresherPass();

    bool enabled();
    void setEnabled(bool on);

    // A copy of the shared state taken in one go.
    struct snapshot {
        bool enabled = false;
        bool connecting = false;
        Clock::TimePoint retryAt;
        std::shared_ptr<engine> curEngine;
        tunnelState curTunnel;
    };
    snapshot state();

private:
    void setStatus(const std::string& text, bool connected);
    void log(const std::string& line);
    void failed(const Error& error, bool userInitiated);
    bool stillCurrent(const snapshot& s);
    // The signal that the next resume fires.
    std::shared_ptr<Signal> wakeSignal();

    tunnelOps ops_;
    statusSink setStatus_;

    std::mutex opMu_;
    std::mutex stateMu_;
    bool enabled_ = true;
    bool connecting_ = false;
    Clock::TimePoint retryAt_ = Clock::TimePoint::min();
    std::shared_ptr<engine> curEngine_;
    tunnelState curTunnel_;
    // The time stamp of the list whose cut and left-out entries were logged; under opMu.
    std::optional<std::int64_t> listTold_;

    std::mutex wakeMu_;
    std::shared_ptr<Signal> wake_ = std::make_shared<Signal>();
};

inline constexpr std::chrono::seconds watchdogPeriod{8};
inline constexpr std::chrono::seconds refreshPeriod{600};
inline constexpr std::chrono::seconds retryHoldOff{60};
// Servers taken from a list, well above any real one: the host routes, the look-ups and the
// engine's outbounds stay bounded whatever a list holds.
inline constexpr std::size_t maxServers = 256;

}  // namespace orsan
