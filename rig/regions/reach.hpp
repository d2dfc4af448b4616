// The point to click to reach a region: what the live panel offers a key
// press on a region, found from the region list alone and within a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "regions/regions.hpp"

namespace rig::regions {

// A point that the hit test gives to the region list[index] with `event`:
// its box's centre if nothing earlier covers it, else a point found from the
// earlier regions' edges (computed from the list, not by trying pixels);
// nullopt when earlier regions cover it all or the search would check more
// than `budget` boxes. The boxes checked are taken from `budget`, so one
// budget can bound the points of a whole list.
std::optional<std::pair<int, int>> reaching_point(const std::vector<Region>& list, size_t index, uint32_t event,
                                                  size_t& budget);

}  // namespace rig::regions
