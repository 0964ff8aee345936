#include "mux.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "net.h"

namespace rs {
namespace {

using GlobalId = std::array<std::uint8_t, 8>;
constexpr std::size_t kMaxDatagram = 8192;
constexpr auto kReuseWindow = std::chrono::seconds(60);

class MuxSide;

// A session's socket; with a global id it outlives its connection for a while.
struct Assoc {
    int fd = -1;
    int family = AF_INET;
    MuxSide* owner = nullptr;  // under gMutex
    Clock::time_point released;
    ~Assoc() {
        if (fd >= 0) close(fd);
    }
};

std::mutex gMutex;
std::map<GlobalId, std::shared_ptr<Assoc>> gTable;

std::uint16_t be16(const char* p) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(p[0]) << 8) | static_cast<std::uint8_t>(p[1]));
}
void putBe16(std::string& out, std::size_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

// Port and address of a frame (metadata from pos); false when malformed.
bool readAddress(std::string_view meta, std::size_t& pos, sockaddr_storage& sa, socklen_t& len) {
    if (meta.size() < pos + 3) return false;
    std::uint16_t port = be16(meta.data() + pos);
    unsigned type = static_cast<std::uint8_t>(meta[pos + 2]);
    pos += 3;
    std::memset(&sa, 0, sizeof sa);
    if (type == 1) {
        if (meta.size() < pos + 4) return false;
        auto* in = reinterpret_cast<sockaddr_in*>(&sa);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        std::memcpy(&in->sin_addr, meta.data() + pos, 4);
        len = sizeof *in;
        pos += 4;
        return true;
    }
    if (type == 3) {
        if (meta.size() < pos + 16) return false;
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        std::memcpy(&in6->sin6_addr, meta.data() + pos, 16);
        len = sizeof *in6;
        pos += 16;
        return true;
    }
    if (type != 2 || meta.size() < pos + 1) return false;
    std::size_t n = static_cast<std::uint8_t>(meta[pos]);
    if (n == 0 || meta.size() < pos + 1 + n) return false;
    std::string host(meta.substr(pos + 1, n));
    pos += 1 + n;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list) return false;
    std::memcpy(&sa, list->ai_addr, list->ai_addrlen);
    len = list->ai_addrlen;
    freeaddrinfo(list);
    return true;
}

