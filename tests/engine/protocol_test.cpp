/*
 * Pins down the text exchanged between the program and its engine: the JSON start line, the
 * one-line answer, the interface updates and the rule that decides which destinations are bound to
 * an interface. Apart from the round trip, each test walks a table of inputs and expected results.
 * The functions work on plain strings and numbers, so no process or socket is needed.
 */
#include <gtest/gtest.h>

#include "engine/protocol.h"

namespace orsan {
namespace {

TEST(Protocol, StartLineRoundTripIsOneLine) {
    // The configuration holds raw line breaks and a backslash, and the index is the largest 32-bit
    // value. The only newline in the encoded line must be its last character, since the reader
    // takes a newline as the end of the message.
    engineStart s{"{\n  \"log\": \"C:\\\\x\"\n}", 4294967295u};
    std::string line = encodeStartLine(s);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.substr(0, 10), "{\"config\":");
    auto back = decodeStartLine(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Config, s.Config);
    EXPECT_EQ(back->If, s.If);
}

// Missing and null fields take the defaults, an empty configuration and index 0, and unknown
// fields are ignored. Numbers written as 1.0 or 1e2 are refused although their values are whole.
// Blank space may surround the object, but a second value or a stray letter after it refuses the
// line.
TEST(Protocol, StartLineDecoding) {
    struct Case {
        const char* line;
        bool ok;
        const char* config;
        std::uint32_t index;
    } cases[] = {
        {"{}\n", true, "", 0},
        {"null\n", true, "", 0},
        {" {\"if\":7,\"config\":\"c\",\"extra\":[1]} \n", true, "c", 7},
        {"{\"config\":null,\"if\":null}\n", true, "", 0},
        {"{\"if\":4294967295}\n", true, "", 4294967295u},
        {"{\"if\":4294967296}\n", false, "", 0},
        {"{\"if\":-1}\n", false, "", 0},
        {"{\"if\":1.0}\n", false, "", 0},
        {"{\"if\":1e2}\n", false, "", 0},
        {"{\"if\":\"3\"}\n", false, "", 0},
        {"{\"config\":5}\n", false, "", 0},
        {"{} {}\n", false, "", 0},
        {"{}x\n", false, "", 0},
        {"[]\n", false, "", 0},
        {"\n", false, "", 0},
    };
    for (const auto& c : cases) {
        auto s = decodeStartLine(c.line);
        ASSERT_EQ(s.has_value(), c.ok) << c.line;
        if (s) {
            EXPECT_EQ(s->Config, c.config);
            EXPECT_EQ(s->If, c.index);
        }
    }
}

// An empty Failure stands for success. Blank space is trimmed before the word is judged, so
// "DRIVER \n" becomes a bare "DRIVER": with no text behind it, it is an ordinary failure that
// shows the word itself, not a driver failure. An unknown line is returned as the error text, and
// an empty one means the engine ended without answering.
TEST(Protocol, AnswerTable) {
    struct Case {
        const char* line;
        bool ok;
        bool driver;
        const char* text;
    } cases[] = {
        {"OK\n", true, false, ""},
        {"OK\r\n", true, false, ""},
        {"  OK \t", true, false, ""},
        {"ok\n", false, false, "ok"},
        {"DRIVER нет\n", false, true, "нет"},
        {"DRIVER\n", false, false, "DRIVER"},
        {"DRIVER \n", false, false, "DRIVER"},
        {"ERR сломано\n", false, false, "сломано"},
        {"ERR\n", false, false, "ERR"},
        {"", false, false, "движок неожиданно завершился"},
        {"что-то\n", false, false, "что-то"},
    };
    for (const auto& c : cases) {
        Failure f = interpretAnswer(c.line);
        ASSERT_EQ(!f, c.ok) << c.line;
        if (f) {
            EXPECT_EQ(f->isDriver(), c.driver) << c.line;
            EXPECT_EQ(f->text(), c.text) << c.line;
        }
    }
    // Each newline inside the text becomes a space and one is added at the end, so the answer
    // stays one line; the carriage return is kept.
    EXPECT_EQ(answerLine("a\nb\r\nc"), "a b\r c\n");
}

// Digits are read up to the first other character, so "if 7x" gives 7. The word must open the line
// in lower case with spaces behind it, and a sign, a line break in the gap or a value above 32
// bits gives nothing.
TEST(Protocol, InterfaceUpdateScan) {
    struct Case {
        const char* line;
        std::optional<std::uint32_t> index;
    } cases[] = {
        {"if 12\n", 12u},
        {"if   0\n", 0u},
        {"if 4294967295 trailing\n", 4294967295u},
        {"if 7x\n", 7u},
        {"if 4294967296\n", std::nullopt},
        {"IF 3\n", std::nullopt},
        {" if 3\n", std::nullopt},
        {"if3\n", std::nullopt},
        {"if +3\n", std::nullopt},
        {"if -3\n", std::nullopt},
        {"of 3\n", std::nullopt},
        {"if\n3\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scanInterfaceUpdate(c.line), c.index) << c.line;
}

// Binding needs a nonzero index and a literal IPv4 address with a port. An IPv4 address mapped
// into IPv6 counts as IPv4. The whole 127 range, other IPv6 addresses and host names stay unbound.
TEST(Protocol, BindingTable) {
    struct Case {
        const char* address;
        std::uint32_t realIf;
        std::optional<std::uint32_t> bound;
    } cases[] = {
        {"192.0.2.10:443", 7, 7u},
        {"0.0.0.0:0", 7, 7u},
        {"[::ffff:10.0.0.1]:53", 7, 7u},
        {"192.0.2.10:443", 0, std::nullopt},
        {"127.0.0.1:10809", 7, std::nullopt},
        {"127.8.8.8:1", 7, std::nullopt},
        {"[::1]:80", 7, std::nullopt},
        {"[2001:db8::1]:80", 7, std::nullopt},
        {"[fe80::1%eth0]:80", 7, std::nullopt},
        {"server.test:443", 7, std::nullopt},
        {"192.0.2.10", 7, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bindingFor(c.address, c.realIf), c.bound) << c.address;
}

}  // namespace
}  // namespace orsan
