#include "platform/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/format.h"

namespace orsan::platform {

namespace {

// The device is opened with a virtio header on every packet and TCP segmentation offload:
// the system hands over whole TCP segments of up to 64 KiB with the checksum left to the
// receiver instead of cutting them into MTU-sized packets, one read each.
// Its layout is struct virtio_net_hdr, whose header cannot be included from C++.
struct VirtioHeader {
    std::uint8_t flags, gsoType;
    std::uint16_t headerLength, gsoSize, checksumStart, checksumOffset;
};
constexpr std::size_t headerSize = sizeof(VirtioHeader);
static_assert(headerSize == 10);

class PosixTun : public TunDevice {
public:
    PosixTun(int fd, int wakeRead, int wakeWrite, std::string name, int mtu)
        : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite), mtu_(static_cast<std::size_t>(mtu)),
          name_(std::move(name)),
          buffer_(headerSize + 65536) {}

    ~PosixTun() override {
        ::close(fd_);
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }

    bool receive(const std::function<void(std::span<const std::uint8_t>)>& onPacket) override {
        for (;;) {
            if (stopped_.load()) return false;
            // Drain what waits before sleeping again.
            bool got = false;
            for (int i = 0; i < 256; ++i) {
                ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
                if (n > static_cast<ssize_t>(headerSize)) {
                    got = true;
                    onPacket(std::span(buffer_.data() + headerSize, static_cast<std::size_t>(n) - headerSize));
                    continue;
                }
                if (n >= 0 || errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return false;
            }
            if (got) return !stopped_.load();
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0 && errno != EINTR) return false;
            if (fds[1].revents) return false;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        }
    }

    bool send(std::span<const std::uint8_t> packet) override {
        // A zero header: a plain packet with its checksums filled in.
        VirtioHeader header{};
        std::array<std::uint8_t, maxTcpHeaders> front;
        std::size_t frontSize = 0;
        if (auto tcp = tcpHeaders(packet)) {
            // The system fills the TCP checksum (of each piece, when it cuts one up), so
            // the stack need not sum the data; its headers go from a patched copy.
            frontSize = tcp->end;
            std::memcpy(front.data(), packet.data(), frontSize);
            std::uint16_t partial = pseudoHeaderSum(packet, tcp->ip, tcp->v6);
            front[tcp->ip + 16] = static_cast<std::uint8_t>(partial >> 8);
            front[tcp->ip + 17] = static_cast<std::uint8_t>(partial);
            // The fields are in the host's byte order.
            header.flags = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
            header.checksumStart = static_cast<std::uint16_t>(tcp->ip);
            header.checksumOffset = 16;
            if (packet.size() > mtu_) {
                if (tcp->end + 1 > mtu_) return false;
                header.gsoType = tcp->v6 ? 4 : 1;  // VIRTIO_NET_HDR_GSO_TCPV6, _TCPV4
                header.headerLength = static_cast<std::uint16_t>(tcp->end);
                header.gsoSize = static_cast<std::uint16_t>(mtu_ - tcp->end);
            }
        } else if (packet.size() > mtu_) {
            return false;
        }
        iovec parts[3] = {{&header, headerSize},
                          {front.data(), frontSize},
                          {const_cast<std::uint8_t*>(packet.data() + frontSize), packet.size() - frontSize}};
        for (;;) {
            ssize_t n = ::writev(fd_, parts, 3);
            if (n == static_cast<ssize_t>(headerSize + packet.size())) return true;
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
    }

    void stop() override {
        if (stopped_.exchange(true)) return;
        char c = 1;
        [[maybe_unused]] auto r = ::write(wakeWrite_, &c, 1);
    }

    bool takesLargeTcp() const override { return true; }

    const std::string& name() const override { return name_; }

private:
    struct TcpHeaders {
        std::size_t ip, end;  // where the TCP header starts and ends
        bool v6;
    };
    static constexpr std::size_t maxTcpHeaders = 60 + 60;

    static std::optional<TcpHeaders> tcpHeaders(std::span<const std::uint8_t> packet) {
        TcpHeaders h{};
        if (packet.size() >= 20 && packet[0] >> 4 == 4 && packet[9] == IPPROTO_TCP) {
            h.ip = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
            if (h.ip < 20) return std::nullopt;
        } else if (packet.size() >= 40 && packet[0] >> 4 == 6 && packet[6] == IPPROTO_TCP) {
            h.ip = 40;
            h.v6 = true;
        } else {
            return std::nullopt;
        }
        if (packet.size() < h.ip + 20) return std::nullopt;
        h.end = h.ip + static_cast<std::size_t>(packet[h.ip + 12] >> 4) * 4;
        if (h.end < h.ip + 20 || h.end > packet.size()) return std::nullopt;
        return h;
    }

    // The one's complement sum of the pseudo header, folded and not inverted: what the
    // checksum field holds while the system is to finish it.
    static std::uint16_t pseudoHeaderSum(std::span<const std::uint8_t> packet, std::size_t ip, bool v6) {
        std::uint32_t sum = 0;
        auto add = [&](std::size_t from, std::size_t count) {
            for (std::size_t i = from; i < from + count; i += 2) {
                sum += static_cast<std::uint32_t>(packet[i] << 8 | packet[i + 1]);
            }
        };
        if (v6) {
            add(8, 32);
        } else {
            add(12, 8);
        }
        std::size_t length = packet.size() - ip;
        sum += IPPROTO_TCP + static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xffff);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return static_cast<std::uint16_t>(sum);
    }

