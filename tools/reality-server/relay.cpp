#include "relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net.h"

namespace rs {
namespace {

// A soft limit for each direction: at 262143 buffered bytes one more read is still made, so the
// buffer can end up above it by what that read brings.
constexpr std::size_t kBufferCap = 256 * 1024;

// EINTR counts as well, because the caller's answer is the same: go back to poll and repeat the
// call.
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

class TcpSide : public Side {
public:
    explicit TcpSide(int fd) : fd_(fd) {}
    int fd() const override { return fd_; }
    Io readInto(std::string& out) override {
        char buf[16384];
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            return Io::Progress;
        }
        if (n == 0) return Io::Eof;
        return wouldBlock() ? Io::WantRead : Io::Error;
    }
    Io writeFrom(std::string& buffer) override {
        ssize_t n = send(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            buffer.erase(0, static_cast<std::size_t>(n));
            return Io::Progress;
        }
        return wouldBlock() ? Io::WantWrite : Io::Error;
    }
    // Only the write half closes, so the peer can still send and the other direction can go on.
    void finish() override { shutdown(fd_, SHUT_WR); }

private:
    int fd_;
};

class UdpSide : public Side {
public:
    explicit UdpSide(int fd) : fd_(fd) {}
    int fd() const override { return fd_; }
    Io readInto(std::string& out) override {
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return wouldBlock() ? Io::WantRead : Io::Progress;  // ICMP errors are not fatal
        // As a stock sender does: empty datagrams and those over 8190 bytes are dropped.
        if (n > 0 && n <= 8190) {
            // The length goes first, high byte first: 300 bytes (0x012c) become 01 2c and then the
            // data. This keeps the datagram boundaries inside a byte stream.
            out += static_cast<char>(n >> 8);
            out += static_cast<char>(n & 0xff);
            out.append(buf, static_cast<std::size_t>(n));
        }
        return Io::Progress;
    }
    Io writeFrom(std::string& buffer) override {
        bool any = false;
        while (buffer.size() >= 2) {
            // The casts keep bytes from 0x80 up from turning negative; 01 2c gives 300 again.
            std::size_t len =
                (static_cast<std::uint8_t>(buffer[0]) << 8) | static_cast<std::uint8_t>(buffer[1]);
            // A partial frame stays at the front of buffer until its rest arrives. If no whole
            // frame was ahead of it, the result is Stalled and poll does not wait for this side to
            // become writable.
            if (buffer.size() < 2 + len) break;
            if (len > 0) send(fd_, buffer.data() + 2, len, MSG_DONTWAIT | MSG_NOSIGNAL);
            buffer.erase(0, 2 + len);
            any = true;
        }
        return any ? Io::Progress : Io::Stalled;
    }
    void finish() override {}

private:
    int fd_;
};

class PrefixSide : public Side {
public:
    PrefixSide(std::unique_ptr<Side> inner, std::string prefix)
        : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
    int fd() const override { return inner_->fd(); }
    Io readInto(std::string& out) override {
        std::size_t before = out.size();
        Io r = inner_->readInto(out);
        if (!prefix_.empty() && out.size() > before) {
            out.insert(before, prefix_);
            prefix_.clear();
        }
        return r;
    }
    Io writeFrom(std::string& buffer) override { return inner_->writeFrom(buffer); }
    bool holds() const override { return inner_->holds(); }
    void finish() override { inner_->finish(); }

private:
    std::unique_ptr<Side> inner_;
    std::string prefix_;
};

short events(Io r) {
    if (r == Io::WantRead) return POLLIN;
    if (r == Io::WantWrite) return POLLOUT;
    return 0;
}

// One direction: from reads into buffer, buffer goes to to.
struct Direction {
    Side& from;
    Side& to;
    std::string buffer;
    bool eof = false;
    bool finished = false;
    bool error = false;

    // Returns whether anything moved; adds the poll events each side waits for.
    bool step(short& fromEvents, short& toEvents) {
        bool moved = false;
        if (!eof && buffer.size() < kBufferCap) {
            Io r = from.readInto(buffer);
            if (r == Io::Progress)
                moved = true;
            else if (r == Io::Eof)
                eof = moved = true;
            else if (r == Io::Error)
                error = true;
            fromEvents |= events(r);
        }
        Io w = Io::Stalled;
        if (!buffer.empty() || to.holds()) {
            w = to.writeFrom(buffer);
            if (w == Io::Progress)
                moved = true;
            else if (w == Io::Error)
                error = true;
            toEvents |= events(w);
        }
        if (eof && !finished && !to.holds() && (buffer.empty() || w == Io::Stalled)) {
            to.finish();
            finished = moved = true;
        }
        return moved;
    }
};

}  // namespace

std::unique_ptr<Side> tcpSide(int fd) { return std::make_unique<TcpSide>(fd); }
std::unique_ptr<Side> udpSide(int fd) { return std::make_unique<UdpSide>(fd); }
std::unique_ptr<Side> withPrefix(std::unique_ptr<Side> inner, std::string prefix) {
    return std::make_unique<PrefixSide>(std::move(inner), std::move(prefix));
}

void relay(Side& client, Side& target, std::string up, const RelayLimits& limits) {
    Direction upstream{client, target, std::move(up)};
    Direction downstream{target, client, {}};
    auto lastMove = Clock::now();
    for (;;) {
        short clientEvents = 0, targetEvents = 0;
        bool moved = upstream.step(clientEvents, targetEvents);
        // The event arguments swap places since target is now the source. step stands in front of
        // || so that it runs even when upstream has moved.
        moved = downstream.step(targetEvents, clientEvents) || moved;
        if (upstream.error || downstream.error) return;
        if (upstream.finished && downstream.finished) return;
        auto now = Clock::now();
        if (moved) {
            lastMove = now;
            continue;
        }
        bool halfDone = upstream.eof || downstream.eof;
        int limit = halfDone ? limits.LingerMs : limits.IdleMs;
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastMove).count();
        if (idle >= limit) return;
        // A side nobody waits on is left out, so that a hung-up socket does not wake us.
        pollfd fds[2] = {{clientEvents ? client.fd() : -1, clientEvents, 0},
                         {targetEvents ? target.fd() : -1, targetEvents, 0}};
        // The wait is what is left of the limit: 300000 ms with 1000 ms already idle gives at most
        // 299000. A timeout only starts another round, which then finds idle at the limit.
        if (poll(fds, 2, static_cast<int>(limit - idle)) < 0 && errno != EINTR) return;
    }
}

}  // namespace rs
