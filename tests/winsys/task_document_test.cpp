#include <gtest/gtest.h>

#include <cstddef>

#include "winsys/autostart.h"

namespace orsan {

namespace embedded {
extern const unsigned char taskGolden[];
extern const std::size_t taskGolden_size;
}  // namespace embedded

namespace {

std::string golden() {
    return std::string(reinterpret_cast<const char*>(embedded::taskGolden), embedded::taskGolden_size);
}

TEST(TaskDocument, MatchesTheGoldenFile) {
    // Ampersand, apostrophe, Cyrillic and a byte that is not UTF-8 in the path.
    std::string path = "C:\\Users\\Тест\\Orsan & Co's\\\xFF\\OrsanVPN.exe";
    std::string sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
    EXPECT_EQ(taskDocument(path, sid), golden());
}

TEST(TaskDocument, EmptySidLeavesBothUserIdsEmpty) {
    std::string doc = taskDocument("C:\\a.exe", "");
    size_t first = doc.find("<UserId></UserId>");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(doc.find("<UserId></UserId>", first + 1), std::string::npos);
    EXPECT_EQ(doc.find("Arguments"), std::string::npos);
}

TEST(TaskDocument, Utf16LittleEndianWithByteOrderMark) {
    // "Я" is U+042F; U+1F600 takes a surrogate pair.
    EXPECT_EQ(utf16leWithBom("<Я\xF0\x9F\x98\x80"), std::string("\xFF\xFE<\x00\x2F\x04\x3D\xD8\x00\xDE", 10));
    EXPECT_EQ(utf16leWithBom(""), "\xFF\xFE");
}

TEST(XmlEscape, ReplacesWhatXmlCannotCarry) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain Тест", "plain Тест"},
        {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
        {"\"'", "&#34;&#39;"},
        {"\t\n\r", "&#x9;&#xA;&#xD;"},
        {std::string("\x01\x00", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},  // control characters
        {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                           // U+FFFE
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                   // outside the basic plane
        {"\xC3", "\xEF\xBF\xBD"},                                   // cut short
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong, per byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // an encoded surrogate
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
    };
    for (const Case& c : cases) EXPECT_EQ(xmlEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orsan
