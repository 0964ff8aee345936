#pragma once
#include <memory>
#include <string>

namespace rs {

enum class Io { Progress, WantRead, WantWrite, Stalled, Eof, Error };

// One end of a relay. readInto appends what it can get; writeFrom removes what it sent
// (Stalled: what is left cannot go out until more arrives, e.g. half a datagram frame).
class Side {
public:
    virtual ~Side() = default;
    virtual int fd() const = 0;
    virtual Io readInto(std::string& out) = 0;
    virtual Io writeFrom(std::string& buffer) = 0;
    // Bytes taken from a buffer that have not gone out yet; writeFrom, even with an empty
    // buffer, sends them on.
    virtual bool holds() const { return false; }
    // No more data will be written to this side.
    virtual void finish() = 0;
};

// A plain TCP socket (non-blocking); finish half-closes it.
std::unique_ptr<Side> tcpSide(int fd);
// A connected UDP socket: writes take BE16-length-prefixed datagrams, reads give them.
std::unique_ptr<Side> udpSide(int fd);
// Puts prefix in front of the first data that inner delivers (the VLESS response header
// goes out with the first downstream bytes).
std::unique_ptr<Side> withPrefix(std::unique_ptr<Side> inner, std::string prefix);

struct RelayLimits {
    int IdleMs = 300000;
    int LingerMs = 1000;
};

// Copies both ways until both have ended, or one has ended and the other stayed idle for
// LingerMs, or nothing moved for IdleMs, or an error. up holds bytes already read from
// client for target.
void relay(Side& client, Side& target, std::string up, const RelayLimits& limits);

}  // namespace rs
