// Hostile gauge modules, one per HOSTILE_* variant (build.sh): a small
// gauge (a string readout and a lamp icon under one picture) whose code does
// one thing a module must not do to its host. Each must end in a clear fault
// that names the rule, soon and in little memory.
#include "element_builders.hpp"
#include "gauge_routines.hpp"
#include "module_entry.hpp"
#include "text_output.hpp"

using namespace gauge;

namespace hostile {

extern GaugeHeader gauge_header;

// The rig's own memory, at the addresses the rig uses: what a module that
// probed for it would find.
constexpr u32 kRigCode = 0x7FF00000;           // the trampolines
constexpr u32 kRigCheckSlotEbx = 0x7FF01020;   // what EBX is checked against after a call
constexpr u32 kRigStubs = 0x7FF04000;

volatile u32 counter;  // module data no record shares with the host

double __stdcall readout_callback(double) {
#if defined(HOSTILE_WSPRINTF_INTO_STUBS)
    wsprintfA(reinterpret_cast<char*>(kRigStubs), "%d", 1);
#endif
    return 0.0;
}

double __stdcall lamp_callback(VarRecord*) {
#if defined(HOSTILE_WRITE_LOOP)
    for (;;) counter = counter + 1;
#endif
    return 0.0;
}

StringElement readout = {
    .header = element_header(&gauge_header, kString, -1, 0, 0, 0x0, nullptr),
    .source = {bind(0), bind(0), bind(0)},
    .host_owned_a = {},
    .callback = &readout_callback,
    .text = nullptr,
    .host_owned_b = 0,
    .width = 40,
    .height = 20,
    .host_owned_c = {},
    .fore_color = 0x00FFFFFF,
    .back_color = 0x00000000,
    .highlight_color = 0x0000FFFF,
    .host_owned_d = {},
    .font_name = "ms serif",
    .font_weight = kFontWeightNormal,
    .font_charset = kDefaultCharset,
    .text_format = kCentredSingleLine,
    .max_chars = 4,
    .host_owned_e = 0,
    .highlights = nullptr,
    .host_owned_f = {},
};

IconElement lamp = {element_header(&gauge_header, kIcon, 1, 0, 20, 0x0, nullptr), bind(0), &lamp_callback, {}, 1, {}};

ElementHeader* children[] = {&readout.header, &lamp.header, nullptr};
StaticImageElement background = {element_header(&gauge_header, kStaticImage, 1, 0, 0, 0x0, nullptr, children), 0, {}};
ElementHeader* root_list[] = {&background.header, nullptr};
MouseRegion regions[] = {group_begin(0, 0, 0, 0), kGroupEndRecord, kEndOfListRecord};
char gauge_name[] = "HOSTILE";

struct Gauge {
    static constexpr StaticImageElement* root = &background;
    static constexpr MouseRegion* regions = hostile::regions;
    static constexpr GaugeHeader* header = &gauge_header;
    static constexpr VarTiming timing = VarTiming::AfterElements;
};
using Standard = GaugeRoutines<Gauge>;

void __stdcall initialize() {
    Standard::initialize();
#if defined(HOSTILE_VAR_INIT_ON_RIG_CODE)
    host::var_init(reinterpret_cast<VarRecord*>(kRigCode));
#elif defined(HOSTILE_VAR_INIT_IN_SERVICE_TABLE)
    host::var_init(static_cast<VarRecord*>(ImportTable.services));
#endif
}

#if defined(HOSTILE_EBX_CHECK_SLOT)
// Changes EBX, which a callee must keep, and stores the new value where the
// host keeps the value it checks EBX against.
extern "C" void __stdcall update();
__asm__(".globl _update@0\n"
        "_update@0:\n"
        "  movl $0x5EB05EB0, %ebx\n"
        "  movl %ebx, 0x7FF01020\n"
        "  ret\n");
static_assert(kRigCheckSlotEbx == 0x7FF01020);
#else
void __stdcall update() {
#if defined(HOSTILE_EVENT_LOOP)
    for (;;) host::send_event(65580);
#endif
    Standard::update();
}
#endif

GaugeHeader gauge_header = {kHeaderVersion, gauge_name, root_list, &Standard::query, &Standard::install, &initialize,
                            &update, &Standard::generate, &Standard::draw, &Standard::kill, 0, 40, {}};

}  // namespace hostile

extern "C" {
LinkageRecord Linkage = {kModuleId, &module_init, &module_deinit, {0, 0, 0}, {&hostile::gauge_header, nullptr}};
}
