// A tiny paint box for the gauges' bitmaps: an RGB canvas written out as the
// 8-bit, 256-colour, uncompressed, bottom-up BMP that the resource compiler
// embeds in a module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace painter {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kBlack{0, 0, 0};
inline constexpr Rgb kWhite{255, 255, 255};

class Canvas {
public:
    Canvas(int width, int height, Rgb fill = kBlack);

    int width() const { return width_; }
    int height() const { return height_; }

    // Drawing outside the canvas is clipped silently.
    void set(int x, int y, Rgb c);
    Rgb get(int x, int y) const;
    void fill_rect(int x, int y, int w, int h, Rgb c);
    void frame_rect(int x, int y, int w, int h, Rgb c);    // 1-pixel outline
    void hline(int x0, int x1, int y, Rgb c);              // inclusive
    void vline(int x, int y0, int y1, Rgb c);              // inclusive
    void line(int x0, int y0, int x1, int y1, Rgb c);      // Bresenham
    void fill_ellipse(int x, int y, int w, int h, Rgb c);  // inside the box (x, y, w, h)

    // 8 bits per pixel, 256-entry palette (used colours in order of first use
    // from the top-left, then black), rows bottom-up and padded to 4 bytes.
    // Throws std::runtime_error if more than 256 colours are used.
    std::vector<uint8_t> bmp_file() const;
    void write_bmp(const std::filesystem::path& path) const;

private:
    int width_, height_;
    std::vector<Rgb> pixels_;
};

// Bitmap font glyphs: rows of '#' and '.', all of one height.
struct Font {
    int height;
    int spacing;  // blank columns between letters
    // Looks up the glyph rows of a character; empty when it has none.
    const std::vector<std::string_view>* (*glyph)(char c);
};

// Text in a bitmap font; returns the width drawn. Throws for a missing glyph.
int draw_text(Canvas& canvas, int x, int y, std::string_view text, Rgb colour, const Font& font);
int text_width(std::string_view text, const Font& font);

// Capitals 7 pixels tall, the plate lettering of instrument panels.
const Font& caps7();

}  // namespace painter
