// The window the live page draws and clicks: each served gauge's place in it,
// in window pixels, in drawing order (a later place lies over an earlier
// one). Modules given alone sit side by side in the order given.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace rig::serve {

struct Place {
    size_t gauge;                       // the served gauge's id
    int x, y, width, height;            // where it is painted
    int picture_width, picture_height;  // its own picture; 0 before it first drew
    bool contains(int px, int py) const { return px >= x && py >= y && px - x < width && py - y < height; }
    // The gauge pixel painted at window pixel (px, py), which lies in the place:
    // painted column i shows picture column floor(i * picture width / painted width).
    std::pair<int, int> gauge_pixel(int px, int py) const;
};

struct WindowLayout {
    std::string name;   // how a click account names it: "window00", or "window" for modules alone
    std::string title;  // what the page heads it with
    int width = 0, height = 0;
    bool background = false;  // the page draws /api/window/N/background.png under the gauges
    std::vector<Place> places;
};

// Gauges apart by this many pixels, so that neighbours' click areas never touch.
inline constexpr int kSideBySideGap = 8;
// The place of a gauge with no picture yet (it faulted before drawing): a small box, to show the fault.
inline constexpr int kNoPictureSide = 24;

// Pictures of these sizes (0 x 0: none yet) side by side, tops aligned.
WindowLayout side_by_side(const std::vector<std::pair<int, int>>& picture_sizes);

// The places holding window pixel (x, y), topmost first.
std::vector<const Place*> places_under(const WindowLayout& window, int x, int y);

// {"name", "title", "width", "height", "background", "gauges": [{"id", "x", "y", "width", "height"}]}
nlohmann::json window_json(const WindowLayout& window);

}  // namespace rig::serve
