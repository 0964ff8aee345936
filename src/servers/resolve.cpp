/*
 * Gathers the distinct addresses of the listed servers as text, in list order, looking up host
 * names on the way.
 */
#include "servers/resolve.h"

#include <set>

#include "base/ip.h"
#include "platform/resolve.h"

namespace orsan {

std::vector<std::string> serverIPs(const serverList& list) {
    std::vector<std::string> result;
    std::set<std::string> taken;
    for (const server& s : list.Servers) {
        std::vector<std::string> candidates;
        // Literals are kept as written, IPv6 included, while lookups contribute only IPv4
        // addresses. A failed lookup adds nothing and the loop goes on.
        if (IpAddress::parse(s.Address)) {
            candidates.push_back(s.Address);
        } else if (auto addresses = platform::resolveHost(s.Address)) {
            for (const IpAddress& a : *addresses) {
                if (auto v4 = a.ipv4()) {
                    IpAddress plain;
                    std::copy(v4->begin(), v4->end(), plain.bytes.begin());
                    candidates.push_back(plain.toString());
                }
            }
        }
        for (std::string& c : candidates) {
            // insert copies the string into the set, so moving it afterwards is fine.
            if (taken.insert(c).second) result.push_back(std::move(c));
        }
    }
    return result;
}

}  // namespace orsan
