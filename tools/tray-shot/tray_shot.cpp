// Opens the menu of a running tray, as a click on its icon does, and saves screenshots of
// the screen as PNG files for people to look at. Runs under Wine beside the program.
// Usage: tray-shot OUTPUT_FOLDER
#include <windows.h>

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

bool screenshot(const std::string& path) {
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

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tray-shot OUTPUT_FOLDER\n");
        return 2;
    }
    initCrc();
    std::string dir = argv[1];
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
