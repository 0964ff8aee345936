/*
 * Outgoing bytes are cut into pieces and wrapped in padded frames until the inner traffic has
 * shown what it is, and incoming frames are unwrapped by a parser that can stop at any byte and
 * resume. Both directions report the inner bytes they carry to one TrafficState, and its findings
 * decide when Writer stops framing and whether its last frame hands over to raw TCP. Writer
 * inspects before it frames, so a write already acts on what it contains; Reader inspects after
 * unpadding. Writer and Reader keep their position between calls, so each must be fed its bytes in
 * stream order.
 */
#include "proxy/vision/vision.h"

#include <algorithm>
#include <cstring>

namespace orsan::vision {
namespace {

std::size_t be16(const std::uint8_t* p) { return (std::size_t(p[0]) << 8) | p[1]; }

void putBe16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t uniform(tls::RandomSource& rnd, std::uint32_t n) {
    // A zero range draws no random bytes and avoids a modulo by zero.
    if (n == 0) return 0;
    std::uint8_t b[4];
    rnd.fill(b, 4);
    std::uint32_t v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                      (std::uint32_t(b[2]) << 8) | b[3];
    return v % n;
}

bool startsAppData(const std::uint8_t* p, std::size_t n) {
    return n >= 6 && p[0] == 0x17 && p[1] == 0x03 && p[2] == 0x03;
}

// A chunk of maxFrameContent bytes or more goes out as two frames: split after the last
// record header start that leaves both parts in range, else in the middle.
std::size_t splitPoint(const std::uint8_t* p, std::size_t n) {
    // The scan starts at n - 3, the last place where three bytes can still be read, so n must be
    // at least 2; write only calls this with 8171 to 8192 bytes.
    for (std::size_t at = n - 2; at-- > 0;) {
        if (p[at] == 0x17 && p[at + 1] == 0x03 && p[at + 2] == 0x03) {
            // The lower bound keeps the second part small enough: 8192 - 21 = 8171. With n = 8192,
            // a header at 100 gives parts of 100 and 8092, while one at 10 would leave 8182, so
            // the cut falls back to 4096.
            if (at >= 21 && at <= maxFrameContent) return at;
            break;
        }
    }
    return 4096;
}

}  // namespace

void appendFrame(Bytes& out, const UserId* uuid, Command command, const std::uint8_t* content,
                 std::size_t size, std::size_t padding) {
    if (uuid) out.insert(out.end(), uuid->begin(), uuid->end());
    out.push_back(static_cast<std::uint8_t>(command));
    putBe16(out, size);
    putBe16(out, padding);
    if (size) out.insert(out.end(), content, content + size);
    out.resize(out.size() + padding, 0);
}

std::size_t paddingLength(std::size_t size, bool longPadding, const PaddingPolicy& policy,
                          tls::RandomSource& rnd) {
    std::size_t n;
    // Content of 300 bytes and a draw of 120 give 120 + 900 - 300 = 720 bytes of padding, 1020 in
    // all. The subtraction is unsigned, so a policy must keep longBelow no greater than longBase.
    if (longPadding && size < policy.longBelow)
        n = uniform(rnd, policy.longRange) + policy.longBase - size;
    else
        n = uniform(rnd, policy.shortRange);
    // Content of 8100 bytes leaves room for at most 71 bytes of padding. Testing the size first
    // keeps the subtraction from wrapping.
    std::size_t cap = size >= maxFrameContent ? 0 : maxFrameContent - size;
    return std::min(n, cap);
}

void TrafficState::filter(const std::uint8_t* b, std::size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (packetsToFilter_ <= 0) return;
    --packetsToFilter_;
    if (n >= 6) {
        if (b[0] == 0x16 && b[1] == 0x03 && b[2] == 0x03 && b[5] == 0x02) {
            // The count covers the whole record with its 5-byte header, because the subtraction
            // below starts from the record's first byte.
            remainingServerHello_ = static_cast<long>(be16(b + 3)) + 5;
            isTls12OrAbove_ = isTls_ = true;
            if (n >= 79 && remainingServerHello_ >= 79) {
                // The session id length sits after the record header (5), handshake header (4),
                // version (2) and random (32). The cipher suite follows the id, whose length comes
                // from the traffic and is therefore checked against n first. A suite that isn't
                // read stays 0 and so can't enable direct copy.
                std::size_t s = b[43];
                if (44 + s + 2 <= n) cipher_ = static_cast<std::uint16_t>(be16(b + 44 + s));
            }
        } else if (b[0] == 0x16 && b[1] == 0x03 && b[5] == 0x01) {
            isTls_ = true;
        }
    }
    if (remainingServerHello_ > 0) {
        // The search stops at the record's end, even if the chunk goes on. For a 127-byte record
        // whose first chunk is 100 bytes, 27 remain, and only the first 27 bytes of the next chunk
        // are searched.
        std::size_t end = std::min(static_cast<std::size_t>(remainingServerHello_), n);
        remainingServerHello_ -= static_cast<long>(n);
        static const std::uint8_t tls13[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
        if (std::search(b, b + end, tls13, tls13 + 6) != b + end) {
            // The pattern is the supported_versions extension selecting TLS 1.3. Finding it ends
            // inspection even when the suite is out of range, which leaves direct copy off.
            enableDirect_ = cipher_ >= 0x1301 && cipher_ <= 0x1304;
            packetsToFilter_ = 0;
        } else if (remainingServerHello_ <= 0) {
            packetsToFilter_ = 0;
        }
    }
}

int TrafficState::packetsToFilter() const {
    std::lock_guard<std::mutex> lock(mu_);
    return packetsToFilter_;
}
bool TrafficState::isTls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return isTls_;
}
bool TrafficState::isTls12OrAbove() const {
    std::lock_guard<std::mutex> lock(mu_);
    return isTls12OrAbove_;
}
bool TrafficState::enableDirect() const {
    std::lock_guard<std::mutex> lock(mu_);
    return enableDirect_;
}
std::uint16_t TrafficState::cipher() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cipher_;
}

