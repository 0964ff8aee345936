/*
 * Reads the real routing table of the machine and checks it against the real interface list, then
 * lets defaultGateway work on the same system. Since the contents differ from machine to machine,
 * the checks are about form and agreement, and the test skips where there are no IPv4 routes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/ip.h"
#include "platform/netroute.h"
#include "tunnel/routes.h"

namespace orsan {
namespace {

// For the row count and the interface index, which are little-endian numbers.
std::uint32_t le(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// For addresses and masks, which are stored in network order. Read this way they compare
// numerically, as the sorting check needs.
std::uint32_t be(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Reads the machine's own table (nothing is changed): under Wine this is the host's table
// as the Windows calls deliver it.
TEST(SystemNetwork, TableRowsAndInterfacesAgree) {
    std::vector<platform::NetInterface> interfaces = platform::netInterfaces();
    ASSERT_FALSE(interfaces.empty());
    std::set<std::uint32_t> indexes;
    for (const auto& i : interfaces) {
        EXPECT_FALSE(i.name.empty());
        EXPECT_NE(i.index, 0u) << i.name;
        indexes.insert(i.index);
    }

    std::uint32_t size = 0;
    EXPECT_EQ(platform::getIpForwardTable(nullptr, &size, true), platform::errorInsufficientBuffer);
    if (size == 0) GTEST_SKIP() << "no IPv4 routes here";
    std::vector<std::uint8_t> buffer(size + 1024);
    // The second call must be told the enlarged room, not the size first asked for.
    size = static_cast<std::uint32_t>(buffer.size());
    ASSERT_EQ(platform::getIpForwardTable(buffer.data(), &size, true), 0u);
    std::uint32_t count = le(buffer.data());
    // Wine asks for room even when the table is empty.
    if (count == 0) GTEST_SKIP() << "no IPv4 routes here";
    // Computed in 64 bits, so a huge count cannot wrap around and pass.
    ASSERT_LE(4 + 56 * std::uint64_t(count), buffer.size());

    namespace row = platform::forwardRow;
    int known = 0;
    std::uint32_t lastDest = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* r = buffer.data() + 4 + 56 * i;
        std::uint32_t mask = be(r + row::mask);
        EXPECT_EQ(~mask & (~mask + 1), 0u) << "mask not contiguous in row " << i;
        EXPECT_EQ(be(r + row::dest) & ~mask, 0u) << "row " << i;
        EXPECT_GE(be(r + row::dest), lastDest) << "not sorted at row " << i;
        lastDest = be(r + row::dest);
        known += indexes.count(le(r + row::ifIndex)) ? 1 : 0;
    }
    // One match is enough; rows of interfaces missing from the list are tolerated.
    EXPECT_GT(known, 0);

    Result<GatewayRoute> gw = defaultGateway();
    if (gw) {
        EXPECT_TRUE(IpAddress::parse(gw->gw)) << gw->gw;
        EXPECT_TRUE(indexes.count(gw->ifIndex));
    } else {
        EXPECT_EQ(gw.error().text(), "нет подключения к интернету");
    }
}

}  // namespace
}  // namespace orsan
