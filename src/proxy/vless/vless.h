#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The VLESS request and response headers, the framing of plain UDP (command 0x02) and the
// Mux frames that carry UDP sub-sessions (command 0x03), without I/O.
namespace orsan::vless {

using Bytes = std::vector<std::uint8_t>;
using UserId = std::array<std::uint8_t, 16>;

// A UUID in 8-4-4-4-12 hex groups (dashes optional), or a 1-30 character text mapped to
// its name-based UUID (SHA-1 of 16 zero bytes and the text, version 5).
Result<UserId> parseUserId(std::string_view text);

enum class Command : std::uint8_t { tcp = 0x01, udp = 0x02, mux = 0x03 };

struct Request {
    UserId id{};
    std::string flow;  // "" or "xtls-rprx-vision"
    Command command = Command::tcp;
    std::string host;  // IPv4 or IPv6 literal, or a domain; none for mux
    std::uint16_t port = 0;
};

// The request header. IP literals are sent as addresses, anything else as a domain of
// 1..255 characters of A-Z a-z 0-9 - . _; the flow is encoded only when it is Vision. A
// mux request ends at the command.
Result<Bytes> encodeRequest(const Request& request);

// Reads the response header (version 0, addons length, addons) off the front of the
// downstream bytes.
class ResponseReader {
public:
    enum class Status { needMore, done, failed };
    // Consumes header bytes from data; on done, data[consumed..) is payload.
    Status feed(const std::uint8_t* data, std::size_t size, std::size_t& consumed);
    Status status() const { return status_; }

private:
    Status status_ = Status::needMore;
    int stage_ = 0;  // 0 version, 1 addons length, 2 addons
    std::size_t addonsLeft_ = 0;
};

// Largest datagram sent as one frame; the server's buffer holds 8192 bytes with the prefix.
constexpr std::size_t maxUdpPayload = 8190;

// Appends BE16 length and payload; false (nothing appended) for empty or oversize ones.
bool appendDatagram(Bytes& out, const std::uint8_t* data, std::size_t size);

// Splits the downstream byte stream of a UDP request into datagrams, across any chunking.
class DatagramReader {
public:
    void feed(const std::uint8_t* data, std::size_t size);
    // The next whole datagram, or false when none is complete yet. Zero-length frames
    // are skipped.
    bool next(Bytes& datagram);

private:
    Bytes buf_;
    std::size_t pos_ = 0;
};

// Mux frames: BE16 metadata length, session id, status, option, then for a datagram with
// an address network UDP, port and address (a New frame also an 8-byte global id), then
// BE16 length and the datagram when the option says data follows.
enum class MuxStatus : std::uint8_t { open = 0x01, keep = 0x02, end = 0x03, keepAlive = 0x04 };
using GlobalId = std::array<std::uint8_t, 8>;

// Largest datagram in a frame: servers end the whole connection above it.
constexpr std::size_t maxMuxPayload = 8192;

struct MuxDatagram {
    std::uint16_t session = 0;
    bool open = false;  // the session's first frame (New), else Keep
    GlobalId globalId{};  // New only; zero: no reattachment
    std::string host;     // destination, as in Request
    std::uint16_t port = 0;
};

// Appends the frame of one datagram; false (nothing appended) for a bad address or an
// empty or oversize datagram.
bool appendMuxDatagram(Bytes& out, const MuxDatagram& meta, const std::uint8_t* data, std::size_t size);
// Appends the End frame of a session.
void appendMuxEnd(Bytes& out, std::uint16_t session);

struct MuxFrame {
    std::uint16_t session = 0;
    MuxStatus status = MuxStatus::keep;
    bool hasAddress = false;  // host and port: the datagram's source
    std::string host;
    std::uint16_t port = 0;
    bool hasData = false;
    Bytes data;
};

// Splits the downstream bytes of a mux request into frames, across any chunking.
class MuxReader {
public:
    enum class Status { needMore, frame, failed };
    void feed(const std::uint8_t* data, std::size_t size);
    // The next whole frame; failed for metadata shorter than 4 or longer than 512 bytes, an
    // unknown address type or a bad domain, after which the stream is unusable.
    Status next(MuxFrame& frame);

private:
    Bytes buf_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace orsan::vless
