#include "host/drawn_area.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace rig {

DrawnArea drawn_area(const Host& host) {
    int64_t width = 0, height = 0;
    const ElementState* farthest = nullptr;
    for (const ElementState& e : host.elements()) {
        if (e.depth != 0) continue;
        const std::optional<Bitmap> bitmap =
            e.resource_id < 0 ? std::nullopt : host.image().bitmap(static_cast<uint32_t>(e.resource_id));
        if (!bitmap) throw DrawnAreaError("the module has no bitmap resource " + std::to_string(e.resource_id));
        const int64_t right = int64_t{e.x} + std::abs(int64_t{bitmap->width});
        const int64_t bottom = int64_t{e.y} + std::abs(int64_t{bitmap->height});
        if (!farthest || std::max(right, bottom) > std::max(width, height)) farthest = &e;
        width = std::max(width, right);
        height = std::max(height, bottom);
    }
    if (width <= 0 || height <= 0) throw DrawnAreaError("the gauge has no background to draw");
    if (width > kMaxDrawnSide || height > kMaxDrawnSide)
        throw DrawnAreaError("the gauge's picture would be " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels (its background at (" + std::to_string(farthest->x) + ", " +
                             std::to_string(farthest->y) + ")); the rig draws gauges of at most " +
                             std::to_string(kMaxDrawnSide) + " x " + std::to_string(kMaxDrawnSide));
    return {static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace rig
