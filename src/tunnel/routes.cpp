/*
 * Finds the physical gateway, pins host routes to the server addresses through it, checks them and
 * removes them again. Reading goes through raw rows of the system's forwarding table, while
 * changes go through the route and netsh tools. prepareServerRoute picks the gateway and hands it
 * to setServerRoute, which returns the tunnelState that serverRoutesPinned compares with the
 * table. No state is kept here between calls.
 */
#include "tunnel/routes.h"

#include <array>
#include <optional>

#include "base/format.h"
#include "base/ip.h"
#include "platform/log.h"
#include "platform/netroute.h"
#include "tunnel/adapter.h"
#include "tunnel/runner.h"
#include "tunnel/texts.h"

namespace orsan {

namespace {

// Room for routes that appear between asking for the table's size and reading it, which would
// otherwise make the second call fail.
constexpr std::uint32_t tableSlack = 1024;
constexpr std::uint32_t errorInvalidParameter = 87;

std::uint32_t readLe(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::string dotted(const std::uint8_t* p) {
    return sformat("%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
}

void deleteHostRoute(const std::string& ip) { run("route", {"delete", ip, "mask", "255.255.255.255"}); }

// The routing table's rows, each forwardRowSize bytes.
Result<std::vector<const std::uint8_t*>> forwardRows(std::vector<std::uint8_t>& buffer) {
    std::uint32_t size = 0;
    platform::getIpForwardTable(nullptr, &size, true);
    if (size == 0) return Error(std::string(texts::noInternet));
    std::uint32_t length = size + tableSlack;
    buffer.assign(length, 0);
    size = length;
    if (std::uint32_t code = platform::getIpForwardTable(buffer.data(), &size, true))
        return Error(sformat(texts::routeTableUnavailable, code));
    if (length < 4) return Error(std::string(texts::noInternet));
    std::uint32_t count = readLe(buffer.data());
    std::vector<const std::uint8_t*> rows;
    // 64-bit offsets: a huge count must not wrap past the buffer's end.
    for (std::uint64_t i = 0; i < count && 4 + std::uint64_t(platform::forwardRowSize) * (i + 1) <= length; ++i)
        rows.push_back(buffer.data() + 4 + platform::forwardRowSize * i);
    // The rows point into the caller's buffer, which must stay alive and unchanged while they are
    // used.
    return rows;
}

}  // namespace

Result<GatewayRoute> defaultGateway() {
    namespace row = platform::forwardRow;
    std::vector<platform::NetInterface> interfaces = platform::netInterfaces();
    std::optional<std::uint32_t> adapter;
    for (const auto& i : interfaces)
        if (i.name == tunAdapterName) {
            adapter = i.index;
            break;
        }

    std::vector<std::uint8_t> buffer;
    auto rows = forwardRows(buffer);
    if (!rows) return rows.error();
    std::uint32_t best = 0xFFFFFFFF;
    std::optional<GatewayRoute> choice;
    for (const std::uint8_t* r : rows.value()) {
        if (readLe(r + row::dest) != 0 || readLe(r + row::mask) != 0) continue;
        std::uint32_t ifIndex = readLe(r + row::ifIndex);
        if (adapter && ifIndex == *adapter) continue;
        // An interface that the list does not contain counts as down, so its route is passed over.
        bool up = false;
        for (const auto& itf : interfaces)
            if (itf.index == ifIndex) {
                up = itf.up;
                break;
            }
        if (!up) continue;
        std::uint32_t metric = readLe(r + row::metric1);
        // With a strict comparison the first of equal metrics wins: of 35, 25 and 25 the second
        // row is chosen.
        if (metric < best) {
            best = metric;
            choice = GatewayRoute{dotted(r + row::nextHop), ifIndex};
        }
    }
    if (!choice) return Error(std::string(texts::noInternet));
    return *choice;
}

bool serverRoutesPinned(const tunnelState& ts) {
    namespace row = platform::forwardRow;
    std::vector<std::uint8_t> buffer;
    auto rows = forwardRows(buffer);
    // A table that cannot be read tells nothing against the routes.
    if (!rows) return true;
    // Each address needs a row that matches in mask, interface, destination and gateway; the
    // metric is not compared. With no addresses the answer is true.
    for (const std::string& ip : ts.ips) {
        bool found = false;
        for (const std::uint8_t* r : rows.value()) {
            if (readLe(r + row::mask) == 0xFFFFFFFF && readLe(r + row::ifIndex) == ts.serverIf &&
                dotted(r + row::dest) == ip && dotted(r + row::nextHop) == ts.gw) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

Result<GatewayRoute> bestRoute(const std::string& address) {
    auto ip = IpAddress::parse(address);
    auto v4 = ip ? ip->ipv4() : std::nullopt;
    // Text that is not an IPv4 address is reported with the system's invalid parameter code, as
    // though the lookup had refused it.
    if (!v4) return Error(sformat(texts::noInternetCode, errorInvalidParameter));
    std::array<std::uint8_t, platform::forwardRowSize> r{};
    if (std::uint32_t code = platform::getBestRoute(*v4, 0, r))
        return Error(sformat(texts::noInternetCode, code));
    return GatewayRoute{dotted(r.data() + platform::forwardRow::nextHop),
                        readLe(r.data() + platform::forwardRow::ifIndex)};
}

tunnelState setServerRoute(const std::string& gw, std::uint32_t ifIndex,
                           const std::vector<std::string>& ips) {
    for (const std::string& ip : ips) {
        // Also removes a route through an earlier gateway. The mask keeps it to the host
        // route: a bare delete takes every route to that destination, whatever its mask.
        deleteHostRoute(ip);
        Failure err = netsh({"interface", "ipv4", "add", "route", ip + "/32",
                             "interface=" + std::to_string(ifIndex), "nexthop=" + gw, "metric=1",
                             "store=active"});
        if (err) logf(texts::serverRouteFailed, *err);
    }
    // The state lists the addresses asked for, including those whose route could not be added;
    // serverRoutesPinned can show such a gap.
    return tunnelState{gw, ifIndex, ips};
}

Result<tunnelState> prepareServerRoute(const std::vector<std::string>& ips) {
    Result<GatewayRoute> gateway = defaultGateway();
    if (gateway) return setServerRoute(gateway->gw, gateway->ifIndex, ips);
    // Without a default route the system may still know a way to the servers. The first address
    // decides for all of them, since one gateway serves the whole list.
    if (!ips.empty()) {
        // The error of this fallback is dropped: the default route's error says more.
        if (Result<GatewayRoute> best = bestRoute(ips.front()))
            return setServerRoute(best->gw, best->ifIndex, ips);
    }
    return gateway.error();
}

void teardownRoutes(const std::vector<std::string>& ips, Clock& clock) {
    cleanupTun(clock);
    // Results are ignored, so an address whose route is already gone does not stop the rest.
    for (const std::string& ip : ips) deleteHostRoute(ip);
    run("ipconfig", {"/flushdns"});
}

}  // namespace orsan
