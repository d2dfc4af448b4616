// Bitmaps of the glideslope indicator: black field, scale, pointer.
#include "canvas.hpp"
#include "gauge_bitmaps.hpp"

namespace painter {

namespace {
constexpr Rgb kOffWhite{255, 251, 240};
constexpr Rgb kMagenta{255, 0, 255};

// A 5 x 5 ring: 3-pixel top and bottom rows, single-pixel sides on the three middle rows.
void ring(Canvas& c, int x, int top) {
    c.hline(x + 1, x + 3, top, kOffWhite);
    c.hline(x + 1, x + 3, top + 4, kOffWhite);
    c.vline(x, top + 1, top + 3, kOffWhite);
    c.vline(x + 4, top + 1, top + 3, kOffWhite);
}
}  // namespace

void paint_glideslope(const PutBitmap& put) {
    put(4096, Canvas(7, 50));

    Canvas scale(7, 50);
    for (int top : {0, 12, 33, 45}) ring(scale, 1, top);
    scale.fill_rect(1, 24, 5, 2, kOffWhite);  // centre bar, rows 24 and 25
    put(8192, scale);

    Canvas pointer(5, 10);
    pointer.frame_rect(0, 2, 5, 6, kMagenta);  // columns 0-4, rows 2-7
    put(8193, pointer);
}

}  // namespace painter
