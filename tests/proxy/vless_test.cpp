/*
 * Checks the VLESS wire code against fixed bytes: the request header, the user id, the response
 * header and the UDP framing. Text ids go through parseUserId into a Request, and encodeRequest
 * turns that into the bytes compared here. The two readers are fed input cut at different places,
 * because a network stream may break anywhere and they must keep their state between calls.
 */
#include <gtest/gtest.h>

#include "hex.h"
#include "proxy/vless/texts.h"
#include "proxy/vless/vless.h"

namespace orsan::vless {
namespace {

using testhex::hex;
using testhex::unhex;

// Parsed without a check in the header tests, so it must stay a valid id: a refused one would make
// the dereference of parseUserId invalid.
const char* const exampleId = "00112233-4455-6677-8899-aabbccddeeff";

// The worked examples of the protocol notes.
TEST(VlessHeader, WorkedExamples) {
    // Header order is version, 16 id bytes, flow length and flow, command, port (high byte first),
    // address type and address. With a flow the length byte is 0x12 = 18: two bytes, 0a 10, then
    // the 16 characters of the name. A bracketed IPv6 host must give the same bytes as the bare
    // one.
    struct Case {
        Command command;
        const char* flow;
        const char* host;
        std::uint16_t port;
        const char* bytes;
    } cases[] = {
        {Command::tcp, "", "1.2.3.4", 443, "00 00112233445566778899aabbccddeeff 00 01 01bb 01 01020304"},
        {Command::udp, "", "1.1.1.1", 53, "00 00112233445566778899aabbccddeeff 00 02 0035 01 01010101"},
        {Command::tcp, "", "2001:db8::1", 8080,
         "00 00112233445566778899aabbccddeeff 00 01 1f90 03 20010db8000000000000000000000001"},
        {Command::tcp, "", "[2001:db8::1]", 8080,
         "00 00112233445566778899aabbccddeeff 00 01 1f90 03 20010db8000000000000000000000001"},
        {Command::tcp, "xtls-rprx-vision", "example.com", 443,
         "00 00112233445566778899aabbccddeeff 12 0a10 78746c732d727072782d766973696f6e 01 01bb 02 0b "
         "6578616d706c652e636f6d"},
    };
    for (const auto& c : cases) {
        Request r{*parseUserId(exampleId), c.flow, c.command, c.host, c.port};
        auto out = encodeRequest(r);
        ASSERT_TRUE(out.ok()) << c.host;
        // Passing the expected text through unhex and hex drops its blanks, so they serve only to
        // make the fields readable.
        EXPECT_EQ(hex(*out), hex(unhex(c.bytes))) << c.host;
    }
}

TEST(VlessHeader, DomainLimits) {
    Request r{*parseUserId(exampleId), "", Command::tcp, std::string(255, 'a'), 80};
    auto ok = encodeRequest(r);
    ASSERT_TRUE(ok.ok());
    // 22 bytes come before the name: 1 version, 16 id, 1 empty flow length, 1 command, 2 port and
    // 1 address type. Index 22 is then the name's length byte, where 255 is the largest value that
    // fits.
    EXPECT_EQ(ok->size(), 22u + 1 + 255);
    EXPECT_EQ((*ok)[22], 255);
    // Too long for the length byte, empty, holding a blank, and holding a character outside ASCII:
    // each must give the address error instead of a header.
    for (std::string bad : {std::string(256, 'a'), std::string(), std::string("bad host"), std::string("xn--ä")}) {
        r.host = bad;
        auto e = encodeRequest(r);
        ASSERT_FALSE(e.ok()) << bad;
        EXPECT_EQ(e.error().text(), texts::badAddress);
    }
    // The host is made valid again first, so that only the flow can cause the refusal.
    r.host = "a.example";
    r.flow = "none";  // not a wire value: refused rather than sent
    EXPECT_FALSE(encodeRequest(r).ok());
}

TEST(VlessUserId, Forms) {
    // Hex of the full length is read with or without hyphens and in either case, while short text
    // such as "example" gives a fixed id of its own. Between the two forms nothing is guessed: 31
    // characters, 37 characters, a wrong digit or a misplaced hyphen are refused.
    struct Case {
        const char* text;
        const char* bytes;  // nullptr: refused
    } cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", "00112233445566778899aabbccddeeff"},
        {"00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeeff"},
        {"example", "feb54431301b52bba6dde1e93e81bb9e"},
        {"my-secret", "b9f12ac7df47441f881a5150a90e5624"},
        {"", nullptr},
        {"0123456789012345678901234567890", nullptr},      // 31
        {"00112233-4455-6677-8899-aabbccddeeff0", nullptr}, // 37
        {"00112233-4455-6677-8899-aabbccddeefg", nullptr},
        {"0011223-34455-6677-8899-aabbccddeeff", nullptr},
    };
    for (const auto& c : cases) {
        auto id = parseUserId(c.text);
        ASSERT_EQ(id.ok(), c.bytes != nullptr) << c.text;
        if (id.ok()) {
            EXPECT_EQ(hex(*id), c.bytes) << c.text;
        }
    }
}

TEST(VlessResponse, HeaderThenPayload) {
    // The second header byte counts extra bytes to skip, so the payload starts at 2 plus that
    // count: "00 02 0a 00 41" has it at 4. A nonzero first byte fails, and a header cut short asks
    // for more.
    struct Case {
        const char* bytes;
        ResponseReader::Status status;
        std::size_t payloadAt;
    } cases[] = {
        {"00 00 41 42", ResponseReader::Status::done, 2},
        {"00 02 0a 00 41", ResponseReader::Status::done, 4},
        {"48 54 54 50", ResponseReader::Status::failed, 0},
        {"00", ResponseReader::Status::needMore, 0},
        {"00 03 01", ResponseReader::Status::needMore, 0},
    };
    for (const auto& c : cases) {
        Bytes in = unhex(c.bytes);
        // Whole, and one byte at a time.
        ResponseReader whole;
        std::size_t used = 0;
        EXPECT_EQ(whole.feed(in.data(), in.size(), used), c.status) << c.bytes;
        if (c.status == ResponseReader::Status::done) {
            EXPECT_EQ(used, c.payloadAt) << c.bytes;
        }
        ResponseReader bytewise;
        std::size_t total = 0;
        // Stops once the reader has decided, so payload bytes are not fed to it and the sum of
        // used equals the header length.
        for (std::size_t i = 0; i < in.size() && bytewise.status() == ResponseReader::Status::needMore; ++i) {
            bytewise.feed(&in[i], 1, used);
            total += used;
        }
        EXPECT_EQ(bytewise.status(), c.status) << c.bytes;
        if (c.status == ResponseReader::Status::done) {
            EXPECT_EQ(total, c.payloadAt) << c.bytes;
        }
    }
}

TEST(VlessUdp, FramingSurvivesAnySplit) {
    const Bytes query = unhex("abcd01000001000000000000076578616d706c6503636f6d0000010001");
    Bytes stream;
    ASSERT_TRUE(appendDatagram(stream, query.data(), query.size()));
    // The query is 29 bytes long, which is 0x001d in the two-byte length, high byte first.
    EXPECT_EQ(hex(Bytes(stream.begin(), stream.begin() + 2)), "001d");
    Bytes big(maxUdpPayload, 0x77);
    ASSERT_TRUE(appendDatagram(stream, big.data(), big.size()));
    stream.push_back(0);  // a zero-length frame yields nothing
    stream.push_back(0);
    const Bytes one{0x42};
    ASSERT_TRUE(appendDatagram(stream, one.data(), one.size()));
    // An empty and an oversize datagram are refused. The loop below still expects exactly three
    // datagrams, so a refused call must not leave a broken frame in the stream.
    EXPECT_FALSE(appendDatagram(stream, big.data(), 0));
    Bytes tooBig(maxUdpPayload + 1);
    EXPECT_FALSE(appendDatagram(stream, tooBig.data(), tooBig.size()));

    // The first frame takes 2 + 29 = 31 bytes. Cuts 1 to 3 fall inside and just after its length,
    // 31 is its exact end, and 32 and 33 do the same to the next length. The last cut holds back
    // only the final byte.
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{31}, std::size_t{32},
                            std::size_t{33}, std::size_t{8000}, stream.size() - 1}) {
        DatagramReader reader;
        std::vector<Bytes> got;
        Bytes d;
        reader.feed(stream.data(), cut);
        // Drains what is complete before the rest arrives, so the reader must keep a partial frame
        // after next has returned false.
        while (reader.next(d)) {
            got.push_back(d);
        }
        reader.feed(stream.data() + cut, stream.size() - cut);
        while (reader.next(d)) {
            got.push_back(d);
        }
        ASSERT_EQ(got.size(), 3u) << cut;
        EXPECT_EQ(got[0], query);
        EXPECT_EQ(got[1], big);
        EXPECT_EQ(got[2], one);
    }
}

}  // namespace
}  // namespace orsan::vless
