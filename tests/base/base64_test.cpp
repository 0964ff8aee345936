/*
 * Pins down the two decoders and the encoder: the standard form demands padding and skips line
 * breaks, while the URL form refuses both padding and the standard alphabet.
 */
#include <gtest/gtest.h>

#include "base/base64.h"

namespace orsan {
namespace {

// Covers lengths 0 to 69, and so all three remainders that decide the padding.
TEST(Base64, RoundTripsEveryLength) {
    std::string bytes;
    for (int i = 0; i < 70; ++i) {
        auto decoded = base64Decode(base64Encode(bytes));
        ASSERT_TRUE(decoded) << i;
        EXPECT_EQ(*decoded, bytes);
        // Spreads the values, high bytes included: 250 first, then 287, which wraps to 31.
        bytes += static_cast<char>(i * 37 + 250);
    }
    // The bits regroup as 62, 63 and 60, giving both special characters and one pad.
    EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
}

TEST(Base64, DecodeRules) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"", std::string()},
        {"Zm9v", std::string("foo")},
        {"Zm8=", std::string("fo")},
        {"Zg==", std::string("f")},
        {"Zm\r\n9v\n", std::string("foo")},
        {"Zm9vYg==\r\n", std::string("foob")},
        {"Zm8", std::nullopt},         // padding missing
        {"Zg", std::nullopt},
        {"Zg=", std::nullopt},
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zg==Zm9v", std::nullopt},    // data after padding
        {"Zm=v", std::nullopt},
        {"Zm9v ", std::nullopt},       // blank is not skipped
        {"Zm9\tv", std::nullopt},
        {"Zm-_", std::nullopt},        // URL alphabet
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64Decode(c.text), c.want) << c.text;
    }
    // The explicit length keeps the zero byte, which a plain C string would lose.
    EXPECT_EQ(base64Decode(std::string_view("Zm9v\0", 5)), std::nullopt);
}

TEST(Base64, UrlDecodeRules) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
    // "Zg" leaves four zero bits over and passes; "Zh" leaves 0001 and fails.
    const Case cases[] = {
        {"", std::string()},
        {"Zm9v", std::string("foo")},
        {"Zm8", std::string("fo")},
        {"Zg", std::string("f")},
        {"-_8", std::string("\xfb\xff")},
        {"Zm8=", std::nullopt},        // no padding in this form
        {"+/8", std::nullopt},         // standard alphabet
        {"Z", std::nullopt},           // a lone last character
        {"Zh", std::nullopt},          // stray bits
        {"Zm9", std::nullopt},
        {"Zm 9v", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64UrlDecode(c.text), c.want) << c.text;
    }
}

}  // namespace
}  // namespace orsan
