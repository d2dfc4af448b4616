// pavlet: the radio altimeter. The readout shows the height above ground in
// feet, red below 250 ft and blue from there on, "   OFF" above 2000 ft; on a
// click it shows the decision height setting in yellow instead, until the
// integer part of token 5 is next a multiple of 5. The left and right areas
// step the setting by 10.
#include "element_builders.hpp"
#include "gauge_routines.hpp"
#include "module_entry.hpp"
#include "text_output.hpp"
#include "value_conversions.hpp"
#include "x87_state.hpp"

using namespace gauge;

namespace pavlet {

extern GaugeHeader gauge_header;
static double height_text(double);
u32 __stdcall dh_show_action(u32, u32);
u32 __stdcall dh_decrease_action(u32, u32);
u32 __stdcall dh_increase_action(u32, u32);

constexpr i32 kPanelBitmap = 4096;
constexpr u32 kRed = 0x000000FF;
constexpr u32 kBlue = 0x00FF0000;
constexpr u32 kYellow = 0x0000FFFF;
constexpr i32 kDhStep = 10;

// The module's own state, kept for the library's lifetime: the decision
// height setting and whether the readout shows it (1) or the height (0).
i32 dh_setting = 250;
u32 show_dh = 0;

alignas(8) VarRecord altitude_var = bind(73);  // metres
alignas(8) VarRecord ground_var = bind(2);     // ground elevation, 1/256 metre
alignas(8) VarRecord dh_reset_var = bind(5);   // a multiple of 5 ends the DH display

FailureRule failures[] = {{1, 2, 0}, {10, 1, 0}, {0, 0, 0}};

StringElement readout = {
    .header = element_header(&gauge_header, kString, -1, 2, 2, 0x6, failures),
    .source = {bind(0), bind(0), bind(0)},
    .host_owned_a = {},
    .callback = x87::own_control_word<height_text>,  // arithmetic: the module's own control word
    .text = nullptr,
    .host_owned_b = 0,
    .width = 100,
    .height = 30,
    .host_owned_c = {},
    .fore_color = kYellow,
    .back_color = 0x00000000,
    .highlight_color = 0x005C5C5C,
    .host_owned_d = {},
    .font_name = "ms serif",
    .font_weight = kFontWeightNormal,
    .font_charset = kDefaultCharset,
    .text_format = kCentredSingleLine,
    .max_chars = 7,
    .host_owned_e = 0,
    .highlights = nullptr,
    .host_owned_f = {},
};

ElementHeader* background_children[] = {&readout.header, nullptr};

StaticImageElement background = {
    element_header(&gauge_header, kStaticImage, kPanelBitmap, 1, 1, 0x2, failures, background_children), 0, {}};

ElementHeader* root_list[] = {&background.header, nullptr};

// Three clickable groups, each its own area: centre, left, right. The boxes
// overlap and the right one reaches past the panel; the host sorts that out.
MouseRegion regions[] = {
    group_begin(0, 0, 0, 0), clickable_group(30, 1, 40, 30, 5, 0x00400000, &dh_show_action),
    kGroupEndRecord,         clickable_group(1, 1, 30, 30, 3, 0x20000000, &dh_decrease_action),
    kGroupEndRecord,         clickable_group(61, 1, 70, 30, 4, 0x20000000, &dh_increase_action),
    kGroupEndRecord,         kGroupEndRecord,
    kEndOfListRecord,
};

char gauge_name[] = "Quillon";

struct Gauge {
    static constexpr StaticImageElement* root = &background;
    static constexpr MouseRegion* regions = pavlet::regions;
    static constexpr GaugeHeader* header = &gauge_header;
    static constexpr VarRecord* vars[] = {&altitude_var, &ground_var, &dh_reset_var};
    // Refreshed after the tree: the callback sees the previous update's values.
    static constexpr VarTiming timing = VarTiming::AfterElements;
};

GaugeHeader gauge_header = make_gauge_header<Gauge>(gauge_name, root_list, 57);

// The argument is ignored: the readout binds no variable. Returns the height
// in feet, which is never below -3.0. Every comparison is written so that a
// NaN takes the path of a value that fails it: a NaN height counts as 0 m.
static double height_text(double) {
    double metres = altitude_var.value - ground_var.value * 0.00390625;
    if (!(metres >= 0.0)) metres = 0.0;
    // As a 64-bit float: beyond its range the x87 register would still hold a
    // finite number, and the host would round the result its own way.
    const double feet = x87::as_double(metres * 3.28083 - 3.0);

    if (static_cast<u32>(x87::truncate_in_own_mode(dh_reset_var.value)) % 5 == 0) show_dh = 0;

    if (show_dh == 0) {
        readout.fore_color = feet >= 250.0 ? kBlue : kRed;
        // feet lies in [-3.0, 2000.0) here, so "   %4d" is exactly 7 characters.
        if (feet < 2000.0) {
            wsprintfA(readout.text, "   %4d", x87::truncate_in_own_mode(feet));
        } else if (feet > 2000.0) {
            wsprintfA(readout.text, "   OFF");
        }
        // At exactly 2000.0 the text stays as the previous call left it.
    } else {
        // "DH %3d" fits the 7 characters only from -999 to 9999.
        if (dh_setting >= -999 && dh_setting <= 9999) {
            wsprintfA(readout.text, "DH %3d", dh_setting);
        } else {
            wsprintfA(readout.text, "DH ----");
        }
        readout.fore_color = kYellow;
    }
    return feet;
}

u32 __stdcall dh_show_action(u32, u32) {
    show_dh = 1;
    return 0;
}

// The setting has no bound. The step is done on the unsigned form so that it
// wraps at the ends of the 32-bit range instead of overflowing a signed int.
u32 __stdcall dh_decrease_action(u32, u32) {
    dh_setting = static_cast<i32>(static_cast<u32>(dh_setting) - static_cast<u32>(kDhStep));
    show_dh = 1;
    return 0;
}

u32 __stdcall dh_increase_action(u32, u32) {
    dh_setting = static_cast<i32>(static_cast<u32>(dh_setting) + static_cast<u32>(kDhStep));
    show_dh = 1;
    return 0;
}

}  // namespace pavlet

extern "C" {
// One empty routine serves as both init and deinit.
LinkageRecord Linkage = {kModuleId, &module_init, &module_init, {0, 0, 0}, {&pavlet::gauge_header, nullptr}};
}
