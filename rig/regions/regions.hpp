// Mouse regions: the grammar of a module's region list (groups, action
// regions, their boxes and triggers) and the host's hit test over it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace rig {

namespace layout {
// MouseRegion, the record of a region list.
inline constexpr uint32_t kRegionSize = 44;
inline constexpr uint32_t kRegionKind = 0, kRegionX = 4, kRegionY = 8, kRegionWidth = 12, kRegionHeight = 16,
                          kRegionCursor = 20, kRegionHelpId = 24, kRegionMask = 28, kRegionEvent = 32,
                          kRegionAction = 36, kRegionZero = 40;
enum RegionKind : uint32_t { kEndOfList = 0, kGroupBegin = 1, kActionRegion = 2, kGroupEnd = 3 };
}  // namespace layout

// One record of the registered region list, with its box in gauge pixels.
struct Region {
    int index;                                // position in the list, from 0
    int number() const { return index + 1; }  // as people count records: the first is 1
    uint32_t address;
    uint32_t kind;
    int32_t x, y, width, height;  // absolute box
    int32_t cursor;
    uint32_t help_id, mouse_mask, event_id, action;
    bool clickable() const { return mouse_mask != 0 && (event_id != 0 || action != 0); }
};

namespace regions {

// A region list that breaks the grammar; what() names the list and the record.
struct RegionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the list at `list` word by word through `read_u32`, checking every
// record against the grammar; boxes come out absolute (group offsets added),
// actions must lie in the module [module_begin, module_end). The end-of-list
// record is the last one returned.
std::vector<Region> parse(uint32_t list, const std::function<uint32_t(uint32_t)>& read_u32, uint32_t module_begin,
                          uint32_t module_end);

// The first region in list order whose box holds the point and whose
// mouse_mask shares a bit with `event`.
std::optional<Region> hit_test(const std::vector<Region>& list, int x, int y, uint32_t event);

}  // namespace regions
}  // namespace rig
