/*
 * Measures the picture a gauge needs by taking the farthest right and bottom edges of its root
 * elements, then refuses an empty or oversized result. The measuring works on any element list
 * with a size lookup; the host version supplies the installed tree and bitmap sizes from the
 * module.
 */
#include "host/drawn_area.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace rig {

DrawnArea drawn_area(const std::vector<ElementState>& elements,
                     const std::function<std::pair<int64_t, int64_t>(const ElementState&)>& bitmap_size) {
    int64_t width = 0, height = 0;
    const ElementState* farthest = nullptr;
    for (const ElementState& e : elements) {
        // Children neither widen the area nor have their bitmaps looked up.
        if (e.depth != 0) continue;
        const auto [w, h] = bitmap_size(e);
        const int64_t right = int64_t{e.x} + w, bottom = int64_t{e.y} + h;
        // Must run before the two maxima grow, since it compares with the earlier roots; on a tie
        // the first root stays.
        if (!farthest || std::max(right, bottom) > std::max(width, height)) farthest = &e;
        width = std::max(width, right);
        height = std::max(height, bottom);
    }
    // Also reached when each root ends at or left of x 0, or at or above y 0.
    if (width <= 0 || height <= 0) throw DrawnAreaError("the gauge has no background to draw");
    if (width > kMaxDrawnSide || height > kMaxDrawnSide)
        throw DrawnAreaError("the gauge's picture would be " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels (its background at (" + std::to_string(farthest->x) + ", " +
                             std::to_string(farthest->y) + ")); the rig draws gauges of at most " +
                             std::to_string(kMaxDrawnSide) + " x " + std::to_string(kMaxDrawnSide));
    return {static_cast<int>(width), static_cast<int>(height)};
}

DrawnArea drawn_area(const Host& host) {
    return drawn_area(host.elements(), [&](const ElementState& e) {
        // A negative id is caught before the cast, which would turn it into a huge unsigned one.
        const std::optional<Bitmap> bitmap =
            e.resource_id < 0 ? std::nullopt : host.image().bitmap(static_cast<uint32_t>(e.resource_id));
        if (!bitmap) throw DrawnAreaError("the module has no bitmap resource " + std::to_string(e.resource_id));
        return std::pair<int64_t, int64_t>{std::abs(int64_t{bitmap->width}), std::abs(int64_t{bitmap->height})};
    });
}

}  // namespace rig
