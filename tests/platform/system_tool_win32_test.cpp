/*
 * Two Windows matters are covered: where system tools are looked up, and how console output in a
 * given code page becomes UTF-8. The first test plants same-named programs at the front of PATH
 * and expects systemToolPath() to pass them by; the second is a table of conversions.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/win32/util.h"
#include "support/child.h"
#include "support/temp_env.h"

namespace orsan::platform {
namespace {

namespace fs = std::filesystem;

std::string systemDirectory() {
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    // On success n is the length without the terminator, so the string takes exactly the path.
    return win32::narrow(std::wstring(dir, n));
}

// A folder ahead of the system directory on PATH, holding tools of the same names, is
// never where the system tools come from.
TEST(SystemTool, OnlyFromTheSystemDirectory) {
    test::TempAppData env;
    fs::path planted = env.root() / "planted";
    fs::create_directories(planted);
    const char* tools[] = {"netsh", "route", "ipconfig", "schtasks"};
    for (const char* tool : tools)
        fs::copy_file(test::testChildPath(), planted / (std::string(tool) + ".exe"));
    test::ScopedEnv path("PATH", planted.string() + ";" + getEnv("PATH"));
    // This is the control: an ordinary PATH search does find the planted copy, so the checks below
    // would notice a lookup through PATH.
    ASSERT_EQ(findProgram("netsh").value(), (planted / "netsh.exe").string());
    for (const char* tool : tools) {
        SCOPED_TRACE(tool);
        std::string own = systemDirectory() + "\\" + tool + ".exe";
        auto found = systemToolPath(tool);
        // Wine lacks some of them: then the error names the system's copy.
        if (fs::exists(own)) {
            EXPECT_EQ(found.value(), own);
        } else {
            ASSERT_FALSE(found);
            EXPECT_NE(found.error().text().find(own), std::string::npos) << found.error().text();
        }
    }
}

TEST(SystemTool, CodePagesToUtf8) {
    // The code page must decide the result: the bytes 8E E8 give "Ош" under 866 but "ÄΦ" under
    // 437. ASCII with its line ending, text already in UTF-8 and empty input come back unchanged.
    struct Case {
        std::string bytes;
        UINT codePage;
        std::string text;
    } cases[] = {
        {"\x8E\xE8\xA8\xA1\xAA\xA0: \xAE\xE2\xAA\xA0\xA7\xA0\xAD\xAE \xA2 \xA4\xAE\xE1\xE2\xE3\xAF\xA5.", 866,
         "Ошибка: отказано в доступе."},
        {"\x8E\xE8", 437, "ÄΦ"},
        {"plain ascii\r\n", 866, "plain ascii\r\n"},
        {"уже UTF-8", CP_UTF8, "уже UTF-8"},
        {"", 866, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(win32::codePageToUtf8(c.bytes, c.codePage), c.text) << c.codePage;
}

}  // namespace
}  // namespace orsan::platform
