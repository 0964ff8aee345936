/*
 * Socket helpers with time limits, plus the log. listenOn and connectTo walk the addresses that
 * getaddrinfo returns and keep the first that works; on failure they return -1 with a message in
 * error, and on success the caller owns the descriptor. Waiting is done in waitFor, a poll
 * wrapper. readExact and holdUntilPeerGoes pair it with MSG_DONTWAIT reads, so they behave alike
 * on blocking and non-blocking sockets.
 */
#include "net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace rs {
namespace {
// Read without the lock, so it has to be set before other threads start, as main does.
bool gVerbose = false;
std::mutex gLogMutex;
}  // namespace

void setVerbose(bool on) { gVerbose = on; }
bool verbose() { return gVerbose; }

void logLine(const std::string& line) {
    if (!gVerbose) return;
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::fprintf(stderr, "reality-server: %s\n", line.c_str());
}

// Splits at the last colon, so "[::1]:443" gives host "::1" and port "443". A bare "::1:443" is
// refused because its host part still holds a colon, and so is an empty host or port. The outputs
// may already be changed when the result is false.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 >= address.size()) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        return false;
    return !host.empty();
}

int listenOn(const std::string& address, std::uint16_t& port, std::string& error) {
    std::string host, service;
    if (!splitHostPort(address, host, service)) {
        error = "bad listen address " + address;
        return -1;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        int one = 1;
        // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A burst of clients, each new flow of an engine a connection, waits in the queue.
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) break;
        // Built before close(), which could overwrite errno. The text stays even if a later
        // address works, so callers go by the return value.
        error = std::string("cannot listen on ") + address + ": " + std::strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd < 0) return -1;
    // With port 0 the kernel picks the port, so the real one is read back from the socket.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// An error or hangup on fd also counts as ready, so true does not promise data: the caller's next
// call on the socket shows what happened.
bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

int connectTo(const std::string& host, const std::string& port, int type, int timeoutMs,
              std::string& error) {
    addrinfo hints{};
    hints.ai_socktype = type;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        // Writable means that the connect has finished, not that it worked; SO_ERROR holds the
        // outcome. The timeout applies to each address, so a host with three silent ones can take
        // three times timeoutMs.
        if (rc != 0 && errno == EINPROGRESS && waitFor(fd, POLLOUT, timeoutMs)) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
            errno = err ? err : ETIMEDOUT;
        }
        if (rc == 0) break;
        error = "cannot connect to " + host + ":" + port + ": " + std::strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd >= 0 && type == SOCK_STREAM) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

bool readExact(int fd, std::size_t n, std::string& out, Clock::time_point deadline) {
    while (n > 0) {
        char buf[4096];
        // Asks for no more than n bytes, so whatever follows them stays in the socket for the next
        // reader.
        ssize_t got = recv(fd, buf, n < sizeof buf ? n : sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
            out.append(buf, static_cast<std::size_t>(got));
            n -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) return false;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        // The deadline is checked only when no data is ready. Bytes read before a failure stay in
        // out.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !waitFor(fd, POLLIN, static_cast<int>(left))) return false;
    }
    return true;
}

void closeFd(int fd) {
    if (fd >= 0) close(fd);
}

void holdUntilPeerGoes(int fd) {
    char buf[4096];
    for (;;) {
        // The 30 s limit is on silence: each chunk that arrives starts it anew.
        if (!waitFor(fd, POLLIN, 30000)) return;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
}

}  // namespace rs
