// korrin: the autopilot panel. A painted plate with two three-digit readouts
// (course on token 45, heading on token 107 shown plus one) and seven mode
// lamps, each lighting one painted key while its token truncates to 1.
// The controls over the plate live in controls.cpp.
#include "korrin.hpp"

#include "element_builders.hpp"
#include "gauge_routines.hpp"
#include "module_entry.hpp"
#include "panel_layout.hpp"
#include "text_output.hpp"
#include "value_conversions.hpp"
#include "x87_state.hpp"

using namespace gauge;
using namespace korrin_layout;

namespace korrin {

constexpr u32 kBackgroundFlags = 0x4001;
constexpr u32 kStringFlags = 0x4002;
constexpr u32 kLampFlags = 0x4003;

constexpr u32 kCourseToken = 45;
constexpr u32 kHeadingToken = 107;
constexpr u32 kLabelToken = 1;
constexpr u32 kApToken = 103;  // also ap_state_var's
constexpr u32 kHdgToken = 106;
constexpr u32 kAprToken = 112;
constexpr u32 kBcToken = 113;
constexpr u32 kNavToken = 105;
constexpr u32 kAltToken = 108;
constexpr u32 kIasToken = 115;

constexpr u32 kReadoutDigits = 3;
constexpr u32 kLabelChars = 7;

// Shared by every child of the background.
FailureRule failures[] = {{2, 3, 0}, {1, 3, 0}, {0, 0, 0}};

alignas(8) constinit VarRecord ap_state_var = bind(kApToken);

// ---- string elements --------------------------------------------------------

static double course_text(double value);
static double heading_text(double value);
static double course_label_text(double value);
static double heading_label_text(double value);

template <unsigned N>
constexpr StringElement text_element(i32 x, i32 y, i32 width, i32 height, u32 token, StringCallback callback, u32 fore,
                                     u32 back, u32 highlight, const char (&font)[N], u32 max_chars) {
    static_assert(N <= 32, "font names fit in 32 bytes, NUL-padded");
    StringElement e = {
        .header = element_header(&gauge_header, kString, -1, x, y, kStringFlags, failures),
        .source = {bind(token), bind(0), bind(0)},
        .host_owned_a = {},
        .callback = callback,
        .text = nullptr,
        .host_owned_b = 0,
        .width = width,
        .height = height,
        .host_owned_c = {},
        .fore_color = fore,
        .back_color = back,
        .highlight_color = highlight,
        .host_owned_d = {},
        .font_name = {},
        .font_weight = kFontWeightNormal,
        .font_charset = kDefaultCharset,
        .text_format = kCentredSingleLine,
        .max_chars = max_chars,
        .host_owned_e = 0,
        .highlights = nullptr,
        .host_owned_f = {},
    };
    for (unsigned i = 0; i < N; ++i) e.font_name[i] = font[i];
    return e;
}

// Light grey digits on black in a 50 x 18 box.
constexpr StringElement readout_element(i32 x, i32 y, u32 token, StringCallback callback) {
    return text_element(x, y, 50, 18, token, callback, 0x00EBEBEB, 0x00000000, 0x000000FF, "ms serif", kReadoutDigits);
}

// A fixed word, text and box in the same grey, in a 0 x 0 box.
constexpr StringElement label_element(i32 x, i32 y, StringCallback callback) {
    return text_element(x, y, 0, 0, kLabelToken, callback, 0x00535353, 0x00535353, 0x00FFFFFF, "Courier New",
                        kLabelChars);
}

// Every one hands back a value it loads onto the x87, so all run under the
// module's control word (x87_state.hpp). The course loads only values of at
// least 1.0, which raise no flag; the labels hand back the host's value
// (a denormal or a signalling NaN flags): they drop what they flag.
constinit StringElement course_readout =
    readout_element(47, 15, kCourseToken, x87::own_control_word_raising_nothing<course_text>);
constinit StringElement course_label = label_element(43, 45, x87::own_control_word<course_label_text>);
constinit StringElement heading_readout = readout_element(115, 15, kHeadingToken, x87::own_control_word<heading_text>);
constinit StringElement heading_label = label_element(115, 45, x87::own_control_word<heading_label_text>);

// ---- lamps ------------------------------------------------------------------

// Each lamp reads the value of its own embedded record; the host's argument
// is not used. Lit (picture 0) while the value truncates to 1.
template <IconElement* Lamp>
double __stdcall lamp_callback(VarRecord*) {
    return truncates_to_one(Lamp->source.value) ? 0.0 : -1.0;
}

constexpr IconElement lamp_element(LampPlace place, u32 token, IconCallback callback) {
    return IconElement{element_header(&gauge_header, kIcon, place.bitmap, place.x, place.y, kLampFlags, failures),
                       bind(token),
                       callback,
                       {},
                       1,
                       {}};
}

// The painter puts each lamp's key on the plate at the same place.
extern IconElement ap_lamp, hdg_lamp, apr_lamp, bc_lamp, nav_lamp, alt_lamp, ias_lamp;
constinit IconElement ap_lamp = lamp_element(kApLamp, kApToken, &lamp_callback<&ap_lamp>);
constinit IconElement hdg_lamp = lamp_element(kHdgLamp, kHdgToken, &lamp_callback<&hdg_lamp>);
constinit IconElement apr_lamp = lamp_element(kAprLamp, kAprToken, &lamp_callback<&apr_lamp>);
constinit IconElement bc_lamp = lamp_element(kBcLamp, kBcToken, &lamp_callback<&bc_lamp>);
constinit IconElement nav_lamp = lamp_element(kNavLamp, kNavToken, &lamp_callback<&nav_lamp>);
constinit IconElement alt_lamp = lamp_element(kAltLamp, kAltToken, &lamp_callback<&alt_lamp>);
constinit IconElement ias_lamp = lamp_element(kIasLamp, kIasToken, &lamp_callback<&ias_lamp>);

// ---- tree and header --------------------------------------------------------

ElementHeader* background_children[] = {
    &course_readout.header, &course_label.header, &heading_readout.header, &heading_label.header,
    &ap_lamp.header,        &hdg_lamp.header,     &apr_lamp.header,        &bc_lamp.header,
    &nav_lamp.header,       &alt_lamp.header,     &ias_lamp.header,        nullptr,
};

constinit StaticImageElement background = {
    element_header(&gauge_header, kStaticImage, kPanelBitmap, 0, 0, kBackgroundFlags, nullptr, background_children),
    0,
    {}};

ElementHeader* root_list[] = {&background.header, nullptr};

char gauge_name[] = "korrin";

struct Gauge {
    static constexpr StaticImageElement* root = &background;
    static constexpr MouseRegion* regions = korrin::regions;
    static constexpr GaugeHeader* header = &gauge_header;
    static constexpr VarRecord* vars[] = {&ap_state_var};
    static constexpr VarTiming timing = VarTiming::AfterElements;
};

// The plate is 350 pixels wide; the host is told 370.
constinit GaugeHeader gauge_header = make_gauge_header<Gauge>(gauge_name, root_list, 370);

// ---- callbacks --------------------------------------------------------------

// Three digits with leading zeros. The readouts hold three characters, so a
// value that would need a fourth digit (or is infinite) shows dashes rather
// than a wrong number. `value` is at least 1.0 here, never NaN.
void show_three_digits(char* text, double value) {
    if (below(value, 1000.0)) {
        wsprintfA(text, "%03d", truncate_small(value));
    } else {
        wsprintfA(text, "---");
    }
}

// Nothing below 1 is a course: zero, negatives, fractions and NaN read 360.
// Compared on its bits, the value is loaded onto the x87 only to be returned,
// and only when it is at least 1.0: no flag comes into it.
static double course_text(double value) {
    if (!at_least(value, 1.0)) {
        wsprintfA(course_readout.text, "%03d", 360);
        return 360.0;
    }
    show_three_digits(course_readout.text, value);
    return value;
}

// The readout shows the host's heading plus one.
static double heading_text(double value) {
    value = x87::as_double(value + 1.0);
    if (!at_least(value, 1.0)) value = 360.0;
    show_three_digits(heading_readout.text, value);
    return value;
}

static double course_label_text(double value) {
    wsprintfA(course_label.text, "%7s", "COURSE ");
    return value;
}

static double heading_label_text(double value) {
    wsprintfA(heading_label.text, "%7s", "HEADING");
    return value;
}

}  // namespace korrin

extern "C" {
LinkageRecord Linkage = {kModuleId, &module_init, &module_deinit, {0, 0, 0}, {&korrin::gauge_header, nullptr}};
}
