// Draws the program's icons and writes them as Windows icon files: uncompressed 32-bit
// images with their masks, one per size. The mark is white on a rounded square.
//
//   icongen DIR          writes every icon of the table below into DIR
//   icongen --check DIR  fails when a file in DIR differs from what would be written
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Color {
    double r, g, b;
};

// An icon file: its name, the square's colour and the image sizes in pixels.
struct IconSpec {
    std::string file;
    Color background;
    std::vector<int> sizes;
};

const Color blueViolet{0.36, 0.30, 0.86};
const Color grey{0.55, 0.56, 0.60};

// The tray shows icon_on.ico while connected and icon_off.ico otherwise.
const std::vector<IconSpec> icons = {
    {"OrsanVPN.ico", blueViolet, {16, 20, 24, 32, 40, 48, 64, 128}},
    {"icon_on.ico", blueViolet, {16, 20, 24, 32, 48}},
    {"icon_off.ico", grey, {16, 20, 24, 32, 48}},
};

// Coverage of a point (in units of the icon's side, 0..1) by the shapes.
bool inRoundedSquare(double x, double y) {
    const double r = 0.22, lo = 0.02, hi = 0.98;
    if (x < lo || x > hi || y < lo || y > hi) return false;
    double cx = std::clamp(x, lo + r, hi - r), cy = std::clamp(y, lo + r, hi - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The mark: a ring open at the top with a bar through the opening.
bool inMark(double x, double y) {
    double dx = x - 0.5, dy = y - 0.54;
    double d = std::sqrt(dx * dx + dy * dy);
    bool ring = d >= 0.19 && d <= 0.29 && !(dy < 0 && std::fabs(dx) < 0.10);
    bool bar = std::fabs(dx) <= 0.05 && y >= 0.17 && y <= 0.54;
    return ring || bar;
}

struct Pixel {
    std::uint8_t b, g, r, a;
};

// Supersampled: each pixel averages 4 x 4 samples.
std::vector<Pixel> draw(const IconSpec& spec, int size) {
    const int n = 4;
    std::vector<Pixel> px(static_cast<size_t>(size) * size);
    for (int row = 0; row < size; ++row) {
        for (int col = 0; col < size; ++col) {
            double square = 0, mark = 0;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    double x = (col + (j + 0.5) / n) / size, y = (row + (i + 0.5) / n) / size;
                    if (inRoundedSquare(x, y)) {
                        square += 1;
                        if (inMark(x, y)) mark += 1;
                    }
                }
            square /= n * n;
            mark /= n * n;
            Pixel& p = px[static_cast<size_t>(row) * size + col];
            if (square == 0) {
                p = {0, 0, 0, 0};
                continue;
            }
            // Colour within the square: background blended with white by the mark's share.
            double w = mark / square;
            auto channel = [&](double c) { return static_cast<std::uint8_t>(std::lround(255 * (c + (1 - c) * w))); };
            p = {channel(spec.background.b), channel(spec.background.g), channel(spec.background.r),
                 static_cast<std::uint8_t>(std::lround(255 * square))};
        }
    }
    return px;
}

void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// One image: BITMAPINFOHEADER (height doubled for the mask), the BGRA rows bottom-up,
// then the 1-bit mask rows (set where fully transparent), each padded to 4 bytes.
std::string image(const IconSpec& spec, int size) {
    auto px = draw(spec, size);
    int maskStride = (size + 31) / 32 * 4;
    std::string out;
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(size));
    put32(out, static_cast<std::uint32_t>(size * 2));
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(size * size * 4 + maskStride * size));
    for (int i = 0; i < 4; ++i) put32(out, 0);
    for (int row = size - 1; row >= 0; --row)
        for (int col = 0; col < size; ++col) {
            const Pixel& p = px[static_cast<size_t>(row) * size + col];
            out += static_cast<char>(p.b);
            out += static_cast<char>(p.g);
            out += static_cast<char>(p.r);
            out += static_cast<char>(p.a);
        }
    for (int row = size - 1; row >= 0; --row) {
        std::string bits(static_cast<size_t>(maskStride), '\0');
        for (int col = 0; col < size; ++col)
            if (px[static_cast<size_t>(row) * size + col].a == 0) bits[col / 8] |= static_cast<char>(0x80 >> (col % 8));
        out += bits;
    }
    return out;
}

std::string iconFile(const IconSpec& spec) {
    std::vector<std::string> images;
    for (int s : spec.sizes) images.push_back(image(spec, s));
    std::string out;
    put16(out, 0);
    put16(out, 1);
    put16(out, static_cast<unsigned>(images.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        int s = spec.sizes[i];
        out += static_cast<char>(s >= 256 ? 0 : s);
        out += static_cast<char>(s >= 256 ? 0 : s);
        out += '\0';
        out += '\0';
        put16(out, 1);
        put16(out, 32);
        put32(out, static_cast<std::uint32_t>(images[i].size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& img : images) out += img;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool check = argc == 3 && std::string(argv[1]) == "--check";
    if (argc != 2 && !check) {
        std::cerr << "usage: icongen [--check] DIR\n";
        return 2;
    }
    std::string dir = argv[argc - 1];
    int status = 0;
    for (const auto& spec : icons) {
        std::string bytes = iconFile(spec);
        std::string path = dir + "/" + spec.file;
        if (check) {
            std::ifstream in(path, std::ios::binary);
            std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (have != bytes) {
                std::cerr << path << " is not what icongen draws; redraw it\n";
                status = 1;
            }
            continue;
        }
        std::ofstream out(path, std::ios::binary);
        out << bytes;
        if (!out) {
            std::cerr << "cannot write " << path << "\n";
            status = 1;
        }
    }
    return status;
}
