/*
 * Starts a REALITY server from flags or a config file and checks it from outside over loopback,
 * mostly through RealityClient and in two tests through a raw socket and hand-made TLS records.
 * Around the server stand a fallback site, which is its --dest and records what it is handed, and
 * echo or scripted targets that an accepted client asks to be relayed to. The evidence is which of
 * these was reached, what came back and how the connection ended. The fixture generates the key
 * pair, and both the server flags and the client config draw on it, so a test changes one setting
 * at a time. The later tests put a VisionTunnel over the client, which frames the data before it
 * enters the TLS connection. Waits are bounded by timeouts or deadlines, so a silent server shows
 * up as a failed check.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "support/reality_server.h"
#include "support/trusted_sites.h"
#include "tools/reality_client.h"
#include "tools/vision_tunnel.h"

namespace orsan::test {
namespace {

using namespace std::chrono_literals;

// The same user twice: the server's --user flag takes the text form, a request header carries the
// sixteen raw bytes. The two must stay in step.
const std::string kUser = "00112233-4455-6677-8899-aabbccddeeff";
// The length is given because the first byte is zero; built from the literal alone the string
// would come out empty.
const std::string kUserBytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
                             16);

// Random content makes a lost, repeated or reordered piece show up in a plain comparison. Zero
// gives an empty string.
std::string randomBytes(std::size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
    return s;
}

// Turns an unpadded URL-safe base64 key into raw bytes. The text is taken by value since it is
// rewritten into the standard alphabet and padded to a multiple of four. Text that does not decode
// to at least 32 bytes gives an all-zero key.
Key32 decodeKey(std::string text) {
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4) text += '=';
    // Room for up to 84 characters of base64. A 32-byte key is 43 characters, padded to 44.
    unsigned char out[64];
    // EVP_DecodeBlock counts the padding as output: 44 characters give 33, the last byte being
    // filler. Hence the test for at least 32 and the copy of just the first 32. Malformed input
    // gives -1 and fails the same test.
    int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    Key32 k{};
    if (n >= 32) std::copy(out, out + 32, k.begin());
    return k;
}

// VLESS request header: version 0, the user, no addons, command, port, IPv4 127.0.0.1.
std::string vlessHeader(unsigned command, std::uint16_t port,
                        const std::string& user = kUserBytes) {
    // Offsets that tests below cut and patch by: version at 0, user at 1 to 16, addons length at
    // 17, command at 18, port at 19 and 20, address type at 21, address from 22. The whole header
    // is 26 bytes.
    std::string h(1, '\0');
    h += user;
    h += '\0';
    h += static_cast<char>(command);
    h += static_cast<char>(port >> 8);
    h += static_cast<char>(port & 0xff);
    // Address type 1 and four address bytes. The explicit length keeps the zero bytes, at which a
    // C string would end.
    h += std::string("\x01\x7f\x00\x00\x01", 5);
    return h;
}

// Takes two digits at a time. An odd last digit is dropped, and a pair that does not start with a
// hex digit makes std::stoi throw.
std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// Serves three roles in the key schedule below: HKDF-Extract with the salt as key, the single
// HKDF-Expand block, and the MAC of the Finished message. SHA-256 output is 32 bytes whatever the
// input, so the reported length is not needed.
std::string hmac256(const std::string& key, const std::string& data) {
    unsigned char out[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), 32);
}

// An empty input is meaningful here: its hash is the context of the "derived" step.
std::string sha256(const std::string& data) {
    unsigned char out[32];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return std::string(reinterpret_cast<char*>(out), 32);
}

// HKDF-Expand-Label of TLS 1.3 for outputs of at most one SHA-256 block.
std::string expandLabel(const std::string& secret, const std::string& label,
                        const std::string& context, std::size_t length) {
    // The label structure is a two-byte output length, the label with its length byte, the context
    // with its length byte, then the block counter 1 of HKDF-Expand. For label "key", no context
    // and length 16 that is 00 10, 09, "tls13 key", 00, 01, where 9 is 6 for the prefix plus 3.
    std::string info;
    info += static_cast<char>(length >> 8);
    info += static_cast<char>(length);
    info += static_cast<char>(6 + label.size());
    info += "tls13 " + label;
    info += static_cast<char>(context.size());
    info += context;
    info += '\x01';
    // One HMAC block gives 32 bytes, so a longer length would quietly come back as 32.
    return hmac256(secret, info).substr(0, length);
}

// The ClientHello of the protocol notes' worked example (498 bytes).
std::string workedHello() {
    // The handshake message alone, without a record header, so that callers can choose how to
    // spread it over records. Its length field 0001ee is 494, and the four bytes of message header
    // make it 498.
    return unhex(
        "010001ee0303000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2041c2cddcfb63"
        "c2ad7cfd"
        "6829e200b2bda48413874d9bf3e4b15cb1f1ab29d25300207a7a130113021303c02bc02fc02cc030cca9cca8c0"
        "13c014009c"
        "009d002f0035010001852a2a000000000014001200000f7777772e6578616d706c652e636f6d00170000ff0100"
        "0100000a00"
        "0a00084a4a001d00170018000b00020100002300000010000e000c02683208687474702f312e31000500050100"
        "000000000d"
        "0012001004030804040105030805050108060601001200000033002b00294a4a000100001d0020358072d63658"
        "80d1aeea32"
        "9adf9121383851ed21a28e3b75e965d0d2cd166254002d00020101002b0007065a5a03040303001b0003020002"
        "4469000500"
        "03026832fe0d00ba00000100014200207b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0"
        "f73f130090"
        "00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc030a11181f262d34"
        "3b42495057"
        "5e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f767d848b92"
        "99a0a7aeb5bc"
        "c3cad1d8dfe6edf4fb020910171e252c333a41484f565d646b727980878e959ca3aab1b8bfc6cdd4dbe2e99a9a"
        "000100");
}

// Reads one TLS record (header and body) from a blocking socket.
bool readRecord(int fd, std::string& record) {
    // Clears what an earlier call left, since readN appends. After a failure the string may hold
    // part of a record.
    record.clear();
    // recv may return less than asked for, so this loops until n bytes are in. End of stream, an
    // error and the socket's receive timeout all give false.
    auto readN = [&](std::size_t n) {
        while (n > 0) {
            char buf[4096];
            ssize_t got = recv(fd, buf, std::min(n, sizeof buf), 0);
            if (got <= 0) return false;
            record.append(buf, static_cast<std::size_t>(got));
            n -= static_cast<std::size_t>(got);
        }
        return true;
    };
    if (!readN(5)) return false;
    // The body length is big-endian in bytes 3 and 4. The casts to uint8_t matter where char is
    // signed: f2 would otherwise widen to a negative number. Bytes 01 f2 give 498.
    return readN((std::size_t(std::uint8_t(record[3])) << 8) | std::uint8_t(record[4]));
}

// send may take just part of the data, so the rest is retried from where it stopped.
bool sendAll(int fd, const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
        // SIGPIPE would end the whole test process.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Binds to port 0, so the kernel picks a free port and parallel runs do not collide. The socket is
// bound but not listening, and the caller owns it.
int loopbackSocket(int type, std::uint16_t& port, bool v6 = false) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    // Reads back the port the kernel chose; the address structure still holds 0 at this point.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

// A loopback TCP server running handler on each connection in a thread of its own.
class LocalTcpServer {
public:
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once: the connection waits in the backlog until the accept thread gets to it. The handler
    // runs on several threads at a time and must not close its descriptor, as the worker does
    // that.
    explicit LocalTcpServer(std::function<void(int)> handler, bool v6 = false)
        : handler_(std::move(handler)) {
        fd_ = loopbackSocket(SOCK_STREAM, port_, v6);
        listen(fd_, 16);
        // Started in the constructor body, not in the initializer list, because the thread uses
        // mu_ and workers_, which are declared after thread_ and would not exist yet.
        thread_ = std::thread([this] {
            for (;;) {
                pollfd p{fd_, POLLIN, 0};
                // The 100 ms limit is what lets the thread notice stop_. The flag is looked at
                // just when no connection is waiting, so connections already queued are still
                // served.
                if (poll(&p, 1, 100) <= 0) {
                    if (stop_) return;
                    continue;
                }
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                std::lock_guard<std::mutex> lock(mu_);
                workers_.emplace_back([this, c] {
                    handler_(c);
                    close(c);
                });
            }
        });
    }
    // The order matters. Joining the accept thread first means workers_ can no longer grow while
    // it is walked and fd_ is no longer polled when it is closed. Joining the workers waits for
    // each handler to return, so a peer that holds its connection open holds up this destructor
    // too.
    ~LocalTcpServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
        for (auto& w : workers_) w.join();
    }
    std::uint16_t port() const { return port_; }

private:
    std::function<void(int)> handler_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

// Sends every datagram back to where it came from.
class UdpEcho {
public:
    // Both the socket and the thread are set up in the initializer list, so this relies on the
    // order in which the members are declared.
    UdpEcho() : fd_(loopbackSocket(SOCK_DGRAM, port_)), thread_([this] { run(); }) {}
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    void run() {
        // Larger than the biggest UDP payload, so a datagram is not cut short.
        char buf[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Comes back at least every 100 ms to look at stop_, which bounds how long the
            // destructor waits.
            if (poll(&p, 1, 100) <= 0) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Errors and empty datagrams are passed over without an answer.
            if (n > 0)
                sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                       len);
        }
    }

    // Must stay ahead of fd_: the initializer of fd_ writes the chosen port here, and a later
    // initialization to 0 would wipe it out. In the same way thread_ stays last, since run() reads
    // fd_ and stop_ as soon as it starts.
    std::uint16_t port_ = 0;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends back what it reads until the peer ends its side, then returns, and LocalTcpServer closes
// the connection. By then each piece read has been sent back, which the half-close test depends
// on.
void echo(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The test of n comes first, so a negative result does not reach the conversion to a size.
        if (n <= 0 || !sendAll(fd, std::string(buf, static_cast<std::size_t>(n)))) return;
    }
}

// Stands in for the real site: keeps what it got within a short while, answers like a
// web server that does not speak TLS, and closes.
class FallbackSite {
public:
    FallbackSite()
        : server_([this](int fd) {
              std::string got;
              // The read loop ends after 300 ms without data, or at end of stream. The limit
              // applies to each recv, so a sender that pauses for less than that is still read in
              // full.
              timeval tv{0, 300000};
              setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
              char buf[4096];
              ssize_t n;
              while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
                  got.append(buf, static_cast<std::size_t>(n));
              // A reply that is not a TLS record makes a waiting TLS client fail its handshake,
              // which is how a refused client finds out.
              sendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
              {
                  // Stored before reached_ fires, so whoever returns from reached() finds the
                  // bytes in received(). A later connection replaces those of an earlier one.
                  std::lock_guard<std::mutex> lock(mu_);
                  received_ = got;
              }
              reached_.fire();
          }) {}
    std::uint16_t port() const { return server_.port(); }
    bool reached(std::chrono::seconds limit = 20s) const { return reached_.waitFor(limit); }
    std::string received() {
        // The lock is needed because the handler writes the string on a worker thread.
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }

private:
    std::mutex mu_;
    std::string received_;
    Signal reached_;
    // Declared last on purpose. Its handler uses mu_, received_ and reached_, so they must exist
    // before the server starts, and being destroyed first it joins its workers while they are
    // still there.
    LocalTcpServer server_;
};

// Returns a connected socket that the caller closes, or -1.
int connectLoopback(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that goes silent makes recv fail after 20 seconds, which readRecord reports as
    // false, instead of blocking the test run for good.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Each test gets a fresh key pair, fallback site and echo target; the server is started by the
// test itself so that it can choose the flags.
class RealityServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys_ = realityKeyPair();
        ASSERT_FALSE(keys_.PrivateKey.empty());
    }

    // Returns null when the server does not start, and callers must check for that. The failure is
    // noted with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    std::unique_ptr<RealityServer> startServer(std::vector<std::string> extra = {}) {
        std::vector<std::string> flags{"--private-key", keys_.PrivateKey,
                                       "--short-id",    "0123456789abcdef",
                                       "--short-id",    "ab",
                                       "--user",        kUser,
                                       "--dest",        "127.0.0.1:" + std::to_string(site_.port()),
                                       "--server-name", "www.example.com"};
        // Extra flags go after the common ones. The acceptance test passes a second --dest this
        // way and counts on the later one taking effect.
        flags.insert(flags.end(), extra.begin(), extra.end());
        std::string error;
        auto server = RealityServer::start(flags, &error);
        EXPECT_TRUE(server) << error;
        return server;
    }

    // The server of the worked example: its private key, short id, name and a fixed
    // certificate seed.
    std::vector<std::string> workedFlags() {
        // The cipher is pinned although the hello offers three TLS 1.3 suites: the test opens the
        // server's flight with AES-128-GCM and derives the keys with SHA-256.
        return {"--private-key",
                "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8",
                "--short-id",
                "0123456789abcdef",
                "--user",
                kUser,
                "--dest",
                "127.0.0.1:" + std::to_string(site_.port()),
                "--server-name",
                "www.example.com",
                "--certificate-seed",
                std::string(64, '3'),
                "--cipher",
                "TLS_AES_128_GCM_SHA256"};
    }

    // A config the default server accepts: its own public key and its first short id, with version
    // and time left at their defaults. Tests change a single field from here.
    RealityClientConfig clientConfig() {
        RealityClientConfig c;
        c.PublicKey = decodeKey(keys_.PublicKey);
        c.ShortId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
        return c;
    }

    // The members outlive a test's local server and client. That matters for echo_, whose
    // destructor joins its handlers, and a handler returns once its connection has ended.
    RealityKeyPair keys_;
    FallbackSite site_;
    LocalTcpServer echo_{echo};
};

// Sends the header and payload, expects the response header and the echo in full.
void expectEcho(RealityClient& client, std::uint16_t echoPort, std::size_t size) {
    // Command 1 asks for TCP. The reply is two zero bytes, the response version and an empty
    // addons length, followed by the echo, hence 2 + size. The size is asserted before the content
    // so that substr has something to cut.
    std::string payload = randomBytes(size);
    std::string got;
    EXPECT_TRUE(client.exchange(vlessHeader(1, echoPort) + payload, 2 + size, got));
    ASSERT_EQ(got.size(), 2 + size);
    EXPECT_EQ(got.substr(0, 2), std::string(2, '\0'));
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of random bytes.
    EXPECT_TRUE(got.substr(2) == payload) << "echoed bytes differ";
}

TEST_F(RealityServerTest, AuthenticatedClientRelaysTcpWithContentIntact) {
    auto server = startServer();
    ASSERT_TRUE(server);
    RealityClient client;
    std::string error;
    ASSERT_TRUE(client.connect(server->port(), clientConfig(), error)) << error;
    EXPECT_TRUE(client.verified());
    // Several MiB both ways at once, through OpenSSL's records on both sides.
    expectEcho(client, echo_.port(), 4 << 20);
    // An accepted client must leave no trace at the fallback site.
    EXPECT_FALSE(site_.reached(0s));
}

// The acceptance rule, one row per condition: accepted clients get the REALITY certificate
// and a relay; refused ones reach the fallback site with their ClientHello unchanged.
TEST_F(RealityServerTest, AcceptanceRuleAcceptsOrForwardsToTheSite) {
    // Read once, so that the time offsets in the rows share one base. The window flag is in
    // milliseconds: with 60000, a clock 20 seconds behind passes and one 120 seconds behind does
    // not, and both are far enough from the edge for a slow machine.
    auto now = static_cast<std::uint32_t>(std::time(nullptr));
    // change edits a config that would otherwise be accepted, so each refusal has a single cause.
    struct Row {
        const char* name;
        std::vector<std::string> flags;
        std::function<void(RealityClientConfig&)> change;
        bool accepted;
    };
    // The version rows sit on the edges: 26.3.27 passes where 26.3.26 does not, and a maximum of
    // 26.7.27 is one below the client's default 26.7.28. Assigning {0xab} zero-fills the other
    // seven bytes, which matches the server's short id "ab". Flipping the last bit turns ...ef
    // into ...ee, which the server was not given.
    const Row rows[] = {
        {"current client", {}, [](RealityClientConfig&) {}, true},
        {"version at the default minimum",
         {},
         [](RealityClientConfig& c) {
             c.Version = {26, 3, 27};
         },
         true},
        {"version below the default minimum",
         {},
         [](RealityClientConfig& c) {
             c.Version = {26, 3, 26};
         },
         false},
        {"version above the maximum",
         {"--max-client-version", "26.7.27"},
         [](RealityClientConfig&) {},
         false},
        {"short short id, zero-filled",
         {},
         [](RealityClientConfig& c) { c.ShortId = {0xab}; },
         true},
        {"unknown short id", {}, [](RealityClientConfig& c) { c.ShortId[7] ^= 1; }, false},
        {"clock within the window",
         {"--max-time-diff", "60000"},
         [&](RealityClientConfig& c) { c.Time = now - 20; },
         true},
        {"old timestamp",
         {"--max-time-diff", "60000"},
         [&](RealityClientConfig& c) { c.Time = now - 120; },
         false},
        {"old timestamp, window off",
         {},
         [&](RealityClientConfig& c) { c.Time = now - 86400; },
         true},
        {"unlisted server name",
         {},
         [](RealityClientConfig& c) { c.ServerName = "www.example.org"; },
         false},
        {"wrong public key", {}, [](RealityClientConfig& c) { c.PublicKey[0] ^= 0x40; }, false},
        {"plain TLS client", {}, [](RealityClientConfig& c) { c.Seal = false; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A site for each row, so that a connection from an earlier row cannot pass for one from
        // this row.
        FallbackSite site;
        std::vector<std::string> flags = row.flags;
        flags.insert(flags.end(), {"--dest", "127.0.0.1:" + std::to_string(site.port())});
        auto server = startServer(flags);
        ASSERT_TRUE(server);
        RealityClientConfig config = clientConfig();
        row.change(config);
        RealityClient client;
        std::string error;
        bool connected = client.connect(server->port(), config, error);
        if (row.accepted) {
            ASSERT_TRUE(connected) << error;
            EXPECT_TRUE(client.verified());
            expectEcho(client, echo_.port(), 1000);
            EXPECT_FALSE(site.reached(0s));
        } else {
            EXPECT_FALSE(connected);
            // Waits, because the site reports a connection after its 300 ms of silence, which can
            // be later than the client's failure.
            ASSERT_TRUE(site.reached());
            std::string hello = client.helloRecord();
            ASSERT_FALSE(hello.empty());
            // A prefix comparison, since the site may have been handed further bytes after the
            // hello. The record header is part of what is compared.
            EXPECT_TRUE(site.received().substr(0, hello.size()) == hello)
                << "the site got other bytes";
        }
    }
}

// The worked example of the protocol notes, sent as raw bytes: a Chrome-shaped hello whose
// signature_algorithms lack ed25519. The server must accept it, and with the example's
// certificate seed send exactly the example's certificate, a valid Ed25519
// CertificateVerify and a Finished over the hello as sent.
TEST_F(RealityServerTest, WorkedExampleGetsTheExampleCertificateAndAValidFlight) {
    const std::string hello = workedHello();
    const std::string certificate = unhex(
        "3081af3063a003020102020100300506032b657030003022180f30303031303130313030"
        "303030305a180f30303031303130313030303030305a3000302a300506032b6570032100"
        "17cb79fb2b4120f2b1ec65e4198d6e08b28e813feb01e4a400839b85e18080ce300506032b"
        "65700341005e6c9b24818cad4c55fbace5e1647fbdb9b06bbbeb99b000bf400b6704129de7"
        "d31ffcdb4672eb3573e9f46f3df3f85617167d458ca2a44171722137bd3dc48b");
    ASSERT_EQ(hello.size(), 498u);
    ASSERT_EQ(certificate.size(), 178u);
    std::string error;
    auto server = RealityServer::start(workedFlags(), &error);
    ASSERT_TRUE(server) << error;
    int fd = connectLoopback(server->port());
    ASSERT_GE(fd, 0);
    // The record header carries the length 01 f2, which is 498.
    ASSERT_TRUE(sendAll(fd, std::string("\x16\x03\x01\x01\xf2", 5) + hello));

    std::string record;
    ASSERT_TRUE(readRecord(fd, record));
    ASSERT_EQ(record.substr(0, 3), std::string("\x16\x03\x03", 3));
    std::string serverHello = record.substr(5);
    ASSERT_EQ(serverHello[0], '\x02');
    // Four bytes of message header, two of version and 32 of random put the session id at 38 in
    // both hellos. The 33 bytes are its length byte and the id. The chosen cipher suite follows at
    // 38 + 33 = 71.
    EXPECT_EQ(serverHello.substr(38, 33), hello.substr(38, 33)) << "session id not echoed";
    EXPECT_EQ(serverHello.substr(71, 2), std::string("\x13\x01", 2));
    // Looks for the head of the key_share extension instead of assuming where it sits: type 0033,
    // length 36, group 001d for X25519, key length 32. The key itself starts eight bytes on.
    auto keyAt = serverHello.find(std::string("\x00\x33\x00\x24\x00\x1d\x00\x20", 8));
    ASSERT_NE(keyAt, std::string::npos);
    Key32 clientPrivate, serverShare;
    // The example's client key is the bytes 20, 21 and so on up to 3f. It has to belong to the
    // public share inside the hello, or the derived secret would not match the server's.
    for (int i = 0; i < 32; ++i) clientPrivate[i] = static_cast<std::uint8_t>(0x20 + i);
    std::memcpy(serverShare.data(), serverHello.data() + keyAt + 8, 32);

    // RFC 8446 key schedule, SHA-256, up to the server handshake traffic keys.
    EVP_PKEY* own =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, clientPrivate.data(), 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, serverShare.data(), 32);
    EVP_PKEY_CTX* dh = EVP_PKEY_CTX_new(own, nullptr);
    std::string shared(32, '\0');
    std::size_t sharedLen = 32;
    ASSERT_TRUE(EVP_PKEY_derive_init(dh) == 1 && EVP_PKEY_derive_set_peer(dh, peer) == 1 &&
                EVP_PKEY_derive(dh, reinterpret_cast<unsigned char*>(shared.data()), &sharedLen) ==
                    1);
    EVP_PKEY_CTX_free(dh);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
    std::string zeros(32, '\0');
    // Without a pre-shared key both the salt and the input of the early secret are 32 zero bytes.
    std::string early = hmac256(zeros, zeros);
    // The "derived" secret becomes the salt and the X25519 result the input of the next
    // extraction.
    std::string handshakeSecret = hmac256(expandLabel(early, "derived", sha256(""), 32), shared);
    // The transcript is made of handshake messages, without their record headers.
    std::string transcript = hello + serverHello;
    std::string serverSecret = expandLabel(handshakeSecret, "s hs traffic", sha256(transcript), 32);
    std::string key = expandLabel(serverSecret, "key", "", 16),
                iv = expandLabel(serverSecret, "iv", "", 12);

    std::string messages;
    std::uint64_t seq = 0;
    // Counts the whole handshake messages gathered so far. Messages and records need not line up,
    // as one record may carry several messages and one message may span records, so the loop below
    // reads until four are complete.
    auto complete = [&] {
        std::size_t at = 0, count = 0;
        while (at + 4 <= messages.size()) {
            // A message has one type byte and a 24-bit big-endian length, so the next one starts 4
            // + len further on.
            std::size_t len = (std::size_t(std::uint8_t(messages[at + 1])) << 16) |
                              (std::size_t(std::uint8_t(messages[at + 2])) << 8) |
                              std::uint8_t(messages[at + 3]);
            if (at + 4 + len > messages.size()) break;
            at += 4 + len;
            ++count;
        }
        return count;
    };
    while (complete() < 4) {
        ASSERT_TRUE(readRecord(fd, record));
        // A ChangeCipherSpec record is sent in the clear and does not count towards the record
        // sequence, so it is skipped before seq moves.
        if (record[0] == '\x14') continue;
        ASSERT_EQ(record[0], '\x17');
        // The nonce is the IV with the big-endian sequence number XORed into its last eight bytes.
        // Record 0 uses the IV as it is, and record 1 flips the lowest bit of byte 11.
        std::string nonce = iv;
        for (int i = 0; i < 8; ++i)
            nonce[11 - i] = static_cast<char>(nonce[11 - i] ^ char(seq >> (8 * i)));
        ++seq;
        std::string body = record.substr(5), plain(body.size(), '\0');
        int n = 0, m = 0;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        // The five header bytes go in first with no output buffer, which makes them authenticated
        // data. The last 16 bytes of the body are the tag, left out of the decryption and set
        // before the final call, whose result says whether the record is genuine.
        bool opened =
            EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(record.data()),
                              5) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &n,
                              reinterpret_cast<const unsigned char*>(body.data()),
                              static_cast<int>(body.size() - 16)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, body.data() + body.size() - 16) == 1 &&
            EVP_DecryptFinal_ex(c, nullptr, &m) == 1;
        // Freed before the assertion, which returns from the test when it fails.
        EVP_CIPHER_CTX_free(c);
        ASSERT_TRUE(opened);
        plain.resize(static_cast<std::size_t>(n));
        while (!plain.empty() && plain.back() == '\0') plain.pop_back();
        // The plaintext ends with the real content type and then optional zero padding. With the
        // zeros stripped the last byte must be 16, a handshake record, and it is removed before
        // the messages are joined.
        ASSERT_EQ(plain.back(), '\x16');
        plain.pop_back();
        messages += plain;
    }
    // EncryptedExtensions, Certificate, CertificateVerify, Finished, one after the other.
    const std::string ee("\x08\x00\x00\x02\x00\x00", 6);
    // The lengths nest: the certificate is b2 = 178 bytes, its list entry b7 = 3 + 178 + 2 = 183
    // with length field and empty extensions, and the message bb = 1 + 3 + 183 = 187 with the
    // empty request context and the list length.
    const std::string cert = std::string("\x0b\x00\x00\xbb\x00\x00\x00\xb7\x00\x00\xb2", 11) +
                             certificate + std::string("\x00\x00", 2);
    ASSERT_EQ(messages.substr(0, 6), ee) << "EncryptedExtensions is not empty";
    ASSERT_TRUE(messages.substr(6, cert.size()) == cert) << "not the example's certificate";
    std::size_t cvAt = 6 + cert.size();
    // The body is 68 bytes: scheme 0807 for Ed25519, the length 64 and the signature. cvAt comes
    // to 6 + 11 + 178 + 2 = 197.
    ASSERT_EQ(messages.substr(cvAt, 8), std::string("\x0f\x00\x00\x44\x08\x07\x00\x40", 8));
    std::string signature = messages.substr(cvAt + 8, 64);
    // TLS 1.3 signs 64 spaces, a context string, a zero byte and the transcript hash. The hash
    // stops after the Certificate message, so it leaves out CertificateVerify itself.
    std::string signedContent = std::string(64, ' ') + "TLS 1.3, server CertificateVerify" +
                                std::string(1, '\0') +
                                sha256(transcript + messages.substr(0, cvAt));
    // The raw public key starts at byte 72 of this certificate, right after the bit string header
    // 03 21 00. The offset holds for this certificate layout.
    EVP_PKEY* certKey = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(certificate.data()) + 72,
        32);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest is named and the content must be verified in a
    // single call.
    EXPECT_TRUE(EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, certKey) == 1 &&
                EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), 64,
                                 reinterpret_cast<const unsigned char*>(signedContent.data()),
                                 signedContent.size()) == 1)
        << "CertificateVerify does not verify";
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(certKey);
    std::size_t finAt = cvAt + 8 + 64;
    ASSERT_EQ(messages.substr(finAt, 4), std::string("\x14\x00\x00\x20", 4));
    // The Finished key comes from the server's handshake secret, and the MAC covers the transcript
    // up to and including CertificateVerify. finAt is 197 + 72 = 269.
    std::string expected = hmac256(expandLabel(serverSecret, "finished", "", 32),
                                   sha256(transcript + messages.substr(0, finAt)));
    EXPECT_TRUE(messages.substr(finAt + 4, 32) == expected)
        << "server Finished is not over the hello as sent";
    close(fd);
}

// The switches that shape the TLS side, each checked from the client's view.
TEST_F(RealityServerTest, TlsSwitchesShowAtTheClient) {
    // Each check runs after a handshake and a full echo, so it can look at the settled state of
    // the client.
    struct Row {
        std::vector<std::string> flags;
        std::function<void(RealityClient&)> check;
    };
    auto suite = [](const char* name) {
        // The lambda keeps just the pointer, which is fine for the string literals passed below.
        return Row{{"--cipher", name}, [name](RealityClient& c) { EXPECT_EQ(c.cipher(), name); }};
    };
    const Row rows[] = {
        suite("TLS_AES_128_GCM_SHA256"),
        suite("TLS_AES_256_GCM_SHA384"),
        suite("TLS_CHACHA20_POLY1305_SHA256"),
        {{"--plain-certificate"},
         [](RealityClient& c) {
             // An ordinary certificate does not carry the HMAC that the client takes as proof of
             // REALITY.
             EXPECT_FALSE(c.verified());
             // An ordinary certificate: its signature is genuine.
             std::string der = c.peerCertificate();
             // d2i_X509 moves the pointer it is given, so it gets a copy instead of the start of
             // the buffer.
             const auto* p = reinterpret_cast<const unsigned char*>(der.data());
             X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
             ASSERT_TRUE(x);
             // Checked against the certificate's own key, so this holds for a self-signed
             // certificate.
             EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
             X509_free(x);
         }},
        {{"--key-update", "on"}, [](RealityClient& c) { EXPECT_TRUE(c.sawKeyUpdate()); }},
        // The client must answer with a KeyUpdate of its own, which the server then reads.
        {{"--key-update", "requested"}, [](RealityClient& c) { EXPECT_TRUE(c.sawKeyUpdate()); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flags.back());
        auto server = startServer(row.flags);
        ASSERT_TRUE(server);
        RealityClient client;
        std::string error;
        ASSERT_TRUE(client.connect(server->port(), clientConfig(), error)) << error;
        // The echo has to come before the check: a KeyUpdate arrives after the handshake, and the
        // client handles it while reading.
        expectEcho(client, echo_.port(), 100000);
        row.check(client);
    }
}

// The handshake still succeeds here; the damage must show in the data that follows it.
TEST_F(RealityServerTest, DamagedRecordFailsAtTheClient) {
    for (const char* damage : {"corrupt", "truncate"}) {
        SCOPED_TRACE(damage);
        auto server = startServer({"--damage-record", damage});
        ASSERT_TRUE(server);
        RealityClient client;
        std::string error;
        ASSERT_TRUE(client.connect(server->port(), clientConfig(), error)) << error;
        // Gives the server a request and something to echo, so that it has a record to send back.
        ASSERT_TRUE(client.write(vlessHeader(1, echo_.port()) + "hello"));
        bool clean = false, failed = false;
        std::string got = client.readToEnd(clean, failed);
        // The client must report an error and not a regular end, and must not hand out any bytes,
        // not even the response header.
        EXPECT_TRUE(failed);
        EXPECT_FALSE(clean);
        EXPECT_EQ(got, "");
    }
}

TEST_F(RealityServerTest, DelayHoldsBackTheServerHello) {
    auto server = startServer({"--delay", "400"});
    ASSERT_TRUE(server);
    RealityClient client;
    std::string error;
    // Taken before connect, because the delay falls inside the handshake. Just a lower bound is
    // checked, so a slow machine cannot fail the test.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.connect(server->port(), clientConfig(), error)) << error;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    expectEcho(client, echo_.port(), 10);
}

// Requests the server must refuse end the connection without a response; the ID's bytes
// 6 and 7 are not part of the identity.
TEST_F(RealityServerTest, VlessRequestsAreCheckedBeforeRelaying) {
    std::string otherUser = kUserBytes;
    otherUser[0] = '\x01';
    std::string routedUser = kUserBytes;
    // Positions 6 and 7 of the ID, 66 77 in the configured user, become 12 34, and the server must
    // still recognise the user.
    routedUser[6] = '\x12';
    routedUser[7] = '\x34';
    std::string versionOne = vlessHeader(1, echo_.port());
    versionOne[0] = '\x01';
    std::string unknownCommand = vlessHeader(1, echo_.port());
    // Byte 18 is the command; the tests here use 1 for TCP and 2 for UDP.
    unknownCommand[18] = '\x05';
    // The addons are 12 (hex) = 18 bytes: tag 0a, length 10 (hex) = 16 and the sixteen characters
    // of the flow. substr(18) takes up the plain header at the command, dropping its version, user
    // and zero addons length.
    std::string visionFlow = std::string(1, '\0') + kUserBytes + "\x12\x0a\x10xtls-rprx-vision" +
                             vlessHeader(1, echo_.port()).substr(18);
    std::string unknownFlow = std::string(1, '\0') + kUserBytes + "\x06\x0a\x04none" +
                              vlessHeader(1, echo_.port()).substr(18);
    // The addons are two bytes long, yet their field claims five bytes of content.
    std::string badAddons = std::string(1, '\0') + kUserBytes + "\x02\x0a\x05" +
                            vlessHeader(1, echo_.port()).substr(18);
    struct Row {
        const char* name;
        std::string header;
        bool relayed;
    };
    const Row rows[] = {
        {"unknown user", vlessHeader(1, echo_.port(), otherUser), false},
        {"other bytes 6 and 7", vlessHeader(1, echo_.port(), routedUser), true},
        {"version 1", versionOne, false},
        {"unknown command", unknownCommand, false},
        {"vision flow for a user without one", visionFlow, false},
        {"flow none", unknownFlow, false},
        {"malformed addons", badAddons, false},
    };
    // One server takes all the rows in turn, each over a new connection, so a refused request must
    // not affect the next client.
    auto server = startServer();
    ASSERT_TRUE(server);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RealityClient client;
        std::string error;
        ASSERT_TRUE(client.connect(server->port(), clientConfig(), error)) << error;
        ASSERT_TRUE(client.write(row.header + "ping"));
        if (row.relayed) {
            std::string got;
            // Two bytes of response header and the four of "ping".
            EXPECT_TRUE(client.readExact(6, got));
            EXPECT_EQ(got, std::string("\0\0ping", 6));
        } else {
            bool clean = false, failed = false;
            EXPECT_EQ(client.readToEnd(clean, failed), "");
            // A refusal has to end the connection, not leave it to run into the timeout. Whether
            // close_notify came along is not checked.
            EXPECT_FALSE(failed) << "connection not closed";
        }
    }
}

// Command 0x02: length-prefixed datagrams to one UDP destination and back.
TEST_F(RealityServerTest, UdpDatagramsReachTheTargetAndComeBack) {
    UdpEcho udpEcho;
    const std::uint16_t udpPort = udpEcho.port();
    // Each datagram carries a two-byte big-endian length; 8190 becomes 1f fe.
    auto frame = [](const std::string& d) {
        return std::string{static_cast<char>(d.size() >> 8), static_cast<char>(d.size() & 0xff)} +
               d;
    };
    std::vector<std::string> datagrams{randomBytes(29), randomBytes(1200), randomBytes(8190), "x"};
    auto server = startServer();
    ASSERT_TRUE(server);
    RealityClient client;
    std::string error;
    ASSERT_TRUE(client.connect(server->port(), clientConfig(), error)) << error;
    // The first two in one write with the header, the third split inside its length field.
    std::string third = frame(datagrams[2]);
    // The trailing single byte leaves half a length field with the server, which must deliver the
    // first two datagrams all the same and keep that byte for the next read.
    ASSERT_TRUE(client.write(vlessHeader(2, udpPort) + frame(datagrams[0]) + frame(datagrams[1]) +
                             third.substr(0, 1)));
    std::string got;
    // The two leading bytes are the response header. It comes once, so the second read below
    // expects frames alone.
    ASSERT_TRUE(client.readExact(2 + 2 + 29 + 2 + 1200, got));
    EXPECT_TRUE(got == std::string(2, '\0') + frame(datagrams[0]) + frame(datagrams[1]));
    ASSERT_TRUE(client.write(third.substr(1) + frame(datagrams[3])));
    got.clear();
    ASSERT_TRUE(client.readExact(2 + 8190 + 2 + 1, got));
    EXPECT_TRUE(got == frame(datagrams[2]) + frame(datagrams[3]));
}

TEST_F(RealityServerTest, ConfigFileAndBadFlags) {
    // The process id keeps test processes running side by side from sharing a file.
    std::string path =
        ::testing::TempDir() + "reality-server-" + std::to_string(getpid()) + ".json";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        std::fprintf(
            f,
            "{\"privateKey\": \"%s\", \"shortIds\": [\"0123456789abcdef\"], \"users\": [{\"id\": "
            "\"%s\", "
            "\"flow\": \"\"}], \"dest\": \"127.0.0.1:%u\", \"serverNames\": [\"www.example.com\"], "
            "\"minClientVer\": \"26.7.28\", \"plainCertificate\": true}",
            keys_.PrivateKey.c_str(), kUser.c_str(), site_.port());
        // Closing flushes the text to disk before the server opens the file.
        std::fclose(f);
    }
    std::string error;
    auto server = RealityServer::start({"--config", path}, &error);
    ASSERT_TRUE(server) << error;
    RealityClient client;
    ASSERT_TRUE(client.connect(server->port(), clientConfig(), error)) << error;
    // Shows that plainCertificate was taken from the file. The minimum version in it equals the
    // client's 26.7.28, so the connection also shows that the bound is inclusive.
    EXPECT_FALSE(client.verified());
    expectEcho(client, echo_.port(), 10);
    std::remove(path.c_str());

    // Each set must keep the server from starting: a malformed key, an odd number of hex digits, a
    // version of two parts, a suite that is refused and an unknown flag. The first entry names its
    // type because the loop deduces the list's element type from it.
    for (std::vector<std::string> flags : {std::vector<std::string>{"--private-key", "short"},
                                           {"--short-id", "123"},
                                           {"--min-client-version", "26.3"},
                                           {"--cipher", "TLS_AES_128_CCM_SHA256"},
                                           {"--no-such-flag"}}) {
        SCOPED_TRACE(flags[0]);
        EXPECT_FALSE(RealityServer::start(flags, &error));
    }
}

// After the client's close_notify the target still answers in full, then the server
// closes with close_notify of its own.
TEST_F(RealityServerTest, ClientCloseStillDeliversTheAnswer) {
    auto server = startServer();
    ASSERT_TRUE(server);
    RealityClient client;
    std::string error;
    ASSERT_TRUE(client.connect(server->port(), clientConfig(), error)) << error;
    std::string payload = randomBytes(100000);
    ASSERT_TRUE(client.write(vlessHeader(1, echo_.port()) + payload));
    // close_notify ends just the client's direction. The server has to pass the end on to the
    // target and keep relaying the other way until the target closes.
    client.closeWrite();
    bool clean = false, failed = false;
    std::string got = client.readToEnd(clean, failed);
    // A clean end tells the client that the answer is complete and was not cut off on the way.
    EXPECT_TRUE(clean);
    EXPECT_TRUE(got == std::string(2, '\0') + payload);
}

// Several clients at once, the target given in each of the three address forms.
TEST_F(RealityServerTest, ParallelClientsToEachAddressForm) {
    auto server = startServer();
    ASSERT_TRUE(server);
    // A second echo target on the IPv6 loopback with a port of its own, which is why its header is
    // built anew below.
    LocalTcpServer echo6(echo, true);
    std::string ipv4 = vlessHeader(1, echo_.port());
    // The first 21 bytes reach up to and including the port. The domain form then has type 2, a
    // length byte of 9 and the name.
    std::string domain = ipv4.substr(0, 21) + std::string("\x02\x09localhost", 11);
    // Type 3 is followed by sixteen address bytes, fifteen zeros and a one, the IPv6 loopback
    // address.
    std::string ipv6 =
        vlessHeader(1, echo6.port()).substr(0, 21) + '\x03' + std::string(15, '\0') + '\x01';
    const std::string headers[] = {ipv4, domain, ipv6};
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < 9; ++i) {
        // i is captured by value because the loop changes it while the threads run. i % 3 gives
        // each address form three clients, and each payload has its own length.
        clients.emplace_back([&, i] {
            RealityClient client;
            std::string error;
            if (!client.connect(server->port(), clientConfig(), error)) return;
            std::string payload = randomBytes(200000 + i);
            std::string got;
            bool ok = client.exchange(headers[i % 3] + payload, 2 + payload.size(), got);
            // A client that fails at any step just leaves the count short, and the main thread
            // compares it once all threads have joined.
            if (ok && got.substr(2) == payload) ++good;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good, 9);
}

// A ClientHello fragmented over two records is put together before the check, and OpenSSL
// gets both records.
TEST_F(RealityServerTest, HelloInTwoRecordsIsAccepted) {
    std::string error;
    auto server = RealityServer::start(workedFlags(), &error);
    ASSERT_TRUE(server) << error;
    int fd = connectLoopback(server->port());
    ASSERT_GE(fd, 0);
    std::string hello = workedHello();
    // The cut falls inside the message, so the first record alone cannot satisfy the length of 494
    // that the message announces.
    std::string first = hello.substr(0, 100), second = hello.substr(100);
    // The first part is 100 bytes, so the high length byte can be a literal zero. The second is
    // 398 bytes, 01 8e, and needs both.
    ASSERT_TRUE(sendAll(fd, std::string("\x16\x03\x01\x00", 4) + char(first.size()) + first));
    std::this_thread::sleep_for(50ms);  // two TCP segments as well
    ASSERT_TRUE(sendAll(fd, std::string("\x16\x03\x01", 3) + char(second.size() >> 8) +
                                char(second.size() & 0xff) + second));
    std::string record;
    ASSERT_TRUE(readRecord(fd, record));
    ASSERT_EQ(record.substr(0, 3), std::string("\x16\x03\x03", 3));
    EXPECT_EQ(record[5], '\x02');
    // Five bytes of record header come before the message, so the session id is at 43 in the
    // record.
    EXPECT_EQ(record.substr(5 + 38, 33), hello.substr(38, 33));
    EXPECT_FALSE(site_.reached(0s));
    close(fd);
}

}  // namespace
}  // namespace orsan::test

namespace orsan::test {
namespace {

// Text and binary form of a second user, kept apart from kUser because this one is configured with
// a flow.
const std::string kVisionUser = "a0b1c2d3-e4f5-4607-8899-aabbccddeeff";
const vision::UserId kVisionId{0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0x46, 0x07,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// VLESS request header for the Vision user: addons with the flow unless plain.
std::string visionHeader(unsigned command, std::uint16_t port, bool withFlow = true) {
    std::string h = vlessHeader(command, port, std::string(kVisionId.begin(), kVisionId.end()));
    // Replaces byte 17, the zero addons length, with the addons that name the flow; version and
    // user before it and the command after it stay as they were.
    if (withFlow) h = h.substr(0, 17) + "\x12\x0a\x10xtls-rprx-vision" + h.substr(18);
    return h;
}

class VisionServerTest : public RealityServerTest {
protected:
    // Adds the Vision user next to the fixture's ordinary one, who stays configured without a
    // flow.
    std::unique_ptr<RealityServer> startVision() {
        return startServer({"--user", kVisionUser + ",xtls-rprx-vision"});
    }
    void connect(RealityClient& client, RealityServer& server) {
        std::string error;
        // A failed assertion leaves this helper but not the calling test, which carries on with
        // the failure recorded.
        ASSERT_TRUE(client.connect(server.port(), clientConfig(), error)) << error;
    }
};

// Runs an inner TLS 1.3 POST through the tunnel: every inner flight is one write, the
// upload goes in pieces, and the answer is read until the site closes.
struct InnerExchange {
    // What the site sent, as decrypted by the inner session. closed is set when that session ends
    // or the tunnel stops receiving, and stays false when the deadline passes or a send fails.
    std::string response;
    bool closed = false;
};

// Drives both directions from one thread. Each turn makes one step of the inner session, sends
// what that produced as one write, then takes in what has arrived. Reading on each turn keeps the
// answer from piling up while the upload still runs.
InnerExchange postThrough(VisionTunnel& tunnel, const std::string& head, const std::string& body) {
    InnerTls inner;
    InnerExchange r;
    bool handshakeDone = false, headSent = false;
    std::size_t bodyAt = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!r.closed && std::chrono::steady_clock::now() < deadline) {
        if (!handshakeDone) {
            handshakeDone = inner.handshake();
        } else if (!headSent) {
            inner.write(head);
            headSent = true;
        } else if (bodyAt < body.size()) {
            // One inner TLS record holds at most 16384 bytes of data, so a 1 MiB body goes out in
            // 64 pieces.
            std::size_t n = std::min<std::size_t>(16384, body.size() - bodyAt);
            inner.write(body.substr(bodyAt, n));
            bodyAt += n;
        }
        std::string out = inner.takeOutput();
        if (!out.empty() && !tunnel.send(out)) break;
        std::string down;
        bool eof = false;
        // While there is still body to send it does not wait, so the upload is not slowed down;
        // otherwise it waits up to 50 ms, which keeps the loop from spinning.
        bool ok = tunnel.receive(down, bodyAt < body.size() && handshakeDone ? 0 : 50, eof);
        // Bytes that came with a failed receive are fed in as well, so the last part of the answer
        // is not lost.
        inner.feed(down);
        r.closed = !inner.read(r.response) || !ok;
    }
    return r;
}

TEST_F(VisionServerTest, InnerTls13SwitchesToDirectCopyBothWaysWithContentIntact) {
    orsan::testing::TestCA ca("Vision Test CA");
    auto site = orsan::test::httpsSite(ca);
    std::string answer = randomBytes(3 << 20);
    site->script("/upload", {orsan::testing::answer{200, answer}});
    auto server = startVision();
    ASSERT_TRUE(server);
    RealityClient client;
    connect(client, *server);
    VisionTunnel tunnel(client, kVisionId);
    // Has to be set before the first send, as the request header must lead the stream.
    tunnel.setHeader(visionHeader(1, static_cast<std::uint16_t>(site->port())));
    std::string upload = randomBytes(1 << 20);
    std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(upload.size()) + "\r\n\r\n";
    InnerExchange r = postThrough(tunnel, head, upload);
    EXPECT_TRUE(r.closed);
    ASSERT_GE(r.response.size(), answer.size());
    EXPECT_EQ(r.response.substr(0, 12), "HTTP/1.1 200");
    // The answer is compared with the tail of the response, because the HTTP headers before it
    // have no fixed length.
    EXPECT_TRUE(r.response.substr(r.response.size() - answer.size()) == answer)
        << "the answer differs";
    auto seen = site->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].body == upload) << "the upload differs";
    // Correct content does not prove a switch, as framed data would arrive intact too, so each
    // direction is checked by itself.
    EXPECT_TRUE(tunnel.state().enableDirect());
    EXPECT_TRUE(tunnel.upstreamDirect());
    EXPECT_TRUE(tunnel.downstreamDirect());
}

TEST_F(VisionServerTest, InnerPlainHttpNeverSwitches) {
    orsan::testing::TestBackend site("", "");
    std::string answer = randomBytes(500000);
    site.script("/page", {orsan::testing::answer{200, answer}});
    auto server = startVision();
    ASSERT_TRUE(server);
    RealityClient client;
    connect(client, *server);
    VisionTunnel tunnel(client, kVisionId);
    tunnel.setHeader(visionHeader(1, static_cast<std::uint16_t>(site.port())));
    ASSERT_TRUE(tunnel.send("GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string got;
    bool eof = false;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // got grows across calls. The loop ends when the site closes, when receiving fails or at the
    // deadline, and the check of eof below tells the first from the others.
    while (!eof && std::chrono::steady_clock::now() < deadline)
        if (!tunnel.receive(got, 1000, eof)) break;
    EXPECT_TRUE(eof);
    ASSERT_GE(got.size(), answer.size());
    EXPECT_TRUE(got.substr(got.size() - answer.size()) == answer) << "the answer differs";
    // Without an inner TLS session neither direction may leave the framing, even for an answer of
    // half a megabyte.
    EXPECT_FALSE(tunnel.state().isTls());
    EXPECT_FALSE(tunnel.upstreamDirect());
    EXPECT_FALSE(tunnel.downstreamDirect());
}

// The padding-only first frame (nothing from the application yet), then an echo.
TEST_F(VisionServerTest, PaddingOnlyFirstFrameThenEcho) {
    auto server = startVision();
    ASSERT_TRUE(server);
    RealityClient client;
    connect(client, *server);
    VisionTunnel tunnel(client, kVisionId);
    tunnel.setHeader(visionHeader(1, echo_.port()));
    ASSERT_TRUE(tunnel.send(""));
    std::string payload = randomBytes(20000);
    ASSERT_TRUE(tunnel.send(payload));
    std::string got;
    bool eof = false;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The echo may come back in several frames, so reading goes on until the full length has
    // arrived.
    while (got.size() < payload.size() && std::chrono::steady_clock::now() < deadline)
        ASSERT_TRUE(tunnel.receive(got, 1000, eof));
    EXPECT_TRUE(got == payload);
}

// The flow policy of a Vision user: Vision for TCP, plain UDP without the flow.
TEST_F(VisionServerTest, FlowPolicyOfAVisionUser) {
    UdpEcho udpEcho;
    const std::uint16_t udpPort = udpEcho.port();
    struct Row {
        const char* name;
        std::string header;
        std::string payload;
        std::string answer;  // empty: refused
    };
    // A UDP payload is a two-byte length and "ping". The accepted answer puts the two-byte
    // response header in front of the same frame, eight bytes in all.
    const Row rows[] = {
        {"UDP without the flow", visionHeader(2, udpPort, false), std::string("\x00\x04ping", 6),
         std::string("\x00\x00\x00\x04ping", 8)},
        {"UDP with the flow", visionHeader(2, udpPort), std::string("\x00\x04ping", 6), ""},
        {"TCP without the flow", visionHeader(1, echo_.port(), false), "ping", ""},
    };
    auto server = startVision();
    ASSERT_TRUE(server);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RealityClient client;
        connect(client, *server);
        ASSERT_TRUE(client.write(row.header + row.payload));
        if (!row.answer.empty()) {
            std::string got;
            EXPECT_TRUE(client.readExact(row.answer.size(), got));
            EXPECT_EQ(got, row.answer);
        } else {
            bool clean = false, failed = false;
            EXPECT_EQ(client.readToEnd(clean, failed), "");
            EXPECT_FALSE(failed) << "connection not closed";
        }
    }
}

// The client goes away in the middle of its first frame: the server ends the relay and
// the target sees the end.
TEST_F(VisionServerTest, ClientClosingDuringPaddingEndsTheTarget) {
    // Declared before target, whose handler fires it: target is destroyed first and joins that
    // handler while the signal still exists.
    Signal ended;
    LocalTcpServer target([&](int fd) {
        char buf[4096];
        // Discards what arrives; the loop ends when the connection is closed or broken.
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ended.fire();
    });
    auto server = startVision();
    ASSERT_TRUE(server);
    RealityClient client;
    connect(client, *server);
    vision::Bytes frame;
    std::string data(600, 'x');
    // 600 bytes of data and 400 of padding make a frame of at least 1000 bytes, so the first 300
    // sent below leave the server waiting in the middle of it.
    vision::appendFrame(frame, &kVisionId, vision::Command::padding,
                        reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), 400);
    ASSERT_TRUE(client.write(visionHeader(1, target.port()) +
                             std::string(frame.begin(), frame.begin() + 300)));
    client.close();
    // The target sees the end just when the server drops its side of the relay, although the frame
    // was not completed.
    EXPECT_TRUE(ended.waitFor(20s));
}

}  // namespace
}  // namespace orsan::test
