#include "vision.h"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net.h"

namespace rs {
namespace {

constexpr std::size_t kChunk = 8192;
// This is 8192 - 21: a 16-byte id, a 5-byte head and the largest content fill one chunk exactly.
constexpr std::size_t kMaxContent = 8171;

unsigned u8(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }
unsigned u16(const std::string& s, std::size_t i) { return (u8(s, i) << 8) | u8(s, i + 1); }

std::size_t randomBelow(std::size_t n) {
    std::uint32_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return n ? v % n : 0;
}

bool isAppRecordStart(const std::string& s) {
    return s.size() >= 6 && u8(s, 0) == 0x17 && u8(s, 1) == 0x03 && u8(s, 2) == 0x03;
}

// The write is nothing but whole application-data records.
bool onlyWholeAppRecords(const std::string& s) {
    // Walks from header to header. A record that ends beyond the write puts at past the size, so
    // the last comparison fails; an empty record fails at once.
    std::size_t at = 0;
    while (at + 5 <= s.size()) {
        if (u8(s, at) != 0x17 || u8(s, at + 1) != 0x03 || u8(s, at + 2) != 0x03) return false;
        std::size_t len = u16(s, at + 3);
        if (len == 0) return false;
        at += 5 + len;
    }
    return !s.empty() && at == s.size();
}

Io rawRead(int fd, std::string& out) {
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        return Io::Progress;
    }
    if (n == 0) return Io::Eof;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Io::WantRead : Io::Error;
}

Io rawWrite(int fd, std::string& buffer) {
    ssize_t n = send(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
        buffer.erase(0, static_cast<std::size_t>(n));
        return Io::Progress;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Io::WantWrite : Io::Error;
}

}  // namespace

struct VisionSide::State {
    TlsConnection& tls;
    Uuid id;

    // What both directions know about the inner traffic.
    int budget = 8;
    bool tlsSeen = false;
    bool serverHelloSeen = false;
    bool directAllowed = false;
    unsigned suite = 0;
    // Bytes of the ServerHello record still to come, header included; zero or less means there are
    // none to search.
    long helloLeft = -1;

    // Reading the client's frames.
    enum class In { Uuid, Head, Body, Pad, Plain, Raw } in = In::Uuid;
    // Gathers the 16-byte id and later each 5-byte head, as either can be split between two reads.
    std::string head;
    unsigned cmd = 0;
    std::size_t bodyLeft = 0, padLeft = 0;
    bool readFailed = false;

    // Writing frames to the client.
    bool framing = true;
    bool firstFrame = true;
    // goRaw is the decision and writeRaw the effect; between them the frame that announces the
    // switch still has to go through OpenSSL.
    bool goRaw = false;     // after the frame now being flushed
    bool writeRaw = false;  // now
    bool headerSent = false;
    std::string pending;  // framed bytes still to go through OpenSSL

    explicit State(TlsConnection& t, const Uuid& u) : tls(t), id(u) {}

    void inspect(const std::string& b) {
        if (budget <= 0 || b.empty()) return;
        --budget;
        if (b.size() >= 6 && u8(b, 0) == 0x16 && u8(b, 1) == 0x03) {
            if (u8(b, 2) == 0x03 && u8(b, 5) == 0x02) {
                serverHelloSeen = tlsSeen = true;
                // The record may go on in later chunks. With a length field of 122 helloLeft is
                // 127, and a chunk of 100 bytes leaves 27 to search in the next one.
                helloLeft = static_cast<long>(u16(b, 3)) + 5;
                if (b.size() >= 79 && helloLeft >= 79) {
                    // The session id length is at 43: 5 bytes of record header, 4 of handshake
                    // header, 2 of version and 32 of random. With a 32-byte id the suite is at 44
                    // + 32 = 76.
                    std::size_t sid = u8(b, 43);
                    if (44 + sid + 2 <= b.size()) suite = u16(b, 44 + sid);
                }
            } else if (u8(b, 5) == 0x01) {
                tlsSeen = true;
            }
        }
        if (helloLeft > 0) {
            std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(helloLeft), b.size());
            helloLeft -= static_cast<long>(b.size());
            // This is the supported_versions extension with 0x0304 chosen, the mark of TLS 1.3.
            // The search stops at the end of the record, so bytes behind it cannot match.
            if (b.substr(0, end).find(std::string("\x00\x2b\x00\x02\x03\x04", 6)) !=
                std::string::npos) {
                directAllowed = suite >= 0x1301 && suite <= 0x1304;
                budget = 0;
            } else if (helloLeft <= 0) {
                budget = 0;
            }
        }
    }