void appendSource(std::string& out, const sockaddr_storage& sa) {
    out += '\x02';  // network UDP
    if (sa.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        putBe16(out, ntohs(in->sin_port));
        out += '\x01';
        out.append(reinterpret_cast<const char*>(&in->sin_addr), 4);
    } else {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        putBe16(out, ntohs(in6->sin6_port));
        out += '\x03';
        out.append(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    }
}

void appendEnd(std::string& out, std::uint16_t id) {
    putBe16(out, 4);
    putBe16(out, id);
    out += '\x03';
    out += '\x00';
}

struct Session {
    std::shared_ptr<Assoc> assoc;
    sockaddr_storage first{};
    socklen_t firstLen = 0;
    bool hasGlobalId = false;
    GlobalId globalId{};
};

class MuxSide : public Side {
public:
    explicit MuxSide(const Options& o) : options_(o), epfd_(epoll_create1(EPOLL_CLOEXEC)) {}
    ~MuxSide() override {
        {
            std::lock_guard<std::mutex> lock(gMutex);
            for (auto& [id, s] : sessions_) {
                if (s.assoc->owner != this) continue;
                s.assoc->owner = nullptr;
                s.assoc->released = Clock::now();
            }
        }
        close(epfd_);
    }

    int fd() const override { return epfd_; }

    Io readInto(std::string& out) override {
        std::size_t before = out.size();
        out += control_;
        control_.clear();
        if (closing_) return out.size() > before ? Io::Progress : Io::Eof;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (!owned(it->second)) {
                // Another connection took the socket over by its global id.
                appendEnd(out, it->first);
                it = sessions_.erase(it);
                continue;
            }
            bool ended = false;
            for (;;) {
                char buf[65536];
                sockaddr_storage from{};
                socklen_t fromLen = sizeof from;
                ssize_t n = recvfrom(it->second.assoc->fd, buf, sizeof buf, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n < 0) break;  // drained (ICMP errors are not fatal either)
                if (n == 0 || n > static_cast<ssize_t>(kMaxDatagram)) continue;
                reply(out, it->first, buf, static_cast<std::size_t>(n), from, ended);
                if (ended) break;
            }
            std::uint16_t id = it->first;
            ++it;
            if (ended) end(id);
        }
        return out.size() > before ? Io::Progress : (closing_ ? Io::Eof : Io::WantRead);
    }

    Io writeFrom(std::string& buffer) override {
        bool any = false;
        for (;;) {
            if (buffer.size() < 2) break;
            std::size_t metaLen = be16(buffer.data());
            if (metaLen < 4 || metaLen > 512) return bad("metadata length " + std::to_string(metaLen));
            if (buffer.size() < 2 + metaLen) break;
            std::string_view meta(buffer.data() + 2, metaLen);
            unsigned option = static_cast<std::uint8_t>(meta[3]);
            std::size_t total = 2 + metaLen;
            std::size_t dataLen = 0;
            if (option & 1) {
                if (buffer.size() < total + 2) break;
                dataLen = be16(buffer.data() + total);
                if (dataLen > kMaxDatagram) return bad("datagram of " + std::to_string(dataLen) + " bytes");
                total += 2 + dataLen;
                if (buffer.size() < total) break;
            }
            std::string_view data(buffer.data() + 2 + metaLen + 2, (option & 1) ? dataLen : 0);
            if (!frame(meta, data)) return Io::Error;
            buffer.erase(0, total);
            any = true;
        }
        return any ? Io::Progress : Io::Stalled;
    }

    void finish() override {}

private:
    Io bad(const std::string& why) {
        logLine("mux: " + why);
        return Io::Error;
    }

    bool owned(const Session& s) {
        std::lock_guard<std::mutex> lock(gMutex);
        return s.assoc->owner == this;
    }

    // One client frame; false ends the connection.
    bool frame(std::string_view meta, std::string_view data) {
        std::uint16_t id = be16(meta.data());
        unsigned status = static_cast<std::uint8_t>(meta[2]);
        unsigned option = static_cast<std::uint8_t>(meta[3]);
        std::size_t pos = 4;
        sockaddr_storage to{};
        socklen_t toLen = 0;
        bool addressed = false;
        if (status == 1 || (status == 2 && meta.size() > 4)) {
            unsigned network = static_cast<std::uint8_t>(meta[4]);
            if (network != 2) {
                bad("a TCP session");
                return false;
            }
            pos = 5;
            if (!readAddress(meta, pos, to, toLen)) {
                bad("bad address");
                return false;
            }
            addressed = true;
        }
        if (status == 1) {
            Session s;
            s.first = to;
            s.firstLen = toLen;
            if ((option & 1) && meta.size() >= pos + 8) {
                std::memcpy(s.globalId.data(), meta.data() + pos, 8);
                s.hasGlobalId = s.globalId != GlobalId{};
            }
            if (!open(s)) return false;
            logLine("mux: session " + std::to_string(id) + " opened");
            sessions_[id] = std::move(s);
        } else if (status == 3) {
            end(id);
            return true;
        } else if (status != 2) {
            return true;  // keep-alive
        }
        auto it = sessions_.find(id);
        if (it == sessions_.end()) {
            appendEnd(control_, id);
            return true;
        }
        if (!data.empty()) {
            const Session& s = it->second;
            const sockaddr_storage& dst = addressed ? to : s.first;
            socklen_t dstLen = addressed ? toLen : s.firstLen;
            if (dst.ss_family == s.assoc->family)
                sendto(s.assoc->fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&dst), dstLen);
        }
        return true;
    }

    // A socket for a new session, or the one its global id had.
    bool open(Session& s) {
        if (s.hasGlobalId) {
            std::lock_guard<std::mutex> lock(gMutex);
            auto now = Clock::now();
            for (auto it = gTable.begin(); it != gTable.end();)
                it = !it->second->owner && now - it->second->released > kReuseWindow ? gTable.erase(it) : std::next(it);
            if (auto it = gTable.find(s.globalId); it != gTable.end()) {
                s.assoc = it->second;
                if (s.assoc->owner && s.assoc->owner != this)
                    epoll_ctl(s.assoc->owner->epfd_, EPOLL_CTL_DEL, s.assoc->fd, nullptr);
                s.assoc->owner = this;
                logLine("mux: a session taken over by its global id");
                return watch(s);
            }
        }
        auto assoc = std::make_shared<Assoc>();
        assoc->family = s.first.ss_family;
        assoc->fd = socket(assoc->family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (assoc->fd < 0) {
            bad(std::string("socket: ") + std::strerror(errno));
            return false;
        }
        std::lock_guard<std::mutex> lock(gMutex);
        assoc->owner = this;
        s.assoc = assoc;
        if (s.hasGlobalId) gTable[s.globalId] = assoc;
        return watch(s);
    }

    bool watch(Session& s) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = s.assoc->fd;
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, s.assoc->fd, &ev) != 0 && errno != EEXIST) {
            bad(std::string("epoll: ") + std::strerror(errno));
            return false;
        }
        return true;
    }

    void end(std::uint16_t id) {
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return;
        std::lock_guard<std::mutex> lock(gMutex);
        if (it->second.assoc->owner == this) {
            epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.assoc->fd, nullptr);
            if (it->second.hasGlobalId) gTable.erase(it->second.globalId);
            it->second.assoc->owner = nullptr;
        }
        sessions_.erase(it);
    }

    // The reply as a Keep frame from its source, unless a misbehaviour takes its place.
    void reply(std::string& out, std::uint16_t id, const char* data, std::size_t n, const sockaddr_storage& from,
               bool& ended) {
        switch (options_.Mux) {
            case MuxFault::Silence:
                return;
            case MuxFault::BadFrame:
                out.append("\x00\x03\x00\x00\x02", 5);
                return;
            case MuxFault::EndSession:
                appendEnd(out, id);
                ended = true;
                return;
            case MuxFault::Close:
                closing_ = true;
                break;
            case MuxFault::None:
                break;
        }
        std::string meta;
        putBe16(meta, id);
        meta += '\x02';  // Keep
        meta += '\x01';  // data follows
        appendSource(meta, from);
        putBe16(out, meta.size());
        out += meta;
        putBe16(out, n);
        out.append(data, n);
    }

    const Options& options_;
    int epfd_;
    std::map<std::uint16_t, Session> sessions_;
    std::string control_;  // End frames for sessions the client does not have
    bool closing_ = false;
};

}  // namespace

bool looksLikeXudp(std::string_view first) {
    return first.size() >= 7 && first[2] == 0 && first[3] == 0 && first[6] == 2;
}

std::unique_ptr<Side> muxSide(const Options& options) { return std::make_unique<MuxSide>(options); }

}  // namespace rs
