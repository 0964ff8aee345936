/*
 * Answers route and interface queries over Linux rtnetlink and lays routes out as Windows
 * forward-table rows. A query builds its request, opens a NetlinkSocket of its own and lets
 * exchange pass the answers to a callback. For routes that callback is routeRows, which turns one
 * message into rows; getIpForwardTable sorts and copies them into the caller's buffer,
 * getBestRoute takes the first. In a row, addresses keep network byte order while the other fields
 * are little-endian.
 */
#include "platform/netroute.h"

#include <net/if.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace orsan::platform {

namespace {

// Windows route types and protocols, so that rows read the same on both systems.
constexpr std::uint32_t routeTypeDirect = 3, routeTypeIndirect = 4;
constexpr std::uint32_t protoLocal = 2, protoNetmgmt = 3;
constexpr std::uint32_t unusedMetric = 0xFFFFFFFF;
constexpr std::uint32_t errorNoData = 232;

using Row = std::array<std::uint8_t, forwardRowSize>;

// Shifting gives the same bytes on any host: the value 3 is stored as 03 00 00 00.
void putLe(Row& row, std::uint32_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) row[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putAddr(Row& row, std::uint32_t offset, const std::uint8_t* bytes) {
    std::memcpy(row.data() + offset, bytes, 4);
}

std::uint32_t bigEndian(const Row& row, std::uint32_t offset) {
    return std::uint32_t(row[offset]) << 24 | std::uint32_t(row[offset + 1]) << 16 |
           std::uint32_t(row[offset + 2]) << 8 | row[offset + 3];
}

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    // Sends one request and hands every answer message to onMessage until the dump ends
    // (or the single answer of a plain request arrived). 0 or an errno value.
    int exchange(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& onMessage) {
        // The callers run exchange straight after construction, so errno is still what socket()
        // left.
        if (fd_ < 0) return errno ? errno : EIO;
        // A fixed number is enough, as the callers use a socket for one exchange.
        request->nlmsg_seq = 1;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0)
            return errno;
        bool dump = request->nlmsg_flags & NLM_F_DUMP;
        // Kept off the stack because of its size, and aligned because headers are read in place.
        // The next recv overwrites it, so onMessage must copy what it wants to keep and must not
        // start another exchange on the same thread.
        alignas(nlmsghdr) static thread_local char buffer[64 * 1024];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) return EIO;
            int len = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len);
                 h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_seq != request->nlmsg_seq) continue;
                // A dump may span several recv calls; this message marks its end, not an empty
                // read.
                if (h->nlmsg_type == NLMSG_DONE) return 0;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EIO;
                    auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    // The kernel sends errno values negated: -101 comes back to the caller as 101.
                    return -e->error;  // 0 acknowledges
                }
                onMessage(h);
                // No NLMSG_DONE follows a plain answer, so another recv would block.
                if (!dump) return 0;
            }
        }
    }

private:
    int fd_;
};

// The three parts must lie together in this order, since the kernel reads them as one message of
// nlmsg_len bytes.
struct RouteRequest {
    nlmsghdr header;
    rtmsg message;
    char attributes[64];
};

// Appends at the current end of the message, so nlmsg_len must already cover header and rtmsg, and
// the result must fit in attributes. With a 4-byte address the length goes from 28 (16 + 12) to
// 36: 4 bytes of attribute header and 4 of data.
void addAttribute(RouteRequest& req, unsigned short type, const void* data, unsigned short size) {
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) +
                                          NLMSG_ALIGN(req.header.nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(rta), data, size);
    req.header.nlmsg_len = NLMSG_ALIGN(req.header.nlmsg_len) + RTA_ALIGN(rta->rta_len);
}

struct NextHop {
    // Points into the received message and is valid only while that message is being handled.
    const std::uint8_t* gateway = nullptr;
    std::uint32_t ifIndex = 0;
};

