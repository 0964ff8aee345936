#pragma once
// A network namespace of the test's own, for the TUN tests (Linux, root).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace orsan::testing {

inline bool canMakeNamespaces() {
    return ::geteuid() == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0 &&
           std::system("ip netns list >/dev/null 2>&1") == 0;
}

// Runs a shell command line made by the test itself; true on exit status 0.
inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// A socket address of an IPv4 or IPv6 literal.
inline sockaddr_storage socketAddress(const std::string& ip, int port, socklen_t& len) {
    sockaddr_storage ss{};
    if (ip.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
        len = sizeof(*a);
    }
    return ss;
}

class Netns {
public:
    Netns() {
        static std::atomic<int> counter{0};
        name_ = "orsan-tun-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        ok_ = sh("ip netns add " + name_) && sh(exec("ip link set lo up"));
    }
    ~Netns() {
        leave();
        sh("ip netns del " + name_ + " 2>/dev/null");
    }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // The command run inside the namespace.
    std::string exec(const std::string& command) const {
        return "ip netns exec " + name_ + " " + command;
    }

    // Moves the calling thread into the namespace; threads it starts later follow.
    bool enter() {
        if (home_ >= 0) return true;
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        bool done = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        return done;
    }
    void leave() {
        if (home_ < 0) return;
        ::setns(home_, CLONE_NEWNET);
        ::close(home_);
        home_ = -1;
    }

private:
    std::string name_;
    bool ok_ = false;
    int home_ = -1;
};

}  // namespace orsan::testing
