/*
 * Keeps an RGB pixel grid, draws shapes and bitmap text into it, and serialises it as an 8-bit
 * BMP. The shapes and draw_text write pixels through set, which does the clipping, so they carry
 * no bounds checks of their own. Colours stay full RGB while drawing; bmp_file derives the palette
 * from the finished pixels, and write_bmp saves the bytes it returns.
 */
#include "canvas.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace painter {

Canvas::Canvas(int width, int height, Rgb fill)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width) * height, fill) {}

void Canvas::set(int x, int y, Rgb c) {
    // Both axes need the test: in the flat row-major array an x equal to width_ would land on the
    // first pixel of the next row.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    pixels_[static_cast<size_t>(y) * width_ + x] = c;
}

Rgb Canvas::get(int x, int y) const { return pixels_.at(static_cast<size_t>(y) * width_ + x); }

void Canvas::fill_rect(int x, int y, int w, int h, Rgb c) {
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) set(i, j, c);
}

// hline and vline include both ends, hence the - 1: with x = 10 and w = 4 the uprights stand at 10
// and 13.
void Canvas::frame_rect(int x, int y, int w, int h, Rgb c) {
    hline(x, x + w - 1, y, c);
    hline(x, x + w - 1, y + h - 1, c);
    vline(x, y, y + h - 1, c);
    vline(x + w - 1, y, y + h - 1, c);
}

void Canvas::hline(int x0, int x1, int y, Rgb c) {
    for (int i = std::min(x0, x1); i <= std::max(x0, x1); ++i) set(i, y, c);
}

void Canvas::vline(int x, int y0, int y1, Rgb c) {
    for (int j = std::min(y0, y1); j <= std::max(y0, y1); ++j) set(x, j, c);
}

void Canvas::line(int x0, int y0, int x1, int y1, Rgb c) {
    const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    // err combines both axes, with dy kept negative. From (0, 0) to (3, 1) it starts at 3 - 1 = 2,
    // and the loop sets (0, 0), (1, 0), (2, 1) and (3, 1).
    int err = dx + dy;
    for (;;) {
        set(x0, y0, c);
        if (x0 == x1 && y0 == y1) break;
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        // Tests the e2 taken before the x step changed err, so one pass can step both axes and
        // move diagonally.
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

void Canvas::fill_ellipse(int x, int y, int w, int h, Rgb c) {
    const double cx = x + w / 2.0, cy = y + h / 2.0, rx = w / 2.0, ry = h / 2.0;
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) {
            // The 0.5 measures from the pixel's centre, which keeps the shape symmetric. In an
            // 11-wide box at 0, column 0 gives u = (0.5 - 5.5) / 5.5, about -0.91, so the middle
            // row reaches the edge while the corners stay out.
            const double u = (i + 0.5 - cx) / rx, v = (j + 0.5 - cy) / ry;
            if (u * u + v * v <= 1.0) set(i, j, c);
        }
}

static void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
}
static void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::vector<uint8_t> Canvas::bmp_file() const {
    std::vector<Rgb> palette;
    std::map<uint32_t, uint8_t> index_of;
    auto key = [](Rgb c) { return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b; };
    for (const Rgb& c : pixels_) {
        if (index_of.count(key(c))) continue;
        // Reached only for a colour not yet seen, so exactly 256 colours pass and the 257th
        // throws. This also keeps the index below within a uint8_t.
        if (palette.size() == 256) throw std::runtime_error("bitmap uses more than 256 colours");
        index_of[key(c)] = static_cast<uint8_t>(palette.size());
        palette.push_back(c);
    }
    palette.resize(256, kBlack);

    // Rounds the row up to a multiple of 4: a width of 5 gives 8, so each row ends in three
    // padding bytes.
    const uint32_t stride = (static_cast<uint32_t>(width_) + 3) & ~3u;
    const uint32_t pixel_bytes = stride * height_;
    const uint32_t pixel_offset = 14 + 40 + 256 * 4;
    std::vector<uint8_t> out;
    out.reserve(pixel_offset + pixel_bytes);
    out.push_back('B');
    out.push_back('M');
    put32(out, pixel_offset + pixel_bytes);
    put32(out, 0);
    put32(out, pixel_offset);
    put32(out, 40);
    put32(out, static_cast<uint32_t>(width_));
    put32(out, static_cast<uint32_t>(height_));  // positive: rows bottom-up
    put16(out, 1);
    put16(out, 8);
    put32(out, 0);  // BI_RGB
    put32(out, pixel_bytes);
    put32(out, 2835);  // 72 dpi
    put32(out, 2835);
    put32(out, 256);
    put32(out, 0);
    for (const Rgb& c : palette) {
        out.push_back(c.b);
        out.push_back(c.g);
        out.push_back(c.r);
        out.push_back(0);
    }
    // The palette pass saw all these pixels, so the map lookup finds an existing index and inserts
    // nothing.
    for (int y = height_ - 1; y >= 0; --y) {
        for (int x = 0; x < width_; ++x) out.push_back(index_of[key(get(x, y))]);
        for (uint32_t pad = width_; pad < stride; ++pad) out.push_back(0);
    }
    return out;
}

void Canvas::write_bmp(const std::filesystem::path& path) const {
    // Built before the file is opened, so too many colours throws without truncating an existing
    // file.
    const auto bytes = bmp_file();
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

int text_width(std::string_view text, const Font& font) {
    int w = 0;
    for (char c : text) {
        const auto* g = font.glyph(c);
        if (!g || g->empty()) throw std::runtime_error(std::string("no glyph for '") + c + "'");
        w += static_cast<int>((*g)[0].size()) + font.spacing;
    }
    // The loop adds spacing after each glyph, the last included, so one is taken off: two 5-wide
    // glyphs with spacing 1 give 12 - 1 = 11.
    return text.empty() ? 0 : w - font.spacing;
}

int draw_text(Canvas& canvas, int x, int y, std::string_view text, Rgb colour, const Font& font) {
    const int start = x;
    for (char c : text) {
        const auto* g = font.glyph(c);
        // Thrown in mid-text, this leaves the letters before the missing one already drawn.
        if (!g || g->empty()) throw std::runtime_error(std::string("no glyph for '") + c + "'");
        for (int row = 0; row < static_cast<int>(g->size()); ++row)
            for (int col = 0; col < static_cast<int>((*g)[row].size()); ++col)
                if ((*g)[row][col] == '#') canvas.set(x + col, y + row, colour);
        x += static_cast<int>((*g)[0].size()) + font.spacing;
    }
    return x - start - (text.empty() ? 0 : font.spacing);
}

}  // namespace painter
