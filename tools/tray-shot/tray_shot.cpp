// Opens the menu of a running tray, as a click on its icon does, and saves screenshots of
// the screen as PNG files for people to look at. Runs under Wine beside the program.
// Usage: tray-shot OUTPUT_FOLDER       the program itself: its menu, then the quit item
//        tray-shot --states OUTPUT_FOLDER
//                                      tray-states: the menu in each state of the
//                                      connection, cut to the menu and the taskbar's corner
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr wchar_t trayClass[] = L"OrsanVPNTray";
constexpr UINT trayCallback = WM_APP + 1;

std::uint32_t crcTable[256];

void initCrc() {
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crcTable[n] = c;
    }
}

std::uint32_t crc(const std::string& data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = crcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, crc(body));
}

// A PNG with stored (uncompressed) deflate blocks: large, but needs no library.
std::string png(int w, int h, const std::vector<std::uint32_t>& bgra) {
    std::string raw;
    for (int y = 0; y < h; ++y) {
        raw += '\0';
        for (int x = 0; x < w; ++x) {
            std::uint32_t p = bgra[static_cast<size_t>(y * w + x)];
            raw += static_cast<char>((p >> 16) & 0xFF);
            raw += static_cast<char>((p >> 8) & 0xFF);
            raw += static_cast<char>(p & 0xFF);
        }
    }
    std::string z = "\x78\x01";
    for (size_t i = 0; i < raw.size() || i == 0; i += 65535) {
        size_t n = std::min<size_t>(65535, raw.size() - i);
        bool last = i + n >= raw.size();
        z += static_cast<char>(last ? 1 : 0);
        z += static_cast<char>(n & 0xFF);
        z += static_cast<char>(n >> 8);
        z += static_cast<char>(~n & 0xFF);
        z += static_cast<char>((~n >> 8) & 0xFF);
        z.append(raw, i, n);
        if (last) break;
    }
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, b << 16 | a);
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, static_cast<std::uint32_t>(w));
    put32(ihdr, static_cast<std::uint32_t>(h));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", "");
    return out;
}

// The whole screen, or the part of it in crop.
bool screenshot(const std::string& path, const RECT* crop = nullptr) {
    int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (w <= 0 || h <= 0) return false;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, screen, GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
           SRCCOPY | CAPTUREBLT);
    GdiFlush();
    std::vector<std::uint32_t> px(static_cast<const std::uint32_t*>(bits),
                                  static_cast<const std::uint32_t*>(bits) + static_cast<size_t>(w) * h);
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    if (crop) {
        RECT r{std::max(0L, crop->left), std::max(0L, crop->top), std::min<LONG>(w, crop->right),
               std::min<LONG>(h, crop->bottom)};
        if (r.right <= r.left || r.bottom <= r.top) return false;
        std::vector<std::uint32_t> part;
        for (LONG y = r.top; y < r.bottom; ++y)
            for (LONG x = r.left; x < r.right; ++x) part.push_back(px[static_cast<size_t>(y * w + x)]);
        px = std::move(part);
        w = r.right - r.left;
        h = r.bottom - r.top;
    }
    std::string data = png(w, h, px);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

HWND menuWindow() { return FindWindowW(L"#32768", nullptr); }

void key(HWND target, WPARAM vk) {
    PostMessageW(target, WM_KEYDOWN, vk, 0);
    Sleep(150);
}

}  // namespace

// The outcome goes to result.txt in the output folder: "ok" or the reason.
int finish(const std::string& dir, const std::string& result) {
    if (FILE* f = std::fopen((dir + "/result.txt").c_str(), "wb")) {
        std::fprintf(f, "%s\n", result.c_str());
        std::fclose(f);
    }
    return result == "ok" ? 0 : 1;
}

