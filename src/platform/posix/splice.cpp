/*
 * Moves data from one socket to another through a kernel pipe, without copying it into user
 * memory. The caller alternates fill, which takes bytes from the source into the pipe, and drain,
 * which passes them to the target, with held() telling how much is in between. Where there is no
 * splice, opening returns null.
 */
#include "platform/splice.h"

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace orsan::platform {

#if defined(__linux__)

namespace {

// A pipe this size holds what a busy socket has ready at once.
constexpr int pipeBytes = 1 << 20;

class PipeSplice : public SocketSplice {
public:
    PipeSplice(int read, int write) : read_(read), write_(write) {}
    ~PipeSplice() override {
        ::close(read_);
        ::close(write_);
    }

    // "again" means either that the socket has nothing ready or that the pipe is full; held()
    // helps to tell which. After "end" the pipe may still hold bytes that need draining.
    Step fill(RawSocket from) override {
        for (;;) {
            ssize_t n = ::splice(static_cast<int>(from), nullptr, write_, nullptr, pipeBytes,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                held_ += static_cast<std::size_t>(n);
                return {Status::moved, static_cast<std::size_t>(n)};
            }
            if (n == 0) return {Status::end};
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return {Status::again};
            return {Status::failed, 0, errno};
        }
    }

    // Call it only while held() is above zero: with a length of 0 splice returns 0, which is
    // reported as a failure with EPIPE.
    Step drain(RawSocket to) override {
        for (;;) {
            ssize_t n = ::splice(read_, nullptr, static_cast<int>(to), nullptr, held_,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                // Can't go below zero, as splice was asked for at most held_ bytes.
                held_ -= static_cast<std::size_t>(n);
                return {Status::moved, static_cast<std::size_t>(n)};
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return {Status::again};
            return {Status::failed, 0, n < 0 ? errno : EPIPE};
        }
    }

    std::size_t held() const override { return held_; }

private:
    int read_, write_;
    std::size_t held_ = 0;
};

}  // namespace

std::unique_ptr<SocketSplice> openSocketSplice() {
    int fds[2];
    // Both ends are non-blocking, so a full or empty pipe yields "again" and doesn't stall the
    // thread.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    // A smaller pipe still works, in more steps.
    ::fcntl(fds[1], F_SETPIPE_SZ, pipeBytes);
    return std::make_unique<PipeSplice>(fds[0], fds[1]);
}

#else

std::unique_ptr<SocketSplice> openSocketSplice() { return nullptr; }

#endif

}  // namespace orsan::platform
