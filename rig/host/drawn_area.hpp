// How large a picture of a gauge is, and the rig's bound on it: the picture
// reaches from (0, 0) to the far corner of the root elements' bitmaps. A
// module may store any 32-bit position, so the area is worked out in 64 bits
// and refused past the bound rather than drawn at any cost; the renderer and
// inspect both ask here, so they agree on every module.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>
#include <stdexcept>

#include "host/host.hpp"

namespace rig {

// A gauge the rig will not draw: no background, or one too large or too far out.
struct DrawnAreaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DrawnArea {
    int width = 0, height = 0;  // each 1 to kMaxDrawnSide
};

// The longest side of a gauge's picture, in gauge pixels (before --scale):
// a picture of 2048 x 2048 takes 16 MiB; the gauges are a few hundred wide.
inline constexpr int kMaxDrawnSide = 2048;

// The area the root elements of `elements` cover, each root's bitmap as
// large as `bitmap_size` says (width, height). Throws DrawnAreaError.
DrawnArea drawn_area(const std::vector<ElementState>& elements,
                     const std::function<std::pair<int64_t, int64_t>(const ElementState&)>& bitmap_size);
// The same for the host's latest installed element tree, the bitmaps read from its module.
DrawnArea drawn_area(const Host& host);

}  // namespace rig
