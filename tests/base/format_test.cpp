/*
 * Compares the small text helpers with exact expected output: formatting by verbs, log line
 * layout, conversion between UTF-8 and UTF-16 with cuts by code point, and the driver mark on
 * errors. The tests share no state.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/format.h"
#include "base/logline.h"
#include "base/text.h"

namespace orsan {
namespace {

TEST(Format, Verbs) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {sformat("netsh %s: %s", "a b", "msg"), "netsh a b: msg"},
        {sformat("if %d", 4294967295u), "if 4294967295"},
        {sformat("%v", Error("сбой")), "сбой"},
        {sformat("100%% %d", -3), "100% -3"},
        {sformat("%s and %s", "one"), "one and %!s(MISSING)"},
        {sformat("trailing %"), "trailing %"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogLine, ZeroPaddedStampAndCrLf) {
    std::tm t{};
    // tm counts years from 1900 and months from 0, so tm_mon 1 prints as 02.
    t.tm_year = 2026 - 1900, t.tm_mon = 1, t.tm_mday = 3, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 7;
    EXPECT_EQ(logLine(t, "запуск"), "2026/02/03 09:05:07 запуск\r\n");
    EXPECT_EQ(logLine(t, "a\n"), "2026/02/03 09:05:07 a\n\r\n");
}

TEST(Text, Utf16RoundTripAndCuts) {
    std::string s = "Орсан 😀 x";
    std::u16string w = utf8ToUtf16(s);
    EXPECT_EQ(w.size(), 10u);  // the emoji takes a surrogate pair
    EXPECT_EQ(utf16ToUtf8(w), s);
    // Five letters, two spaces, the emoji and x: the emoji counts once here but twice in UTF-16.
    EXPECT_EQ(codePointCount(s), 9u);
    EXPECT_EQ(firstCodePoints(s, 2), "Ор");
    // The byte ff never occurs in UTF-8 and becomes one replacement character.
    EXPECT_EQ(utf8ToUtf16("\xff"), u"\uFFFD");
    EXPECT_EQ(trimSpace("\r\n\t msg\n line \r\n"), "msg\n line");
}

TEST(Error, DriverKindKeepsText) {
    Error e = Error::driver(Error("нет драйвера"));
    EXPECT_TRUE(e.isDriver());
    EXPECT_EQ(e.text(), "нет драйвера");
    EXPECT_FALSE(Error("x").isDriver());
}

}  // namespace
}  // namespace orsan
