#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "platform/win32/system_library.h"
#include "platform/win32/util.h"
#include "support/child.h"

#include <delayimp.h>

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

// The libraries that are imported at their first call (not KnownDLLs: a static import
// would be looked for beside the executable first) are loaded by the hook from the system
// directory alone.
TEST(SystemLibrary, DelayLoadHookTakesTheSystemDirectoryOnly) {
    ASSERT_NE(__pfnDliNotifyHook2, nullptr);
    DelayLoadInfo info{};
    info.cb = sizeof info;
    info.szDll = "orsan_probe.dll";  // only beside the test binary
    EXPECT_EQ(__pfnDliNotifyHook2(dliNotePreLoadLibrary, &info), nullptr);
    EXPECT_EQ(__pfnDliNotifyHook2(dliNotePreGetProcAddress, &info), nullptr);
    wchar_t dir[MAX_PATH];
    std::wstring system(dir, GetSystemDirectoryW(dir, MAX_PATH));
    for (const char* dll : {"WINHTTP.dll", "COMCTL32.dll", "MSWSOCK.dll"}) {
        SCOPED_TRACE(dll);
        info.szDll = dll;
        auto module = reinterpret_cast<HMODULE>(__pfnDliNotifyHook2(dliNotePreLoadLibrary, &info));
        ASSERT_NE(module, nullptr);
        wchar_t file[MAX_PATH];
        std::wstring path(file, GetModuleFileNameW(module, file, MAX_PATH));
        EXPECT_EQ(_wcsnicmp(path.c_str(), (system + L"\\").c_str(), system.size() + 1), 0) << narrow(path);
    }
}

// After the first call of both roles, a bare name is no longer looked for beside the program.
TEST(SystemLibrary, RestrictedSearchSkipsTheProgramsFolder) {
    for (std::string how : {"default", "restricted"}) {
        auto child = Child::start({test::testChildPath(), {"dllsearch", how}, ChildInput::null, ChildOutput::pipe});
        ASSERT_TRUE(child) << child.error().text();
        std::string out = (*child)->output()->readAll();
        (*child)->wait();
        EXPECT_EQ(out, how == "default" ? "found\n" : "not found\n") << how;
    }
}

}  // namespace
}  // namespace orsan::platform::win32