namespace {

constexpr wchar_t statesClass[] = L"OrsanVPNTrayStates";
constexpr UINT outcomeMessage = WM_APP + 10;  // 1: the held attempt gets through, 2: it fails

// Walks tray-states through its states with clicks on its menu.
class StatesRun {
public:
    StatesRun(std::string dir, HWND tray, HWND states) : dir_(std::move(dir)), tray_(tray), states_(states) {
        int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
        // The icon sits in the taskbar's right corner; a click there opens the menu above it.
        icon_ = POINT{w - 12, h - 11};
        corner_ = RECT{w - 160, h - 40, w, h};
    }

    std::string run() {
        SetCursorPos(icon_.x, icon_.y);
        Sleep(1500);
        // The first attempt of the start holds at its probe.
        if (!shotMenu("menu-connecting")) return "tray-shot: the menu did not open";
        outcome(1);
        Sleep(1000);
        if (!shotMenu("menu-connected")) return "tray-shot: the menu did not open when connected";
        hoverIcon();
        screenshot(dir_ + "/tooltip.png", &hoverArea_);
        // Reconnect, and the server stays silent.
        if (!click(3)) return "tray-shot: no reconnect click";
        outcome(2);
        Sleep(8000);
        // The item tooltip of "Включить VPN" goes left of the menu, which ends at the screen's edge.
        if (!shotMenu("menu-failed", 1)) return "tray-shot: the menu did not open after the failure";
        // Enable, then disable while the attempt runs; the attempt fails after the click.
        if (!click(1)) return "tray-shot: no enable click";
        Sleep(500);
        if (!click(2)) return "tray-shot: no disable click";
        Sleep(500);
        outcome(2);
        Sleep(8000);
        if (!shotMenu("menu-off")) return "tray-shot: the menu did not open when off";
        // Quit while an attempt holds: the icon goes at once, the tear-down waits behind it.
        if (!click(1)) return "tray-shot: no second enable click";
        Sleep(500);
        screenshot(dir_ + "/quit-before.png", &corner_);
        if (!click(7)) return "tray-shot: no quit click";
        Sleep(700);
        screenshot(dir_ + "/quit-while-connecting.png", &corner_);
        if (!IsWindow(tray_)) return "tray-shot: the tray ended before its tear-down";
        outcome(2);
        for (int i = 0; i < 200 && IsWindow(tray_); ++i) Sleep(100);
        if (IsWindow(tray_)) return "tray-shot: the program did not quit";
        return "ok";
    }

private:
    void outcome(WPARAM how) { PostMessageW(states_, outcomeMessage, how, 0); }

    // Clicked on the icon, but with the pointer just off it, so that the icon's own tooltip
    // stays away from the pictures of the menu.
    HWND openMenu() {
        SetCursorPos(icon_.x, icon_.y - 16);
        HWND menu = nullptr;
        for (int i = 0; i < 10 && !menu; ++i) {
            PostMessageW(tray_, trayCallback, 1, WM_RBUTTONUP);
            Sleep(800);
            menu = menuWindow();
        }
        return menu;
    }

    // Items counted from 0 at the status line, separators left out.
    void highlight(HWND menu, int item) {
        for (int i = 0; i <= item; ++i) key(menu, VK_DOWN);
    }

    bool click(int item) {
        HWND menu = openMenu();
        if (!menu) return false;
        highlight(menu, item);
        key(menu, VK_RETURN);
        for (int i = 0; i < 20 && menuWindow(); ++i) Sleep(100);
        return !menuWindow();
    }