    int fd_, wakeRead_, wakeWrite_;
    std::size_t mtu_;
    std::string name_;
    std::vector<std::uint8_t> buffer_;
    std::atomic<bool> stopped_{false};
};

Error systemError(const char* what, int err) {
    return Error(sformat("%s: %s", what, std::strerror(err)));
}

}  // namespace

Result<std::unique_ptr<TunDevice>> openTun(const TunOptions& options) {
    if (options.name.empty() || options.name.size() >= IFNAMSIZ) {
        return Error(sformat("недопустимое имя адаптера: %s", options.name));
    }
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return systemError("/dev/net/tun", errno);
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::memcpy(req.ifr_name, options.name.data(), options.name.size());
    if (::ioctl(fd, TUNSETIFF, &req) < 0) {
        int err = errno;
        ::close(fd);
        return systemError("TUNSETIFF", err);
    }
    unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (::ioctl(fd, TUNSETOFFLOAD, offload) < 0) {
        int err = errno;
        ::close(fd);
        return systemError("TUNSETOFFLOAD", err);
    }
    // A persistent interface of that name (left by someone) is taken over and made to go
    // with this process.
    ::ioctl(fd, TUNSETPERSIST, 0);
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        int err = errno;
        ::close(fd);
        return systemError("socket", err);
    }
    ifreq mtu{};
    std::memcpy(mtu.ifr_name, req.ifr_name, IFNAMSIZ);
    mtu.ifr_mtu = options.mtu;
    ifreq flags{};
    std::memcpy(flags.ifr_name, req.ifr_name, IFNAMSIZ);
    // The device drops what its queue has no room for (500 packets by default): a burst
    // of new flows, a thousand datagrams sent at once, waits for the reader instead.
    ifreq queue{};
    std::memcpy(queue.ifr_name, req.ifr_name, IFNAMSIZ);
    queue.ifr_qlen = 8192;
    ::ioctl(sock, SIOCSIFTXQLEN, &queue);
    Failure failed;
    if (::ioctl(sock, SIOCSIFMTU, &mtu) < 0) {
        failed = systemError("SIOCSIFMTU", errno);
    } else if (::ioctl(sock, SIOCGIFFLAGS, &flags) < 0) {
        failed = systemError("SIOCGIFFLAGS", errno);
    } else {
        flags.ifr_flags |= IFF_UP;
        if (::ioctl(sock, SIOCSIFFLAGS, &flags) < 0) failed = systemError("SIOCSIFFLAGS", errno);
    }
    ::close(sock);
    int wake[2];
    if (!failed && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) < 0) failed = systemError("pipe", errno);
    if (failed) {
        ::close(fd);
        return *failed;
    }
    return std::unique_ptr<TunDevice>(new PosixTun(fd, wake[0], wake[1], req.ifr_name, options.mtu));
}

void useWintunLibrary(void*) {}

}  // namespace orsan::platform
