/*
 * Lays gauge pictures out in one row and turns window pixels back into gauge pixels. places_under
 * finds the gauges at a point, and gauge_pixel then scales that point into one gauge's picture
 * without checking that it lies inside. Window size and places are computed together in
 * side_by_side, so they agree.
 */
#include "serve/window.hpp"

#include <algorithm>

namespace rig::serve {

// The 64-bit product cannot overflow before the division. Offset 5 in a place painted 10 wide over
// a 20-wide picture gives column 10.
std::pair<int, int> Place::gauge_pixel(int px, int py) const {
    const auto scale = [](int offset, int picture, int painted) {
        return static_cast<int>(static_cast<int64_t>(offset) * picture / std::max(painted, 1));
    };
    return {scale(px - x, picture_width, width), scale(py - y, picture_height, height)};
}

WindowLayout side_by_side(const std::vector<std::pair<int, int>>& picture_sizes) {
    WindowLayout window;
    window.name = "window";
    window.title = picture_sizes.size() == 1 ? "The gauge" : "The gauges side by side";
    int x = 0;
    for (size_t i = 0; i < picture_sizes.size(); ++i) {
        const auto [w, h] = picture_sizes[i];
        const bool drawn = w > 0 && h > 0;
        // With no picture yet the place is a 24 x 24 box of picture size 0, so gauge_pixel gives
        // (0, 0) there.
        Place p{i, x, 0, drawn ? w : kNoPictureSide, drawn ? h : kNoPictureSide, drawn ? w : 0, drawn ? h : 0};
        window.places.push_back(p);
        x += p.width + kSideBySideGap;
        window.height = std::max(window.height, p.height);
    }
    // Takes off the gap after the last place: widths 100 and 24 end at x = 140, so the window is
    // 132 wide. An empty list would give -8, hence the floor of 1.
    window.width = std::max(1, x - kSideBySideGap);
    window.height = std::max(1, window.height);
    return window;
}

// The pointers lead into window.places, so they hold only while the layout lives and that vector
// is unchanged.
std::vector<const Place*> places_under(const WindowLayout& window, int x, int y) {
    std::vector<const Place*> under;
    for (auto it = window.places.rbegin(); it != window.places.rend(); ++it)
        if (it->contains(x, y)) under.push_back(&*it);
    return under;
}

nlohmann::json window_json(const WindowLayout& window) {
    nlohmann::json places = nlohmann::json::array();
    for (const Place& p : window.places)
        places.push_back({{"id", p.gauge}, {"x", p.x}, {"y", p.y}, {"width", p.width}, {"height", p.height}});
    return {{"name", window.name},     {"title", window.title},           {"width", window.width},
            {"height", window.height}, {"background", window.background}, {"gauges", std::move(places)}};
}

}  // namespace rig::serve
