// paint_panel OUT.bmp: the example panel's background (examples/panel/), a
// plain instrument panel face painted here, nothing copied: a matt grey face
// with a bevelled edge, a screw in each corner and a maker's plate.
#include <exception>
#include <iostream>
#include <string_view>
#include <utility>

#include "canvas.hpp"

namespace {

using painter::Canvas;
using painter::Rgb;

constexpr int kWidth = 640, kHeight = 190;
constexpr Rgb kFace{58, 62, 66}, kLight{96, 101, 106}, kShadow{30, 32, 35}, kScrew{120, 124, 128},
    kSlot{40, 42, 44}, kPlate{44, 47, 50}, kLetters{170, 174, 178};

void screw(Canvas& c, int cx, int cy) {
    c.fill_ellipse(cx - 5, cy - 5, 11, 11, kShadow);
    c.fill_ellipse(cx - 4, cy - 4, 9, 9, kScrew);
    c.line(cx - 3, cy + 3, cx + 3, cy - 3, kSlot);  // the slot, at a slant
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: paint_panel OUT.bmp\n";
        return 2;
    }
    try {
        Canvas c(kWidth, kHeight, kFace);
        // A bevel: light along the top and left, shadow along the bottom and right.
        for (int i = 0; i < 3; ++i) {
            c.hline(i, kWidth - 1 - i, i, kLight);
            c.vline(i, i, kHeight - 1 - i, kLight);
            c.hline(i, kWidth - 1 - i, kHeight - 1 - i, kShadow);
            c.vline(kWidth - 1 - i, i, kHeight - 1 - i, kShadow);
        }
        for (const auto& [x, y] : {std::pair{12, 12}, {kWidth - 13, 12}, {12, kHeight - 13}, {kWidth - 13, kHeight - 13}})
            screw(c, x, y);
        // The maker's plate, bottom right.
        const std::string_view name = "GAUGE RIG - EXAMPLE PANEL";
        const int w = painter::text_width(name, painter::caps7()) + 12;
        const int px = kWidth - 28 - w, py = kHeight - 26;
        c.fill_rect(px, py, w, 15, kPlate);
        c.frame_rect(px, py, w, 15, kShadow);
        painter::draw_text(c, px + 6, py + 4, name, kLetters, painter::caps7());
        c.write_bmp(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "paint_panel: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
