// Small constant builders that keep the gauges' record tables readable.
#pragma once

#include "gauge_records.hpp"

namespace gauge {

constexpr ElementHeader element_header(GaugeHeader* gauge, ElementKind kind, i32 resource_id, i32 x, i32 y,
                                       u32 image_flags, FailureRule* failures, ElementHeader** children = nullptr) {
    return ElementHeader{kind, resource_id, x, y, {0, 0}, 0, 0, gauge, 0, children, failures, image_flags, 0, 0};
}

constexpr VarRecord bind(u32 token) { return VarRecord{token, {0, 0}, 0.0, {0, 0}}; }

// A clickable box inside a group.
constexpr MouseRegion action_region(i32 x, i32 y, i32 w, i32 h, i32 cursor, u32 mask, ActionRoutine action,
                                    u32 event_id = 0) {
    return MouseRegion{kActionRegion, x, y, w, h, cursor, 0, mask, event_id, action, 0};
}

// A group that only groups (and may carry a help id).
constexpr MouseRegion group_begin(i32 x, i32 y, i32 w, i32 h, u32 help_id = 0) {
    return MouseRegion{kGroupBegin, x, y, w, h, -1, help_id, 0, 0, nullptr, 0};
}

// A group whose own box is the clickable area.
constexpr MouseRegion clickable_group(i32 x, i32 y, i32 w, i32 h, i32 cursor, u32 mask, ActionRoutine action) {
    return MouseRegion{kGroupBegin, x, y, w, h, cursor, 0, mask, 0, action, 0};
}

}  // namespace gauge
