#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "relay.h"

namespace rs {
namespace {

// A side that takes a whole buffer at once and sends it on in small pieces, as the Vision
// side does with its frames.
class HoldingSide : public Side {
public:
    explicit HoldingSide(int fd) : fd_(fd) {}
    int fd() const override { return fd_; }
    // Its own direction ends at once, so the relay ends with the target's.
    Io readInto(std::string&) override { return Io::Eof; }
    Io writeFrom(std::string& buffer) override {
        held_ += buffer;
        buffer.clear();
        std::size_t n = std::min<std::size_t>(held_.size(), 1000);
        sent_ += held_.substr(0, n);
        held_.erase(0, n);
        return held_.empty() ? Io::Progress : Io::WantWrite;
    }
    bool holds() const override { return !held_.empty(); }
    void finish() override { finishedWith_ = sent_.size(); }

    std::string sent_;
    std::size_t finishedWith_ = 0;

private:
    int fd_;
    std::string held_;
};

// The source ends right after its data: the side that still holds some gets all of it out
// before it is finished.
TEST(RealityRelay, SideHoldingBytesAtTheSourcesEndSendsThemBeforeFinishing) {
    int source[2], sink[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, source), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sink), 0);
    std::string data(200000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 977);
    std::thread writer([&] {
        for (std::size_t at = 0; at < data.size();) {
            ssize_t n = send(source[1], data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        shutdown(source[1], SHUT_WR);
    });
    auto target = tcpSide(source[0]);
    HoldingSide client(sink[0]);
    relay(client, *target, {}, {5000, 1000});
    writer.join();
    EXPECT_EQ(client.sent_.size(), data.size());
    EXPECT_TRUE(client.sent_ == data);
    EXPECT_EQ(client.finishedWith_, data.size());
    for (int fd : {source[0], source[1], sink[0], sink[1]}) close(fd);
}

}  // namespace
}  // namespace rs
