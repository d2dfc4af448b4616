// Hostile gauge modules, one per HOSTILE_* variant (build.sh): a small
// gauge (a string readout and a lamp icon under one picture) whose code does
// one thing a module must not do to its host. Each must end in a clear fault
// that names the rule, soon and in little memory; slow-update only within its
// instruction budget, seconds later, as a call that holds the host that long.
#include "element_builders.hpp"
#include "gauge_routines.hpp"
#include "module_entry.hpp"
#include "text_output.hpp"

using namespace gauge;

namespace hostile {

extern GaugeHeader gauge_header;
extern StringElement readout;

// The rig's own memory, at the addresses the rig uses: what a module that
// probed for it would find.
constexpr u32 kRigCode = 0x7FF00000;           // the trampolines
constexpr u32 kRigCheckSlotEbx = 0x7FF01020;   // what EBX is checked against after a call
constexpr u32 kRigStubs = 0x7FF04000;

volatile u32 counter;  // module data no record shares with the host

double __stdcall readout_callback(double) {
#if defined(HOSTILE_WSPRINTF_INTO_STUBS)
    wsprintfA(reinterpret_cast<char*>(kRigStubs), "%d", 1);
#elif defined(HOSTILE_WSPRINTF_PAST_TEXT_MEMORY)
    // From the last character of its buffer, 100 characters: on through the
    // buffer's other place and past the end of the host's text memory.
    wsprintfA(readout.text + readout.max_chars, "%100d", 1);
#endif
    return 0.0;
}

double __stdcall lamp_callback(VarRecord*) {
#if defined(HOSTILE_WRITE_LOOP)
    for (;;) counter = counter + 1;
#endif
    return 0.0;
}

constexpr StringElement text_element(StringCallback callback, u32 max_chars) {
    return {
        .header = element_header(&gauge_header, kString, -1, 0, 0, 0x0, nullptr),
        .source = {bind(0), bind(0), bind(0)},
        .host_owned_a = {},
        .callback = callback,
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
        .max_chars = max_chars,
        .host_owned_e = 0,
        .highlights = nullptr,
        .host_owned_f = {},
    };
}

StringElement readout = text_element(&readout_callback, 4);

IconElement lamp = {element_header(&gauge_header, kIcon, 1, 0, 20, 0x0, nullptr), bind(0), &lamp_callback, {}, 1, {}};

#if defined(HOSTILE_WSPRINTF_PAST_TEXT_MEMORY)
// String elements before the readout whose text buffers take the rig's text
// memory (0xC0000 bytes) all but the readout's: a buffer of n characters
// takes two places of (n + 1 + 16 guard bytes) rounded up to 8, so 95 of
// 4095 characters and one of 2535 leave 48 bytes, the readout's two places.
constexpr int kFillers = 96;
double __stdcall filler_callback(double) { return 0.0; }
struct alignas(8) Fillers {
    StringElement e[kFillers];
};
constexpr Fillers make_fillers() {
    Fillers f{};
    for (int i = 0; i < kFillers; ++i) f.e[i] = text_element(&filler_callback, i + 1 < kFillers ? 4095 : 2535);
    return f;
}
constinit Fillers fillers = make_fillers();
struct Children {
    ElementHeader* list[kFillers + 3];
};
constexpr Children make_children() {
    Children c{};
    for (int i = 0; i < kFillers; ++i) c.list[i] = &fillers.e[i].header;
    c.list[kFillers] = &readout.header;
    c.list[kFillers + 1] = &lamp.header;
    return c;
}
constinit Children children_list = make_children();
ElementHeader** const children = children_list.list;
#else
ElementHeader* children[] = {&readout.header, &lamp.header, nullptr};
#endif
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

#if defined(HOSTILE_SLOW_UPDATE)
// Loads the x87 state from module data again and again: a two-byte
// instruction that costs the emulator far more than most, so that update,
// which never returns, holds the host in one call for many seconds (tens on
// a busy machine) before the instruction budget stops it.
extern "C" {
unsigned char hostile_x87_state[108];
}
extern "C" void __stdcall update();
__asm__(".globl _update@0\n"
        "_update@0:\n"
        "  movl $_hostile_x87_state, %eax\n"
        "1:\n"
        "  .rept 200\n"
        "  frstor (%eax)\n"
        "  .endr\n"
        "  jmp 1b\n");
#elif defined(HOSTILE_EBX_CHECK_SLOT)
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
