/*
 * Plays the part of the Windows routing calls for tests, from routes and interfaces kept in
 * memory. Tests set the state through the add, set and fail methods, and the code under test reads
 * it back as raw table bytes, one best route or an interface list. The methods that touch this
 * state take the same mutex, so tests may change it while another thread reads.
 */
#include "support/fake_network.h"

#include <algorithm>
#include <cstring>

#include "base/ip.h"

namespace orsan::test {

namespace {

// Writes the low byte first whatever the host's byte order: 258 becomes 02 01 00 00.
void putLe(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putAddr(std::uint8_t* p, const std::string& text) {
    auto ip = IpAddress::parse(text);
    auto v4 = ip ? ip->ipv4() : std::nullopt;
    std::array<std::uint8_t, 4> bytes{};
    if (v4) bytes = *v4;
    std::memcpy(p, bytes.data(), 4);
}

// Clears the whole row first, so fields not set here read as zero.
void putRow(std::uint8_t* p, const FakeNetwork::Route& r) {
    namespace row = platform::forwardRow;
    std::memset(p, 0, platform::forwardRowSize);
    putAddr(p + row::dest, r.dest);
    putAddr(p + row::mask, r.mask);
    putAddr(p + row::nextHop, r.nextHop);
    putLe(p + row::ifIndex, r.ifIndex);
    putLe(p + row::type, 4);
    putLe(p + row::proto, 3);
    putLe(p + row::metric1, r.metric);
}

}  // namespace

void FakeNetwork::addInterface(const std::string& name, std::uint32_t index, bool up) {
    std::lock_guard lock(mu_);
    interfaces_.push_back({name, index, up});
}

void FakeNetwork::removeInterface(const std::string& name) {
    std::lock_guard lock(mu_);
    std::erase_if(interfaces_, [&](const auto& i) { return i.name == name; });
}

void FakeNetwork::addDefaultRoute(const std::string& gw, std::uint32_t ifIndex,
                                  std::uint32_t metric) {
    addRoute({"0.0.0.0", "0.0.0.0", gw, ifIndex, metric});
}

void FakeNetwork::addRoute(Route route) {
    std::lock_guard lock(mu_);
    routes_.push_back(std::move(route));
}

void FakeNetwork::setBestRoute(const std::string& gw, std::uint32_t ifIndex) {
    std::lock_guard lock(mu_);
    // Also ends a failure set earlier by failBestRoute.
    bestCode_ = 0;
    best_ = {"0.0.0.0", "255.255.255.255", gw, ifIndex, 0};
}

void FakeNetwork::failBestRoute(std::uint32_t code) {
    std::lock_guard lock(mu_);
    bestCode_ = code;
}

std::vector<std::string> FakeNetwork::bestRouteQueries() const {
    std::lock_guard lock(mu_);
    return bestQueries_;
}

int FakeNetwork::interfaceCalls() const {
    std::lock_guard lock(mu_);
    return interfaceCalls_;
}

std::vector<std::uint8_t> FakeNetwork::tableBytes(const std::vector<Route>& routes) {
    // The layout is a 4-byte row count followed directly by the rows, so row i starts at 4 + i *
    // forwardRowSize.
    std::vector<std::uint8_t> bytes(4 + platform::forwardRowSize * routes.size());
    putLe(bytes.data(), static_cast<std::uint32_t>(routes.size()));
    for (std::size_t i = 0; i < routes.size(); ++i)
        putRow(bytes.data() + 4 + platform::forwardRowSize * i, routes[i]);
    return bytes;
}

std::uint32_t FakeNetwork::getIpForwardTable(std::uint8_t* buffer, std::uint32_t* size, bool) {
    std::lock_guard lock(mu_);
    // Without routes the table is zero bytes long and lacks even the count.
    std::vector<std::uint8_t> bytes = routes_.empty() ? std::vector<std::uint8_t>{}
                                                      : tableBytes(routes_);
    // A call without a buffer only asks for the size, and gets "insufficient buffer" even when
    // tableCode is set. That code shows up in the second call, the one with a buffer.
    if (!buffer) {
        *size = reportedSize.value_or(static_cast<std::uint32_t>(bytes.size()));
        return platform::errorInsufficientBuffer;
    }
    if (tableCode) return tableCode;
    if (*size < bytes.size()) {
        *size = static_cast<std::uint32_t>(bytes.size());
        return platform::errorInsufficientBuffer;
    }
    std::copy(bytes.begin(), bytes.end(), buffer);
    // Overwrites the count after the copy, so a test can make it disagree with the rows that are
    // really there. The size check keeps the four bytes inside the caller's buffer.
    if (rowCount && *size >= 4) putLe(buffer, *rowCount);
    return 0;
}

std::uint32_t FakeNetwork::getBestRoute(std::array<std::uint8_t, 4> destination, std::uint32_t,
                                        std::array<std::uint8_t, platform::forwardRowSize>& row) {
    std::lock_guard lock(mu_);
    IpAddress ip;
    std::copy(destination.begin(), destination.end(), ip.bytes.begin());
    // Recorded before the failure check, so failed queries are listed too.
    bestQueries_.push_back(ip.toString());
    if (bestCode_) return bestCode_;
    putRow(row.data(), best_);
    return 0;
}

std::vector<platform::NetInterface> FakeNetwork::netInterfaces() {
    std::lock_guard lock(mu_);
    // The hook runs under the lock and gets the number of earlier calls, 0 at first. The list is
    // copied after it, so a change it makes is already in this answer.
    if (beforeInterfaces) beforeInterfaces(*this, interfaceCalls_);
    ++interfaceCalls_;
    return interfaces_;
}

}  // namespace orsan::test
