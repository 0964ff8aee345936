/*
 * Tests how server addresses become a list of unique IPs, with a hosts file in place of real name
 * lookup. The namespace is entered while the globals are set up, before the tests run, and the
 * hosts file is written before the first lookup. Each case wraps its addresses in a server list
 * and compares the result in order.
 */
#include <gtest/gtest.h>

#include "servers/resolve.h"
#include "testbackend.h"

namespace orsan {
namespace {

// The resolver reads only the test's hosts file, inside a network namespace without routes.
const bool entered = testing::enterTestNamespace(true);

// Gives all entries the same id, port and key, so that only the addresses can affect the result.
serverList listOf(std::vector<std::string> addresses) {
    serverList list;
    for (std::string& a : addresses) list.Servers.push_back(server{"id", "", "", std::move(a), 443, "", "k", "", ""});
    return list;
}

TEST(ServerIPs, LiteralsNamesOrderAndDuplicates) {
    ASSERT_TRUE(entered) << "needs root for mount and network namespaces";
    ASSERT_TRUE(testing::setHosts("127.0.0.1 localhost\n"
                                  "192.0.2.1 one.test\n"
                                  "192.0.2.3 mixed.test\n"
                                  "2001:db8::1 mixed.test\n"
                                  "192.0.2.2 mixed.test\n"
                                  "2001:db8::2 six.test\n"
                                  "::ffff:192.0.2.9 mapped.test\n"));
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        std::vector<std::string> want;
    };
    // The first appearance sets the position, and a later duplicate is dropped whether it came
    // from a literal or a name. A mapped IPv6 literal keeps its spelling, while a mapped answer
    // from a lookup becomes dotted IPv4.
    const Case cases[] = {
        {"same literal twice", {"192.0.2.1", "192.0.2.1"}, {"192.0.2.1"}},
        {"literal then name", {"192.0.2.1", "one.test"}, {"192.0.2.1"}},
        {"name then literal", {"198.51.100.1", "one.test", "192.0.2.1"}, {"198.51.100.1", "192.0.2.1"}},
        {"resolver order, IPv4 only", {"mixed.test", "one.test"}, {"192.0.2.3", "192.0.2.2", "192.0.2.1"}},
        {"no IPv4 or no answer", {"six.test", "nowhere.test", "one.test"}, {"192.0.2.1"}},
        {"nothing at all", {"six.test", "nowhere.test"}, {}},
        {"IPv6 literals as written", {"2001:DB8::5", "::ffff:192.0.2.9", "192.0.2.9", "::ffff:1.2.3.4"},
         {"2001:DB8::5", "::ffff:192.0.2.9", "192.0.2.9", "::ffff:1.2.3.4"}},
        {"mapped answer as dotted text", {"mapped.test", "192.0.2.9"}, {"192.0.2.9"}},
        // Not literals: resolved by the system (which reads "010" as octal), or dropped.
        {"leading zero", {"010.0.2.1"}, {"8.0.2.1"}},
        {"zone", {"fe80::1%lo"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serverIPs(listOf(c.addresses)), c.want) << c.name;
    }
}

}  // namespace
}  // namespace orsan
