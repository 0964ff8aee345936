// The stack's packet input: a run of records (action byte, 16-bit length, bytes). The
// bytes are a packet, or with action 0x22 the payload and flags of a TCP segment answering
// the stack's last segment, so that handshakes complete and data flows. Between records an
// application reads, answers and closes flows, and the timers run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "proxy/tun/netstack.h"

using namespace orsan::proxy::tun;

namespace {

std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

// A segment from the peer of the stack's last TCP segment: the first byte of spec gives
// the flags, the rest is payload. Checksums are not checked on input.
std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& last, std::span<const std::uint8_t> spec) {
    if (last.size() < 40 || spec.empty()) return {};
    bool v6 = (last[0] >> 4) == 6;
    std::size_t ihl = v6 ? 40 : static_cast<std::size_t>(last[0] & 15) * 4;
    if (ihl < 20 || last.size() < ihl + 20 || last[v6 ? 6 : 9] != 6) return {};
    const std::uint8_t* t = last.data() + ihl;
    std::size_t seglen = last.size() - ihl - static_cast<std::size_t>(t[12] >> 4) * 4;
    std::uint32_t seq = get32(t + 4);
    std::uint32_t theirSeq = get32(t);
    std::uint32_t next = theirSeq + static_cast<std::uint32_t>(seglen) + ((t[13] & 0x03) ? 1 : 0);
    std::vector<std::uint8_t> p(ihl + 20 + spec.size() - 1, 0);
    std::copy(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(ihl), p.begin());
    if (v6) {
        std::swap_ranges(p.begin() + 8, p.begin() + 24, p.begin() + 24);
        std::size_t plen = p.size() - 40;
        p[4] = static_cast<std::uint8_t>(plen >> 8);
        p[5] = static_cast<std::uint8_t>(plen);
    } else {
        std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
        p[2] = static_cast<std::uint8_t>(p.size() >> 8);
        p[3] = static_cast<std::uint8_t>(p.size());
    }
    std::uint8_t* u = p.data() + ihl;
    u[0] = t[2];
    u[1] = t[3];
    u[2] = t[0];
    u[3] = t[1];
    put32(u + 4, seq);
    put32(u + 8, next);
    u[12] = 5 << 4;
    u[13] = static_cast<std::uint8_t>((spec[0] & 0x3f) | 0x10);
    u[14] = 0xff;
    u[15] = 0xff;
    std::copy(spec.begin() + 1, spec.end(), p.begin() + static_cast<std::ptrdiff_t>(ihl + 20));
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::shared_ptr<TcpFlow>> flows;
    std::vector<std::shared_ptr<UdpSession>> sessions;
    std::vector<std::uint8_t> last;
    Netstack::Handlers h;
    h.output = [&](std::span<const std::uint8_t> p) { last.assign(p.begin(), p.end()); };
    h.tcp = [&](std::shared_ptr<TcpFlow> f) { flows.push_back(std::move(f)); };
    h.udp = [&](std::shared_ptr<UdpSession> s) { sessions.push_back(std::move(s)); };
    NetstackLimits limits;
    limits.maxTcpFlows = 64;
    limits.maxUdpSessions = 64;
    auto stack = Netstack::create(1500, h, limits);
    if (!stack) __builtin_trap();
    std::uint8_t buf[4096];
    std::size_t i = 0;
    while (i + 3 <= size) {
        std::uint8_t action = data[i];
        std::size_t len = static_cast<std::size_t>(data[i + 1]) << 8 | data[i + 2];
        i += 3;
        len = std::min(len, size - i);
        if (action == 0x22) {
            auto reply = answer(last, std::span(data + i, len));
            if (!reply.empty()) (*stack)->input(reply);
        } else {
            (*stack)->input(std::span(data + i, len));
        }
        i += len;
        for (auto& f : flows) {
            f->read(std::span(buf, action % 7 == 0 ? sizeof buf : 100));
            if (action & 1) f->write(std::span<const std::uint8_t>(buf, 300));
            if (action == 0x40) f->shutdownWrite();
            if (action == 0x80) f->close();
            if (action == 0xc0) f->abort();
        }
        for (auto& s : sessions) {
            auto d = s->receive();
            if (!d.empty()) s->send(d);
            if (action == 0x81) s->close();
        }
        if (action == 0xff) (*stack)->tick();
    }
    stack->reset();
    return 0;
}
