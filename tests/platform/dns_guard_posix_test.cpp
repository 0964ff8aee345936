// Against the real kernel: the guard's checks run in a child of this test binary inside a
// network namespace that the test makes and removes; the test process itself never leaves
// its own namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/dns_guard.h"
#include "platform/files.h"
#include "platform/netroute.h"

namespace orsan::platform {
namespace {

const char* const childVariable = "ORSAN_DNS_GUARD_CHILD";
// udpTo() switches to this group to send as another program would; the guard lets the test's own
// group through.
constexpr gid_t otherGroup = 60999;

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Returns what the command wrote to standard output. A command that cannot be started gives an
// empty string, the same as one that prints nothing.
std::string output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::uint32_t indexOf(const std::string& name) {
    for (const auto& i : netInterfaces())
        if (i.name == name) return i.index;
    // No interface has index 0, so it can stand for "not found"; the caller checks for it before
    // installing the guard.
    return 0;
}

enum class Outcome { sent, blocked };

// One UDP datagram to address:port; the guard blocks it before it is queued. Sent from
// the test's own group (the program's) or from another one.
Outcome udpTo(const char* address, int port, bool otherProgram) {
    gid_t own = getegid();
    // If the group cannot be changed, nothing is sent and the result is "sent", so a case that
    // expects a block fails instead of passing untested.
    if (otherProgram && setegid(otherGroup) != 0) return Outcome::sent;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    ssize_t n = ::sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Saved at once, because close() and setegid() below may overwrite errno.
    int err = errno;
    ::close(fd);
    if (otherProgram) setegid(own);
    // A packet dropped in the output hook makes sendto() fail with EPERM. Other errors count as
    // sent: the outcome says whether the guard stepped in, not whether the datagram arrived.
    return n < 0 && err == EPERM ? Outcome::blocked : Outcome::sent;
}

// The error text for a missing table is discarded, so an empty string means that the guard is not
// installed.
std::string guardTable() { return output("nft list table inet orsan_dns 2>/dev/null"); }

TEST(DnsGuardChild, Rules) {
    // InANamespace sets the variable for its child. Without this check a plain run of the binary
    // would change the firewall of the machine's own namespace.
    if (getenv(childVariable) == nullptr) GTEST_SKIP() << "runs inside a test namespace only";
    std::uint32_t tun = indexOf("tun0");
    ASSERT_NE(tun, 0u);
    // The result is a failure object, so false means that the guard went on.
    ASSERT_FALSE(installDnsGuard(tun));
    struct Case {
        const char* name;
        const char* address;
        int port;
        bool otherProgram;
        Outcome outcome;
    } cases[] = {
        {"LAN server", "192.0.2.1", 53, true, Outcome::blocked},
        {"server beyond the LAN", "203.0.113.53", 53, true, Outcome::blocked},
        {"through the tunnel", "198.18.0.1", 53, true, Outcome::sent},
        {"loopback", "127.0.0.53", 53, true, Outcome::sent},
        {"not DNS", "192.0.2.1", 443, true, Outcome::sent},
        {"the program's own", "192.0.2.1", 53, false, Outcome::sent},
    };
    for (const Case& c : cases) EXPECT_EQ(udpTo(c.address, c.port, c.otherProgram), c.outcome) << c.name;

    // TCP: the SYN does not pass the guard (a counter after it sees none).
    ASSERT_TRUE(sh("nft -f - <<'EOF'\n"
                   "table inet seen {\n  chain out {\n    type filter hook output priority 100;\n    tcp dport 53 counter\n  }\n}\n"
                   "EOF"));
    gid_t own = getegid();
    ASSERT_EQ(setegid(otherGroup), 0);
    // Non-blocking, so connect() returns at once instead of waiting for an answer that will not
    // come.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    ASSERT_EQ(setegid(own), 0);
    EXPECT_NE(output("nft list table inet seen").find("packets 0 "), std::string::npos)
        << output("nft list table inet seen");

    // A second install replaces the first: one table, its rules once.
    std::uint32_t lo = indexOf("lo");
    // The guard now lets loopback through in place of tun0, which is why the address behind tun0,
    // sent to freely before, is blocked below.
    ASSERT_FALSE(installDnsGuard(lo));
    std::string table = guardTable();
    // Two copies of the rule would make the first and the last position differ.
    EXPECT_EQ(table.find("th dport 53 drop"), table.rfind("th dport 53 drop")) << table;
    EXPECT_EQ(udpTo("198.18.0.1", 53, true), Outcome::blocked);

    removeDnsGuard();
    EXPECT_EQ(guardTable(), "");
    EXPECT_EQ(udpTo("192.0.2.1", 53, true), Outcome::sent);
    // Removing a guard that is already gone must be harmless.
    removeDnsGuard();

    // What a killed tray left: a table this process did not make.
    ASSERT_FALSE(installDnsGuard(tun));
    // Shows that there is a table to remove; otherwise the empty result below would prove nothing.
    ASSERT_TRUE(sh("nft list table inet orsan_dns >/dev/null"));
    removeLeftoverDnsGuard();
    EXPECT_EQ(guardTable(), "");
    removeLeftoverDnsGuard();
    EXPECT_EQ(guardTable(), "");
}

TEST(DnsGuard, InANamespace) {
    std::random_device rd;
    // The random suffix keeps parallel runs, and namespaces left by earlier ones, from clashing.
    std::string ns = "orsan-dnsguard-" + std::to_string(rd() % 1000000000);
    if (!sh("ip netns add " + ns + " 2>/dev/null")) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    if (!sh("command -v nft >/dev/null")) {
        // The namespace already exists at this point, so it has to go before the skip returns.
        sh("ip netns del " + ns);
        GTEST_SKIP() << "needs nft";
    }
    std::string ip = "ip -n " + ns + " ";
    bool ready = true;
    for (const char* step : {"link set lo up", "link add wan0 type veth peer name wan0p", "link set wan0p up",
                             "link set wan0 up", "addr add 192.0.2.2/24 dev wan0",
                             "route add default via 192.0.2.1 dev wan0", "link add tun0 type veth peer name tun0p",
                             "link set tun0p up",
                             "link set tun0 up", "addr add 10.233.0.2/24 dev tun0",
                             "route add 198.18.0.0/15 dev tun0"})
        ready = ready && sh(ip + step);
    // The pid is written out because /proc/self would name the readlink process, not this test
    // binary.
    std::string self = output("readlink /proc/" + std::to_string(getpid()) + "/exe");
    while (!self.empty() && self.back() == '\n') self.pop_back();
    std::string out = ready ? output("ip netns exec " + ns + " env " + childVariable + "=1 '" + self +
                                     "' --gtest_color=no --gtest_filter=DnsGuardChild.Rules 2>&1")
                            : "";
    // Deleted before the assertions, since a failed ASSERT returns and would leave the namespace
    // behind.
    sh("ip netns del " + ns);
    ASSERT_TRUE(ready);
    // The child's exit status is not seen here, and a skipped test would not make it a failure
    // anyway, so its printed summary is what proves that the rules were run.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
}

}  // namespace
}  // namespace orsan::platform
