/*
 * Checks the REALITY client from two sides. The example tests script the random draws and the
 * clock, so the hello, auth key, sealed session id and certificate can be compared with fixed
 * values that belong together and have to be changed together. The layout tests build hellos from
 * system randomness instead; parseHello splits each record into views, and the test compares them
 * with the expected layout of the profile. It then plays the server, deriving the auth key from
 * the client's X25519 share and opening the session id with it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "hex.h"
#include "proxy/reality/reality.h"
#include "proxy/tls/mlkem.h"
#include "proxy/tls/texts.h"
#include "scripted_random.h"

namespace orsan::reality {
namespace {

using testhex::hex;
using testhex::unhex;
using testrandom::ScriptedRandom;

// The worked example of the protocol notes (computed outside this code base).
const char* const expectedHello =
    "010001ee0303000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2041c2cddcfb63c2ad7cfd"
    "6829e200b2bda48413874d9bf3e4b15cb1f1ab29d25300207a7a130113021303c02bc02fc02cc030cca9cca8c013c014009c"
    "009d002f0035010001852a2a000000000014001200000f7777772e6578616d706c652e636f6d00170000ff01000100000a00"
    "0a00084a4a001d00170018000b00020100002300000010000e000c02683208687474702f312e31000500050100000000000d"
    "0012001004030804040105030805050108060601001200000033002b00294a4a000100001d0020358072d6365880d1aeea32"
    "9adf9121383851ed21a28e3b75e965d0d2cd166254002d00020101002b0007065a5a03040303001b0003020002446900050"
    "003026832fe0d00ba00000100014200207b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f130090"
    "00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc030a11181f262d343b42495057"
    "5e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f767d848b9299a0a7aeb5bc"
    "c3cad1d8dfe6edf4fb020910171e252c333a41484f565d646b727980878e959ca3aab1b8bfc6cdd4dbe2e99a9a000100";
const char* const expectedAuthKey = "089d987337691aa1e83e6ada13c842c209ca72aded620c60b9f18c5ee82a9d05";
// These 32 bytes also stand in expectedHello at offset 39: 16 bytes of ciphertext, then the
// 16-byte GCM tag.
const char* const expectedSealed = "41c2cddcfb63c2ad7cfd6829e200b2bda48413874d9bf3e4b15cb1f1ab29d253";
const char* const certPublicKey = "17cb79fb2b4120f2b1ec65e4198d6e08b28e813feb01e4a400839b85e18080ce";
// 178 bytes of DER: the public key is bytes 72 to 103 and the signature field the last 64, from
// 114. That field holds the HMAC of the public key under expectedAuthKey, not an Ed25519
// signature, so a new key of either kind changes it.
const char* const expectedCertificate =
    "3081af3063a003020102020100300506032b657030003022180f30303031303130313030"
    "303030305a180f30303031303130313030303030305a3000302a300506032b6570032100"
    "17cb79fb2b4120f2b1ec65e4198d6e08b28e813feb01e4a400839b85e18080ce300506032b"
    "65700341005e6c9b24818cad4c55fbace5e1647fbdb9b06bbbeb99b000bf400b6704129de7"
    "d31ffcdb4672eb3573e9f46f3df3f85617167d458ca2a44171722137bd3dc48b";

// Half-open: range(0x20, 0x40) gives the 32 bytes 0x20 to 0x3f.
Bytes range(int from, int to) {
    Bytes b;
    for (int i = from; i < to; ++i) {
        b.push_back(static_cast<std::uint8_t>(i));
    }
    return b;
}

// The draws that give the example: fixed random and key, the five GREASE values, no
// change of order, then the ECH choices.
void scriptExample(ScriptedRandom& rnd) {
    rnd.push(range(0x00, 0x20));
    rnd.push(range(0x20, 0x40));
    // A drawn byte keeps its high nibble, gets 0xa as the low one and is doubled: 0x70 becomes
    // cipher suite 7a7a. The others give group 4a4a, first extension 2a2a, last extension 9a9a and
    // version 5a5a.
    for (std::uint8_t g : {0x70, 0x40, 0x20, 0x90, 0x50}) {
        rnd.pushByte(g);
    }
    // Fifteen draws for the sixteen extensions between the two GREASE ones, from the last position
    // down; position 1 needs none.
    for (std::uint32_t i = 16; i >= 2; --i) {
        rnd.push32(i - 1);  // partner of position i is 1 + (i - 1): itself
    }
    rnd.pushByte(0);     // AEAD 0x0001
    rnd.pushByte(0x42);  // config id
    // A private key, so the run of 0x11 does not show in the hello; its public half, starting
    // 7b4e909b, is sent as the ECH encapsulated key.
    rnd.push(Bytes(32, 0x11));
    rnd.pushByte(0);  // P = 144
    Bytes payload;
    for (int i = 0; i < 144; ++i) {
        // The cast keeps the value modulo 256: i = 37 gives 259, stored as 3.
        payload.push_back(static_cast<std::uint8_t>(7 * i));
    }
    rnd.push(payload);
}

// Dereferencing the parse results relies on these three texts being valid. The profile keeps its
// default, so a test that needs a certain layout has to set it.
Settings exampleSettings() {
    Settings s;
    s.serverName = "www.example.com";
    s.publicKey = *parsePublicKey("eaYx7t4b-cmPEgMs3q3Q56B5OY_HhriMyEbsia-FpRo");
    s.shortId = *parseShortId("0123456789abcdef");
    s.version = *parseVersion("26.7.28");
    return s;
}

// The length agrees with the formula used in ProfileLayout: 344 + 15 bytes of host name + 144 of
// ECH payload = 503.
TEST(RealityExample, ClientHelloByteForByte) {
    EXPECT_EQ(hex(exampleSettings().publicKey), "79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a");
    ScriptedRandom rnd;
    scriptExample(rnd);
    Settings settings = exampleSettings();
    // The expected bytes carry ALPS as 0x4469 and no 0x11ec group, which is the chrome120 layout.
    settings.profile = tls::HelloProfile::chrome120;
    // The time is sealed into the session id, so a running clock would change those 32 bytes.
    Client client(settings, rnd, [] { return 0x6a000000u; });
    client.tls().start();
    EXPECT_EQ(rnd.left(), 0u);
    const tls::RecordBytes& out = client.tls().output();
    ASSERT_EQ(out.size(), 503u);
    // Handshake record, version 0x0301, length 0x01f2 = 498, which is 503 less this 5-byte header.
    EXPECT_EQ(hex(ByteView(out).first(5)), "16030101f2");
    EXPECT_EQ(hex(ByteView(out).subspan(5)), expectedHello);
    EXPECT_EQ(hex(client.hooks().authKeyValue()), expectedAuthKey);
    EXPECT_EQ(hex(ByteView(out).subspan(5 + tls::sessionIdOffset, 32)), expectedSealed);
}

// Rebuilds the session id step by step, so a mismatch in the full hello can be traced to the key
// exchange, the key derivation, the plaintext or the sealing.
TEST(RealityExample, SessionIdSteps) {
    X25519Key clientPrivate{};
    auto cp = range(0x20, 0x40);
    std::copy(cp.begin(), cp.end(), clientPrivate.begin());
    EXPECT_EQ(hex(tls::x25519Public(clientPrivate)), "358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254");
    X25519Key shared{};
    ASSERT_TRUE(tls::x25519(clientPrivate, exampleSettings().publicKey, shared));
    EXPECT_EQ(hex(shared), "04c304fb1ca83cee75e206344231f33797e07d9929db670994b7c6fbeb1dc255");
    // range(0, 32) equals the random field scripted for the hello, which is why the same
    // expectedAuthKey has to come out.
    Bytes key = authKey(shared, range(0, 32));
    EXPECT_EQ(hex(key), expectedAuthKey);
    // 26.7.28 becomes 1a 07 1c, followed by a zero byte, the time in four big-endian bytes and the
    // 8-byte short id: 16 bytes together.
    auto plain = sessionIdPlaintext(*parseVersion("26.7.28"), 0x6a000000, *parseShortId("0123456789abcdef"));
    EXPECT_EQ(hex(plain), "1a071c006a0000000123456789abcdef");

    // The server's side: open bytes 39..70 with the AAD of the zeroed message.
    Bytes hello = unhex(expectedHello);
    // Offset 39 is message type 1 + length 3 + version 2 + random 32 + session id length 1.
    Bytes sealed(hello.begin() + 39, hello.begin() + 71);
    // The sealed bytes cannot be part of their own authenticated data, so both sides use the
    // message with this field zeroed. The copy above has to be taken first.
    std::fill(hello.begin() + 39, hello.begin() + 71, 0);
    tls::Aead aead(tls::AeadAlg::aes256gcm, key);
    // The nonce is bytes 26 to 37, the last 12 of the random field. Opening works in place and
    // leaves the 16 plaintext bytes at the front of sealed.
    ASSERT_TRUE(aead.open(ByteView(hello).subspan(26, 12), hello, sealed.data(), sealed.size()));
    EXPECT_EQ(hex(ByteView(sealed).first(16)), hex(plain));
}

TEST(RealityExample, TemporaryCertificate) {
    const Bytes key = unhex(expectedAuthKey);
    const Bytes pub = unhex(certPublicKey);
    EXPECT_EQ(hex(certificateHmac(key, pub)),
              "5e6c9b24818cad4c55fbace5e1647fbdb9b06bbbeb99b000bf400b6704129de7"
              "d31ffcdb4672eb3573e9f46f3df3f85617167d458ca2a44171722137bd3dc48b");
    const Bytes der = unhex(expectedCertificate);
    EXPECT_TRUE(verifyTemporaryCertificate(der, key));

    Bytes flipped = der;
    // The last byte belongs to the signature field, so the DER structure stays intact and just the
    // HMAC comparison can fail.
    flipped.back() ^= 0x01;
    EXPECT_FALSE(verifyTemporaryCertificate(flipped, key));
    Bytes otherKey = key;
    otherKey[0] ^= 0x80;
    EXPECT_FALSE(verifyTemporaryCertificate(der, otherKey));
    Bytes notEd25519 = der;  // the SPKI OID 1.3.101.112 turned into 1.3.101.110 (X25519)
    // Stops the test if the constant's layout moves, since changing some other byte would prove
    // nothing about the OID.
    ASSERT_EQ(notEd25519[68], 0x70);
    notEd25519[68] = 0x6e;
    EXPECT_FALSE(verifyTemporaryCertificate(notEd25519, key));
    // The cut at 100 falls inside the public key, before the signature field.
    EXPECT_FALSE(verifyTemporaryCertificate(ByteView(der).first(100), key));
}

// Tries both sides of each parser's limits. A 32-byte key takes 43 unpadded base64url characters:
// 43 x 6 = 258 bits, while 42 characters give 252, short of the 256 needed.
TEST(RealitySettings, PublicKeyShortIdVersion) {
    struct Key {
        const char* text;
        bool ok;
    } keys[] = {
        {"eaYx7t4b-cmPEgMs3q3Q56B5OY_HhriMyEbsia-FpRo", true},
        {"eaYx7t4b-cmPEgMs3q3Q56B5OY_HhriMyEbsia-FpRo=", false},  // padded
        {"eaYx7t4b+cmPEgMs3q3Q56B5OY/HhriMyEbsia+FpRo", false},   // standard alphabet
        {"eaYx7t4b-cmPEgMs3q3Q56B5OY_HhriMyEbsia-FpR", false},    // 31 bytes and a bit
        {"eaYx7t4b-cmPEgMs3q3Q56B5OY_HhriMyEbsia-FpRoAA", false}, // 33 bytes
        {"", false},
    };
    for (const auto& k : keys) {
        auto r = parsePublicKey(k.text);
        EXPECT_EQ(r.ok(), k.ok) << k.text;
        if (!r.ok()) {
            EXPECT_EQ(r.error().text(), tls::texts::badPublicKey);
        }
    }
    // A short id is whole bytes of hex, 16 digits at most, in either case. A shorter one is filled
    // with zero bytes at the end: "ab" becomes ab00000000000000.
    struct Sid {
        const char* text;
        const char* bytes;  // nullptr: refused
    } sids[] = {
        {"", "0000000000000000"},
        {"ab", "ab00000000000000"},
        {"0123456789abcdef", "0123456789abcdef"},
        {"0123456789ABCDEF", "0123456789abcdef"},
        {"0123456789abcdef0", nullptr},
        {"abc", nullptr},
        {"zz", nullptr},
    };
    for (const auto& s : sids) {
        auto r = parseShortId(s.text);
        ASSERT_EQ(r.ok(), s.bytes != nullptr) << s.text;
        if (r.ok()) {
            EXPECT_EQ(hex(*r), s.bytes);
        }
    }
    auto v = parseVersion("26.3.27");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->x * 65536 + v->y * 256 + v->z, 26 * 65536 + 3 * 256 + 27);
    // Exactly three numbers are required, and each has to fit in one byte, hence the refusal of
    // 256.
    for (const char* bad : {"26.7", "26.7.256", "26..7", "a.b.c", "26.7.28.1", ""}) {
        EXPECT_FALSE(parseVersion(bad).ok()) << bad;
    }
}

// A server key of small order makes the shared secret zero, so anyone could compute the
// auth key and forge the certificate: refused before any connection.
TEST(RealitySettings, LowOrderServerKey) {
    // The keys are little-endian numbers, so "one" starts with 01 and p - 1 with ec.
    struct Key {
        const char* name;
        const char* hex;
        bool ok;
    } keys[] = {
        {"zero", "0000000000000000000000000000000000000000000000000000000000000000", false},
        {"one", "0100000000000000000000000000000000000000000000000000000000000000", false},
        {"order 8", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800", false},
        {"p - 1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"the example's key", "79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a", true},
    };
    for (const auto& k : keys) {
        X25519Key key{};
        const Bytes b = unhex(k.hex);
        std::copy(b.begin(), b.end(), key.begin());
        // An empty Failure means that the key was accepted.
        Failure f = checkServerKey(key);
        EXPECT_EQ(!f, k.ok) << k.name;
        if (f) {
            EXPECT_EQ(f->text(), tls::texts::weakPublicKey) << k.name;
        }
    }
}

// The body is a view, so the message it was read from has to outlive it.
struct Extension {
    std::uint16_t type;
    ByteView body;
};

// A GREASE value has two equal bytes ending in 0xa: 0x4a4a passes, while 0x4a5a fits the mask but
// fails the byte comparison.
bool isGrease(std::uint16_t v) {
    return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff);
}

// One hello record as the client sends it, taken apart.
struct ParsedHello {
    std::size_t recordLength = 0;
    // Owns the bytes that the extension bodies point into. Changing it, or copying the struct and
    // dropping the source, would leave those views dangling.
    Bytes message;
    std::vector<std::uint16_t> suites;
    std::vector<Extension> extensions;

    const Extension* find(std::uint16_t type) const {
        for (const auto& e : extensions) {
            if (e.type == type) return &e;
        }
        return nullptr;
    }
};

// The ASSERT macros return from this function alone, so the caller has to ask HasFatalFailure
// before using out. Requiring the readers to end up empty catches wrong length fields and trailing
// bytes.
void parseHello(const Bytes& record, ParsedHello& out) {
    tls::Reader rec(record);
    ASSERT_EQ(rec.u8(), 0x16);
    ASSERT_EQ(rec.u16(), 0x0301);
    ByteView message = rec.vector16();
    ASSERT_TRUE(rec.ok() && rec.empty());
    out.recordLength = record.size();
    // Copied before parsing goes on, so that the views refer to out and not to the caller's
    // record, which is a temporary in ProfileLayout.
    out.message.assign(message.begin(), message.end());
    tls::Reader m(out.message);
    ASSERT_EQ(m.u8(), tls::clientHello);
    ByteView body = m.vector24();
    ASSERT_TRUE(m.ok() && m.empty());
    tls::Reader r(body);
    ASSERT_EQ(r.u16(), 0x0303);
    r.bytes(32);
    ASSERT_EQ(r.vector8().size(), 32u);
    tls::Reader suites(r.vector16());
    while (suites.ok() && !suites.empty()) out.suites.push_back(suites.u16());
    ASSERT_EQ(hex(r.vector8()), "00");
    tls::Reader ext(r.vector16());
    ASSERT_TRUE(r.ok() && r.empty());
    while (ext.ok() && !ext.empty()) {
        std::uint16_t type = ext.u16();
        out.extensions.push_back({type, ext.vector16()});
    }
    ASSERT_TRUE(ext.ok());
}

struct Profile {
    const char* name;
    tls::HelloProfile profile;
    std::uint16_t alps;
    std::size_t fixedLength;  // the record's length is this + host name + ECH payload
};

// Many hellos of each profile as the client sends them, against the layout of the Chrome
// hello: GREASE in every slot (two different extension values, the group's the same in
// supported_groups and key_share), first and last extension fixed and the rest shuffled,
// the groups and shares of the profile, ALPS codepoint, ECH AEAD, no padding, the length
// formula; and REALITY's auth key from the stand-alone X25519 share.
TEST(RealityHello, ProfileLayout) {
    // The two lengths differ by 1222: the hybrid share adds 1216 key bytes plus 4 for group and
    // length, and its entry in supported_groups 2 more.
    const Profile profiles[] = {
        {"chrome133", tls::HelloProfile::chrome133, 0x44cd, 1566},
        {"chrome120", tls::HelloProfile::chrome120, 0x4469, 344},
    };
    X25519Key serverPrivate{};
    serverPrivate[0] = 0x40;
    serverPrivate[31] = 0x5f;
    for (const auto& p : profiles) {
        SCOPED_TRACE(p.name);
        const bool hybrid = p.profile == tls::HelloProfile::chrome133;
        // Collected over the rounds, because a single hello cannot show that the order and the
        // AEAD vary.
        std::set<std::vector<std::uint16_t>> orders;
        std::set<std::uint16_t> echAeads;
        for (int round = 0; round < 40; ++round) {
            Settings settings = exampleSettings();
            // Replaces the example's key with one whose private half the test holds; the
            // server-side check at the end needs it.
            settings.publicKey = tls::x25519Public(serverPrivate);
            settings.profile = p.profile;
            Client client(settings, tls::systemRandom());
            client.tls().start();
            ParsedHello h;
            parseHello(Bytes(client.tls().output().begin(), client.tls().output().end()), h);
            if (HasFatalFailure()) return;

            ASSERT_EQ(h.suites.size(), 16u);
            EXPECT_TRUE(isGrease(h.suites[0]));
            ASSERT_EQ(h.extensions.size(), 18u);
            const std::uint16_t first = h.extensions.front().type, last = h.extensions.back().type;
            EXPECT_TRUE(isGrease(first));
            EXPECT_TRUE(isGrease(last));
            // Equal values would repeat an extension type, which TLS forbids within one hello.
            EXPECT_NE(first, last);
            EXPECT_EQ(hex(h.extensions.front().body), "");
            EXPECT_EQ(hex(h.extensions.back().body), "00");
            std::vector<std::uint16_t> middle;
            for (std::size_t i = 1; i + 1 < h.extensions.size(); ++i) middle.push_back(h.extensions[i].type);
            // Stored before sorting: the set needs the order as sent, the comparison below just
            // the contents. Equal sorted lists also rule out a missing or repeated extension.
            orders.insert(middle);
            std::sort(middle.begin(), middle.end());
            std::vector<std::uint16_t> expected = {0x0000, 0x0005, 0x000a, 0x000b, 0x000d, 0x0010, 0x0012, 0x0017,
                                                   0x001b, 0x0023, 0x002b, 0x002d, 0x0033, p.alps, 0xfe0d, 0xff01};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(middle, expected);
            EXPECT_EQ(h.find(0x0015), nullptr);
            ASSERT_NE(h.find(p.alps), nullptr);
            // List length 3, name length 2, then "h2".
            EXPECT_EQ(hex(h.find(p.alps)->body), "0003026832");

            tls::Reader groups(h.find(0x000a)->body);
            tls::Reader groupList(groups.vector16());
            std::vector<std::uint16_t> g;
            while (groupList.ok() && !groupList.empty()) g.push_back(groupList.u16());
            ASSERT_TRUE(groups.ok() && groups.empty() && !g.empty());
            const std::uint16_t greaseGroup = g[0];
            EXPECT_TRUE(isGrease(greaseGroup));
            const std::vector<std::uint16_t> groupsExpected =
                hybrid ? std::vector<std::uint16_t>{greaseGroup, 0x11ec, 0x001d, 0x0017, 0x0018}
                       : std::vector<std::uint16_t>{greaseGroup, 0x001d, 0x0017, 0x0018};
            EXPECT_EQ(g, groupsExpected);

            tls::Reader ks(h.find(0x0033)->body);
            tls::Reader shares(ks.vector16());
            std::vector<std::pair<std::uint16_t, ByteView>> entries;
            while (shares.ok() && !shares.empty()) {
                std::uint16_t group = shares.u16();
                entries.emplace_back(group, shares.vector16());
            }
            ASSERT_TRUE(shares.ok() && ks.ok() && ks.empty());
            ASSERT_EQ(entries.size(), hybrid ? 3u : 2u);
            EXPECT_EQ(entries[0].first, greaseGroup);
            EXPECT_EQ(hex(entries[0].second), "00");
            // Taken from the back, since the hybrid share comes before it in one of the profiles.
            const ByteView standalone = entries.back().second;
            EXPECT_EQ(entries.back().first, 0x001d);
            ASSERT_EQ(standalone.size(), 32u);
            if (hybrid) {
                EXPECT_EQ(entries[1].first, 0x11ec);
                // 1184 bytes of ML-KEM encapsulation key, then a 32-byte X25519 share, which has
                // to differ from the stand-alone one.
                ASSERT_EQ(entries[1].second.size(), 1216u);
                EXPECT_TRUE(tls::mlkem::encapsulationKeyValid(entries[1].second.first(1184)));
                EXPECT_NE(hex(entries[1].second.subspan(1184)), hex(standalone));
            }

            tls::Reader versions(h.find(0x002b)->body);
            tls::Reader versionList(versions.vector8());
            EXPECT_TRUE(isGrease(versionList.u16()));
            EXPECT_EQ(versionList.u16(), 0x0304);
            EXPECT_EQ(versionList.u16(), 0x0303);
            EXPECT_TRUE(versionList.ok() && versionList.empty());

            tls::Reader ech(h.find(0xfe0d)->body);
            EXPECT_EQ(ech.u8(), 0);
            EXPECT_EQ(ech.u16(), 0x0001);
            echAeads.insert(ech.u16());
            ech.u8();
            EXPECT_EQ(ech.vector16().size(), 32u);
            const std::size_t payload = ech.vector16().size();
            EXPECT_TRUE(ech.ok() && ech.empty());
            EXPECT_TRUE(payload == 144 || payload == 176 || payload == 208 || payload == 240) << payload;
            EXPECT_EQ(h.recordLength, p.fixedLength + settings.serverName.size() + payload);

            // The server's view: the auth key from the stand-alone share opens the session id.
            X25519Key peer{}, shared{};
            std::copy(standalone.begin(), standalone.end(), peer.begin());
            ASSERT_TRUE(tls::x25519(serverPrivate, peer, shared));
            const Bytes key = authKey(shared, ByteView(h.message).subspan(6, 32));
            EXPECT_EQ(hex(key), hex(client.hooks().authKeyValue()));
            Bytes aad = h.message;
            Bytes sealed(aad.begin() + 39, aad.begin() + 71);
            std::fill(aad.begin() + 39, aad.begin() + 71, 0);
            tls::Aead aead(tls::AeadAlg::aes256gcm, key);
            EXPECT_TRUE(aead.open(ByteView(h.message).subspan(26, 12), aad, sealed.data(), sealed.size()));
        }
        // With 16! possible orders a repeat within 40 rounds is practically excluded, so 30 leaves
        // ample margin, while a fixed order would give 1.
        EXPECT_GT(orders.size(), 30u);
        EXPECT_EQ(echAeads.size(), hybrid ? 1u : 2u);
    }
}

TEST(RealityHello, NoServerNameForIpLiterals) {
    for (auto profile : {tls::HelloProfile::chrome133, tls::HelloProfile::chrome120}) {
        // Five less than in ProfileLayout, because message has no record header: 1566 - 5 and 344
        // - 5.
        const std::size_t fixed = profile == tls::HelloProfile::chrome133 ? 1561 : 339;
        for (const char* name : {"192.0.2.1", "2001:db8::1", ""}) {
            tls::ClientHello h = tls::buildClientHello(name, tls::systemRandom(), profile);
            // fixed + P without a server_name extension: 9 + n bytes fewer than with one.
            const std::size_t p = h.message.size() - fixed + 9;
            EXPECT_TRUE(p == 144 || p == 176 || p == 208 || p == 240) << name << " " << h.message.size();
        }
    }
    tls::ClientHello dotted = tls::buildClientHello("www.example.com.", tls::systemRandom());
    // A final dot marks an absolute DNS name and is not sent: the name has to be found without it
    // and must not be found with it.
    EXPECT_NE(hex(dotted.message).find(hex(std::string("www.example.com"))), std::string::npos);
    EXPECT_EQ(hex(dotted.message).find(hex(std::string("www.example.com."))), std::string::npos);
}

}  // namespace
}  // namespace orsan::reality
