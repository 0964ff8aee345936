#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace rs {

using Clock = std::chrono::steady_clock;

void setVerbose(bool on);
bool verbose();
// One line to stderr, only with -v.
void logLine(const std::string& line);

bool splitHostPort(const std::string& address, std::string& host, std::string& port);
// A listening TCP socket; port gets the bound port.
int listenOn(const std::string& address, std::uint16_t& port, std::string& error);
// A connected socket (SOCK_STREAM or SOCK_DGRAM) to the first address of host that answers,
// non-blocking on return.
int connectTo(const std::string& host, const std::string& port, int type, int timeoutMs,
              std::string& error);
void setNonBlocking(int fd);
// Waits for poll events on fd; false on timeout or error.
bool waitFor(int fd, short events, int timeoutMs);
// Reads exactly n bytes into out (appending) from a blocking or non-blocking socket before
// the deadline; false on EOF, error or timeout.
bool readExact(int fd, std::size_t n, std::string& out, Clock::time_point deadline);
void closeFd(int fd);
// Silence until the peer closes (or 30 s), reading and dropping what it sends.
void holdUntilPeerGoes(int fd);

}  // namespace rs
