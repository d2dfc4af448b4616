// Bitmap of the radio altimeter: a flat greyish-brown panel.
#include "canvas.hpp"
#include "gauge_bitmaps.hpp"

namespace painter {
void paint_radalt(const std::filesystem::path& dir) {
    Canvas(100, 30, Rgb{148, 139, 131}).write_bmp(dir / "pavlet_4096.bmp");
}
}  // namespace painter
