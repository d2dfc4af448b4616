// Bitmap of the COM frequency display: a black panel behind the readout.
#include "canvas.hpp"
#include "gauge_bitmaps.hpp"

namespace painter {
void paint_com(const PutBitmap& put) { put(4096, Canvas(120, 40)); }
}  // namespace painter
