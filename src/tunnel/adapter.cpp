/*
 * Finds the tunnel adapter by its friendly name and sets it up or clears it through netsh. Both
 * directions poll the interface list on the caller's clock, then address the adapter by its index.
 * Set-up stops at the first failure in the IPv4 address or the IPv4 split routes; the results of
 * its other steps are ignored. Clean-up returns nothing and carries on after a failed step.
 */
#include "tunnel/adapter.h"

#include <chrono>
#include <vector>

#include "platform/log.h"
#include "platform/netroute.h"
#include "tunnel/runner.h"
#include "tunnel/texts.h"

namespace orsan {

namespace {

// 60 looks with 250 ms after each miss: the wait for the adapter gives up after 15 s.
constexpr int appearLooks = 60;
// 8 looks, so an adapter that is still going away gets 2 s.
constexpr int disappearLooks = 8;
constexpr auto lookPause = std::chrono::milliseconds(250);

}  // namespace

std::optional<std::uint32_t> interfaceIndex(const std::string& name) {
    for (const auto& i : platform::netInterfaces())
        if (i.name == name) return i.index;
    // Reached also when the interface list is empty, so callers can't tell that from a missing
    // adapter.
    return std::nullopt;
}

Failure configureTun(Clock& clock) {
    std::optional<std::uint32_t> found;
    for (int look = 0; look < appearLooks; ++look) {
        found = interfaceIndex(tunAdapterName);
        if (found) break;
        clock.sleep(lookPause);
    }
    if (!found) return Error(std::string(texts::adapterNotAppeared));
    // From here on the index stands in for the friendly name in the netsh arguments.
    const std::string n = std::to_string(*found);

    if (Failure err = netsh({"interface", "ipv4", "set", "address", "name=" + n, "source=static",
                             "address=10.233.0.2", "mask=255.255.255.0"}))
        return err;
    // Both DNS addresses fall inside the split routes added below, so queries to them go into the
    // tunnel.
    netsh({"interface", "ipv4", "set", "dnsservers", "name=" + n, "source=static",
           "address=1.1.1.1", "register=none", "validate=no"});
    netsh({"interface", "ipv4", "add", "dnsservers", "name=" + n, "address=8.8.8.8", "index=2",
           "validate=no"});
    netsh({"interface", "ipv4", "set", "interface", n, "metric=1"});
    netsh({"interface", "ipv4", "set", "subinterface", n, "mtu=1500", "store=active"});
    for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) {
        if (Failure err = netsh({"interface", "ipv4", "add", "route", prefix, "interface=" + n,
                                 "nexthop=0.0.0.0", "metric=1", "store=active"}))
            return err;
    }
    // The IPv6 results are dropped, so a system without IPv6 still gets its tunnel.
    netsh({"interface", "ipv6", "add", "address", "interface=" + n,
           "address=fdd1:4b0e:7a1c::2/64", "store=active"});
    netsh({"interface", "ipv6", "set", "interface", n, "metric=1"});
    for (const char* prefix : {"::/1", "8000::/1"})
        netsh({"interface", "ipv6", "add", "route", prefix, "interface=" + n, "nexthop=::",
               "metric=1", "store=active"});
    run("ipconfig", {"/flushdns"});
    return std::nullopt;
}

void cleanupTun(Clock& clock) {
    std::optional<std::uint32_t> found;
    for (int look = 0; look < disappearLooks; ++look) {
        found = interfaceIndex(tunAdapterName);
        // The usual end: the adapter is gone and there is nothing to undo.
        if (!found) return;
        clock.sleep(lookPause);
    }
    logf(texts::adapterStayed);
    const std::string n = std::to_string(*found);
    for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) {
        // A failure is only logged, so the second half, IPv6 and DNS still get their turn.
        if (Failure err = netsh({"interface", "ipv4", "delete", "route", prefix, "interface=" + n,
                                 "nexthop=0.0.0.0", "store=active"}))
            logf("%v", *err);
    }
    for (const char* prefix : {"::/1", "8000::/1"})
        netsh({"interface", "ipv6", "delete", "route", prefix, "interface=" + n, "nexthop=::",
               "store=active"});
    netsh({"interface", "ipv4", "set", "dnsservers", "name=" + n, "source=dhcp"});
}

}  // namespace orsan
