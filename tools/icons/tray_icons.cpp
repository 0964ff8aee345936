// Draws the two tray icons: a white power mark on a rounded square, blue-violet for the
// connected state and grey for every other. Each file holds five uncompressed 32-bit
// images (16, 20, 24, 32, 48 pixels) with their masks.
// Usage: tray-icons OUTPUT_FOLDER  (writes icon_on.ico and icon_off.ico)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Channels run from 0 to 255 and stay doubles, so blending with white rounds only once, in
// image().
struct Rgb {
    double r, g, b;
};

constexpr int sizes[] = {16, 20, 24, 32, 48};
constexpr int samples = 8;  // per pixel and axis
constexpr double pi = 3.14159265358979323846;

// Inside the square with rounded corners, in unit coordinates (0..1).
bool inSquare(double x, double y) {
    const double lo = 0.0, hi = 1.0, r = 0.22;
    if (x < lo || x > hi || y < lo || y > hi) return false;
    // Clamping finds the nearest point of the inner square 0.22..0.78, so only the corners are
    // cut: (0.05, 0.05) clamps to (0.22, 0.22), and the squared distance 0.0578 exceeds r * r =
    // 0.0484, which puts it outside.
    double cx = std::clamp(x, lo + r, hi - r);
    double cy = std::clamp(y, lo + r, hi - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The power mark: an open ring with a bar through its gap at the top.
bool inMark(double x, double y) {
    const double cx = 0.5, cy = 0.54, outer = 0.30, inner = 0.20, bar = 0.05;
    double dx = x - cx, dy = y - cy;
    double d = std::sqrt(dx * dx + dy * dy);
    // y grows downwards, so -dy points up and the angle grows clockwise. The ring leaves out 36
    // degrees on each side of the top, and the stem passes through that gap.
    double angle = std::atan2(dx, -dy);  // 0 at the top
    bool ring = d >= inner && d <= outer && std::fabs(angle) > pi / 5;
    bool stem = std::fabs(dx) <= bar && y >= 0.16 && y <= cy;
    return ring || stem;
}

// Low byte first, as icon files need, whatever the byte order of the host.
void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// BITMAPINFOHEADER, bottom-up BGRA rows, then the AND mask (set where transparent).
std::string image(int n, Rgb fill) {
    std::vector<std::uint32_t> px(static_cast<size_t>(n * n));
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            int square = 0, mark = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    double ux = (x + (sx + 0.5) / samples) / n;
                    double uy = (y + (sy + 0.5) / samples) / n;
                    if (!inSquare(ux, uy)) continue;
                    ++square;
                    if (inMark(ux, uy)) ++mark;
                }
            }
            double total = samples * samples;
            double a = square / total;
            // White's share is taken over the covered samples, not all 64, so edge pixels keep
            // their full colour and only alpha fades. With half of them in the mark, a channel of
            // 92 becomes 46 + 127.5, rounded to 174.
            double white = square ? static_cast<double>(mark) / square : 0;
            auto channel = [&](double c) {
                return static_cast<std::uint32_t>(std::lround((c * (1 - white) + 255 * white)));
            };
            std::uint32_t alpha = static_cast<std::uint32_t>(std::lround(a * 255));
            // A single covered sample already gives alpha 4, so alpha is 0 only for pixels wholly
            // outside the square. Written low byte first by put32, the value comes out as B, G, R,
            // A.
            std::uint32_t v = alpha ? (alpha << 24 | channel(fill.r) << 16 | channel(fill.g) << 8 |
                                       channel(fill.b))
                                    : 0;
            // The top row of the drawing goes last, so px is already in file order and both output
            // loops below run forwards.
            px[static_cast<size_t>((n - 1 - y) * n + x)] = v;
        }
    }
    // One bit per pixel, rounded up to whole 4-byte units: 16 pixels take 4 bytes, 48 take 8.
    int maskStride = (n + 31) / 32 * 4;
    std::string out;
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(n));
    put32(out, static_cast<std::uint32_t>(2 * n));
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(n * n * 4 + maskStride * n));
    for (int i = 0; i < 4; ++i) put32(out, 0);
    for (std::uint32_t v : px) put32(out, v);
    for (int y = 0; y < n; ++y) {
        std::string row(static_cast<size_t>(maskStride), '\0');
        for (int x = 0; x < n; ++x) {
            if ((px[static_cast<size_t>(y * n + x)] >> 24) == 0)
                row[static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
        }
        out += row;
    }
    return out;
}

std::string iconFile(Rgb fill) {
    std::vector<std::string> images;
    for (int n : sizes) images.push_back(image(n, fill));
    std::string out;
    put16(out, 0);
    put16(out, 1);
    put16(out, static_cast<unsigned>(images.size()));
    // Five entries put the first image at 6 + 80 = 86. The 16-pixel image takes 40 + 1024 + 64 =
    // 1128 bytes, so the second starts at 1214.
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        // Width and height are one byte each, so a size has to stay below 256 to be stored as it
        // is.
        out += static_cast<char>(sizes[i]);
        out += static_cast<char>(sizes[i]);
        out += '\0';
        out += '\0';
        put16(out, 1);
        put16(out, 32);
        put32(out, static_cast<std::uint32_t>(images[i].size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const std::string& img : images) out += img;
    return out;
}

bool write(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tray-icons OUTPUT_FOLDER\n");
        return 2;
    }
    std::string dir = argv[1];
    // The second icon is not written when the first one fails.
    bool ok = write(dir + "/icon_on.ico", iconFile({0x5C, 0x4E, 0xE5})) &&
              write(dir + "/icon_off.ico", iconFile({0x8C, 0x90, 0x99}));
    return ok ? 0 : 1;
}