bool wholeApplicationRecords(const std::uint8_t* p, std::size_t n) {
    std::size_t at = 0;
    while (at < n) {
        // The length test comes first, so the header reads stay in bounds and n - at - 5 below
        // can't wrap.
        if (n - at < 5 || p[at] != 0x17 || p[at + 1] != 0x03 || p[at + 2] != 0x03) return false;
        std::size_t len = be16(p + at + 3);
        if (len == 0 || n - at - 5 < len) return false;
        at += 5 + len;
    }
    // Empty input is not a run of records.
    return n > 0;
}

void Writer::frame(Output& out, Command command, const std::uint8_t* data, std::size_t size,
                   bool longPadding) {
    std::size_t padding = paddingLength(size, longPadding, policy_, rnd_);
    // The user id goes out once, with whichever frame is first, even an empty padding frame.
    appendFrame(out.bytes, uuidPending_ ? &state_.uuid() : nullptr, command, data, size, padding);
    uuidPending_ = false;
}

Writer::Output Writer::write(const std::uint8_t* data, std::size_t size) {
    Output out;
    // The previous call emitted the direct command with raw still false, so that its frame passed
    // through the outer TLS; raw output starts with this call.
    if (switchPending_) {
        switchPending_ = false;
        directWrite_ = true;
    }
    // Inspection runs ahead of the raw and unframed exits, so those writes also use up the budget.
    // VisionStream bypasses this method only once the budget is 0.
    for (std::size_t at = 0; at < size && state_.packetsToFilter() > 0; at += chunkSize)
        state_.filter(data + at, std::min(chunkSize, size - at));
    if (directWrite_ || !isPadding_) {
        out.bytes.assign(data, data + size);
        out.raw = directWrite_;
        return out;
    }
    if (size == 0) {
        frame(out, Command::padding, nullptr, 0, true);
        return out;
    }
    // This is judged over the whole write, since a single record may span several pieces.
    bool complete = wholeApplicationRecords(data, size);
    struct Piece {
        const std::uint8_t* p;
        std::size_t n;
    };
    std::vector<Piece> pieces;
    for (std::size_t at = 0; at < size; at += chunkSize) {
        const std::uint8_t* p = data + at;
        std::size_t n = std::min(chunkSize, size - at);
        if (n >= maxFrameContent) {
            std::size_t cut = splitPoint(p, n);
            pieces.push_back({p, cut});
            pieces.push_back({p + cut, n - cut});
        } else {
            pieces.push_back({p, n});
        }
    }
    bool longPadding = state_.isTls();
    bool framing = true;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& c = pieces[i];
        bool last = i + 1 == pieces.size();
        if (!framing) {
            out.bytes.insert(out.bytes.end(), c.p, c.p + c.n);
            continue;
        }
        bool direct = state_.enableDirect();
        if (state_.isTls() && startsAppData(c.p, c.n) && complete) {
            if (direct) switchPending_ = true;
            // A 9000-byte write holding one record becomes pieces of 4096, 4096 and 808. Only the
            // last may carry end or direct, because the peer stops parsing frames after either.
            Command command = !last ? Command::padding : direct ? Command::direct : Command::end;
            frame(out, command, c.p, c.n, true);
            isPadding_ = false;
            longPadding = false;
            continue;
        }
        // The budget starts at 8 and is shared, so seven inspected chunks over both directions
        // bring it to 1.
        if (!state_.isTls12OrAbove() && state_.packetsToFilter() <= 1) {
            // Plain traffic: padding ends early, and the rest of this write goes unframed.
            isPadding_ = false;
            frame(out, Command::end, c.p, c.n, longPadding);
            framing = false;
            continue;
        }
        Command command = Command::padding;
        if (last && !isPadding_) command = direct ? Command::direct : Command::end;
        frame(out, command, c.p, c.n, longPadding);
    }
    return out;
}

