/*
 * Feeds literal texts to the address parser and the host and port splitter, and compares the
 * results with tables. A row marked as refused must give no value; an accepted address must also
 * print in its canonical form.
 */
#include <gtest/gtest.h>

#include "base/ip.h"

namespace orsan {
namespace {

// Canonical text is lower case and shortens the first of two equally long zero runs:
// 2001:db8::1:0:0:1 keeps its second run. A mapped address prints in hex, 10.0 becoming a00 and
// 0.1 becoming 1.
TEST(Ip, ParseAndCanonicalText) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: not a literal
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"192.0.2.01", nullptr},
        {"256.1.1.1", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.", nullptr},
        {"::1", "::1"},
        {"::", "::"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
        {"::ffff:10.0.0.1", "::ffff:a00:1"},
        {"fe80::1%eth0", nullptr},
        {"1::2::3", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"example.test", nullptr},
        {"", nullptr},
        {":1", nullptr},
        {"1:", nullptr},
    };
    for (const auto& c : cases) {
        auto a = IpAddress::parse(c.text);
        ASSERT_EQ(a.has_value(), c.canonical != nullptr) << c.text;
        if (a) {
            EXPECT_EQ(a->toString(), c.canonical) << c.text;
        }
    }
}

TEST(Ip, Ipv4InsideMappedOnly) {
    EXPECT_TRUE(IpAddress::parse("::ffff:10.0.0.1")->ipv4());
    EXPECT_TRUE(IpAddress::parse("0:0:0:0:0:ffff:a00:1")->ipv4());
    // The same low 32 bits without the ffff group before them do not count as IPv4.
    EXPECT_FALSE(IpAddress::parse("::10.0.0.1")->ipv4());
    EXPECT_FALSE(IpAddress::parse("::1")->ipv4());
    auto v4 = IpAddress::parse("::ffff:10.0.0.1")->ipv4();
    EXPECT_EQ((*v4)[0], 10);
    EXPECT_EQ((*v4)[3], 1);
}

TEST(Ip, SplitHostPort) {
    struct Case {
        const char* in;
        bool ok;
        const char* host;
        const char* port;
    } cases[] = {
        {"1.2.3.4:80", true, "1.2.3.4", "80"},
        {"[::1]:443", true, "::1", "443"},
        {"host.test:8443", true, "host.test", "8443"},
        {"0.0.0.0:0", true, "0.0.0.0", "0"},
        {"::1:80", false, "", ""},
        {"noport", false, "", ""},
        {"[::1:80", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string h, p;
        ASSERT_EQ(splitHostPort(c.in, h, p), c.ok) << c.in;
        // The outputs are compared only on success; for refused input their content is left open.
        if (c.ok) {
            EXPECT_EQ(h, c.host);
            EXPECT_EQ(p, c.port);
        }
    }
}

}  // namespace
}  // namespace orsan
