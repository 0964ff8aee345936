#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "proxy/tls/crypto.h"

// The "xtls-rprx-vision" flow without I/O: the padding frames, the inner-TLS filter that
// both directions of a connection share, the writer that frames our upstream and the
// reader that unpads the server's downstream, and the points where each direction stops
// using the outer TLS.
namespace orsan::vision {

using Bytes = std::vector<std::uint8_t>;
using UserId = std::array<std::uint8_t, 16>;

enum class Command : std::uint8_t {
    padding = 0x00,  // more frames follow
    end = 0x01,      // no more frames; unframed bytes inside the outer TLS follow
    direct = 0x02,   // no more frames; raw TCP follows
};

// How much padding a sender adds; the receiver never checks it. Long padding brings
// content plus padding to base + [0, range) for content below longBelow; short padding is
// [0, shortRange).
struct PaddingPolicy {
    std::uint32_t longBelow = 900;
    std::uint32_t longRange = 500;
    std::uint32_t longBase = 900;
    std::uint32_t shortRange = 256;
};

// A frame with its 21-byte header fits the peer's 8192-byte buffer.
constexpr std::size_t maxFrameContent = 8171;
// Chunks of one write are at most this long before the size split.
constexpr std::size_t chunkSize = 8192;

// Appends one frame: the user id (first frame of a direction only), command, BE16 content
// length, BE16 padding length, content, and that many zero bytes.
void appendFrame(Bytes& out, const UserId* uuid, Command command, const std::uint8_t* content,
                 std::size_t size, std::size_t padding);

// The padding length for size content bytes: long or short as above, capped so that the
// frame stays within 8192 bytes.
std::size_t paddingLength(std::size_t size, bool longPadding, const PaddingPolicy& policy,
                          tls::RandomSource& rnd);

// What both directions of one connection learn about the inner traffic. Both directions
// run on their own threads, so every access is locked.
class TrafficState {
public:
    explicit TrafficState(const UserId& uuid) : uuid_(uuid) {}
    const UserId& uuid() const { return uuid_; }

    // Inspects one chunk (either direction) while the budget of 8 chunks lasts: a
    // ClientHello or ServerHello marks TLS; a ServerHello that selects TLS 1.3 with an
    // AEAD suite of 0x1301..0x1304 allows direct copy; the end of any ServerHello stops
    // the inspection.
    void filter(const std::uint8_t* data, std::size_t size);

    int packetsToFilter() const;
    bool isTls() const;
    bool isTls12OrAbove() const;
    bool enableDirect() const;
    std::uint16_t cipher() const;

private:
    const UserId uuid_;
    mutable std::mutex mu_;
    int packetsToFilter_ = 8;
    bool isTls_ = false;
    bool isTls12OrAbove_ = false;
    bool enableDirect_ = false;
    std::uint16_t cipher_ = 0;
    long remainingServerHello_ = -1;
};

// True when data is a sequence of whole TLS 1.2-style application-data records (17 03 03,
// non-zero length) ending exactly at its end.
bool wholeApplicationRecords(const std::uint8_t* data, std::size_t size);

// Frames one direction's application bytes.
class Writer {
public:
    Writer(TrafficState& state, tls::RandomSource& rnd, PaddingPolicy policy = {})
        : state_(state), rnd_(rnd), policy_(policy) {}

    struct Output {
        Bytes bytes;
        bool raw = false;  // write straight to TCP, bypassing the outer TLS
    };
    // One write of application bytes. An empty write (nothing from the application in
    // time) gives the padding-only frame while padding lasts. The write that carries the
    // direct command still goes through the outer TLS and must be flushed before the next
    // one, which is raw.
    Output write(const std::uint8_t* data, std::size_t size);

    bool padding() const { return isPadding_; }
    // Writes from now on go raw.
    bool direct() const { return directWrite_ || switchPending_; }

private:
    void frame(Output& out, Command command, const std::uint8_t* data, std::size_t size,
               bool longPadding);

    TrafficState& state_;
    tls::RandomSource& rnd_;
    PaddingPolicy policy_;
    bool isPadding_ = true;
    bool uuidPending_ = true;
    bool switchPending_ = false;
    bool directWrite_ = false;
};

// Unpads the peer's frames in one direction, across any chunking of the stream.
class Reader {
public:
    explicit Reader(TrafficState& state) : state_(state) {}

    enum class Status {
        ok,
        switched,  // a direct frame ended here: everything after this chunk is raw TCP
        failed,    // not our user id, or an unknown command
    };
    // Feeds one chunk of outer-TLS plaintext and appends the payload to out. On switched,
    // out also holds the chunk's bytes after the frame; the caller then hands over, in
    // order, any plaintext the TLS engine still holds, then the socket bytes it has not
    // decrypted, then raw reads, and feeds nothing more here.
    Status feed(const std::uint8_t* data, std::size_t size, Bytes& out);

    // Still inside frames (false once the end or direct frame is through).
    bool withinPadding() const { return phase_ != Phase::after && phase_ != Phase::direct; }
    bool direct() const { return phase_ == Phase::direct; }

private:
    enum class Phase { uuid, header, content, padding, after, direct, failed };
    Status parse(const std::uint8_t* data, std::size_t size, Bytes& out);

    TrafficState& state_;
    Phase phase_ = Phase::uuid;
    Bytes head_;  // the first frame's user id, then each frame header
    Command command_ = Command::padding;
    std::size_t content_ = 0;
    std::size_t padding_ = 0;
};

// The three parts of one connection's flow, made before the connection so that the
// request header can go out with the first frame.
struct Codec {
    Codec(const UserId& id, tls::RandomSource& rnd) : state(id), writer(state, rnd), reader(state) {}
    TrafficState state;
    Writer writer;
    Reader reader;
};

}  // namespace orsan::vision
