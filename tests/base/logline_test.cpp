/*
 * Checks the stamp and ending of a log line: line feeds within the text stay, and CR LF is added
 * even after a final line feed or empty text.
 */
#include <gtest/gtest.h>

#include "base/logline.h"

namespace orsan {
namespace {

TEST(LogLine, ZeroPaddedStampAndCrLf) {
    std::tm t{};
    t.tm_year = 2027 - 1900;
    t.tm_mon = 1;
    t.tm_mday = 3;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    EXPECT_EQ(logLine(t, "подключено"), "2027/02/03 09:05:07 подключено\r\n");
    EXPECT_EQ(logLine(t, "a\nb\n"), "2027/02/03 09:05:07 a\nb\n\r\n");
    t.tm_hour = 23;
    EXPECT_EQ(logLine(t, ""), "2027/02/03 23:05:07 \r\n");
}

}  // namespace
}  // namespace orsan
