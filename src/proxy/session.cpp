/*
 * Creates sessions and their random ids; nothing records the ids in use, so two sessions can share
 * one.
 */
#include "proxy/session.h"

#include <random>

namespace orsan::proxy {

std::uint32_t newSessionID() {
    // One generator per thread needs no lock.
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<std::uint32_t> dist(1, 0xffffffffu);
    return dist(gen);
}

Session Session::make(Executor exec, std::string inboundTag, Network net, Destination target) {
    Session s;
    s.ID = newSessionID();
    s.InboundTag = std::move(inboundTag);
    s.Net = net;
    // Copied before the next line moves target away.
    s.OriginalIP = target.IP;
    s.Target = std::move(target);
    s.Exec = std::move(exec);
    return s;
}

}  // namespace orsan::proxy
