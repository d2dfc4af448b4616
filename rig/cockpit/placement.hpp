// Where and how large a gauge line draws its gauge: the rig's design_width rule,
// written once here and used by the window picture, the checks, the hit test
// and the live page (docs/panels.md says why).
//
// A gauge's header gives design_width: the width, in panel units, of the place
// the gauge was drawn for. In a place that wide its pixels are the panel's
// pixels. A line's WIDTH scales the gauge by WIDTH / design_width, both ways;
// a HEIGHT, when the line gives one, is the painted height (the header names no
// height, so the gauge's own picture height is its design height). A line
// without WIDTH draws the gauge at its own pixels. A header with design_width 0
// counts as naming the picture's own width.
//
// Painted column i of the gauge shows picture column floor(i * picture width /
// painted width), rows likewise: nearest neighbour in whole numbers, so the
// picture and the hit test agree pixel for pixel.
#pragma once

#include <cstdint>
#include <optional>

#include "cockpit/config.hpp"

namespace rig::cockpit {

// A box in window pixels.
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px - x < width && py - y < height; }
    bool empty() const { return width <= 0 || height <= 0; }
};
Box intersection(const Box& a, const Box& b);

struct Placement {
    Box box;                                  // the painted gauge, in window pixels
    int picture_width = 0, picture_height = 0;  // the gauge's own picture
    uint32_t design_width = 0;                // as the header gives it
    double scale_x() const { return static_cast<double>(box.width) / picture_width; }
    double scale_y() const { return static_cast<double>(box.height) / picture_height; }
    // The gauge pixel under window pixel (x, y), which must lie in the box.
    int gauge_x(int x) const;
    int gauge_y(int y) const;
};

// The line's gauge, whose picture is picture_width x picture_height pixels.
// Sizes are at least 1 pixel and at most the renderer's largest picture side.
Placement place(const GaugeLine& line, int picture_width, int picture_height, uint32_t design_width);

}  // namespace rig::cockpit