// One row per next hop of an IPv4 route message (multipath routes give several).
void routeRows(const nlmsghdr* h, bool mainTableOnly, std::vector<Row>& rows) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_family != AF_INET) return;
    // This field has only 8 bits; an RTA_TABLE attribute carries the full number and replaces it.
    std::uint32_t table = rt->rtm_table;
    const std::uint8_t* dest = nullptr;
    std::uint32_t metric = 0;
    NextHop single;
    std::vector<NextHop> hops;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        auto* data = static_cast<const std::uint8_t*>(RTA_DATA(a));
        std::size_t size = RTA_PAYLOAD(a);
        switch (a->rta_type) {
        case RTA_TABLE:
            if (size >= 4) std::memcpy(&table, data, 4);
            break;
        case RTA_DST:
            if (size >= 4) dest = data;
            break;
        case RTA_GATEWAY:
            if (size >= 4) single.gateway = data;
            break;
        case RTA_OIF:
            if (size >= 4) std::memcpy(&single.ifIndex, data, 4);
            break;
        case RTA_PRIORITY:
            if (size >= 4) std::memcpy(&metric, data, 4);
            break;
        case RTA_MULTIPATH: {
            int left = static_cast<int>(size);
            // RTNH_NEXT, unlike RTA_NEXT, does not reduce the remaining length. The loop does so
            // itself, and must do it before nh moves on.
            for (auto* nh = reinterpret_cast<const rtnexthop*>(data); RTNH_OK(nh, left);
                 left -= NLMSG_ALIGN(nh->rtnh_len), nh = RTNH_NEXT(nh)) {
                NextHop hop;
                hop.ifIndex = static_cast<std::uint32_t>(nh->rtnh_ifindex);
                // What is left of this hop after its fixed part is a list of attributes of its
                // own.
                int alen = static_cast<int>(nh->rtnh_len) - static_cast<int>(sizeof(rtnexthop));
                for (auto* na = reinterpret_cast<const rtattr*>(
                         reinterpret_cast<const char*>(nh) + RTNH_LENGTH(0));
                     RTA_OK(na, alen); na = RTA_NEXT(na, alen)) {
                    if (na->rta_type == RTA_GATEWAY && RTA_PAYLOAD(na) >= 4)
                        hop.gateway = static_cast<const std::uint8_t*>(RTA_DATA(na));
                }
                hops.push_back(hop);
            }
            break;
        }
        default:
            break;
        }
    }
    // Has to wait until the attributes are read, since RTA_TABLE may have changed the table. A
    // single lookup skips this filter, because its answer may come from another table, such as the
    // local one for the machine's own addresses.
    if (mainTableOnly && (table != RT_TABLE_MAIN || rt->rtm_type != RTN_UNICAST)) return;
    // Without RTA_MULTIPATH the route's own gateway and interface form its one hop.
    if (hops.empty()) hops.push_back(single);
    static const std::uint8_t zero[4] = {0, 0, 0, 0};
    std::uint32_t maskBits = rt->rtm_dst_len > 32 ? 32 : rt->rtm_dst_len;
    // Length 0 is a case of its own because shifting 32 bits by 32 is undefined. Length 24 gives
    // 0xFFFFFFFF << 8, or 255.255.255.0.
    std::uint32_t mask = maskBits == 0 ? 0 : 0xFFFFFFFFu << (32 - maskBits);
    std::uint8_t maskBytes[4] = {std::uint8_t(mask >> 24), std::uint8_t(mask >> 16),
                                 std::uint8_t(mask >> 8), std::uint8_t(mask)};
    for (const NextHop& hop : hops) {
        // A route that names no outgoing interface gives no row.
        if (hop.ifIndex == 0) continue;
        Row row{};
        putAddr(row, forwardRow::dest, dest ? dest : zero);
        putAddr(row, forwardRow::mask, maskBytes);
        putAddr(row, forwardRow::nextHop, hop.gateway ? hop.gateway : zero);
        putLe(row, forwardRow::ifIndex, hop.ifIndex);
        // No gateway means that the destination is reached directly on the link.
        putLe(row, forwardRow::type, hop.gateway ? routeTypeIndirect : routeTypeDirect);
        putLe(row, forwardRow::proto, rt->rtm_protocol == RTPROT_KERNEL ? protoLocal : protoNetmgmt);
        putLe(row, forwardRow::metric1, metric);
        // Linux has one priority per route, so the other four metrics are marked unused.
        for (std::uint32_t o : {forwardRow::metric2, forwardRow::metric3, forwardRow::metric4,
                                forwardRow::metric5})
            putLe(row, o, unusedMetric);
        rows.push_back(row);
    }
}

