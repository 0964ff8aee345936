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
        {Command::mux, "xtls-rprx-vision", "", 0,
         "00 00112233445566778899aabbccddeeff 12 0a10 78746c732d727072782d766973696f6e 03"},
        {Command::mux, "", "", 0, "00 00112233445566778899aabbccddeeff 00 03"},
    };
    for (const auto& c : cases) {
        Request r{*parseUserId(exampleId), c.flow, c.command, c.host, c.port};
        auto out = encodeRequest(r);
        ASSERT_TRUE(out.ok()) << c.host;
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
    struct Case {
        const char* text;
        const char* bytes;  // nullptr: refused
    } cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", "00112233445566778899aabbccddeeff"},
        {"00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeeff"},
        {"example", "feb54431301b52bba6dde1e93e81bb9e"},
        {"my-secret", "b9fedf3bab025906b6dec5b0af9884b4"},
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

const char* const dnsQuery = "abcd01000001000000000000076578616d706c6503636f6d0000010001";

// The notes' XUDP frames (session 0) and the same forms on other sessions and addresses.
TEST(VlessMux, DatagramFrames) {
    const Bytes query = unhex(dnsQuery);
    GlobalId gid{1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        MuxDatagram meta;
        const char* bytes;  // without the datagram
    } cases[] = {
        {{0, true, {}, "1.1.1.1", 53}, "0014 0000 01 01 02 0035 01 01010101 0000000000000000 001d"},
        {{0, false, {}, "1.1.1.1", 53}, "000c 0000 02 01 02 0035 01 01010101 001d"},
        {{7, true, gid, "1.1.1.1", 53}, "0014 0007 01 01 02 0035 01 01010101 0102030405060708 001d"},
        {{0x1234, false, {}, "2001:db8::1", 443},
         "0018 1234 02 01 02 01bb 03 20010db8000000000000000000000001 001d"},
        {{2, false, {}, "dns.example", 53}, "0014 0002 02 01 02 0035 02 0b 646e732e6578616d706c65 001d"},
    };
    for (const auto& c : cases) {
        Bytes out;
        ASSERT_TRUE(appendMuxDatagram(out, c.meta, query.data(), query.size())) << c.bytes;
        Bytes want = unhex(c.bytes);
        want.insert(want.end(), query.begin(), query.end());
        EXPECT_EQ(hex(out), hex(want)) << c.bytes;
    }
    Bytes end;
    appendMuxEnd(end, 0x0102);
    EXPECT_EQ(hex(end), "0004010203" "00");

    Bytes out{0xee};
    MuxDatagram ok{1, false, {}, "1.1.1.1", 53};
    Bytes big(maxMuxPayload + 1);
    EXPECT_FALSE(appendMuxDatagram(out, ok, big.data(), big.size()));
    EXPECT_FALSE(appendMuxDatagram(out, ok, query.data(), 0));
    MuxDatagram badHost{1, false, {}, "bad host", 53};
    EXPECT_FALSE(appendMuxDatagram(out, badHost, query.data(), query.size()));
    EXPECT_EQ(out, Bytes{0xee}) << "a refused frame leaves nothing behind";
    EXPECT_TRUE(appendMuxDatagram(out, ok, big.data(), maxMuxPayload));
}

// What a server sends: replies with and without their source, a keep-alive with data to
// skip, an End; cut at every offset the reader yields the same frames.
TEST(VlessMux, ReaderSurvivesAnySplit) {
    const Bytes stream = unhex(
        "000c 0001 02 01 02 0035 01 01010101 0003 616263"            // from 1.1.1.1:53
        "0014 0002 02 01 02 0035 02 0b 646e732e6578616d706c65 0001 78"  // from a name
        "0018 0003 02 01 02 01bb 03 20010db8000000000000000000000001 0002 7979"
        "0004 0001 02 01 0000"                                        // no source, empty
        "0004 0001 04 01 0002 0000"                                   // keep-alive with data
        "0004 0002 02 00"                                             // keep without data
        "0004 0003 03 00");                                           // End
    struct Want {
        std::uint16_t session;
        MuxStatus status;
        const char* host;  // "" without a source
        std::uint16_t port;
        std::string data;
        bool hasData;
    } want[] = {
        {1, MuxStatus::keep, "1.1.1.1", 53, "abc", true},
        {2, MuxStatus::keep, "dns.example", 53, "x", true},
        {3, MuxStatus::keep, "2001:db8::1", 443, "yy", true},
        {1, MuxStatus::keep, "", 0, "", true},
        {1, MuxStatus::keepAlive, "", 0, std::string(2, '\0'), true},
        {2, MuxStatus::keep, "", 0, "", false},
        {3, MuxStatus::end, "", 0, "", false},
    };
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        MuxReader reader;
        std::vector<MuxFrame> got;
        MuxFrame f;
        for (auto [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, stream.size()}}) {
            reader.feed(stream.data() + from, to - from);
            MuxReader::Status st;
            while ((st = reader.next(f)) == MuxReader::Status::frame) got.push_back(f);
            ASSERT_EQ(st, MuxReader::Status::needMore) << cut;
        }
        ASSERT_EQ(got.size(), std::size(want)) << cut;
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "cut " << cut << " frame " << i);
            EXPECT_EQ(got[i].session, want[i].session);
            EXPECT_EQ(got[i].status, want[i].status);
            EXPECT_EQ(got[i].hasAddress, *want[i].host != 0);
            EXPECT_EQ(got[i].host, want[i].host);
            EXPECT_EQ(got[i].port, want[i].port);
            EXPECT_EQ(got[i].hasData, want[i].hasData);
            EXPECT_EQ(std::string(got[i].data.begin(), got[i].data.end()), want[i].data);
        }
    }
}

TEST(VlessMux, ReaderRefusesBadMetadata) {
    const char* cases[] = {
        "0003 0001 02",                      // shorter than session id, status, option
        "0201 0001 02 01",                   // metadata over 512 bytes
        "0008 0001 02 01 02 0035 09 00 0000",  // unknown address type
        "0009 0001 02 01 02 0035 02 00 0000",  // empty domain
        "000c 0001 02 01 02 0035 02 03 2f2f2f 0000",  // not a host name
        "0009 0001 02 01 02 0035 01 0a 0000",  // address cut by the metadata length
    };
    for (const char* c : cases) {
        Bytes in = unhex(c);
        // A good frame after the bad one is not taken: the stream has no boundaries left.
        appendMuxEnd(in, 1);
        MuxReader reader;
        reader.feed(in.data(), in.size());
        MuxFrame f;
        EXPECT_EQ(reader.next(f), MuxReader::Status::failed) << c;
        EXPECT_EQ(reader.next(f), MuxReader::Status::failed) << c;
    }
}

}  // namespace
}  // namespace orsan::vless
