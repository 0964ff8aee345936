#pragma once
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/connection.h"
#include "support/fake_clock.h"

namespace orsan::test {

// Fakes of everything below the controller. Every call is recorded as one event, in
// order; statuses are recorded as "status:" text, with " +" when connected.
class ControlRig {
public:
    // What the fakes answer; tests change these before or during a run.
    serverList list = twoServers();
    Result<tunnelState> prepared = tunnelState{"10.0.0.1", 7, {"192.0.2.1", "192.0.2.2"}};
    Result<GatewayRoute> gateway = GatewayRoute{"10.0.0.1", 7};
    bool routesPinned = true;
    Result<std::string> key = std::string("user-1");
    // Addresses that the fake of serverIPs leaves out, as the real one does those that
    // are no internet address.
    std::vector<std::string> unroutable;
    std::function<Result<std::shared_ptr<engine>>()> start = [] { return std::make_shared<engine>(); };
    std::function<bool()> probeServer = [] { return true; };
    std::function<Failure()> configureTun = [] { return Failure(); };
    std::function<bool()> probeTun = [] { return true; };
    std::function<Failure()> guardDns = [] { return Failure(); };
    std::function<bool()> refresh = [] { return false; };
    int port = 10809;

    FakeClock clock;

    static serverList twoServers() {
        serverList l;
        l.V = 1;
        const std::string key = "3o5PbUDJTh8BQ1V9dbb5EJq7JJQDmr_uGn24j0R3IhY";
        l.Servers = {server{.ID = "a", .Address = "192.0.2.1", .Port = 443, .PBK = key},
                     server{.ID = "b", .Address = "192.0.2.2", .Port = 443, .PBK = key}};
        return l;
    }

    tunnelOps ops() {
        tunnelOps o;
        o.keyForConnect = [this] { return note("key"), key; };
        o.refreshServers = [this] { return note("refresh"), refresh(); };
        o.currentServers = [this] { return note("servers"), list; };
        o.serverIPs = [this](serverList& l) {
            note("ips");
            serverAddresses out;
            std::erase_if(l.Servers, [&](const server& s) {
                if (std::find(unroutable.begin(), unroutable.end(), s.Address) == unroutable.end()) return false;
                out.leftOut.push_back({s.ID, "недопустимый адрес " + s.Address});
                return true;
            });
            for (const auto& s : l.Servers) out.ips.push_back(s.Address);
            return out;
        };
        o.prepareServerRoute = [this](const std::vector<std::string>& ips) {
            note("prepare " + join(ips));
            return prepared;
        };
        o.setServerRoute = [this](const std::string& gw, std::uint32_t ifIndex, const std::vector<std::string>& ips) {
            note("setServerRoute " + gw + " " + std::to_string(ifIndex) + " " + join(ips));
            return tunnelState{gw, ifIndex, ips};
        };
        o.defaultGateway = [this] { return note("gateway"), gateway; };
        o.serverRoutesPinned = [this](const tunnelState& ts) {
            return note("pinned " + ts.gw + " " + std::to_string(ts.serverIf)), routesPinned;
        };
        o.teardownRoutes = [this](const std::vector<std::string>& ips) { note("teardown " + join(ips)); };
        o.freePort = [this](int preferred) { return note("freePort " + std::to_string(preferred)), port; };
        o.engineConfig = [this](const std::string& user, int p, const serverList& l, const std::string& log) {
            note("config " + user + " " + std::to_string(p) + " " + std::to_string(l.Servers.size()) + " " + log);
            return std::string("{}");
        };
        o.logPath = [] { return std::string("orsan.log"); };
        o.startEngine = [this](const std::string&, std::uint32_t ifIndex) {
            note("start " + std::to_string(ifIndex));
            return start();
        };
        o.stopEngine = [this](engine&) { note("stop"); };
        o.writeEngine = [this](const std::shared_ptr<engine>&, const std::string& line) {
            return note("write " + line), true;
        };
        o.probeServer = [this](int p) { return note("probeServer " + std::to_string(p)), probeServer(); };
        o.configureTun = [this] { return note("configureTun"), configureTun(); };
        o.probeTun = [this] { return note("probeTun"), probeTun(); };
        o.guardDns = [this] { return note("guardDns"), guardDns(); };
        o.unguardDns = [this] { note("unguardDns"); };
        o.messageBox = [this](const std::string& text) { note("box " + text); };
        o.log = [this](const std::string& line) { note("log " + line); };
        o.clock = &clock;
        return o;
    }

    // The text "x" is noted as "status x +" when connected and as "status x" when not.
    statusSink sink() {
        return [this](const std::string& text, bool connected) {
            note("status " + text + (connected ? " +" : ""));
        };
    }

    std::vector<std::string> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    // The events that begin with prefix, in order.
    std::vector<std::string> events(const std::string& prefix) {
        // The prefix "config" also matches "configureTun"; "config " with its space does not.
        std::vector<std::string> out;
        for (auto& e : events())
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }
    // Compares whole events, so count("start") does not see "start 7".
    int count(const std::string& event) {
        auto all = events();
        return static_cast<int>(std::count(all.begin(), all.end(), event));
    }

private:
    static std::string join(const std::vector<std::string>& parts) {
        std::string out;
        // The separator is chosen before p is appended, so {"a", "b"} gives "a,b". An empty list
        // gives an empty string, which leaves an event such as "teardown " with its trailing
        // space.
        for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
        return out;
    }
    void note(std::string event) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(event));
    }

    std::mutex mu_;
    std::vector<std::string> events_;
};

}  // namespace orsan::test
