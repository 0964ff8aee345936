#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/text.h"
#include "winsys/system.h"

namespace orsan {
namespace {

using namespace std::chrono_literals;

std::string windowText(HWND w) {
    wchar_t buf[1024];
    int n = GetWindowTextW(w, buf, 1024);
    std::wstring s(buf, n);
    return utf16ToUtf8(std::u16string(s.begin(), s.end()));
}

// When the desktop shell cannot be asked, nothing starts a handler from this process: a
// message box names the address or file instead. Wine has a desktop shell; a thread that
// cannot join a single-threaded apartment (here: one in the multithreaded one already)
// does not ask it.
TEST(OpenURL, WithoutAShellAMessageBoxNamesTheTarget) {
    for (std::string target : {"http://127.0.0.1:9/", "C:\\Users\\Пользователь\\AppData\\Roaming\\OrsanVPN\\log.txt"}) {
        SCOPED_TRACE(target);
        std::thread opener([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            openURL(target);
        });
        HWND box = nullptr;
        for (auto end = std::chrono::steady_clock::now() + 30s; !box && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(50ms);
            box = FindWindowW(L"#32770", L"Orsan VPN");
        }
        if (!box) opener.join();
        ASSERT_NE(box, nullptr) << "no message box";
        HWND text = GetDlgItem(box, 0xFFFF);
        EXPECT_EQ(windowText(text), "Откройте сами:\n\n" + target);
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        opener.join();
        EXPECT_FALSE(IsWindow(box));
    }
}

}  // namespace
}  // namespace orsan