    // The menu, with the item's tooltip when one is highlighted, and the taskbar's corner.
    bool shotMenu(const std::string& name, int highlighted = -1) {
        HWND menu = openMenu();
        if (!menu) return false;
        if (highlighted >= 0) {
            highlight(menu, highlighted);
            Sleep(1200);
        } else {
            Sleep(300);
        }
        RECT area = corner_;
        RECT r{};
        GetWindowRect(menu, &r);
        UnionRect(&area, &area, &r);
        if (highlighted >= 0) {
            for (HWND tip = FindWindowW(L"tooltips_class32", nullptr); tip;
                 tip = FindWindowExW(nullptr, tip, L"tooltips_class32", nullptr)) {
                if (IsWindowVisible(tip) && GetWindowRect(tip, &r)) UnionRect(&area, &area, &r);
            }
        }
        InflateRect(&area, 6, 6);
        screenshot(dir_ + "/" + name + ".png", &area);
        key(menu, VK_ESCAPE);
        for (int i = 0; i < 20 && menuWindow(); ++i) Sleep(100);
        return true;
    }

    // Rests the pointer on the icon until its tooltip shows.
    void hoverIcon() {
        SetCursorPos(icon_.x - 3, icon_.y);
        Sleep(200);
        SetCursorPos(icon_.x, icon_.y);
        Sleep(2500);
        hoverArea_ = corner_;
        RECT r{};
        for (HWND tip = FindWindowW(L"tooltips_class32", nullptr); tip;
             tip = FindWindowExW(nullptr, tip, L"tooltips_class32", nullptr)) {
            if (IsWindowVisible(tip) && GetWindowRect(tip, &r)) UnionRect(&hoverArea_, &hoverArea_, &r);
        }
        InflateRect(&hoverArea_, 6, 6);
    }

    std::string dir_;
    HWND tray_;
    HWND states_;
    POINT icon_{};
    RECT corner_{};
    RECT hoverArea_{};
};

HWND waitForWindow(const wchar_t* cls) {
    HWND hwnd = nullptr;
    for (int i = 0; i < 600 && !hwnd; ++i) {
        hwnd = FindWindowW(cls, nullptr);
        if (!hwnd) Sleep(100);
    }
    return hwnd;
}

}  // namespace

int main(int argc, char** argv) {
    bool states = argc == 3 && std::string(argv[1]) == "--states";
    if (argc != 2 && !states) {
        std::fprintf(stderr, "usage: tray-shot [--states] OUTPUT_FOLDER\n");
        return 2;
    }
    initCrc();
    std::string dir = argv[argc - 1];
    if (states) {
        HWND tray = waitForWindow(trayClass);
        HWND control = waitForWindow(statesClass);
        if (!tray || !control) return finish(dir, "tray-shot: no tray-states window");
        return finish(dir, StatesRun(dir, tray, control).run());
    }
    HWND tray = nullptr;
    for (int i = 0; i < 600 && !tray; ++i) {
        tray = FindWindowW(trayClass, nullptr);
        if (!tray) Sleep(100);
    }
    if (!tray) {
        return finish(dir, "tray-shot: no tray window");
    }
    Sleep(1500);
    screenshot(dir + "/1-desktop.png");

    SetCursorPos(560, 420);
    HWND menu = nullptr;
    for (int i = 0; i < 10 && !menu; ++i) {
        PostMessageW(tray, trayCallback, 1, WM_RBUTTONUP);
        Sleep(800);
        menu = menuWindow();
    }
    if (!menu) {
        return finish(dir, "tray-shot: the menu did not open");
    }
    screenshot(dir + "/2-menu.png");
    // Highlight "Включить VPN", past the status line and the separator, to show its tooltip.
    key(menu, VK_DOWN);
    key(menu, VK_DOWN);
    Sleep(1200);
    screenshot(dir + "/3-item-tooltip.png");
    // Up from the top wraps to the last item, "Выход".
    key(menu, VK_HOME);
    key(menu, VK_END);
    Sleep(500);
    screenshot(dir + "/4-quit-highlighted.png");
    key(menu, VK_RETURN);
    for (int i = 0; i < 150 && FindWindowW(trayClass, nullptr); ++i) Sleep(100);
    if (FindWindowW(trayClass, nullptr)) {
        return finish(dir, "tray-shot: the program did not quit");
    }
    return finish(dir, "ok");
}
