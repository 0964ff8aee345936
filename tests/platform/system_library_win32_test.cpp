#include <gtest/gtest.h>

#include <filesystem>

#include "platform/win32/system_library.h"
#include "support/child.h"

namespace orsan::platform::win32 {
namespace {

TEST(SystemLibrary, BindsTheTableByName) {
    for (SystemProc* p : {&procGetBestRoute, &procGetIpForwardTable, &procInternetSetOptionW, &procMessageBoxW})
        EXPECT_NE(p->address(), nullptr);
    SystemProc missing{L"user32.dll", "NoSuchProcedure"};
    EXPECT_EQ(missing.address(), nullptr);
}

// A library planted beside the program is found by the default search, never by ours.
TEST(SystemLibrary, IgnoresTheApplicationDirectory) {
    ASSERT_TRUE(std::filesystem::exists(test::testBinaryDir() + "\\orsan_probe.dll"));
    EXPECT_EQ(loadSystemLibrary(L"orsan_probe.dll"), nullptr);
    HMODULE planted = LoadLibraryW(L"orsan_probe.dll");
    EXPECT_NE(planted, nullptr);
    if (planted) FreeLibrary(planted);
}

}  // namespace
}  // namespace orsan::platform::win32
