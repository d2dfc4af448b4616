// Bitmap of the COM frequency display: a black panel behind the readout.
#include "canvas.hpp"
#include "gauge_bitmaps.hpp"

namespace painter {
void paint_com(const std::filesystem::path& dir) { Canvas(120, 40).write_bmp(dir / "tesmar_4096.bmp"); }
}  // namespace painter
