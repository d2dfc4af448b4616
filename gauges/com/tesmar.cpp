// tesmar: the COM frequency readout. Token 23 holds the frequency as four
// packed decimal digits; the readout shows them as "1dd.dd". Four areas over
// the readout make the host send its tuning events; the gauge has no action
// routine and no state of its own.
#include "element_builders.hpp"
#include "gauge_routines.hpp"
#include "module_entry.hpp"
#include "text_output.hpp"
#include "value_conversions.hpp"

using namespace gauge;

namespace tesmar {

extern GaugeHeader gauge_header;
double __stdcall frequency_text_callback(double);

constexpr i32 kBlackBitmap = 4096;
constexpr u32 kFrequencyToken = 23;
constexpr u32 kTuneMask = 0x20200000;
constexpr i32 kCursorDecrease = 2;
constexpr i32 kCursorIncrease = 1;

FailureRule failures[] = {{1, 3, 0}, {9, 0, 0}, {0, 0, 0}};

// "1dd.dd": the leading 1 and the two digits before the point, then the two after it.
HighlightRange highlights[] = {{4, 0, 2}, {5, 4, 5}, {0, 0, 0}};

StringElement readout = {
    .header = element_header(&gauge_header, kString, -1, 0, 0, 0x6, failures),
    .source = {bind(kFrequencyToken), bind(0), bind(0)},
    .host_owned_a = {},
    .callback = &frequency_text_callback,
    .text = nullptr,
    .host_owned_b = 0,
    .width = 120,
    .height = 37,
    .host_owned_c = {},
    .fore_color = 0x00FFFFFF,
    .back_color = 0x00000000,
    .highlight_color = 0x0000FFFF,
    .host_owned_d = {},
    .font_name = "ms serif",
    .font_weight = kFontWeightNormal,
    .font_charset = kDefaultCharset,
    .text_format = kCentredSingleLine,
    .max_chars = 6,
    .host_owned_e = 0,
    .highlights = highlights,
    .host_owned_f = {},
};

ElementHeader* background_children[] = {&readout.header, nullptr};

StaticImageElement background = {
    element_header(&gauge_header, kStaticImage, kBlackBitmap, 0, 0, 0x0, nullptr, background_children), 0, {}};

ElementHeader* root_list[] = {&background.header, nullptr};

// One help group over the whole readout holding two pairs of tuning areas;
// the host sends each area's event itself.
MouseRegion regions[] = {
    group_begin(0, 0, 0, 0),
    group_begin(0, 0, 120, 40, 42017),
    action_region(0, 0, 30, 40, kCursorDecrease, kTuneMask, nullptr, 65636),
    action_region(30, 0, 30, 40, kCursorIncrease, kTuneMask, nullptr, 65637),
    action_region(70, 0, 25, 40, kCursorDecrease, kTuneMask, nullptr, 65638),
    action_region(95, 0, 25, 40, kCursorIncrease, kTuneMask, nullptr, 65639),
    kGroupEndRecord,
    kGroupEndRecord,
    kEndOfListRecord,
};

char gauge_name[] = "tesmar";

// The gauge hands no standalone variable to the host.
struct Gauge {
    static constexpr StaticImageElement* root = &background;
    static constexpr MouseRegion* regions = tesmar::regions;
    static constexpr GaugeHeader* header = &gauge_header;
    static constexpr VarTiming timing = VarTiming::AfterElements;
};

GaugeHeader gauge_header = make_gauge_header<Gauge>(gauge_name, root_list, 100);

// The argument is ignored: the frequency word is read from the record itself,
// since token 23 is not a float. Only its low 16 bits make the text; the
// result is the whole word. A word with a group above 9 is no frequency and
// would print as up to ten characters, so it is shown as dashes instead.
double __stdcall frequency_text_callback(double) {
    const u32 word = packed_word(readout.source[0]);
    const u32 d1 = (word >> 12) & 0xF;
    const u32 d2 = (word >> 8) & 0xF;
    const u32 d3 = (word >> 4) & 0xF;
    const u32 d4 = word & 0xF;
    if (d1 > 9 || d2 > 9 || d3 > 9 || d4 > 9) {
        wsprintfA(readout.text, "---.--");
    } else {
        wsprintfA(readout.text, "1%d%d.%d%d", d1, d2, d3, d4);
    }
    return static_cast<double>(word);
}

}  // namespace tesmar

extern "C" {
LinkageRecord Linkage = {kModuleId, &module_init, &module_deinit, {0, 0, 0}, {&tesmar::gauge_header, nullptr}};
}
