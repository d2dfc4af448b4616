#include "regions/reach.hpp"

#include <algorithm>
#include <cstdint>

namespace rig::regions {

std::optional<std::pair<int, int>> reaching_point(const std::vector<Region>& list, size_t index, uint32_t event,
                                                  size_t& budget) {
    if (index >= list.size()) return std::nullopt;
    const Region& r = list[index];
    if (!r.clickable() || !(r.mouse_mask & event) || r.width <= 0 || r.height <= 0) return std::nullopt;
    // The earlier regions that can take the event: the only ones that can cover the box.
    std::vector<const Region*> earlier;
    for (size_t i = 0; i < index; ++i)
        if (list[i].clickable() && (list[i].mouse_mask & event) && list[i].width > 0 && list[i].height > 0)
            earlier.push_back(&list[i]);
    auto covered = [&](int64_t x, int64_t y) {
        for (const Region* e : earlier)
            if (x >= e->x && x < int64_t{e->x} + e->width && y >= e->y && y < int64_t{e->y} + e->height) return true;
        return false;
    };
    const int64_t right = int64_t{r.x} + r.width, bottom = int64_t{r.y} + r.height;
    const int64_t cx = r.x + int64_t{r.width} / 2, cy = r.y + int64_t{r.height} / 2;
    if (!covered(cx, cy)) return std::pair{static_cast<int>(cx), static_cast<int>(cy)};
    // An uncovered point, if any, has one whose x is the box's left edge or
    // the right edge of an earlier box, and likewise its y: from any
    // uncovered point, move left and then up until the next step would
    // enter a box or leave this one.
    auto edges = [&](int64_t low, int64_t high, auto far_edge) {
        std::vector<int64_t> at{low};
        for (const Region* e : earlier)
            if (const int64_t v = far_edge(*e); v > low && v < high) at.push_back(v);
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        return at;
    };
    const auto xs = edges(r.x, right, [](const Region& e) { return int64_t{e.x} + e.width; });
    const auto ys = edges(r.y, bottom, [](const Region& e) { return int64_t{e.y} + e.height; });
    const size_t cost = std::max<size_t>(earlier.size(), 1);
    for (const int64_t y : ys)
        for (const int64_t x : xs) {
            if (budget < cost) return std::nullopt;
            budget -= cost;
            if (!covered(x, y)) return std::pair{static_cast<int>(x), static_cast<int>(y)};
        }
    return std::nullopt;
}

}  // namespace rig::regions
