// The autopilot panel's clickable controls: seventeen boxes over the painted
// keys, arrows, wheel ends and readout halves, each with an action routine
// that sends one autopilot command event to the host.
#include "element_builders.hpp"
#include "host_services.hpp"
#include "korrin.hpp"
#include "value_conversions.hpp"

using namespace gauge;

namespace korrin {

// Autopilot command events, by the host's numbers.
enum Event : u32 {
    kApToggle = 65580,
    kHeadingHold = 65725,
    kApproachHold = 65724,
    kBackCourseHold = 65728,
    kNavHold = 65729,
    kAltitudeHold = 65799,
    kAirspeedHold = 65859,
    kAirspeedDecrease = 65897,
    kAirspeedIncrease = 65896,
    kWheelUp = 65894,
    kWheelDown = 65895,
    kBottomIncrease = 65892,
    kBottomDecrease = 65893,
    kCourseIncrease = 65663,
    kCourseDecrease = 65662,
    kHeadingRight = 65879,
    kHeadingLeft = 65880,
};

// Every action sends its event with the value 1 and reports 1; the host's
// two words are not used.
template <Event E>
u32 __stdcall send_action(u32, u32) {
    host::send_event(E);
    return 1;
}

// Airspeed hold only while the autopilot is engaged: token 103 exactly 1.0,
// as refreshed at the end of the last update.
u32 __stdcall ias_key_action(u32, u32) {
    if (same_bits(ap_state_var.value, 1.0)) host::send_event(kAirspeedHold);
    return 1;
}

constexpr ActionRoutine ap_key_action = &send_action<kApToggle>;
constexpr ActionRoutine hdg_key_action = &send_action<kHeadingHold>;
constexpr ActionRoutine apr_key_action = &send_action<kApproachHold>;
constexpr ActionRoutine bc_key_action = &send_action<kBackCourseHold>;
constexpr ActionRoutine nav_key_action = &send_action<kNavHold>;
constexpr ActionRoutine alt_key_action = &send_action<kAltitudeHold>;
constexpr ActionRoutine ias_minus_action = &send_action<kAirspeedDecrease>;
constexpr ActionRoutine ias_plus_action = &send_action<kAirspeedIncrease>;
constexpr ActionRoutine wheel_up_action = &send_action<kWheelUp>;
constexpr ActionRoutine wheel_down_action = &send_action<kWheelDown>;
constexpr ActionRoutine bottom_plus_action = &send_action<kBottomIncrease>;
constexpr ActionRoutine bottom_minus_action = &send_action<kBottomDecrease>;
constexpr ActionRoutine course_right_action = &send_action<kCourseIncrease>;
constexpr ActionRoutine course_left_action = &send_action<kCourseDecrease>;
constexpr ActionRoutine heading_right_action = &send_action<kHeadingRight>;
constexpr ActionRoutine heading_left_action = &send_action<kHeadingLeft>;

constexpr i32 kCursorIncrease = 1;  // plus, UP, right halves
constexpr i32 kCursorDecrease = 2;  // minus, DN, left halves
constexpr i32 kCursorKey = 5;
constexpr u32 kKeyMask = 0x20000000;
constexpr u32 kRepeatMask = 0x20200000;

// A key's group holds one region of the group's own 30 x 22 box.
constexpr MouseRegion key_group(i32 x, i32 y, u32 help_id) { return group_begin(x, y, 30, 22, help_id); }
constexpr MouseRegion key_region(ActionRoutine action) {
    return action_region(0, 0, 30, 22, kCursorKey, kKeyMask, action);
}
// Arrows and wheel ends: one region filling the group's box.
constexpr MouseRegion step_region(i32 w, i32 h, i32 cursor, ActionRoutine action) {
    return action_region(0, 0, w, h, cursor, kRepeatMask, action);
}

constinit MouseRegion regions[] = {
    group_begin(0, 0, 0, 0, 41986),

    key_group(49, 66, 41987),
    key_region(ap_key_action),
    kGroupEndRecord,
    key_group(49, 91, 41988),
    key_region(hdg_key_action),
    kGroupEndRecord,
    key_group(95, 66, 41991),
    key_region(apr_key_action),
    kGroupEndRecord,
    key_group(95, 91, 41992),
    key_region(bc_key_action),
    kGroupEndRecord,
    key_group(138, 66, 41990),
    key_region(nav_key_action),
    kGroupEndRecord,
    key_group(138, 91, 41989),
    key_region(alt_key_action),
    kGroupEndRecord,
    key_group(283, 18, 42046),
    key_region(&ias_key_action),
    kGroupEndRecord,

    group_begin(255, 17, 27, 20, 42048),
    step_region(27, 20, kCursorDecrease, ias_minus_action),
    kGroupEndRecord,
    group_begin(312, 17, 27, 20, 42048),
    step_region(27, 20, kCursorIncrease, ias_plus_action),
    kGroupEndRecord,
    group_begin(205, 18, 25, 20, 42049),
    step_region(25, 20, kCursorIncrease, wheel_up_action),
    kGroupEndRecord,
    group_begin(205, 91, 25, 20, 42049),
    step_region(25, 20, kCursorDecrease, wheel_down_action),
    kGroupEndRecord,
    group_begin(302, 87, 27, 20, 41989),
    step_region(27, 20, kCursorIncrease, bottom_plus_action),
    kGroupEndRecord,
    group_begin(255, 87, 27, 20, 41989),
    step_region(27, 20, kCursorDecrease, bottom_minus_action),
    kGroupEndRecord,

    // Readout areas split in halves, the right half listed first.
    group_begin(45, 9, 60, 35, 41991),
    action_region(30, 0, 30, 35, kCursorIncrease, kRepeatMask, course_right_action),
    action_region(0, 0, 30, 35, kCursorDecrease, kRepeatMask, course_left_action),
    kGroupEndRecord,
    group_begin(115, 9, 60, 35, 41988),
    action_region(30, 0, 30, 35, kCursorIncrease, kRepeatMask, heading_right_action),
    action_region(0, 0, 30, 35, kCursorDecrease, kRepeatMask, heading_left_action),
    kGroupEndRecord,

    kGroupEndRecord,
    kEndOfListRecord,
};
static_assert(sizeof(regions) == 50 * sizeof(MouseRegion));

}  // namespace korrin
