// The stack without a device: packets made here go straight into input().
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "proxy/tun/netstack.h"

namespace orsan::proxy::tun {
namespace {

// An IPv4 UDP packet from 10.0.0.2:port to 198.51.100.1:53.
std::vector<std::uint8_t> udpFrom(std::uint16_t port, std::uint8_t payload) {
    // Total length 29 is 20 bytes of IP header, 8 of UDP header and one of payload; the UDP length
    // 9 leaves the IP header out. Both checksum fields stay zero.
    std::vector<std::uint8_t> p = {0x45, 0, 0, 29, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 198, 51, 100, 1,
                                   static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0, 53,
                                   0, 9, 0, 0, payload};
    return p;
}

TEST(TunNetstackLimits, AFullSessionTableGivesWayToNewFlowsByEndingTheOneIdleLongest) {
    // Declared before the stack, so the vector the udp handler captures by reference outlives it.
    std::vector<std::shared_ptr<UdpSession>> sessions;
    Netstack::Handlers h;
    h.output = [](std::span<const std::uint8_t>) {};
    h.udp = [&](std::shared_ptr<UdpSession> s) { sessions.push_back(std::move(s)); };
    NetstackLimits limits;
    limits.maxUdpSessions = 2;
    auto stack = Netstack::create(1500, h, limits);
    ASSERT_TRUE(stack.ok()) << stack.error().text();
    // Spaces the packets out so that the flows differ in how long they have been idle.
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    (*stack)->input(udpFrom(1001, 1));
    pause();
    (*stack)->input(udpFrom(1002, 2));
    pause();
    (*stack)->input(udpFrom(1001, 3));  // the first flow is busy again
    pause();
    (*stack)->input(udpFrom(1003, 4));
    // Three, since the second packet from port 1001 joined its existing session. That left 1002
    // idle longest, so 1003 displaces it and not the older 1001.
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_FALSE(sessions[0]->closed());
    EXPECT_TRUE(sessions[1]->closed());
    EXPECT_FALSE(sessions[2]->closed());
    EXPECT_EQ((*stack)->udpSessions(), 2u);
    EXPECT_EQ(sessions[2]->receive(), std::vector<std::uint8_t>{4});
}

}  // namespace
}  // namespace orsan::proxy::tun
