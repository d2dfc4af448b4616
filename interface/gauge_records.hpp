// Records that a gauge module shares with the host. The host reads and writes
// them in place, by byte offset, so every size and offset below is part of the
// binary interface and is pinned with static_assert. Guest side only (32-bit).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Describes a gauge to its host entirely through static data. A LinkageRecord leads to a
// GaugeHeader, which holds the seven routines the host calls and a root_list of elements; each
// element starts with an ElementHeader whose children continue the tree and whose gauge field
// points back up. Values arrive in VarRecords, and callbacks turn them into text, positions or
// pictures. Clicks take a separate path, through a flat list of MouseRegion records. The layouts
// count on 4-byte pointers: GaugeHeader, for example, is 22 words, hence 88 bytes.
static_assert(sizeof(void*) == 4, "gauge modules are 32-bit x86 code");

namespace gauge {

using u32 = uint32_t;
using i32 = int32_t;

struct GaugeHeader;
struct VarRecord;

// Routine forms of the calling contract: stdcall, the callee removes its arguments.
using GaugeRoutine = void(__stdcall*)();
using GaugeRoutineWithValue = void(__stdcall*)(u32);
using QueryRoutine = u32(__stdcall*)();
using ModuleRoutine = void(__stdcall*)();
using StringCallback = double(__stdcall*)(double value);
using IconCallback = double(__stdcall*)(VarRecord* source);
using SliderCallback = double(__stdcall*)(VarRecord* source);
using ActionRoutine = u32(__stdcall*)(u32, u32);

#pragma pack(push, 4)  // VarRecord keeps its f64 at offset 12 wherever it sits

// ---- module records -------------------------------------------------------

struct LinkageRecord {
    u32 module_id;  // 0x13
    ModuleRoutine module_init;
    ModuleRoutine module_deinit;
    u32 unused[3];
    // Room for exactly one gauge: the second slot has to stay null, because it ends the list.
    GaugeHeader* gauge_list[2];  // one header, then 0
};
static_assert(sizeof(LinkageRecord) == 32);
static_assert(offsetof(LinkageRecord, module_init) == 4);
static_assert(offsetof(LinkageRecord, module_deinit) == 8);
static_assert(offsetof(LinkageRecord, gauge_list) == 24);

struct ImportRecord {
    u32 service_id;  // 0x0F
    // Null as loaded, so no host service can be called until the host has stored the address here.
    void* services;  // written by the host: its service table
    u32 closing[2];
};
static_assert(sizeof(ImportRecord) == 16);
static_assert(offsetof(ImportRecord, services) == 4);

inline constexpr u32 kModuleId = 0x13;
inline constexpr u32 kServiceTableId = 0x0F;

// ---- variables ------------------------------------------------------------

struct VarRecord {
    u32 token;  // 0 binds nothing
    u32 host_owned_a[2];
    // Offset 12 is 4 + 8, which is no multiple of 8; with default packing the compiler would move
    // the double to 16 and the record would no longer match the host's layout.
    double value;  // written by the host; token 23 keeps a packed word in its first 4 bytes
    u32 host_owned_b[2];
};
static_assert(sizeof(VarRecord) == 28);
static_assert(offsetof(VarRecord, value) == 12);

// ---- elements -------------------------------------------------------------

enum ElementKind : u32 { kStaticImage = 0, kString = 2, kSlider = 3, kIcon = 4 };

// Lists are passed by pointer without a count, so the closing all-zero rule is required. Elements
// may share a list, as the readout and the background of pavlet do.
struct FailureRule {
    u32 failure_key;  // 0 ends the list
    u32 action;
    u32 zero;
};
static_assert(sizeof(FailureRule) == 12);

struct HighlightRange {
    u32 selection_code;  // 0 ends the list
    u32 first_char;
    u32 last_char;
};
static_assert(sizeof(HighlightRange) == 12);

// Must be the first member of every element type: trees and host calls pass only an ElementHeader
// pointer, which is then also the address of the whole element.
struct ElementHeader {
    u32 kind;
    // For an image this is the id its bitmap was stored under, 4096 for pavlet's panel; pavlet's
    // text readout, which has no bitmap, uses -1.
    i32 resource_id;
    i32 x;
    i32 y;
    u32 host_owned_a[2];
    i32 offset_x;
    i32 offset_y;
    GaugeHeader* gauge;
    u32 host_owned_b;
    // Array of header pointers closed by a null pointer; an element without children has nullptr
    // here instead of an array.
    ElementHeader** children;
    FailureRule* failures;
    u32 image_flags;
    u32 special_flags;
    u32 reserved;
};
static_assert(sizeof(ElementHeader) == 60);
static_assert(offsetof(ElementHeader, resource_id) == 4);
static_assert(offsetof(ElementHeader, x) == 8);
static_assert(offsetof(ElementHeader, y) == 12);
static_assert(offsetof(ElementHeader, offset_x) == 24);
static_assert(offsetof(ElementHeader, offset_y) == 28);
static_assert(offsetof(ElementHeader, gauge) == 32);
static_assert(offsetof(ElementHeader, children) == 40);
static_assert(offsetof(ElementHeader, failures) == 44);
static_assert(offsetof(ElementHeader, image_flags) == 48);
static_assert(offsetof(ElementHeader, special_flags) == 52);
static_assert(offsetof(ElementHeader, reserved) == 56);

inline constexpr u32 kImageFlagBit30 = 0x40000000;

struct alignas(8) StaticImageElement {
    ElementHeader header;
    // GaugeRoutines::install reads this right after elements_install and passes image + 4 to
    // mouse_install, so a gauge's root has to be this element type.
    u32 image;  // host-owned: address of the host's picture record, set while installing
    u32 host_owned[4];
};
static_assert(sizeof(StaticImageElement) == 80);
static_assert(offsetof(StaticImageElement, image) == 60);

struct alignas(8) StringElement {
    ElementHeader header;
    VarRecord source[3];
    u32 host_owned_a[9];
    StringCallback callback;
    // The callback writes here with wsprintfA, which is given no buffer size, so each format must
    // fit by itself. With max_chars 7 the buffer has 8 bytes: "   %4d" printing 1999 gives 7
    // characters and the closing zero.
    char* text;  // host-owned buffer of max_chars + 1 bytes
    u32 host_owned_b;
    i32 width;
    i32 height;
    u32 host_owned_c[2];
    // Red is in the low byte and blue in the third: 0x000000FF is red, 0x00FF0000 blue. A callback
    // may change the colour along with the text, as height_text does.
    u32 fore_color;
    u32 back_color;
    u32 highlight_color;
    u32 host_owned_d[7];
    // Stored inline, not as a pointer, so a name can have at most 31 characters plus its closing
    // zero.
    char font_name[32];
    u32 font_weight;
    u32 font_charset;
    u32 text_format;
    u32 max_chars;
    u32 host_owned_e;
    HighlightRange* highlights;
    u32 host_owned_f[2];
};
static_assert(sizeof(StringElement) == 312);
static_assert(offsetof(StringElement, source) == 60);
// The three value offsets also pin the array stride: 60 + 12 = 72, then 28 more for each record,
// giving 100 and 128.
static_assert(offsetof(StringElement, source[0].value) == 72);
static_assert(offsetof(StringElement, source[1].value) == 100);
static_assert(offsetof(StringElement, source[2].value) == 128);
static_assert(offsetof(StringElement, callback) == 180);
static_assert(offsetof(StringElement, text) == 184);
static_assert(offsetof(StringElement, width) == 192);
static_assert(offsetof(StringElement, height) == 196);
static_assert(offsetof(StringElement, fore_color) == 208);
static_assert(offsetof(StringElement, back_color) == 212);
static_assert(offsetof(StringElement, highlight_color) == 216);
static_assert(offsetof(StringElement, font_name) == 248);
static_assert(offsetof(StringElement, font_weight) == 280);
static_assert(offsetof(StringElement, font_charset) == 284);
static_assert(offsetof(StringElement, text_format) == 288);
static_assert(offsetof(StringElement, max_chars) == 292);
static_assert(offsetof(StringElement, highlights) == 300);

struct alignas(8) SliderElement {
    ElementHeader header;
    VarRecord x_source;
    SliderCallback x_callback;
    // Fills bytes 92 to 95 so that x_scale starts at 96. Under pack(4) the compiler would add no
    // gap of its own; the y half needs none, since y_callback ends at 136.
    u32 zero;
    double x_scale;
    VarRecord y_source;
    SliderCallback y_callback;
    double y_scale;
    u32 host_owned[6];
};
static_assert(sizeof(SliderElement) == 168);
static_assert(offsetof(SliderElement, x_source.value) == 72);
static_assert(offsetof(SliderElement, x_callback) == 88);
static_assert(offsetof(SliderElement, zero) == 92);
static_assert(offsetof(SliderElement, x_scale) == 96);
static_assert(offsetof(SliderElement, y_source) == 104);
static_assert(offsetof(SliderElement, y_source.value) == 116);
static_assert(offsetof(SliderElement, y_callback) == 132);
static_assert(offsetof(SliderElement, y_scale) == 136);

struct alignas(8) IconElement {
    ElementHeader header;
    VarRecord source;
    // Receives the record rather than its value, so it can also read a packed word from the
    // value's first 4 bytes.
    IconCallback callback;
    u32 host_owned_a[5];
    u32 picture_count;
    u32 host_owned_b[5];
};
static_assert(sizeof(IconElement) == 136);
static_assert(offsetof(IconElement, source.value) == 72);
static_assert(offsetof(IconElement, callback) == 88);
static_assert(offsetof(IconElement, picture_count) == 112);

// pack(4) limits the alignment of members, while alignas(8) on each struct raises the whole
// element back to 8. The sizes 80, 312, 168 and 136 are multiples of 8, so no tail padding is
// added.
static_assert(alignof(StaticImageElement) == 8 && alignof(StringElement) == 8 && alignof(SliderElement) == 8 &&
              alignof(IconElement) == 8);

// ---- mouse regions --------------------------------------------------------

enum RegionKind : u32 { kEndOfList = 0, kGroupBegin = 1, kActionRegion = 2, kGroupEnd = 3 };

// Nesting is expressed by order alone: each group begin needs its own group end later in the list.
// Pavlet's list has four of each, one outer group around three clickable ones, and then the end
// record.
struct MouseRegion {
    u32 kind;
    i32 x;
    i32 y;
    i32 width;
    i32 height;
    i32 cursor;
    u32 help_id;
    u32 mouse_mask;
    u32 event_id;
    ActionRoutine action;
    u32 zero;
};
static_assert(sizeof(MouseRegion) == 44);
static_assert(offsetof(MouseRegion, cursor) == 20);
static_assert(offsetof(MouseRegion, help_id) == 24);
static_assert(offsetof(MouseRegion, mouse_mask) == 28);
static_assert(offsetof(MouseRegion, event_id) == 32);
static_assert(offsetof(MouseRegion, action) == 36);

// Records that close groups and lists carry only their kind and cursor -1.
inline constexpr MouseRegion kGroupEndRecord{kGroupEnd, 0, 0, 0, 0, -1, 0, 0, 0, nullptr, 0};
// mouse_install receives no count, so a region list has to finish with this record.
inline constexpr MouseRegion kEndOfListRecord{kEndOfList, 0, 0, 0, 0, -1, 0, 0, 0, nullptr, 0};

// ---- gauge header ---------------------------------------------------------

struct GaugeHeader {
    u32 header_version;  // 0x262
    const char* name;
    ElementHeader** root_list;
    // make_gauge_header fills the seven routines by position. Several share a type, such as update
    // and draw, so swapping two of those would still compile and make the host call the wrong one.
    QueryRoutine query;
    GaugeRoutineWithValue install;
    GaugeRoutine initialize;
    GaugeRoutine update;
    GaugeRoutineWithValue generate;
    GaugeRoutine draw;
    GaugeRoutine kill;
    u32 unused_a;
    u32 design_width;
    u32 unused_b[10];
};
static_assert(sizeof(GaugeHeader) == 88);
static_assert(offsetof(GaugeHeader, root_list) == 8);
static_assert(offsetof(GaugeHeader, query) == 12);
static_assert(offsetof(GaugeHeader, kill) == 36);
static_assert(offsetof(GaugeHeader, design_width) == 44);

inline constexpr u32 kHeaderVersion = 0x262;

#pragma pack(pop)

// String element fields common to every readout: normal weight, default
// character set, one line centred both ways.
inline constexpr u32 kFontWeightNormal = 400;
inline constexpr u32 kDefaultCharset = 1;
// 0x20 + 0x04 + 0x01, the same bits as Win32's DT_SINGLELINE, DT_VCENTER and DT_CENTER; DrawText
// centres vertically only when the single-line bit is set.
inline constexpr u32 kCentredSingleLine = 0x25;

}  // namespace gauge
