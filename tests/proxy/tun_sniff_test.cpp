/*
 * Builds TLS ClientHello records and HTTP request heads in memory and checks what the sniffers
 * read from them. The hello is assembled from the inside out, extensions first and record header
 * last, so that its length fields agree with the bytes behind them. The tests then vary the
 * content, the enabled protocols, the point where the data stops and the lengths it claims.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/tun/sniff.h"

namespace orsan::proxy::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

void add(Bytes& b, std::initializer_list<int> v) {
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
}

// Big-endian, as TLS length fields are; bits above the low 16 are dropped, so v must stay below
// 65536.
void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// A ClientHello record; an empty name leaves the server_name extension out.
Bytes clientHello(const std::string& name) {
    Bytes ext;
    // An unrelated extension first (supported_versions).
    put16(ext, 43);
    put16(ext, 3);
    add(ext, {2, 3, 4});
    if (!name.empty()) {
        put16(ext, 0);
        // The 5 covers the list length (2), name type (1) and name length (2). For "b.example", 9
        // characters, the three lengths are 14, 12 and 9.
        put16(ext, name.size() + 5);
        put16(ext, name.size() + 3);
        ext.push_back(0);
        put16(ext, name.size());
        ext.insert(ext.end(), name.begin(), name.end());
    }
    Bytes hello;
    hello.reserve(512);
    add(hello, {3, 3});
    hello.insert(hello.end(), 32, 0xab);
    hello.push_back(32);
    hello.insert(hello.end(), 32, 0xcd);
    put16(hello, 4);
    add(hello, {0x13, 0x01, 0x13, 0x02});
    add(hello, {1, 0});
    put16(hello, ext.size());
    hello.insert(hello.end(), ext.begin(), ext.end());
    Bytes hs;
    hs.reserve(512);
    // Handshake type 1, then the top byte of a 24-bit length whose low 16 bits put16 adds.
    add(hs, {1, 0});
    put16(hs, hello.size());
    hs.insert(hs.end(), hello.begin(), hello.end());
    Bytes rec;
    rec.reserve(512);
    add(rec, {0x16, 3, 1});
    put16(rec, hs.size());
    rec.insert(rec.end(), hs.begin(), hs.end());
    return rec;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(TunSniff, FirstBytesGiveTheDomainOrSayWhatIsMissing) {
    auto tls = clientHello("www.Example.com");
    // needMore is for data that is a possible start, mismatch for data that more bytes cannot
    // help: "CONNE" may still become CONNECT, while "GETX" is already no method. Expected domains
    // are lower-case, without port or IPv6 brackets.
    struct Case {
        const char* what;
        Bytes data;
        SniffStatus status;
        std::string domain;
    } cases[] = {
        {"tls with name", tls, SniffStatus::found, "www.example.com"},
        {"tls without name", clientHello(""), SniffStatus::mismatch, ""},
        {"tls record header only", Bytes(tls.begin(), tls.begin() + 3), SniffStatus::needMore, ""},
        {"tls half a record", Bytes(tls.begin(), tls.begin() + 40), SniffStatus::needMore, ""},
        {"http host with port", text("GET / HTTP/1.1\r\nUser-Agent: t\r\nHost: Example.COM:8080\r\n\r\n"),
         SniffStatus::found, "example.com"},
        {"http lower-case method", text("post /x HTTP/1.1\r\nhost:a.b\r\n"), SniffStatus::found, "a.b"},
        {"http ipv6 host", text("GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n"), SniffStatus::found,
         "2001:db8::1"},
        {"http method cut short", text("CONNE"), SniffStatus::needMore, ""},
        {"http headers not ended", text("GET / HTTP/1.1\r\nAccept: */*\r\n"), SniffStatus::needMore, ""},
        {"http without host", text("GET / HTTP/1.1\r\nAccept: */*\r\n\r\n"), SniffStatus::mismatch, ""},
        {"ssh banner", text("SSH-2.0-OpenSSH_9.2\r\n"), SniffStatus::mismatch, ""},
        {"method without blank", text("GETX / HTTP/1.1\r\nHost: a\r\n\r\n"), SniffStatus::mismatch, ""},
        {"empty", Bytes{}, SniffStatus::needMore, ""},
    };
    for (const auto& c : cases) {
        auto r = sniff(c.data, true, true);
        EXPECT_EQ(r.Status, c.status) << c.what;
        EXPECT_EQ(r.Domain, c.domain) << c.what;
    }
}

TEST(TunSniff, OnlyEnabledSniffersCount) {
    auto http = text("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n");
    // The second argument enables HTTP and the third TLS, so each input is first tried with only
    // the other protocol on.
    EXPECT_EQ(sniff(http, false, true).Status, SniffStatus::mismatch);
    EXPECT_EQ(sniff(clientHello("b.example"), true, false).Status, SniffStatus::mismatch);
    auto r = sniff(clientHello("b.example"), false, true);
    EXPECT_EQ(r.Protocol, "tls");
    EXPECT_EQ(r.Domain, "b.example");
}

TEST(TunSniff, EveryCutOfAClientHelloIsSafe) {
    // Truncations and length fields pointing past the end must never read outside.
    auto tls = clientHello("cut.example");
    for (std::size_t n = 0; n <= tls.size(); ++n) {
        // A new vector of exactly n bytes, so that the sniffer is given no more than the cut
        // leaves.
        Bytes part(tls.begin(), tls.begin() + static_cast<std::ptrdiff_t>(n));
        auto r = sniffTls(part);
        if (n < tls.size()) {
            EXPECT_NE(r.Status, SniffStatus::found) << n;
        }
        // Claim a longer record and handshake than present.
        if (part.size() > 8) {
            // Bytes 3 and 4 are the record length, which now claims 65535 bytes. Byte 6 is the top
            // of the 24-bit handshake length, which then claims at least 16711680. The results are
            // ignored; these calls only have to return without reading outside.
            part[3] = 0xff;
            part[4] = 0xff;
            sniffTls(part);
            part[6] = 0xff;
            sniffTls(part);
        }
    }
    EXPECT_EQ(sniffTls(tls).Domain, "cut.example");
}

}  // namespace
}  // namespace orsan::proxy::tun
