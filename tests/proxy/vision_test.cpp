/*
 * Checks the padding layer in both directions: Writer wraps outgoing bytes in frames until it ends
 * padding, and Reader strips the frames again. A frame is a command byte, two-byte content and
 * padding lengths, the content and the padding; the first frame of a stream has the 16-byte user
 * id in front. A TrafficState accompanies each Writer or Reader and keeps what was learned from
 * the inner TLS, which settles whether padding ends with a switch to raw bytes. Some tests script
 * the random draws to compare exact bytes, others use system randomness and check ranges.
 */
#include "proxy/vision/vision.h"

#include <gtest/gtest.h>

#include <random>

#include "hex.h"
#include "scripted_random.h"

namespace orsan::vision {
namespace {

using testhex::hex;
using testhex::unhex;
using testrandom::ScriptedRandom;

const UserId kUuid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// The step of 7 is odd, so the pattern repeats only after 256 bytes and a lost, doubled or shifted
// byte shows up in comparisons.
Bytes filled(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// A TLS record of the given type whose body is n bytes (with a handshake type for 0x16).
Bytes record(std::uint8_t type, std::size_t n, std::uint8_t handshake = 0) {
    // The length field has 16 bits, so n must stay below 65536. A body of 300 gives 01 2c and a
    // record of 305 bytes.
    Bytes r{type, 0x03, 0x03, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    Bytes body = filled(n, type);
    if (type == 0x16 && n > 0) body[0] = handshake;
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

Bytes clientHello(std::size_t total) {
    // The 5 is the record header, so total is the size of the whole record and must be at least 5,
    // or the subtraction wraps. 517 gives a body of 512.
    Bytes r = record(0x16, total - 5, 0x01);
    r[2] = 0x01;  // record version 03 01, as browsers send it
    return r;
}

// A ServerHello record selecting cipher; tls13 adds supported_versions 0x0304.
Bytes serverHello(std::uint16_t cipher, bool tls13) {
    // The cipher suite lands at offset 76 of the finished record: 5 bytes of record header, 4 of
    // handshake header, 2 of version, 32 of random, 1 of session id length and 32 of session id.
    Bytes body{0x03, 0x03};
    Bytes random = filled(32, 0x40);
    body.insert(body.end(), random.begin(), random.end());
    body.push_back(32);
    Bytes sid = filled(32, 0x80);
    body.insert(body.end(), sid.begin(), sid.end());
    body.push_back(static_cast<std::uint8_t>(cipher >> 8));
    body.push_back(static_cast<std::uint8_t>(cipher));
    body.push_back(0);
    // A key_share extension: length 0x24 is 36, made of the group (2), the key length (2) and the
    // 32 key bytes added below. It is present for TLS 1.2 rows too, so only supported_versions
    // tells the two apart.
    Bytes ext = unhex("0033 0024 001d 0020") ;
    Bytes key = filled(32, 0xc0);
    ext.insert(ext.end(), key.begin(), key.end());
    if (tls13) {
        Bytes sv = unhex("002b 0002 0304");
        ext.insert(ext.end(), sv.begin(), sv.end());
    }
    body.push_back(static_cast<std::uint8_t>(ext.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(ext.size()));
    body.insert(body.end(), ext.begin(), ext.end());
    Bytes hs{0x02, 0, static_cast<std::uint8_t>(body.size() >> 8),
             static_cast<std::uint8_t>(body.size())};
    hs.insert(hs.end(), body.begin(), body.end());
    Bytes r{0x16, 0x03, 0x03, static_cast<std::uint8_t>(hs.size() >> 8),
            static_cast<std::uint8_t>(hs.size())};
    r.insert(r.end(), hs.begin(), hs.end());
    return r;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The derived frame examples of the protocol notes, random draws fixed to their r values:
// the header bytes, the content, and zero padding of the stated length.
TEST(VisionFrames, WriterProducesTheDerivedExamples) {
    Bytes hello = clientHello(517);
    Bytes app = record(0x17, 37);  // 42 bytes
    Bytes xudp = unhex(
        "0014 0000 01 01 02 0035 0101010101 0000000000000000 001d"
        "abcd01000001000000000000076578616d706c6503636f6d0000010001");
    ASSERT_EQ(xudp.size(), 53u);
    // In the three long rows the padding is 900 minus the content length plus r: 900 - 517 + 100 =
    // 483, 900 - 42 + 250 = 1108 and 900 - 0 + 123 = 1023. In the short row it is r itself, 37.
    struct Row {
        const char* name;
        std::vector<Bytes> before;  // earlier writes
        bool tls13Reply;            // the server's TLS 1.3 ServerHello seen before `input`
        Bytes input;
        std::uint32_t r;
        std::string header;
        std::size_t padding;
    };
    const Row rows[] = {
        {"first frame, ClientHello", {}, false, hello, 100,
         "00112233445566778899aabbccddeeff 00 0205 01e3", 483},
        {"direct frame, one application record", {hello}, true, app, 250, "02 002a 0454", 1108},
        {"padding-only first frame", {}, false, {}, 123,
         "00112233445566778899aabbccddeeff 00 0000 03ff", 1023},
        {"XUDP frame, short padding", {}, false, xudp, 37,
         "00112233445566778899aabbccddeeff 00 0035 0025", 37},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TrafficState state(kUuid);
        ScriptedRandom rnd;
        Writer w(state, rnd);
        for (auto& b : row.before) w.write(b.data(), b.size());
        if (row.tls13Reply) {
            Bytes sh = serverHello(0x1301, true);
            state.filter(sh.data(), sh.size());
        }
        // Queued only after the earlier writes, so that they cannot use up the draw meant for the
        // frame being compared.
        rnd.push32(row.r);
        Writer::Output out = w.write(row.input.data(), row.input.size());
        EXPECT_FALSE(out.raw);
        Bytes expected = concat({unhex(row.header), row.input, Bytes(row.padding, 0)});
        EXPECT_EQ(hex(out.bytes), hex(expected));

        // The reader gives back exactly the content.
        TrafficState peer(kUuid);
        Reader reader(peer);
        Bytes payload;
        // A row with earlier writes yields a frame without the user id, which a new Reader needs
        // at the start of its stream, so such a row skips the read-back.
        Bytes stream = row.before.empty() ? out.bytes : Bytes{};
        if (stream.empty()) continue;
        EXPECT_EQ(reader.feed(stream.data(), stream.size(), payload), Reader::Status::ok);
        EXPECT_EQ(payload, row.input);
    }
}

// Which command each write ends padding with, and how long the padding is, by what the
// server's hello says.
TEST(VisionFrames, WriterDecisionsFollowTheInnerTraffic) {
    // Version alone does not allow the switch: 0x1305 comes with TLS 1.3 and still has to end with
    // Command::end, as TLS 1.2 does.
    struct Row {
        const char* name;
        std::uint16_t cipher;
        bool tls13;
        Command last;
        bool rawAfter;
    };
    const Row rows[] = {
        {"TLS 1.3 AES-128-GCM", 0x1301, true, Command::direct, true},
        {"TLS 1.3 ChaCha20", 0x1303, true, Command::direct, true},
        {"TLS 1.3 CCM_8", 0x1305, true, Command::end, false},
        {"TLS 1.2", 0xc02f, false, Command::end, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TrafficState state(kUuid);
        Writer w(state, tls::systemRandom());
        Bytes hello = clientHello(517);
        auto out = w.write(hello.data(), hello.size());
        // 21 is the 16-byte user id plus the 5-byte frame header; the check stops the test before
        // the header bytes are indexed.
        ASSERT_GE(out.bytes.size(), 21u + 517);
        EXPECT_EQ(out.bytes[16], 0x00);
        // Behind the user id, byte 16 is the command, 17 and 18 the content length, 19 and 20 the
        // padding length. Long padding fills content and padding together to 900 up to 1399 bytes.
        std::size_t total = 517 + (std::size_t(out.bytes[19]) << 8 | out.bytes[20]);
        EXPECT_TRUE(total >= 900 && total < 1400) << total;

        Bytes sh = serverHello(row.cipher, row.tls13);
        state.filter(sh.data(), sh.size());
        // The server's hello has told the filter what it needs, so it has no packets left to
        // inspect.
        EXPECT_EQ(state.packetsToFilter(), 0);

        // CCS and Finished: not whole application records, so still a long 00 frame.
        Bytes finished = concat({unhex("140303000101"), record(0x17, 53)});
        out = w.write(finished.data(), finished.size());
        // The user id is gone after the first frame, so the command is at byte 0. An output too
        // short for a header is read as 0xff and fails here instead of being indexed.
        ASSERT_EQ(out.bytes.size() >= 5 ? out.bytes[0] : 0xff, 0x00);
        total = finished.size() + (std::size_t(out.bytes[3]) << 8 | out.bytes[4]);
        EXPECT_TRUE(total >= 900 && total < 1400) << total;
        EXPECT_TRUE(w.padding());

        // Two whole application records: the last frame of padding, long.
        Bytes data = concat({record(0x17, 300), record(0x17, 40)});
        out = w.write(data.data(), data.size());
        // The frame that announces the switch is itself still framed; raw output can begin only
        // with the next write.
        EXPECT_FALSE(out.raw);
        EXPECT_EQ(out.bytes[0], static_cast<std::uint8_t>(row.last));
        total = data.size() + (std::size_t(out.bytes[3]) << 8 | out.bytes[4]);
        EXPECT_TRUE(total >= 900 && total < 1400) << total;
        EXPECT_FALSE(w.padding());
        EXPECT_EQ(w.direct(), row.rawAfter);

        // Afterwards the bytes go unchanged: raw on TCP, or unframed in the outer TLS.
        Bytes later = record(0x17, 5000);
        out = w.write(later.data(), later.size());
        EXPECT_EQ(out.raw, row.rawAfter);
        EXPECT_EQ(out.bytes, later);
    }
}

TEST(VisionFrames, PlainTrafficUsesShortPaddingAndEndsWithoutSwitching) {
    TrafficState state(kUuid);
    Writer w(state, tls::systemRandom());
    std::string request = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
    std::vector<Command> commands;
    bool unframed = false;
    for (int i = 0; i < 12; ++i) {
        auto out = w.write(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
        ASSERT_FALSE(out.raw);
        // The write that produces the end frame already leaves padding() false, but its command is
        // not in the list yet, so it is still parsed as a frame below. Only writes after it come
        // here, where the bytes must be the bare request.
        if (!w.padding() && commands.size() && commands.back() == Command::end) {
            EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.end()), request);
            unframed = true;
            continue;
        }
        // The first frame has the 16-byte user id before its command.
        std::size_t at = commands.empty() ? 16 : 0;
        commands.push_back(static_cast<Command>(out.bytes[at]));
        std::size_t padding = std::size_t(out.bytes[at + 3]) << 8 | out.bytes[at + 4];
        EXPECT_LT(padding, 256u);
        EXPECT_EQ(out.bytes.size(), at + 5 + request.size() + padding);
    }
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands.back(), Command::end);
    for (std::size_t i = 0; i + 1 < commands.size(); ++i) EXPECT_EQ(commands[i], Command::padding);
    EXPECT_TRUE(unframed);
    EXPECT_FALSE(w.direct());
}

// A write of 8192 bytes or more is framed in pieces that each fit the peer's buffer,
// and the reader puts them back together.
TEST(VisionFrames, LargeWritesAreSplitAndReassembled) {
    TrafficState state(kUuid);
    Writer w(state, tls::systemRandom());
    Bytes hello = clientHello(517);
    Bytes all = w.write(hello.data(), hello.size()).bytes;
    // Marks where the frames of the big write begin, so that the walk below skips the hello's
    // frame and its user id.
    std::size_t at = all.size();
    Bytes big = concat({record(0x16, 6000, 0x0b), record(0x16, 9000, 0x0b)});
    Bytes out = w.write(big.data(), big.size()).bytes;
    all.insert(all.end(), out.begin(), out.end());
    TrafficState peer(kUuid);
    Reader r(peer);
    Bytes payload;
    ASSERT_EQ(r.feed(all.data(), all.size(), payload), Reader::Status::ok);
    EXPECT_EQ(payload, concat({hello, big}));
    EXPECT_GE(out.size(), 5u * 3);
    while (at < all.size()) {
        std::size_t content = std::size_t(all[at + 1]) << 8 | all[at + 2];
        std::size_t padding = std::size_t(all[at + 3]) << 8 | all[at + 4];
        EXPECT_LE(content, maxFrameContent);
        // 21 counts the user id as well as the header, though these frames carry no id, so the
        // limit is stricter here than the frame's real size.
        EXPECT_LE(21 + content + padding, 8192u);
        at += 5 + content + padding;
    }
    // Landing exactly on the end shows that the lengths in the headers account for every byte
    // written.
    EXPECT_EQ(at, all.size());
}

// A model stream of padding frames, a direct frame and raw bytes behind it, cut at every
// point and at random: the payload is the contents followed by the tail, and the switch
// shows in the chunk where the direct frame ends.
TEST(VisionReader, AnyChunkingGivesTheContentsAndTheTail) {
    Bytes stream, contents;
    std::size_t frameEnd = 0;
    // Appends a frame to stream and its bare content to contents, so the expected payload grows
    // along with the input. The user id goes in only when uuid is set, which is the first frame.
    auto add = [&](Command c, std::size_t n, std::size_t padding, bool uuid) {
        Bytes content = filled(n, static_cast<std::uint8_t>(n));
        appendFrame(stream, uuid ? &kUuid : nullptr, c, content.data(), n, padding);
        contents.insert(contents.end(), content.begin(), content.end());
    };
    add(Command::padding, 517, 483, true);
    // A frame of nothing but its 5 header bytes; together with the one-byte frame below it tests
    // the moves between header, content and padding at their shortest.
    add(Command::padding, 0, 0, false);
    add(Command::padding, 3000, 17, false);
    add(Command::padding, 1, 0, false);
    add(Command::direct, 42, 1108, false);
    frameEnd = stream.size();
    Bytes tail = filled(700, 0x33);
    Bytes whole = concat({stream, tail});
    Bytes expected = concat({contents, tail});

    auto run = [&](const std::vector<std::size_t>& cuts) {
        TrafficState state(kUuid);
        Reader r(state);
        Bytes payload;
        std::size_t prev = 0;
        bool switched = false;
        // One round more than there are cuts: the last one takes the piece from the final cut to
        // the end of the stream.
        for (std::size_t i = 0; i <= cuts.size(); ++i) {
            std::size_t next = i < cuts.size() ? cuts[i] : whole.size();
            // After the switch the caller takes the bytes as they are and no longer calls feed.
            // Tail bytes sharing a chunk with the end of the direct frame must come out of that
            // feed call itself.
            if (switched) {
                payload.insert(payload.end(), whole.begin() + prev, whole.begin() + next);
            } else {
                auto s = r.feed(whole.data() + prev, next - prev, payload);
                ASSERT_NE(s, Reader::Status::failed);
                if (s == Reader::Status::switched) {
                    // The direct frame ends at 5209. Cut there, the first chunk must report the
                    // switch; cut at 5208, the second must, although one byte of padding is all it
                    // adds to the frame.
                    EXPECT_GE(next, frameEnd);
                    EXPECT_LT(prev, frameEnd);
                    switched = true;
                }
            }
            prev = next;
        }
        EXPECT_TRUE(switched);
        EXPECT_TRUE(r.direct());
        EXPECT_TRUE(payload == expected);
    };
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        run({cut});
        // A failed ASSERT inside run leaves only the lambda, so the test has to stop itself here.
        if (HasFailure()) return;
    }
    // The fixed seed repeats the same cuts on every run, so a failing round can be reproduced.
    std::mt19937 gen(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0;;) {
            // Steps of 1 to 600 bytes, so no chunk is empty and the longer frames are spread over
            // several chunks.
            at += 1 + gen() % 600;
            if (at >= whole.size()) break;
            cuts.push_back(at);
        }
        run(cuts);
        if (HasFailure()) return;
    }
}

TEST(VisionReader, BadStreamsFail) {
    Bytes content = filled(10, 1);
    struct Row {
        const char* name;
        Bytes stream;
        Reader::Status status;
        std::size_t payload;
    };
    Bytes good;
    appendFrame(good, &kUuid, Command::end, content.data(), content.size(), 5);
    Bytes wrongUuid = good;
    wrongUuid[3] ^= 1;
    Bytes badCommand = good;
    badCommand[16] = 0x03;
    // 20 bytes are one short of the user id and header, so the reader waits and reports ok. In the
    // second row the 10 content bytes and the 3 plain bytes behind the end frame make a payload of
    // 13, without the 5 of padding.
    const Row rows[] = {
        {"first 20 bytes: nothing yet", Bytes(good.begin(), good.begin() + 20), Reader::Status::ok,
         0},
        {"whole end frame and plain bytes after it", concat({good, {1, 2, 3}}),
         Reader::Status::ok, 13},
        {"another user id", wrongUuid, Reader::Status::failed, 0},
        {"unknown command", badCommand, Reader::Status::failed, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TrafficState state(kUuid);
        Reader r(state);
        Bytes payload;
        EXPECT_EQ(r.feed(row.stream.data(), row.stream.size(), payload), row.status);
        EXPECT_EQ(payload.size(), row.payload);
    }
}

// The reader feeds what it unpads to the shared filter: the server's hello seen whole on
// the downstream allows our upstream to switch. A hello cut before its cipher suite
// leaves the suite unknown, and so no switch.
TEST(VisionReader, ServerHelloThroughTheReaderEnablesDirect) {
    // A cut at 0 makes the first feed empty and gives the whole hello to the second. A cut at 30
    // leaves 30 - 21 = 9 bytes of the hello in the first chunk, far short of the cipher suite at
    // offset 76.
    for (std::size_t cut : {std::size_t(0), std::size_t(30)}) {
        SCOPED_TRACE(cut);
        TrafficState state(kUuid);
        Reader r(state);
        Bytes sh = serverHello(0x1302, true);
        Bytes stream;
        appendFrame(stream, &kUuid, Command::padding, sh.data(), sh.size(), 700);
        Bytes payload;
        ASSERT_EQ(r.feed(stream.data(), cut, payload), Reader::Status::ok);
        ASSERT_EQ(r.feed(stream.data() + cut, stream.size() - cut, payload), Reader::Status::ok);
        EXPECT_EQ(payload, sh);
        // The payload is the same for both cuts; only what the filter could learn differs. It has
        // stopped looking in both cases, so the cut hello gets no second chance.
        EXPECT_EQ(state.enableDirect(), cut == 0);
        EXPECT_EQ(state.packetsToFilter(), 0);
    }
}

}  // namespace
}  // namespace orsan::vision
