/*
 * Runs serverIPs against a fixed hosts file and checks both what it returns and what it does to
 * the list. The results are the distinct IPv4 addresses in the order first met, and the servers
 * taken out of the list because their addresses cannot be used. One table sends literals and names
 * through the same checks, and a last check pins the reason given for a refusal.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "servers/resolve.h"
#include "testbackend.h"

namespace orsan {
namespace {

// The resolver reads only the test's hosts file, inside a network namespace without routes.
const bool entered = testing::enterTestNamespace(true);

// Each entry's address is also its ID, so the IDs show later which addresses were kept and which
// were left out.
serverList listOf(std::vector<std::string> addresses) {
    serverList list;
    for (std::string& a : addresses) list.Servers.push_back(server{a, "", "", a, 443, "", "k", "", ""});
    return list;
}

TEST(ServerIPs, LiteralsNamesOrderDuplicatesAndUnroutableAddresses) {
    // Stops before any lookup could use the machine's own hosts file and network.
    ASSERT_TRUE(entered) << "needs root for mount and network namespaces";
    ASSERT_TRUE(testing::setHosts("127.0.0.1 localhost\n"
                                  "192.0.2.1 one.test\n"
                                  "192.0.2.3 mixed.test\n"
                                  "2001:db8::1 mixed.test\n"
                                  "192.0.2.2 mixed.test\n"
                                  "2001:db8::2 six.test\n"
                                  "::ffff:192.0.2.9 mapped.test\n"
                                  "0.0.0.0 blocked.test\n"
                                  "127.0.0.1 loop.test\n"
                                  "0.0.0.0 partly.test\n"
                                  "192.0.2.4 partly.test\n"));
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        std::vector<std::string> want;
        std::vector<std::string> leftOut;  // the entries' ids are their addresses
    };
    const Case cases[] = {
        {"same literal twice", {"192.0.2.1", "192.0.2.1"}, {"192.0.2.1"}, {}},
        {"literal then name", {"192.0.2.1", "one.test"}, {"192.0.2.1"}, {}},
        {"name then literal", {"198.51.100.1", "one.test", "192.0.2.1"}, {"198.51.100.1", "192.0.2.1"}, {}},
        {"resolver order, IPv4 only", {"mixed.test", "one.test"}, {"192.0.2.3", "192.0.2.2", "192.0.2.1"}, {}},
        {"no IPv4 or no answer", {"six.test", "nowhere.test", "one.test"}, {"192.0.2.1"}, {}},
        {"nothing at all", {"six.test", "nowhere.test"}, {}, {}},
        {"private, shared and documentation ranges stay",
         {"10.0.0.1", "10.233.1.1", "192.168.1.0", "100.64.0.1", "223.255.255.255", "1.0.0.0"},
         {"10.0.0.1", "10.233.1.1", "192.168.1.0", "100.64.0.1", "223.255.255.255", "1.0.0.0"},
         {}},
        {"not global unicast IPv4",
         {"0.0.0.0", "0.1.2.3", "127.0.0.1", "169.254.1.1", "224.0.0.1", "239.255.255.250", "240.0.0.1",
          "255.255.255.255", "10.233.0.1", "10.233.0.255", "192.0.2.9"},
         {"192.0.2.9"},
         {"0.0.0.0", "0.1.2.3", "127.0.0.1", "169.254.1.1", "224.0.0.1", "239.255.255.250", "240.0.0.1",
          "255.255.255.255", "10.233.0.1", "10.233.0.255"}},
        {"IPv6 literals", {"2001:DB8::5", "::ffff:192.0.2.9", "192.0.2.9"}, {"192.0.2.9"},
         {"2001:DB8::5", "::ffff:192.0.2.9"}},
        {"mapped answer as dotted text", {"mapped.test", "192.0.2.9"}, {"192.0.2.9"}, {}},
        {"names answered with unroutable addresses", {"blocked.test", "loop.test", "one.test"}, {"192.0.2.1"},
         {"blocked.test", "loop.test"}},
        {"a name with one usable answer stays", {"partly.test"}, {"192.0.2.4"}, {}},
        // Not literals: resolved by the system (which reads "010" as octal), or dropped.
        {"leading zero", {"010.0.2.1"}, {"8.0.2.1"}, {}},
        {"zone", {"fe80::1%lo"}, {}, {}},
    };
    for (const Case& c : cases) {
        serverList list = listOf(c.addresses);
        // The call also edits list, so the entries read from it below are the ones that were kept.
        serverAddresses got = serverIPs(list);
        EXPECT_EQ(got.ips, c.want) << c.name;
        std::vector<std::string> leftOut, kept;
        for (const leftOutServer& out : got.leftOut) leftOut.push_back(out.ID);
        for (const server& s : list.Servers) kept.push_back(s.ID);
        EXPECT_EQ(leftOut, c.leftOut) << c.name;
        // Counts entries, not addresses: the literal given twice yields one IP but two kept
        // entries, 2 + 0 = 2. Together with the next check, no entry is lost or found on both
        // sides.
        EXPECT_EQ(kept.size() + leftOut.size(), c.addresses.size()) << c.name;
        for (const std::string& id : leftOut) EXPECT_EQ(std::count(kept.begin(), kept.end(), id), 0) << c.name;
    }
    serverList blocked = listOf({"blocked.test"});
    // The reason quotes the address the name resolved to, not the name, and must match to the
    // character.
    EXPECT_EQ(serverIPs(blocked).leftOut, (std::vector<leftOutServer>{{"blocked.test", "недопустимый адрес 0.0.0.0"}}));
}

}  // namespace
}  // namespace orsan
