/*
 * Handles one accepted socket from the ClientHello to the close. The hello is read and its bytes
 * kept in wire, then authentication decides the path: an authenticated client gets the TLS
 * handshake and VLESS service here, any other is relayed to Dest. Either path receives wire,
 * because those bytes have already left the socket and the next reader still needs them.
 * serveConnection closes the client socket on each path, so the helpers leave it open.
 */
#include "connection.h"

#include <sys/socket.h>

#include <thread>

#include "hello.h"
#include "net.h"
#include "tls.h"
#include "vless.h"

namespace rs {
namespace {

constexpr int kHelloTimeoutMs = 30000;
constexpr std::size_t kMaxHello = 65536;

// The casts to uint8_t keep bytes from 0x80 up from being sign-extended where char is signed. The
// caller makes sure that at + 1 is within s.
std::uint16_t be16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(s[at]) << 8) |
                                      static_cast<std::uint8_t>(s[at + 1]));
}

// Reads the ClientHello record by record, keeping every byte read in wire (whatever
// happens next, these bytes go on unchanged). Returns the handshake message, or nothing
// when the stream is not a TLS ClientHello.
std::optional<std::string> readClientHello(int fd, std::string& wire) {
    // One deadline covers the whole hello, so sending many small records does not extend it.
    auto deadline = Clock::now() + std::chrono::milliseconds(kHelloTimeoutMs);
    std::string message;
    for (;;) {
        std::size_t start = wire.size();
        if (!readExact(fd, 5, wire, deadline)) return std::nullopt;
        if (wire[start] != 0x16 || wire[start + 1] != 0x03) return std::nullopt;
        std::size_t len = be16(wire, start + 3);
        if (len == 0 || len > 16384 || !readExact(fd, len, wire, deadline)) return std::nullopt;
        // A hello may span several records, so only the payloads are joined, without their 5-byte
        // headers.
        message.append(wire, start + 5, len);
        if (message.size() >= 4) {
            // Four header bytes plus a 24-bit length: length bytes 00 02 00 give 4 + 512 = 516.
            // Until that many bytes have arrived the loop reads another record; bytes beyond it
            // are refused.
            std::size_t total =
                4 + ((std::size_t(std::uint8_t(message[1])) << 16) | be16(message, 2));
            if (message[0] != 0x01 || total > kMaxHello) return std::nullopt;
            if (message.size() == total) return message;
            if (message.size() > total) return std::nullopt;
        }
    }
}

void forwardToDest(int fd, std::string wire, const Options& o) {
    std::string host, port, error;
    // On failure here or in connectTo the client gets no reply, and the caller closes its socket.
    if (!splitHostPort(o.Dest, host, port)) return;
    int dest = connectTo(host, port, SOCK_STREAM, 10000, error);
    if (dest < 0) {
        logLine(error);
        return;
    }
    auto client = tcpSide(fd);
    auto site = tcpSide(dest);
    relay(*client, *site, std::move(wire), {o.IdleSeconds * 1000, o.LingerMs});
    closeFd(dest);
}

void serveReality(int fd, std::string wire, const Authentication& auth, const Server& s) {
    if (s.options.Alert == AlertAt::Hello) {
        const char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
        send(fd, alert, sizeof alert, MSG_NOSIGNAL);
        logLine("sent an alert instead of the ServerHello");
        holdUntilPeerGoes(fd);
        return;
    }
    TlsConnection tls(s.tls, fd, std::move(wire), s.options);
    std::string why;
    if (!tls.accept(s.certificate->forConnection(auth.AuthKey, s.options.PlainCertificate),
                    s.certificate->key(), kHelloTimeoutMs, why)) {
        logLine(why);
        return;
    }
    logLine("handshake done, " + tls.cipherName());
    serveVless(tls, s.options);
}

}  // namespace

void serveConnection(int fd, const Server& s) {
    setNonBlocking(fd);
    std::string wire;
    auto message = readClientHello(fd, wire);
    // Tested before the result of the read, so it also applies to a stream that held no valid
    // hello.
    if (s.options.SilentAfterHello) {
        logLine("silent after the ClientHello");
        holdUntilPeerGoes(fd);
        closeFd(fd);
        return;
    }
    if (s.options.DelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(s.options.DelayMs));
    Authentication auth;
    if (message) {
        std::string why;
        if (auto hello = parseClientHello(*message, why)) {
            // The time is taken after the configured delay, so authenticate sees the later clock
            // value.
            auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
            auth = authenticate(*hello, s.options, now);
        } else {
            auth.Why = why;
        }
    } else {
        auth.Why = "no TLS ClientHello";
    }
    if (auth.OK) {
        logLine("authenticated: version " + versionText(auth.Version) + ", short id " +
                hexText(auth.Short.data(), 8));
        serveReality(fd, std::move(wire), auth, s);
    } else {
        logLine("forwarding to " + s.options.Dest + ": " + auth.Why);
        forwardToDest(fd, std::move(wire), s.options);
    }
    closeFd(fd);
}

}  // namespace rs
