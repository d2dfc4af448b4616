// Bitmap of the radio altimeter: a flat greyish-brown panel.
#include "canvas.hpp"
#include "gauge_bitmaps.hpp"

namespace painter {
void paint_radalt(const PutBitmap& put) { put(4096, Canvas(100, 30, Rgb{148, 139, 131})); }
}  // namespace painter