class LinuxNetwork final : public NetworkSystem {
public:
    std::uint32_t getIpForwardTable(std::uint8_t* buffer, std::uint32_t* size,
                                    bool sorted) override {
        RouteRequest req{};
        req.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        req.header.nlmsg_type = RTM_GETROUTE;
        req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.message.rtm_family = AF_INET;
        std::vector<Row> rows;
        NetlinkSocket nl;
        if (int err = nl.exchange(&req.header,
                                  [&](const nlmsghdr* h) { routeRows(h, true, rows); }))
            return static_cast<std::uint32_t>(err);
        if (rows.empty()) return errorNoData;
        if (sorted) {
            // Orders by destination, then mask, then next hop; a stable sort leaves rows equal in
            // all three in the kernel's order.
            std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
                for (std::uint32_t o : {forwardRow::dest, forwardRow::mask})
                    if (bigEndian(a, o) != bigEndian(b, o)) return bigEndian(a, o) < bigEndian(b, o);
                return bigEndian(a, forwardRow::nextHop) < bigEndian(b, forwardRow::nextHop);
            });
        }
        // The buffer holds a 4-byte little-endian row count followed by the rows without gaps.
        std::uint32_t needed = 4 + forwardRowSize * static_cast<std::uint32_t>(rows.size());
        // A caller can pass a null buffer to learn the size. Each call reads the table afresh, so
        // it may have grown by the next one, and this answer can come again.
        if (!buffer || *size < needed) {
            *size = needed;
            return errorInsufficientBuffer;
        }
        auto count = static_cast<std::uint32_t>(rows.size());
        for (int i = 0; i < 4; ++i) buffer[i] = static_cast<std::uint8_t>(count >> (8 * i));
        for (std::size_t i = 0; i < rows.size(); ++i)
            std::memcpy(buffer + 4 + forwardRowSize * i, rows[i].data(), forwardRowSize);
        return 0;
    }

    std::uint32_t getBestRoute(std::array<std::uint8_t, 4> destination, std::uint32_t,
                               Row& row) override {
        RouteRequest req{};
        req.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        req.header.nlmsg_type = RTM_GETROUTE;
        req.header.nlmsg_flags = NLM_F_REQUEST;
        req.message.rtm_family = AF_INET;
        // All 32 bits count: the lookup is for one host, not a network.
        req.message.rtm_dst_len = 32;
        addAttribute(req, RTA_DST, destination.data(), 4);
        std::vector<Row> rows;
        NetlinkSocket nl;
        if (int err = nl.exchange(&req.header,
                                  [&](const nlmsghdr* h) { routeRows(h, false, rows); }))
            return static_cast<std::uint32_t>(err);
        // The kernel answered, but with nothing that made a row.
        if (rows.empty()) return static_cast<std::uint32_t>(ENETUNREACH);
        row = rows.front();
        return 0;
    }

    std::vector<NetInterface> netInterfaces() override {
        struct {
            nlmsghdr header;
            ifinfomsg message;
        } req{};
        req.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        req.header.nlmsg_type = RTM_GETLINK;
        req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.message.ifi_family = AF_UNSPEC;
        std::vector<NetInterface> list;
        NetlinkSocket nl;
        int err = nl.exchange(&req.header, [&](const nlmsghdr* h) {
            if (h->nlmsg_type != RTM_NEWLINK) return;
            auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            NetInterface entry;
            entry.index = static_cast<std::uint32_t>(ifi->ifi_index);
            // Stays in force when the message has no IFLA_OPERSTATE, leaving the decision to the
            // flags.
            int operState = IF_OPER_UNKNOWN;
            int len = static_cast<int>(IFLA_PAYLOAD(h));
            for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                auto* data = static_cast<const char*>(RTA_DATA(a));
                // The name ends at its terminator or at the end of the payload, whichever comes
                // first.
                if (a->rta_type == IFLA_IFNAME)
                    entry.name.assign(data, strnlen(data, RTA_PAYLOAD(a)));
                else if (a->rta_type == IFLA_OPERSTATE && RTA_PAYLOAD(a) >= 1)
                    operState = static_cast<unsigned char>(*data);
            }
            // TUN and dummy devices never report a state; up and running is what counts.
            unsigned running = IFF_UP | IFF_RUNNING;
            entry.up = operState == IF_OPER_UP ||
                       (operState == IF_OPER_UNKNOWN && (ifi->ifi_flags & running) == running);
            list.push_back(std::move(entry));
        });
        // A dump that broke off is dropped whole, so an empty list can also mean an error.
        if (err) return {};
        return list;
    }
};

}  // namespace

NetworkSystem& systemNetwork() {
    // Built on first use and shared by all callers, which works because it holds no state: sockets
    // belong to a query and the buffer to a thread.
    static LinuxNetwork network;
    return network;
}

}  // namespace orsan::platform
