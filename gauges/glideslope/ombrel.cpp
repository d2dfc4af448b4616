// ombrel: the glideslope indicator. A pointer slides along a scale on token 41;
// token 44 decides whether a black cover hides them (anything but exactly 1.0)
// and whether the scale and pointer carry image-flag bit 30 (exactly 0.0).
#include "element_builders.hpp"
#include "gauge_routines.hpp"
#include "module_entry.hpp"
#include "value_conversions.hpp"
#include "x87_state.hpp"

using namespace gauge;

namespace ombrel {

extern GaugeHeader gauge_header;
static double pointer_y(VarRecord* source);
double __stdcall cover_callback(VarRecord* source);

constexpr i32 kBlackBitmap = 4096;
constexpr i32 kScaleBitmap = 8192;
constexpr i32 kPointerBitmap = 8193;

alignas(8) VarRecord visibility_var = bind(44);

FailureRule failures[] = {{1, 3, 0}, {0, 0, 0}};

StaticImageElement scale = {element_header(&gauge_header, kStaticImage, kScaleBitmap, 0, 0, 0x6, failures), 0, {}};

SliderElement pointer = {element_header(&gauge_header, kSlider, kPointerBitmap, 1, 21, 0x7, failures),
                         bind(0),
                         nullptr,
                         0,
                         0.0,
                         bind(41),
                         x87::own_control_word<pointer_y>,
                         19.0 / 96.0,  // pixels per unit of token 41
                         {}};

IconElement cover = {
    element_header(&gauge_header, kIcon, kBlackBitmap, 0, 0, 0x0, failures), bind(0), &cover_callback, {}, 1, {}};

ElementHeader* background_children[] = {&scale.header, &pointer.header, &cover.header, nullptr};

StaticImageElement background = {
    element_header(&gauge_header, kStaticImage, kBlackBitmap, 0, 0, 0x1, failures, background_children), 0, {}};

ElementHeader* root_list[] = {&background.header, nullptr};

// No clickable area: an empty outer group.
MouseRegion regions[] = {group_begin(0, 0, 0, 0), kGroupEndRecord, kEndOfListRecord};

char gauge_name[] = "VESKAR";

struct Gauge {
    static constexpr StaticImageElement* root = &background;
    static constexpr MouseRegion* regions = ombrel::regions;
    static constexpr GaugeHeader* header = &gauge_header;
    static constexpr VarRecord* vars[] = {&visibility_var};
    static constexpr VarTiming timing = VarTiming::BeforeElements;
};

GaugeHeader gauge_header = make_gauge_header<Gauge>(gauge_name, root_list, 7);

// Loads the host's value to return it, under the module's control word (an
// emulated FPU rounds a load to the host's precision); what the load flags (a
// denormal, a signalling NaN) is dropped on the way out.
static double pointer_y(VarRecord* source) {
    if (is_zero(visibility_var.value)) {  // -0.0 counts as 0.0
        scale.header.image_flags |= kImageFlagBit30;
        pointer.header.image_flags |= kImageFlagBit30;
    } else {
        scale.header.image_flags &= ~kImageFlagBit30;
        pointer.header.image_flags &= ~kImageFlagBit30;
    }
    return source->value;
}

// Compared on its bits, the value never reaches the x87.
double __stdcall cover_callback(VarRecord*) { return same_bits(visibility_var.value, 1.0) ? -1.0 : 0.0; }

}  // namespace ombrel

extern "C" {
LinkageRecord Linkage = {kModuleId, &module_init, &module_init, {0, 0, 0}, {&ombrel::gauge_header, nullptr}};
}
