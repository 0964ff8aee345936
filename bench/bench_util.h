// Pieces shared by the measuring programs (Linux only): an engine in a child process of
// its own, so that its CPU time and memory are its own; a loopback server that takes or
// gives a number of bytes; blocking transfers; medians. Each program prints its results
// as "key value" lines for bench/table.py.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline long envLong(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
}

inline void result(const std::string& key, double value) {
    std::printf("%s %.6g\n", key.c_str(), value);
    std::fflush(stdout);
}

constexpr double gib = 1024.0 * 1024 * 1024;

// User plus system CPU seconds of a process, all its threads, ended ones included.
inline double cpuSeconds(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces: fields count from the last ')'.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline long rssKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

inline sockaddr_in address(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A TCP connection to ip:port, from the address `from` when given; -1 on failure.
inline int dial(const char* ip, int port, const char* from = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        auto local = address(from, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    auto remote = address(ip, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const char* p, std::size_t n) {
    while (n) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

inline std::string readLine(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    return line;
}

// Asks the HTTP proxy on fd for a tunnel to ip:port.
inline bool connectThrough(int fd, const std::string& ip, int port) {
    std::string request = "CONNECT " + ip + ":" + std::to_string(port) + " HTTP/1.1\r\nHost: " + ip + ":" +
                          std::to_string(port) + "\r\n\r\n";
    if (!sendAll(fd, request.data(), request.size())) return false;
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer += c;
    return answer.rfind("HTTP/1.1 200", 0) == 0;
}

// The far end of every transfer. A client sends "up N\n" and then N bytes, answered by
// "k" once all arrived; or "down N\n", answered by N bytes and the end of the stream; or
// "hold\n", answered by "k", then the connection stays until the client closes it; or
// "stall\n", answered by "k", then nothing more is read until the client closes.
class TransferServer {
public:
    explicit TransferServer(const char* ip = "127.0.0.1", int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto a = address(ip, port);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4096) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("transfer server: cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { acceptAll(); });
    }
    ~TransferServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

    // Serves in the calling thread for good (a server process of its own).
    static void serveForever(const char* ip, int port) {
        TransferServer s(ip, port);
        std::printf("OK\n");
        std::fflush(stdout);
        for (;;) pause();
    }

private:
    void acceptAll() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
                return;
            }
            std::thread([c] { serve(c); }).detach();
        }
    }
    static void serve(int c) {
        std::string line = readLine(c);
        std::vector<char> buf(1 << 18, 'y');
        if (line.rfind("up ", 0) == 0) {
            std::uint64_t want = std::stoull(line.substr(3)), got = 0;
            while (got < want) {
                ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                got += static_cast<std::uint64_t>(n);
            }
            sendAll(c, "k", 1);
        } else if (line.rfind("down ", 0) == 0) {
            std::uint64_t left = std::stoull(line.substr(5));
            while (left) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
                if (!sendAll(c, buf.data(), n)) break;
                left -= n;
            }
            ::shutdown(c, SHUT_WR);
        } else if (line == "hold") {
            sendAll(c, "k", 1);
        } else if (line == "stall") {
            sendAll(c, "k", 1);
            pollfd p{c, POLLRDHUP, 0};
            while (::poll(&p, 1, -1) >= 0 && !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            }
            ::close(c);
            return;
        }
        while (::recv(c, buf.data(), buf.size(), 0) > 0) {
        }
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// One transfer of `bytes` on a connected fd (a tunnel already open, if any): uploads when
// up, else downloads. Seconds from the request to the last byte; negative on failure.
inline double transfer(int fd, bool up, std::uint64_t bytes) {
    std::vector<char> buf(1 << 18, 'x');
    auto t0 = Clock::now();
    std::string request = std::string(up ? "up " : "down ") + std::to_string(bytes) + "\n";
    if (!sendAll(fd, request.data(), request.size())) return -1;
    if (up) {
        for (std::uint64_t left = bytes; left;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            if (!sendAll(fd, buf.data(), n)) return -1;
            left -= n;
        }
        char k;
        if (::recv(fd, &k, 1, 0) != 1) return -1;
    } else {
        std::uint64_t got = 0;
        while (got < bytes) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return -1;
            got += static_cast<std::uint64_t>(n);
        }
    }
    return seconds(t0);
}

// A child process running this program with args; its stdin is a pipe whose end stops it.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Built before the fork: the child of a threaded process must not allocate.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv("/proc/self/exe", argv.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = ::fdopen(out[0], "r");
    }
    ~Child() {
        ::close(in_);
        int status;
        ::waitpid(pid_, &status, 0);
        std::fclose(out_);
    }
    int pid() const { return pid_; }
    // The child's next output line, without the line end.
    std::string line() {
        char buf[4096];
        if (!std::fgets(buf, sizeof buf, out_)) return "";
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }

private:
    int pid_ = -1;
    int in_ = -1;
    std::FILE* out_ = nullptr;
};

// Many connections at once need many descriptors.
inline void raiseFileLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

// Blocks until stdin ends (the parent closed its pipe or went away).
inline void waitForStdinEnd() {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

}  // namespace bench
