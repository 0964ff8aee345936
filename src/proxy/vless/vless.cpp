/*
 * Builds VLESS request headers and parses what comes back, keeping all parsing state in the two
 * reader classes. VlessOutbound encodes the request before it dials, and VlessStream then passes
 * downstream bytes through ResponseReader until the header is gone. For UDP, VlessPackets frames
 * outgoing data with appendDatagram and takes replies from DatagramReader, which sees only the
 * bytes after that header. Both readers accept chunks cut at any byte, provided they are fed in
 * arrival order.
 */
#include "proxy/vless/vless.h"

#include <gcrypt.h>

#include "base/format.h"
#include "base/ip.h"
#include "proxy/tls/crypto.h"
#include "proxy/vless/texts.h"

namespace orsan::vless {

// The length in bytes picks the form: 32 to 36 must be a hex UUID, 1 to 30 are hashed, and 31 or
// more than 36 are refused.
Result<UserId> parseUserId(std::string_view text) {
    UserId id{};
    if (text.size() >= 32 && text.size() <= 36) {
        static const std::size_t groups[] = {8, 4, 4, 4, 12};
        std::size_t pos = 0, out = 0;
        for (std::size_t g = 0; g < 5; ++g) {
            // Each of the four dashes is optional on its own, hence the range of lengths. A dash
            // anywhere else reaches the digit test and fails there.
            if (g > 0 && pos < text.size() && text[pos] == '-') {
                ++pos;
            }
            for (std::size_t i = 0; i < groups[g]; ++i, ++pos) {
                if (pos >= text.size()) {
                    return Error(texts::badUserId);
                }
                char c = text[pos];
                int v = c >= '0' && c <= '9' ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
                if (v < 0) {
                    return Error(texts::badUserId);
                }
                // The first digit of a pair lands in the low half and the second shifts it up:
                // "a7" gives 0x0a, then 0xa7.
                id[out / 2] = static_cast<std::uint8_t>(id[out / 2] << 4 | v);
                ++out;
            }
        }
        // Catches leftovers, such as a 33rd digit in a text without dashes.
        if (pos != text.size()) {
            return Error(texts::badUserId);
        }
        return id;
    }
    if (text.empty() || text.size() > 30) {
        return Error(texts::badUserId);
    }
    // Libgcrypt has to be initialised before the hash call below.
    tls::initCrypto();
    std::vector<std::uint8_t> input(16, 0);
    input.insert(input.end(), text.begin(), text.end());
    std::uint8_t digest[20];
    gcry_md_hash_buffer(GCRY_MD_SHA1, digest, input.data(), input.size());
    // SHA-1 yields 20 bytes, of which the id keeps the first 16. The two masks then stamp the UUID
    // version and variant over hash bits: 0xff would become 0x5f in byte 6 and 0xbf in byte 8.
    std::copy(digest, digest + 16, id.begin());
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x50);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
    return id;
}

namespace {

// Spelled-out ASCII ranges keep the test independent of the locale; a non-ASCII name passes only
// in its xn-- form.
bool domainChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

// The order is fixed: version, id, addons length and addons, command, port with the high byte
// first, address type, address. TCP to port 443 therefore puts 01 01 bb before the address type.
Result<Bytes> encodeRequest(const Request& r) {
    Bytes out;
    out.push_back(0);
    out.insert(out.end(), r.id.begin(), r.id.end());
    if (r.flow.empty()) {
        out.push_back(0);
    } else if (r.flow == "xtls-rprx-vision") {
        // The addons length also counts the two bytes before the flow text: 16 characters give 18,
        // then 0x0a, 16 and the text.
        out.push_back(static_cast<std::uint8_t>(2 + r.flow.size()));
        out.push_back(0x0a);
        out.push_back(static_cast<std::uint8_t>(r.flow.size()));
        out.insert(out.end(), r.flow.begin(), r.flow.end());
    } else {
        return Error(sformat(texts::badFlow, r.flow));
    }
    out.push_back(static_cast<std::uint8_t>(r.command));
    out.push_back(static_cast<std::uint8_t>(r.port >> 8));
    out.push_back(static_cast<std::uint8_t>(r.port));
    std::string_view host = r.host;
    // "[::1]" is tried as ::1. A bare "[]" keeps its brackets and is refused by the character
    // check.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (auto ip = IpAddress::parse(host)) {
        out.push_back(ip->v6 ? 0x03 : 0x01);
        out.insert(out.end(), ip->bytes.begin(), ip->bytes.begin() + (ip->v6 ? 16 : 4));
        return out;
    }
    // The length travels in one byte, so 255 is the most it can express.
    if (host.empty() || host.size() > 255) {
        return Error(texts::badAddress);
    }
    for (char c : host) {
        if (!domainChar(c)) {
            return Error(texts::badAddress);
        }
    }
    out.push_back(0x02);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
    return out;
}

// Stops right after the header: for 00 00 48 69 it reports done with consumed at 2, and
// VlessStream moves the other two bytes to the front. Once done or failed, further calls consume
// nothing.
ResponseReader::Status ResponseReader::feed(const std::uint8_t* data, std::size_t size, std::size_t& consumed) {
    consumed = 0;
    while (status_ == Status::needMore && consumed < size) {
        if (stage_ == 0) {
            // Anything but our version 0 is usually a fallback web server answering a
            // request it did not recognise.
            if (data[consumed++] != 0) {
                status_ = Status::failed;
                break;
            }
            stage_ = 1;
        } else if (stage_ == 1) {
            addonsLeft_ = data[consumed++];
            stage_ = 2;
        } else {
            // Addons are skipped unread and may span chunks: with 5 announced and 2 present, 3
            // remain for the next call.
            std::size_t n = std::min(addonsLeft_, size - consumed);
            consumed += n;
            addonsLeft_ -= n;
        }
        // Tested after every step, so a zero addons length completes the header on that very byte
        // instead of waiting for one more.
        if (stage_ == 2 && addonsLeft_ == 0) {
            status_ = Status::done;
        }
    }
    return status_;
}

// The size limit also guarantees that the length fits its two bytes; 300 is written as 01 2c.
bool appendDatagram(Bytes& out, const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > maxUdpPayload) {
        return false;
    }
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
    out.insert(out.end(), data, data + size);
    return true;
}

void DatagramReader::feed(const std::uint8_t* data, std::size_t size) {
    // When everything has been read, the buffer restarts without moving any bytes; otherwise the
    // new chunk must follow the unread tail.
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    }
    buf_.insert(buf_.end(), data, data + size);
}

// Call it until it returns false before feeding more, as VlessPackets does. Reading only advances
// pos_, so several datagrams from one chunk come out without shifting the buffer each time.
bool DatagramReader::next(Bytes& datagram) {
    for (;;) {
        if (buf_.size() - pos_ < 2) {
            return false;
        }
        std::size_t len = static_cast<std::size_t>(buf_[pos_] << 8 | buf_[pos_ + 1]);
        // A frame of 300 bytes needs 302 in the buffer. While it is incomplete, the frames already
        // read are erased so that they do not pile up over a long connection.
        if (buf_.size() - pos_ < 2 + len) {
            if (pos_ > 0) {
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
                pos_ = 0;
            }
            return false;
        }
        auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + 2);
        pos_ += 2 + len;
        if (len > 0) {
            datagram.assign(begin, begin + static_cast<std::ptrdiff_t>(len));
            return true;
        }
    }
}

}  // namespace orsan::vless
