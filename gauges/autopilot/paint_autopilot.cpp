// Bitmaps of the autopilot panel (placeholder until the panel face is painted).
#include "canvas.hpp"
#include "gauge_bitmaps.hpp"

namespace painter {
void paint_autopilot(const std::filesystem::path& dir) {
    Canvas(350, 122, Rgb{55, 55, 55}).write_bmp(dir / "korrin_1000.bmp");
    for (int id : {2000, 2003, 2006, 2009, 2012, 2018, 2021})
        Canvas(29, 17, Rgb{24, 24, 24}).write_bmp(dir / ("korrin_" + std::to_string(id) + ".bmp"));
}
}  // namespace painter
