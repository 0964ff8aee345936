/*
 * Turns a server list into the address texts that get host routes and prunes the list in the same
 * pass. For each entry, routable sorts its addresses into candidates and a refused one, and dotted
 * writes the resolved ones as text. An entry left with nothing but a refusal moves to leftOut and
 * disappears from the caller's list.
 */
#include "servers/resolve.h"

#include <set>

#include "base/format.h"
#include "base/ip.h"
#include "platform/resolve.h"
#include "servers/texts.h"

namespace orsan {

namespace {

// 0/8, 127/8, 169.254/16, 224/4 (multicast), 240/4 (reserved and the broadcast address)
// and 10.233.0.0/24, the tunnel adapter's own subnet.
bool routable(const std::array<std::uint8_t, 4>& a) {
    if (a[0] == 0 || a[0] == 127 || a[0] >= 224) return false;
    if (a[0] == 169 && a[1] == 254) return false;
    return !(a[0] == 10 && a[1] == 233 && a[2] == 0);
}

std::string dotted(const std::array<std::uint8_t, 4>& a) {
    IpAddress plain;
    std::copy(a.begin(), a.end(), plain.bytes.begin());
    return plain.toString();
}

}  // namespace

serverAddresses serverIPs(serverList& list) {
    serverAddresses result;
    std::set<std::string> taken;
    std::erase_if(list.Servers, [&](const server& s) {
        std::vector<std::string> candidates;
        std::string refused;
        if (auto literal = IpAddress::parse(s.Address)) {
            // An IPv6 literal gets no value here and is refused like an unroutable address, while
            // IPv6 answers for a name are merely skipped below.
            auto v4 = literal->v6 ? std::nullopt : literal->ipv4();
            if (v4 && routable(*v4)) {
                candidates.push_back(s.Address);
            } else {
                refused = s.Address;
            }
        } else if (auto addresses = platform::resolveHost(s.Address)) {
            for (const IpAddress& a : *addresses) {
                auto v4 = a.ipv4();
                if (!v4) continue;
                if (routable(*v4)) {
                    candidates.push_back(dotted(*v4));
                } else if (refused.empty()) {
                    refused = dotted(*v4);
                }
            }
        }
        if (candidates.empty() && !refused.empty()) {
            result.leftOut.push_back({s.ID, sformat(unroutableAddress, refused)});
            return true;
        }
        for (std::string& c : candidates) {
            if (taken.insert(c).second) result.ips.push_back(std::move(c));
        }
        return false;
    });
    return result;
}

}  // namespace orsan