    // Unpads one chunk; false when it is not a Vision stream of this user.
    bool unpad(const std::string& chunk, std::string& out) {
        std::size_t before = out.size();
        std::size_t i = 0;
        if (in == In::Plain) {
            out += chunk;
            i = chunk.size();
        }
        while (i < chunk.size()) {
            switch (in) {
                case In::Uuid: {
                    std::size_t n = std::min(16 - head.size(), chunk.size() - i);
                    head.append(chunk, i, n);
                    i += n;
                    if (head.size() == 16) {
                        // The id stands before the first frame only; later frames return to Head
                        // and not to Uuid.
                        if (!std::equal(id.begin(), id.end(), head.begin(),
                                        [](std::uint8_t a, char b) {
                                            return a == static_cast<std::uint8_t>(b);
                                        })) {
                            logLine("Vision: the first frame does not start with the user id");
                            return false;
                        }
                        head.clear();
                        in = In::Head;
                    }
                    break;
                }
                case In::Head: {
                    std::size_t n = std::min(5 - head.size(), chunk.size() - i);
                    head.append(chunk, i, n);
                    i += n;
                    if (head.size() == 5) {
                        // The head is a command, a 2-byte content length and a 2-byte padding
                        // length. Command 0 means more frames follow, 1 plain bytes, 2 raw bytes.
                        cmd = u8(head, 0);
                        if (cmd > 2) {
                            logLine("Vision: unknown command " + std::to_string(cmd));
                            return false;
                        }
                        bodyLeft = u16(head, 1);
                        padLeft = u16(head, 3);
                        head.clear();
                        in = In::Body;
                    }
                    break;
                }
                case In::Body: {
                    std::size_t n = std::min(bodyLeft, chunk.size() - i);
                    out.append(chunk, i, n);
                    i += n;
                    bodyLeft -= n;
                    if (bodyLeft == 0) in = In::Pad;
                    break;
                }
                case In::Pad: {
                    std::size_t n = std::min(padLeft, chunk.size() - i);
                    i += n;
                    padLeft -= n;
                    break;
                }
                case In::Plain:
                case In::Raw:
                    break;
            }
            // These checks run after each step and not as states of their own, so that a frame
            // with no body or no padding, or one that ends with the chunk, is closed without
            // waiting for another byte.
            if (in == In::Body && bodyLeft == 0) in = In::Pad;
            if (in == In::Pad && padLeft == 0) {
                if (cmd == 0) {
                    in = In::Head;
                } else {
                    // What follows the last frame in this chunk is already payload.
                    out.append(chunk, i, std::string::npos);
                    i = chunk.size();
                    in = cmd == 2 ? In::Raw : In::Plain;
                }
            }
        }
        // Only the bytes added by this chunk are inspected, as out may hold older ones.
        if (out.size() > before) inspect(out.substr(before));
        if (in == In::Raw) {
            // Comes after the rest of the chunk, because these bytes were received later. readInto
            // then reads the socket directly, so this happens once.
            out += tls.switchToRaw();
            logLine("Vision: upstream is raw now");
        }
        return true;
    }

    std::size_t padLength(std::size_t content, bool longPad) {
        // Long padding brings small contents to 900 to 1399 bytes: content 100 and a random 50
        // give 850 of padding, 950 together. Otherwise it is 0 to 255.
        std::size_t n = longPad && content < 900 ? randomBelow(500) + 900 - content : randomBelow(256);
        // Keeps content and padding within kMaxContent: 8000 bytes of content leave room for 171
        // at most.
        return std::min(n, content >= kMaxContent ? 0 : kMaxContent - content);
    }

    void putFrame(unsigned command, const std::string& content, bool longPad) {
        std::size_t pad = padLength(content.size(), longPad);
        if (firstFrame) pending.append(reinterpret_cast<const char*>(id.data()), 16);
        firstFrame = false;
        pending += static_cast<char>(command);
        pending += static_cast<char>(content.size() >> 8);
        pending += static_cast<char>(content.size() & 0xff);
        pending += static_cast<char>(pad >> 8);
        pending += static_cast<char>(pad & 0xff);
        pending += content;
        pending.append(pad, '\0');
    }

