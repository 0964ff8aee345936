#include "app/connection.h"
#include "app/probes.h"
#include "config/engine_config.h"
#include "device/identity.h"
#include "platform/datadir.h"
#include "platform/log.h"
#include "servers/list.h"
#include "servers/resolve.h"
#include "tunnel/adapter.h"
#include "tunnel/dns_guard.h"
#include "winsys/system.h"

namespace orsan {

tunnelOps realTunnelOps(Clock& clock) {
    tunnelOps ops;
    ops.keyForConnect = [] { return keyForConnect(); };
    ops.refreshServers = [] { return refreshServers(); };
    ops.currentServers = [] { return currentServers(); };
    ops.serverIPs = [](serverList& list) { return serverIPs(list); };
    ops.prepareServerRoute = [](const std::vector<std::string>& ips) { return prepareServerRoute(ips); };
    ops.setServerRoute = [](const std::string& gw, std::uint32_t ifIndex, const std::vector<std::string>& ips) {
        return setServerRoute(gw, ifIndex, ips);
    };
    ops.defaultGateway = [] { return defaultGateway(); };
    ops.serverRoutesPinned = [](const tunnelState& ts) { return serverRoutesPinned(ts); };
    ops.teardownRoutes = [&clock](const std::vector<std::string>& ips) { teardownRoutes(ips, clock); };
    ops.freePort = [](int preferred) { return freePort(preferred); };
    ops.engineConfig = [](const std::string& userID, int port, const serverList& list, const std::string& log) {
        return engineConfig(userID, port, list, log);
    };
    ops.logPath = [] { return logPath(); };
    ops.startEngine = [](const std::string& config, std::uint32_t ifIndex) { return startEngine(config, ifIndex); };
    ops.stopEngine = [](engine& e) { e.stop(); };
    ops.writeEngine = [](const std::shared_ptr<engine>& e, const std::string& line) { return sendLine(e, line); };
    ops.probeServer = [](int port) { return probeServer(port); };
    ops.configureTun = [&clock] { return configureTun(clock); };
    ops.probeTun = [] { return probeTun(); };
    ops.guardDns = [] { return guardDns(); };
    ops.unguardDns = [] { unguardDns(); };
    ops.messageBox = [](const std::string& text) { messageBox(text); };
    ops.log = [](const std::string& line) { logMessage(line); };
    ops.clock = &clock;
    return ops;
}

}  // namespace orsan
