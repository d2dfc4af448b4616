/*
 * Sizes a gauge line's box in window pixels and maps window pixels back to picture pixels;
 * gauge_x() and gauge_y() divide by the box sizes, so they need a Placement that place() has
 * filled in.
 */
#include "cockpit/placement.hpp"

#include <algorithm>

namespace rig::cockpit {

namespace {
constexpr int64_t kMaxSide = 32767;  // the renderer's largest picture

// round(a * b / c) for positive numbers, in whole numbers, kept to 1..kMaxSide.
int scaled(int64_t a, int64_t b, int64_t c) { return static_cast<int>(std::clamp((2 * a * b + c) / (2 * c), int64_t{1}, kMaxSide)); }
}  // namespace

Box intersection(const Box& a, const Box& b) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    // Far edges are summed in 64 bits, as x + width can pass the int range.
    const int64_t x1 = std::min(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
    const int64_t y1 = std::min(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
    if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
    return {x0, y0, static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

// Multiplying before dividing keeps the fraction: picture 100, box 200, offset 199 gives 99.
int Placement::gauge_x(int x) const { return static_cast<int>(int64_t{x - box.x} * picture_width / box.width); }
int Placement::gauge_y(int y) const { return static_cast<int>(int64_t{y - box.y} * picture_height / box.height); }

Placement place(const GaugeLine& line, int picture_width, int picture_height, uint32_t design_width) {
    Placement p;
    p.picture_width = picture_width;
    p.picture_height = picture_height;
    p.design_width = design_width;
    p.box = {line.x, line.y, picture_width, picture_height};
    const int64_t design = design_width ? design_width : picture_width;
    if (line.width && *line.width > 0) {
        // Picture 80x40, WIDTH 150, design 100 gives a box of 120x60.
        p.box.width = scaled(picture_width, *line.width, design);
        p.box.height = scaled(picture_height, *line.width, design);
    }
    // Replaces the height scaled from WIDTH; the width stays.
    if (line.height && *line.height > 0) p.box.height = *line.height;
    return p;
}

}  // namespace rig::cockpit