    // One write of target bytes into pending.
    void frameWrite(const std::string& data) {
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < data.size(); at += kChunk) {
            std::string c = data.substr(at, kChunk);
            // All chunks are inspected before the first is framed, so the choices below rest on
            // the whole write.
            inspect(c);
            if (c.size() >= kMaxContent) {
                std::size_t cut = c.rfind(std::string("\x17\x03\x03", 3));
                // The cut falls on the last record start if both parts then fit a frame. Below 21
                // the rest of an 8192-byte chunk would exceed 8171; in such cases the cut is at
                // 4096.
                if (cut == std::string::npos || cut < 21 || cut > kMaxContent) cut = 4096;
                pieces.push_back(c.substr(0, cut));
                pieces.push_back(c.substr(cut));
            } else {
                pieces.push_back(std::move(c));
            }
        }
        // Framing ended in an earlier write, so the data goes through OpenSSL as it is.
        if (!framing) {
            pending += data;
            return;
        }
        bool whole = onlyWholeAppRecords(data);
        bool longPad = tlsSeen;
        bool framingThisWrite = true;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::string& c = pieces[i];
            bool last = i + 1 == pieces.size();
            if (!framingThisWrite) {
                pending += c;
                continue;
            }
            if (tlsSeen && whole && isAppRecordStart(c)) {
                if (directAllowed) goRaw = true;
                // Only the last piece may carry the closing command, as the client takes
                // everything after it as unframed. A write of two pieces sends 0 and then 2, or 1
                // when raw is not allowed.
                putFrame(!last ? 0 : directAllowed ? 2 : 1, c, true);
                framing = false;
                longPad = false;
                continue;
            }
            // The budget starts at 8, so this is reached after seven inspected chunks without a
            // ServerHello.
            if (!serverHelloSeen && budget <= 1) {
                // Not TLS: padding ends, the rest of this write goes unframed.
                framing = false;
                putFrame(1, c, longPad);
                framingThisWrite = false;
                continue;
            }
            // framing can already be false here when an earlier piece of this write began with a
            // record; the last piece then has to close the framing.
            putFrame(last && !framing ? (directAllowed ? 2 : 1) : 0, c, longPad);
        }
    }
};

VisionSide::VisionSide(TlsConnection& tls, const Uuid& id) : s_(new State(tls, id)) {}
VisionSide::~VisionSide() = default;

int VisionSide::fd() const { return s_->tls.fd(); }

bool VisionSide::takeFirst(const std::string& rest, std::string& out) {
    // rest is decrypted data the caller has already read. It goes through the same state machine,
    // so a frame may begin here and end in a later readInto.
    return rest.empty() || s_->unpad(rest, out);
}

Io VisionSide::readInto(std::string& out) {
    if (s_->in == State::In::Raw) return rawRead(fd(), out);
    std::string chunk;
    Io r = s_->tls.readInto(chunk);
    if (r != Io::Progress) return r;
    if (!s_->unpad(chunk, out)) return Io::Error;
    // Also returned when the chunk held nothing but padding and out did not grow.
    return Io::Progress;
}

Io VisionSide::writeFrom(std::string& buffer) {
    State& s = *s_;
    if (!s.pending.empty()) {
        Io r = Io::Progress;
        // Older output goes first and buffer is not touched meanwhile, which keeps the byte order.
        while (!s.pending.empty() && (r = s.tls.writeFrom(s.pending)) == Io::Progress) {
        }
        if (!s.pending.empty()) return r;
        // pending is empty, so the frame with command 2 has gone through OpenSSL and raw bytes may
        // follow. abandonWrites keeps a close_notify out of the raw stream.
        if (s.goRaw && !s.writeRaw) {
            s.writeRaw = true;
            s.tls.abandonWrites();
            logLine("Vision: downstream is raw now");
        }
        return Io::Progress;
    }
    if (s.writeRaw) return rawWrite(fd(), buffer);
    if (!s.headerSent) {
        // Two zero bytes open the reply, once, ahead of the user id and the first frame.
        s.pending.assign("\0\0", 2);
        s.headerSent = true;
    }
    s.frameWrite(buffer);
    buffer.clear();
    // buffer comes in non-empty, so pending has bytes now and this second call takes the flushing
    // branch.
    return writeFrom(buffer);
}

bool VisionSide::holds() const { return !s_->pending.empty(); }

// A raw stream can end only with a half-close of the socket; before the switch TLS has its own
// end, close_notify.
void VisionSide::finish() {
    if (s_->writeRaw)
        shutdown(fd(), SHUT_WR);
    else
        s_->tls.finish();
}

}  // namespace rs