Reader::Status Reader::feed(const std::uint8_t* data, std::size_t size, Bytes& out) {
    std::size_t before = out.size();
    Status s = parse(data, size, out);
    // Only bytes appended by this call are inspected, as out may hold earlier payload. One feed
    // counts as one chunk whatever its size.
    if (s != Status::failed && out.size() > before && state_.packetsToFilter() > 0)
        state_.filter(out.data() + before, out.size() - before);
    return s;
}

Reader::Status Reader::parse(const std::uint8_t* data, std::size_t size, Bytes& out) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    switch (phase_) {
        case Phase::failed:
        // Feeding again after the switch is an error, and a failed reader stays failed.
        case Phase::direct:
            return Status::failed;
        case Phase::after:
            out.insert(out.end(), p, end);
            return Status::ok;
        default:
            break;
    }
    // The first frame starts with our user id; wait for all of it and the header, however
    // the stream is cut, rather than take a short first chunk for payload.
    if (phase_ == Phase::uuid) {
        std::size_t take = std::min<std::size_t>(16 - std::min<std::size_t>(head_.size(), 16),
                                                 static_cast<std::size_t>(end - p));
        head_.insert(head_.end(), p, p + take);
        p += take;
        if (head_.size() < 16) return Status::ok;
        if (!std::equal(head_.begin(), head_.end(), state_.uuid().begin())) {
            phase_ = Phase::failed;
            return Status::failed;
        }
        head_.clear();
        phase_ = Phase::header;
    }
    while (p < end) {
        if (phase_ == Phase::header) {
            // A header may arrive in parts, say 3 bytes and then 2; head_ keeps them between
            // calls.
            std::size_t take = std::min<std::size_t>(5 - head_.size(), end - p);
            head_.insert(head_.end(), p, p + take);
            p += take;
            if (head_.size() < 5) break;
            if (head_[0] > 0x02) {
                phase_ = Phase::failed;
                return Status::failed;
            }
            command_ = static_cast<Command>(head_[0]);
            content_ = be16(head_.data() + 1);
            padding_ = be16(head_.data() + 3);
            head_.clear();
            phase_ = Phase::content;
        }
        // The phases fall through without testing p < end again, so a frame with no content or
        // padding completes as soon as its header does, even at the end of a chunk.
        if (phase_ == Phase::content) {
            std::size_t take = std::min<std::size_t>(content_, end - p);
            out.insert(out.end(), p, p + take);
            p += take;
            content_ -= take;
            if (content_ > 0) break;
            phase_ = Phase::padding;
        }
        if (phase_ == Phase::padding) {
            std::size_t take = std::min<std::size_t>(padding_, end - p);
            p += take;
            padding_ -= take;
            if (padding_ > 0) break;
            if (command_ == Command::padding) {
                phase_ = Phase::header;
                continue;
            }
            // Bytes behind an end or direct frame are already payload and must not be parsed as a
            // header.
            out.insert(out.end(), p, end);
            p = end;
            phase_ = command_ == Command::direct ? Phase::direct : Phase::after;
            return command_ == Command::direct ? Status::switched : Status::ok;
        }
    }
    return Status::ok;
}

}  // namespace orsan::vision
