// A host of our own for the gauge modules, run under a real Windows loader:
// loads each module with LoadLibrary, binds it through the exports, plays the
// simulator's services and runs the case table, printing one observation line
// per fact. The rig runs the same table (realloader/rig_cases.cpp); the two
// outputs must agree line for line.
//
//   real-host CASES MODULE_DIR CONTROL_WORD OUTPUT
//
// The host follows the rig's choices where the module interface leaves them to
// the host (docs/rig.md): values of unset variables read 0.0, host_elements_query
// answers what the case says, host_send_event answers 1, text buffers are
// max_chars + 1 zeroed bytes with 16 guard bytes of 0xFD behind them, embedded
// variable records are refreshed before each callback and by
// host_elements_initialize, the first region in list order whose box holds the
// point and whose mouse_mask shares a bit with the event takes a click.
//
// Every call into the module goes through contract_call (contract_call.S). The
// host's own code runs with control word 0x027F; each call into the module from
// the host gets the case's control word, and nested calls (callbacks from
// host_elements_update) get whatever the module left in force, as in a real host.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../cases.hpp"

extern "C" {
// Filled in by contract_call, so field order and sizes are a binary contract with the assembler: 8
// bytes of eax and edx, 8 of st0, 28 of registers and 84 of x87 environments make the 128 asserted
// below. Each environment uses the 32-bit protected-mode layout, with the control word at byte 0,
// the status word at 4 and the tag word at 8, which is where contract_breach reads them.
struct CallReport {
    uint32_t eax, edx;
    uint64_t st0;
    uint32_t esp, frame, ebx, esi, edi, ebp, eflags;
    uint8_t env_before[28], env_after_call[28], env_after[28];
};
static_assert(sizeof(CallReport) == 128);
// args[0] goes to the lowest stack address, and nwords tells how many bytes a stdcall callee is
// expected to remove. float_result must match what the callee returns, because it decides whether
// an x87 stack one deeper than before counts as correct.
void contract_call(uint32_t fn, const uint32_t* args, uint32_t nwords, uint32_t float_result, CallReport* report);
void set_control_word(uint32_t cw);
}

namespace {

// 53-bit precision, round to nearest, with the x87 exceptions masked.
constexpr uint16_t kHostControlWord = 0x027F;
constexpr uint32_t kGuardBytes = 16;
constexpr uint8_t kGuardFill = 0xFD;
// symbol() also uses this size to recognise addresses that fall inside a picture record, so
// allocation and naming must share the constant.
constexpr uint32_t kPictureSize = 32;

// Record offsets the host reads (the module interface's fixed layout).
constexpr uint32_t kLinkageInit = 4, kLinkageDeinit = 8, kLinkageGaugeList = 24, kImportServices = 4;
constexpr uint32_t kHeaderRootList = 8, kHeaderRoutines = 12;
constexpr uint32_t kElemKind = 0, kElemChildren = 40, kElemImageFlags = 48, kImageField = 60;
// A record holds its token in the first word and its 64-bit float at byte 12. The element offsets
// below agree with the 28-byte size: an icon's record starts at 60 and its callback follows at 60
// + 28 = 88, and a slider's y record at 104 puts its callback at 132.
constexpr uint32_t kVarSize = 28, kVarValue = 12;
constexpr uint32_t kStringSources = 60, kStringCallback = 180, kStringText = 184, kStringForeColor = 208,
                   kStringMaxChars = 292;
constexpr uint32_t kSliderXSource = 60, kSliderXCallback = 88, kSliderYSource = 104, kSliderYCallback = 132;
constexpr uint32_t kIconSource = 60, kIconCallback = 88;
constexpr uint32_t kRegionSize = 44;
// An element of another kind is still numbered, refreshed and searched for children, but it gets
// no callback and no element line.
enum Kind : uint32_t { kStaticImage = 0, kString = 2, kSlider = 3, kIcon = 4 };

// Addresses are plain 32-bit numbers, so the host has to be a 32-bit process like the modules it
// loads. memcpy keeps the access free of alignment and aliasing assumptions. The address is not
// checked; a bad one raises an exception that ends in crashed().
uint32_t rd(uint32_t addr) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(addr), 4);
    return v;
}
uint64_t rd64(uint32_t addr) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(addr), 8);
    return v;
}
void wr(uint32_t addr, uint32_t v) { std::memcpy(reinterpret_cast<void*>(addr), &v, 4); }
void wr64(uint32_t addr, uint64_t v) { std::memcpy(reinterpret_cast<void*>(addr), &v, 8); }

// The host's view of one module element. Its index in State::elements is the element number that
// the output prints. A slider uses callback and result for y and the x_ pair for x; strings and
// icons use callback and result alone.
struct Element {
    uint32_t address = 0, kind = 0;
    uint32_t callback = 0, x_callback = 0;
    uint32_t text = 0, max_chars = 0;                  // strings: the host's buffer
    uint32_t picture = 0;                              // static images: the host's picture record
    std::vector<std::pair<uint32_t, uint32_t>> bound;  // (record, token) of embedded records naming a token
    bool called = false;
    uint64_t result = 0, x_result = 0;
};

// Coordinates are absolute here, already resolved from the nested list. A region without a mask,
// or with neither event nor action, keeps its number but cannot take a click.
struct Region {
    int number;  // from 1, in list order
    uint32_t kind, mask, event, action;
    int32_t x, y, w, h;
    bool clickable() const { return mask != 0 && (event != 0 || action != 0); }
};

struct Call {
    std::string name;
    std::vector<uint32_t> args;
};

// ---- the loaded module and the host's state ------------------------------------------

struct State {
    HMODULE module = nullptr;
    uint32_t base = 0, size = 0;
    uint32_t linkage = 0, import_table = 0, header = 0, root = 0;
    uint32_t control_word = kHostControlWord;
    // Token to the raw bits of its 64-bit float. Values stay integers on their way into a record,
    // so copying them needs no x87 load that could alter them or raise a flag.
    std::map<uint32_t, uint64_t> store;
    uint32_t query_result = 0;
    std::vector<Element> elements;
    // Keyed by element address and size so that installing the tree again hands the module the
    // same buffer addresses as before.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>*> owned;  // (element, size) -> memory, kept
    bool installed = false, registered = false;
    std::vector<Region> regions;
    // Filled while the module runs and printed after the step, so the service calls appear in the
    // order the module made them.
    std::vector<Call> calls;
    std::vector<std::string> events;  // sent by the host itself
    std::string fault;                // the first broken rule of the step
    int depth = 0;                    // calls into the module in progress
    // Passed to mouse actions by address, so it lives in the state and not on the stack of
    // click().
    uint32_t click_point[2] = {0, 0};
} g;

FILE* out = nullptr;
std::string prefix;  // "case #step verb: "

// The output file is opened in binary mode and lines end in a bare newline, which keeps the bytes
// free of Windows line-end translation for the line-by-line comparison.
void emit(const std::string& text) {
    const std::string line = prefix + text + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
}

// Keeps the first fault only. A nested callback is checked before the routine around it returns,
// so the inner breach is the one reported and not its effects further out.
void note_fault(const std::string& what) {
    if (g.fault.empty()) g.fault = what;
}

// An address as both hosts name it: inside the module by its offset from the base,
// the host's picture records by element, anything else as a number.
std::string symbol(uint32_t v) {
    // Load addresses differ between runs, so they must not reach the output. Root and header are
    // tested first because they also lie inside the module and would otherwise print as offsets;
    // the test for a nonzero value keeps 0 from being called root before load() has set it. With a
    // base of 0x20000000, address 0x20001234 prints as offset 0x1234.
    if (v == g.root && v) return "root";
    if (v == g.header && v) return "header";
    if (v >= g.base && v - g.base < g.size) return "m+" + cases::hex(v - g.base);
    for (size_t i = 0; i < g.elements.size(); ++i) {
        const uint32_t p = g.elements[i].picture;
        if (p && v >= p && v - p < kPictureSize) return "picture " + std::to_string(i) + "+" + std::to_string(v - p);
    }
    return std::to_string(v);
}

// ---- calls into the module under the contract check --------------------------------

std::string contract_breach(const CallReport& r, uint32_t nwords, bool float_result) {
    // The environments are little-endian byte images, so each 16-bit word is put together from two
    // bytes.
    auto sw = [](const uint8_t* env) { return static_cast<uint32_t>(env[4] | env[5] << 8); };
    auto cw = [](const uint8_t* env) { return static_cast<uint32_t>(env[0] | env[1] << 8); };
    auto tw = [](const uint8_t* env) { return static_cast<uint32_t>(env[8] | env[9] << 8); };
    std::string why;
    auto add = [&](const std::string& s) { why += (why.empty() ? "" : "; ") + s; };
    // frame is the stack pointer expected after a correct stdcall return. A callee that takes two
    // words but removes none leaves esp 8 bytes below it, so left is -8 and the message reads
    // "removed 0 of 8 argument bytes".
    const int32_t left = static_cast<int32_t>(r.esp - r.frame);
    if (left != 0)
        add("removed " + std::to_string(static_cast<int32_t>(4 * nwords) + left) + " of " + std::to_string(4 * nwords) +
            " argument bytes");
    // The callee must preserve these four registers, so each has to come back holding its fixed
    // test pattern.
    if (r.ebx != 0xB0B0B0B1) add("EBX changed");
    if (r.esi != 0x51515152) add("ESI changed");
    if (r.edi != 0xD1D1D1D3) add("EDI changed");
    if (r.ebp != 0xEBEBEB05) add("EBP changed");
    // Bit 0x400 is the direction flag. Left set, it would make later string instructions in the
    // host run backwards through memory.
    if (r.eflags & 0x400) add("direction flag left set");
    // Bits 11 to 13 of the status word hold the top-of-stack index. Tags are compared as well,
    // since a register can be freed or filled without the top moving. For a float result the
    // comparison presumes that env_after was taken with the result already off the stack.
    const uint32_t top_before = (sw(r.env_before) >> 11) & 7, top_after = (sw(r.env_after) >> 11) & 7;
    if (top_before != top_after || tw(r.env_before) != tw(r.env_after))
        add(std::string("x87 stack ") + (float_result ? "not one result deeper" : "not as before") + " (top " +
            std::to_string(top_before) + " -> " + std::to_string(top_after) + ", tags " +
            cases::hex(tw(r.env_before), 4) + " -> " + cases::hex(tw(r.env_after), 4) + ")");
    if (cw(r.env_before) != cw(r.env_after))
        add("control word " + cases::hex(cw(r.env_before), 4) + " -> " + cases::hex(cw(r.env_after), 4));
    // The low six status bits are the exception flags. They are read from the environment saved
    // right after the call, and flags already set before it are masked out: 0x00 before and 0x20
    // after reports 0x20, while 0x20 on both sides reports nothing.
    const uint32_t raised = sw(r.env_after_call) & 0x3F & ~sw(r.env_before);
    if (raised) add("x87 exception flags left pending " + cases::hex(raised, 2));
    return why;
}

// Calls fn with 32-bit words; the first word at the lowest address.
CallReport call_module(const std::string& what, uint32_t fn, std::vector<uint32_t> args, bool float_result) {
    // The report starts zeroed, so a null routine yields eax 0 and a result of 0.0 along with a
    // noted fault. Callers check g.fault before they print a return value.
    CallReport r{};
    if (!fn) {
        note_fault("FAULT " + what + " has no address");
        return r;
    }
    // Only the outermost call sets the case's control word. A callback made from inside a service
    // must see the word the module left in force, so nested calls change neither the word nor the
    // flags.
    if (g.depth == 0) {
        // The host's own arithmetic (parsing, printing) leaves flags such as precision
        // pending; cleared, a flag pending after the call can only be the module's.
        asm volatile("fnclex");
        set_control_word(g.control_word);
    }
    // Raised around the call because the module may call host_elements_update, which comes back
    // through this function for each callback.
    ++g.depth;
    contract_call(fn, args.data(), static_cast<uint32_t>(args.size()), float_result, &r);
    --g.depth;
    // Has to wait for the outermost return. Restoring the host's word after a nested callback
    // would change the precision under which the module continues.
    if (g.depth == 0) set_control_word(kHostControlWord);
    const std::string why = contract_breach(r, static_cast<uint32_t>(args.size()), float_result);
    if (!why.empty()) note_fault("FAULT calling contract broken by " + what + ": " + why);
    return r;
}

// The low word comes first, so the two argument words form a little-endian 64-bit float on the
// stack. 1.0 is 0x3FF0000000000000 and becomes {0, 0x3FF00000}.
std::vector<uint32_t> f64_words(uint64_t bits) {
    return {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
}

// ---- the element tree ---------------------------------------------------------------

uint32_t host_memory(uint32_t element, uint32_t size) {
    // Returns the existing block for the same element and size, or creates a zeroed one. Reused
    // blocks keep their old contents, which is why walk() clears them itself.
    auto& slot = g.owned[{element, size}];
    if (!slot) slot = new std::vector<uint8_t>(size + kGuardBytes);
    return reinterpret_cast<uint32_t>(slot->data());
}

// Collects the variable records embedded in an element, three for a string, two for a slider and
// one for an icon. A zero token marks a record that names no variable; it is left out, so
// refresh() never overwrites its value.
void find_bound(Element& e) {
    std::vector<uint32_t> records;
    if (e.kind == kString)
        for (uint32_t i = 0; i < 3; ++i) records.push_back(e.address + kStringSources + i * kVarSize);
    if (e.kind == kSlider) records = {e.address + kSliderXSource, e.address + kSliderYSource};
    if (e.kind == kIcon) records = {e.address + kIconSource};
    for (uint32_t r : records)
        if (uint32_t token = rd(r)) e.bound.push_back({r, token});
}

// Follows a null-terminated list of element pointers depth first, a parent ahead of its children.
// That order fixes the element numbers in the output, so it must not change on one host alone.
// Besides recording elements, it writes the host's picture and text pointers into the module's own
// structures.
void walk(uint32_t list) {
    for (uint32_t i = 0;; ++i) {
        const uint32_t addr = rd(list + 4 * i);
        if (!addr) return;
        Element e;
        e.address = addr;
        e.kind = rd(addr + kElemKind);
        if (e.kind == kStaticImage) {
            e.picture = host_memory(addr, kPictureSize);
            std::memset(reinterpret_cast<void*>(e.picture), 0, kPictureSize);
            wr(addr + kImageField, e.picture);
        } else if (e.kind == kString) {
            e.max_chars = rd(addr + kStringMaxChars);
            // With max_chars 3 the text takes bytes 0 to 3 and the guard bytes 4 to 19. Both are
            // written afresh on each install, so text and damage from an earlier install do not
            // carry over.
            e.text = host_memory(addr, e.max_chars + 1 + kGuardBytes);
            std::memset(reinterpret_cast<void*>(e.text), 0, e.max_chars + 1);
            std::memset(reinterpret_cast<void*>(e.text + e.max_chars + 1), kGuardFill, kGuardBytes);
            wr(addr + kStringText, e.text);
            e.callback = rd(addr + kStringCallback);
        } else if (e.kind == kIcon) {
            e.callback = rd(addr + kIconCallback);
        } else if (e.kind == kSlider) {
            e.callback = rd(addr + kSliderYCallback);
            e.x_callback = rd(addr + kSliderXCallback);
        }
        // Must come before the push, because the vector stores a copy of e.
        find_bound(e);
        g.elements.push_back(e);
        if (uint32_t children = rd(addr + kElemChildren)) walk(children);
    }
}

// A token missing from the store writes zero bits, which read as 0.0.
void write_value(uint32_t record, uint32_t token) {
    auto it = g.store.find(token);
    wr64(record + kVarValue, it == g.store.end() ? 0 : it->second);
}

void refresh(const Element& e) {
    for (auto [record, token] : e.bound) write_value(record, token);
}

// The length is bounded by the buffer, so a text without a NUL is not read on into the guard
// bytes.
std::string text_of(const Element& e) {
    const char* p = reinterpret_cast<const char*>(e.text);
    return std::string(p, strnlen(p, e.max_chars + 1));
}

// The guard is checked before the NUL, so an overrun is reported as an overrun. With max_chars 3,
// writing "ABCD" and its NUL puts the NUL at byte 4 and is reported as guard byte 0. The text
// itself must end within its max_chars + 1 bytes.
void check_buffer(size_t index) {
    const Element& e = g.elements[index];
    const auto* p = reinterpret_cast<const uint8_t*>(e.text);
    for (uint32_t i = 0; i < kGuardBytes; ++i)
        if (p[e.max_chars + 1 + i] != kGuardFill)
            return note_fault("FAULT string callback of element " + std::to_string(index) +
                              " wrote past its text buffer (guard byte " + std::to_string(i) + ")");
    if (!std::memchr(p, 0, e.max_chars + 1))
        note_fault("FAULT string callback of element " + std::to_string(index) + " left its text without a NUL");
}

// String callbacks take the 64-bit float itself as two stack words, while icon and slider
// callbacks take the address of their record. Both the update pass and the "callback" step come
// through here, so both get the buffer check.
void string_callback(size_t index, uint64_t argument) {
    Element& e = g.elements[index];
    const auto r =
        call_module("string callback of element " + std::to_string(index), e.callback, f64_words(argument), true);
    e.result = r.st0;
    e.called = true;
    check_buffer(index);
}

// Goes through the elements in walk order and stops at the first fault, so no further module code
// runs once a rule is broken. Each element is refreshed just before its callback, which then sees
// the store's values even if an earlier callback wrote to the record.
void update_elements() {
    for (size_t i = 0; i < g.elements.size() && g.fault.empty(); ++i) {
        Element& e = g.elements[i];
        refresh(e);
        const std::string n = std::to_string(i);
        if (e.kind == kString && e.callback) {
            // The argument is the value of the string's first source record, at element offset 60
            // + 12 = 72. The other two records are refreshed but not passed.
            string_callback(i, rd64(e.address + kStringSources + kVarValue));
        } else if (e.kind == kIcon && e.callback) {
            e.result = call_module("icon callback of element " + n, e.callback, {e.address + kIconSource}, true).st0;
            e.called = true;
        } else if (e.kind == kSlider && (e.callback || e.x_callback)) {
            // x runs before y. The order can show in the results when the two callbacks share
            // module data, so it has to match the rig.
            if (e.x_callback)
                e.x_result =
                    call_module("slider x callback of element " + n, e.x_callback, {e.address + kSliderXSource}, true)
                        .st0;
            if (e.callback)
                e.result =
                    call_module("slider y callback of element " + n, e.callback, {e.address + kSliderYSource}, true)
                        .st0;
            e.called = true;
        }
    }
}

// Turns the module's flat list of 44-byte records into absolute boxes. Kind 1 opens a group whose
// position becomes the origin for the records after it, kind 3 closes the group and kind 0 ends
// the list. Inside a group at (10, 20), a region at (5, 6) lands on (15, 26).
void parse_regions(uint32_t list) {
    g.regions.clear();
    std::vector<std::pair<int32_t, int32_t>> open;
    // The bound keeps a list without its end record from being read on through memory without
    // limit; reaching it is reported as a fault.
    for (int i = 0; i < 4096; ++i) {
        const uint32_t at = list + static_cast<uint32_t>(i) * kRegionSize;
        Region r{i + 1,
                 rd(at),
                 rd(at + 28),
                 rd(at + 32),
                 rd(at + 36),
                 0,
                 0,
                 static_cast<int32_t>(rd(at + 12)),
                 static_cast<int32_t>(rd(at + 16))};
        const int32_t ox = open.empty() ? 0 : open.back().first, oy = open.empty() ? 0 : open.back().second;
        r.x = ox + static_cast<int32_t>(rd(at + 4));
        r.y = oy + static_cast<int32_t>(rd(at + 8));
        // Records of any kind are stored, group markers included, so that a region's number stays
        // equal to its position in the list.
        g.regions.push_back(r);
        // Pushed after the group's own position is resolved, so nested groups add up: each origin
        // already includes the ones around it.
        if (r.kind == 1) open.push_back({r.x, r.y});
        if (r.kind == 3 && !open.empty()) open.pop_back();
        if (r.kind == 0) return;
    }
    note_fault("FAULT mouse region list without an end");
}

// ---- the host's services -----------------------------------------------------------

void log(const char* name, std::initializer_list<uint32_t> args) { g.calls.push_back({name, args}); }

// The services are stdcall and remove their own arguments, so each parameter list must match what
// the module pushes; a wrong count would shift the module's stack. Each service logs its call
// before doing its work, which puts an outer call ahead of calls made by the callbacks it
// triggers.
uint32_t __stdcall elements_query(uint32_t root) {
    log("host_elements_query", {root});
    return g.query_result;
}
// Rebuilds the tree from the header's root list; the root argument is only logged. Installing
// again drops the old elements, with their results and called marks.
uint32_t __stdcall elements_install(uint32_t root, uint32_t value) {
    log("host_elements_install", {root, value});
    g.elements.clear();
    walk(rd(g.header + kHeaderRootList));
    g.installed = true;
    return 0;
}
// Refreshes the records without running a callback. Callbacks belong to host_elements_update.
uint32_t __stdcall elements_initialize(uint32_t root) {
    log("host_elements_initialize", {root});
    for (const Element& e : g.elements) refresh(e);
    return 0;
}
uint32_t __stdcall elements_update(uint32_t root) {
    log("host_elements_update", {root});
    // Checked explicitly because after a release g.elements still holds the old tree, and before
    // the first install it is empty and an update would pass without doing anything.
    if (!g.installed)
        note_fault("FAULT host_elements_update before the element tree was installed");
    else
        update_elements();
    return 0;
}
uint32_t __stdcall elements_generate(uint32_t root, uint32_t value) {
    log("host_elements_generate", {root, value});
    return 0;
}
uint32_t __stdcall elements_draw(uint32_t root) {
    log("host_elements_draw", {root});
    return 0;
}
// Clears the flag but keeps the elements, so their image flags can still be printed after a kill
// step.
uint32_t __stdcall elements_release(uint32_t root) {
    log("host_elements_release", {root});
    g.installed = false;
    return 0;
}
uint32_t __stdcall mouse_install(uint32_t list, uint32_t header, uint32_t picture) {
    log("host_mouse_install", {list, header, picture});
    return 0;
}
// Boxes are resolved once, at registration. Changes the module makes to its list later have no
// effect on clicks until it registers again.
uint32_t __stdcall mouse_register(uint32_t list, uint32_t header) {
    log("host_mouse_register", {list, header});
    parse_regions(list);
    g.registered = true;
    return 0;
}
uint32_t __stdcall mouse_unregister(uint32_t list, uint32_t header) {
    log("host_mouse_unregister", {list, header});
    g.registered = false;
    return 0;
}
uint32_t __stdcall send_event(uint32_t event, uint32_t value) {
    log("host_send_event", {event, value});
    return 1;
}
// The record's first word is its token, so the value is looked up by what the record names at the
// time of the call.
uint32_t __stdcall var_init(uint32_t record) {
    log("host_var_init", {record});
    write_value(record, rd(record));
    return 0;
}
uint32_t __stdcall var_refresh(uint32_t record) {
    log("host_var_refresh", {record});
    write_value(record, rd(record));
    return 0;
}
// Any other slot: the modules use none; a call cannot be returned from safely
// (its argument count is unknown), so the run ends here.
uint32_t __stdcall unknown_service() {
    // Printed directly and not through note_fault, since control never returns to the step loop
    // that prints g.fault.
    emit("FAULT the module called a host service that gauges do not use");
    // ExitProcess skips the fclose at the end of main, so the buffered observations have to be
    // flushed here.
    std::fflush(out);
    ExitProcess(3);
}

uint32_t service_table[64];

void build_service_table() {
    // Each slot gets the fallback first, so an offset without a service, such as 0x78, leads to a
    // reported fault and not to a jump through null. Offsets are in bytes: 0x60 is slot 24.
    for (auto& slot : service_table) slot = reinterpret_cast<uint32_t>(&unknown_service);
    auto put = [](uint32_t offset, auto fn) { service_table[offset / 4] = reinterpret_cast<uint32_t>(fn); };
    put(0x60, &elements_query);
    put(0x64, &elements_install);
    put(0x68, &elements_initialize);
    put(0x6C, &elements_update);
    put(0x70, &elements_generate);
    put(0x74, &elements_draw);
    put(0x7C, &elements_release);
    put(0x80, &mouse_install);
    put(0x84, &mouse_register);
    put(0x88, &mouse_unregister);
    put(0x90, &send_event);
    put(0x98, &var_init);
    put(0xA0, &var_refresh);
}

// ---- observations ---------------------------------------------------------------

void print_calls() {
    // The list is emptied at the end, which lets click-regions call this after each click and keep
    // the service calls next to the click that caused them.
    for (const Call& c : g.calls) {
        std::string line = "call " + c.name + "(";
        for (size_t i = 0; i < c.args.size(); ++i) {
            line += (i ? ", " : "") + symbol(c.args[i]);
            // a variable record: name its token
            if ((c.name == "host_var_init" || c.name == "host_var_refresh") && c.args[i] >= g.base &&
                c.args[i] - g.base < g.size)
                line += " token " + std::to_string(rd(c.args[i]));
        }
        emit(line + ")");
    }
    g.calls.clear();
}

void print_element(size_t i) {
    const Element& e = g.elements[i];
    const std::string n = "element " + std::to_string(i);
    if (e.kind == kString)
        emit(n + " string: result " + cases::f64(e.result) + " text " + cases::quoted(text_of(e)) + " fore " +
             cases::hex(rd(e.address + kStringForeColor), 8));
    else if (e.kind == kIcon)
        emit(n + " icon: result " + cases::f64(e.result));
    else if (e.kind == kSlider)
        emit(n + " slider: " + (e.x_callback ? "x " + cases::f64(e.x_result) + " " : std::string()) + "y " +
             cases::f64(e.result));
}

void print_flags() {
    if (g.elements.empty()) return;
    std::string line = "image_flags";
    for (const Element& e : g.elements) line += " " + cases::hex(rd(e.address + kElemImageFlags));
    emit(line);
}

// ---- steps --------------------------------------------------------------------------

uint32_t routine(int i) { return rd(g.header + kHeaderRoutines + 4 * static_cast<uint32_t>(i)); }
// The order is that of the routine pointers in the gauge header, starting at byte 12, so "kill" at
// index 6 is read from byte 36. run_step passes these indices as plain numbers and depends on the
// order.
const char* const kRoutines[] = {"query", "install", "initialize", "update", "generate", "draw", "kill"};

// Only query's return value is an observation; the other routines' eax is ignored.
void run_routine(int i, std::vector<uint32_t> args = {}) {
    const auto r = call_module(kRoutines[i], routine(i), args, false);
    if (i == 0 && g.fault.empty()) emit("query = " + cases::hex(r.eax));
}

// The first matching region in list order wins. Boxes include the left and top edges but not the
// right and bottom: x 10 with width 5 takes 10 to 14. The sums are done in 64 bits so that a large
// position plus width cannot overflow.
void click(int32_t x, int32_t y, uint32_t event) {
    std::string line = "click " + std::to_string(x) + " " + std::to_string(y) + " " + cases::hex(event) + ": ";
    const Region* hit = nullptr;
    if (g.registered)
        for (const Region& r : g.regions)
            if (r.clickable() && (r.mask & event) && int64_t{x} >= r.x && int64_t{x} < int64_t{r.x} + r.w &&
                int64_t{y} >= r.y && int64_t{y} < int64_t{r.y} + r.h) {
                hit = &r;
                break;
            }
    if (!hit) return emit(line + "no region");
    line += "region " + std::to_string(hit->number);
    // An event on the region takes precedence: the host reports it and does not call the action,
    // even if one is set.
    if (hit->event) return emit(line + " event " + std::to_string(hit->event) + " sent by the host");
    // The action gets the point relative to the region. A click at (20, 30) on a region at (15,
    // 26) passes (5, 4).
    g.click_point[0] = static_cast<uint32_t>(x - hit->x);
    g.click_point[1] = static_cast<uint32_t>(y - hit->y);
    const auto r = call_module("action " + symbol(hit->action), hit->action,
                               {reinterpret_cast<uint32_t>(g.click_point), event}, false);
    if (g.fault.empty()) emit(line + " action " + symbol(hit->action) + " = " + cases::hex(r.eax));
}

// Bitmaps named by string are skipped, since the output identifies them by number. Returning TRUE
// keeps the enumeration going.
BOOL CALLBACK collect_ids(HMODULE, LPCSTR, LPSTR name, LONG_PTR ids) {
    if (IS_INTRESOURCE(name)) reinterpret_cast<std::vector<uint32_t>*>(ids)->push_back(LOWORD(name));
    return TRUE;
}

void resources(const std::string& path) {
    std::vector<uint32_t> ids;
    EnumResourceNamesA(g.module, RT_BITMAP, collect_ids, reinterpret_cast<LONG_PTR>(&ids));
    // Sorted so that the lines do not depend on the order in which Windows lists the resources.
    std::sort(ids.begin(), ids.end());
    HDC dc = CreateCompatibleDC(nullptr);
    for (uint32_t id : ids) {
        std::string line = "bitmap " + std::to_string(id) + ":";
        HRSRC res = FindResourceA(g.module, MAKEINTRESOURCEA(id), RT_BITMAP);
        const uint32_t bytes = res ? SizeofResource(g.module, res) : 0;
        line += " " + std::to_string(bytes) + " bytes";
        HBITMAP bmp =
            static_cast<HBITMAP>(LoadImageA(g.module, MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
        DIBSECTION ds{};
        // GetObject fills a whole DIBSECTION only for a DIB section, so the size check also
        // guarantees that the header fields read below are set.
        if (!bmp || GetObjectA(bmp, sizeof ds, &ds) != sizeof ds) {
            emit(line + ", LoadImage failed");
            continue;
        }
        const int32_t w = ds.dsBmih.biWidth, h = ds.dsBmih.biHeight, bpp = ds.dsBmih.biBitCount;
        line += " " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(bpp) + " bits";
        HGDIOBJ old = SelectObject(dc, bmp);
        RGBQUAD palette[256];
        // The colour table can only be read while the bitmap is selected into a device context.
        // The return value is the number of entries filled, and only those are hashed, leaving the
        // uninitialised rest of the array out. The old object is selected back because a bitmap
        // must not be deleted while it is selected.
        const UINT colours = GetDIBColorTable(dc, 0, 256, palette);
        SelectObject(dc, old);
        line += ", palette " + std::to_string(colours) + " " + cases::hex(cases::fnv1a(palette, 4 * colours), 8);
        if (bpp == 8 && ds.dsBm.bmBits) {
            // Rows top-down without padding, as the rig keeps them.
            const uint32_t stride = (static_cast<uint32_t>(w) + 3) & ~3u;
            const auto* bits = static_cast<const uint8_t*>(ds.dsBm.bmBits);
            uint32_t hash = 2166136261u;
            const int32_t rows = h < 0 ? -h : h;
            for (int32_t row = 0; row < rows; ++row) {
                // A positive height means that rows are stored bottom-up, so with 4 rows, row 0 is
                // stored row 3; a negative height is already top-down. Only w bytes of each row
                // enter the hash, which leaves out the padding: at width 13 the stride is 16 and 3
                // bytes are skipped.
                const int32_t stored = h < 0 ? row : rows - 1 - row;
                hash = cases::fnv1a(bits + static_cast<uint32_t>(stored) * stride, static_cast<uint32_t>(w), hash);
            }
            line += ", pixels " + cases::hex(hash, 8);
        }
        DeleteObject(bmp);
        emit(line);
    }
    DeleteDC(dc);
    DWORD handle = 0;
    // Version data is read from the file by path, not from the loaded module. A size of 0 means
    // there is no version resource, and the line says so.
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    std::vector<uint8_t> info(size);
    if (!size || !GetFileVersionInfoA(path.c_str(), 0, size, info.data())) return emit("version: none");
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &len) && fixed) {
        auto v = [](DWORD ms, DWORD ls) {
            return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." + std::to_string(HIWORD(ls)) +
                   "." + std::to_string(LOWORD(ls));
        };
        emit("version: file " + v(fixed->dwFileVersionMS, fixed->dwFileVersionLS) + " product " +
             v(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
    }
    struct Translation {
        WORD language, codepage;
    }* tr = nullptr;
    if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len) || !tr ||
        len < sizeof *tr)
        return;
    // The string table's name is language and code page as eight hex digits, for example 040904E4
    // for language 0x0409 and code page 0x04E4. The first translation in the resource is the one
    // used.
    char block[16];
    std::snprintf(block, sizeof block, "%04X%04X", tr->language, tr->codepage);
    for (const char* key : cases::kVersionKeys) {
        const std::string q = std::string("\\StringFileInfo\\") + block + "\\" + key;
        char* value = nullptr;
        // A key that is absent from the resource produces no line.
        if (VerQueryValueA(info.data(), q.c_str(), reinterpret_cast<void**>(&value), &len) && value)
            emit(std::string("version ") + key + " " + cases::quoted(value));
    }
}

// A missing export gives 0 and not a wrapped-around difference, which lets load() test for it.
uint32_t export_rva(FARPROC p) { return p ? reinterpret_cast<uint32_t>(p) - g.base : 0; }

// Starts a case with fresh state and binds the module. On failure it prints its own FAULT line and
// returns false, so main runs none of the case's steps. Base and size are set before the first
// symbol() call, which needs them to print addresses as offsets.
bool load(const std::string& path) {
    g = State{};
    g.module = LoadLibraryA(path.c_str());
    if (!g.module) {
        emit("FAULT LoadLibrary failed with error " + std::to_string(GetLastError()));
        return false;
    }
    g.base = reinterpret_cast<uint32_t>(g.module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(g.base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(g.base + dos->e_lfanew);
    g.size = nt->OptionalHeader.SizeOfImage;
    // Each export is looked up by name and by ordinal, and both must give the same address. The
    // addresses are printed before the check, so a mismatch shows in the output next to the fault.
    const uint32_t linkage = export_rva(GetProcAddress(g.module, "Linkage"));
    const uint32_t linkage2 = export_rva(GetProcAddress(g.module, MAKEINTRESOURCEA(2)));
    const uint32_t imports = export_rva(GetProcAddress(g.module, "ImportTable"));
    const uint32_t imports1 = export_rva(GetProcAddress(g.module, MAKEINTRESOURCEA(1)));
    emit("Linkage " + symbol(g.base + linkage) + ", ordinal 2 " + symbol(g.base + linkage2));
    emit("ImportTable " + symbol(g.base + imports) + ", ordinal 1 " + symbol(g.base + imports1));
    if (!linkage || !imports || linkage != linkage2 || imports != imports1) {
        emit("FAULT the exports are not Linkage at ordinal 2 and ImportTable at ordinal 1");
        return false;
    }
    g.linkage = g.base + linkage;
    g.import_table = g.base + imports;
    emit("services before binding " + cases::hex(rd(g.import_table + kImportServices)));
    // Has to happen before the first step calls into the module, because the module reaches the
    // host's services through this pointer.
    wr(g.import_table + kImportServices, reinterpret_cast<uint32_t>(service_table));
    g.header = rd(g.linkage + kLinkageGaugeList);
    // Two reads: the header holds the address of the root list, and the list's first entry is the
    // root element.
    g.root = rd(rd(g.header + kHeaderRootList));
    // Offsets are worked out by hand here, since symbol() would now answer with the words header
    // and root.
    emit("header at m+" + cases::hex(g.header - g.base) + ", root at m+" + cases::hex(g.root - g.base));
    return true;
}

// Performs one step and leaves any broken rule in g.fault for main to print. Words are indexed and
// parsed without checking the outcome, so their count and form must already have been settled when
// the table was parsed.
void run_step(const cases::Step& s, const std::string& path) {
    const auto& w = s.words;
    uint32_t u = 0;
    if (s.verb == "set") {
        for (const auto& pair : w) {
            const size_t eq = pair.find('=');
            uint64_t bits = 0;
            // The token is parsed first because parse_value takes it as an input.
            cases::parse_u32(pair.substr(0, eq), u);
            cases::parse_value(u, std::string_view(pair).substr(eq + 1), bits);
            g.store[u] = bits;
            emit("token " + std::to_string(u) + " = " + (u == 23 ? cases::hex(bits) : cases::f64(bits)));
        }
    } else if (s.verb == "query") {
        // Reset each time, so a query without a word answers 0 and not the previous step's value.
        g.query_result = 0;
        if (!w.empty()) cases::parse_u32(w[0], g.query_result);
        run_routine(0);
    } else if (s.verb == "install" || s.verb == "generate") {
        if (!w.empty()) cases::parse_u32(w[0], u);
        run_routine(s.verb == "install" ? 1 : 4, {u});
    } else if (s.verb == "initialize") {
        run_routine(2);
    } else if (s.verb == "update") {
        run_routine(3);
    } else if (s.verb == "draw") {
        run_routine(5);
    } else if (s.verb == "kill") {
        run_routine(6);
    } else if (s.verb == "frame") {
        // A frame is install with 0, then initialize, then update. Each later routine runs only if
        // the ones before it broke no rule.
        run_routine(1, {0});
        if (g.fault.empty()) run_routine(2);
        if (g.fault.empty()) run_routine(3);
    } else if (s.verb == "init" || s.verb == "deinit") {
        // Both routines are optional pointers only as far as reading goes: a null one becomes a
        // "has no address" fault in call_module.
        call_module(s.verb, rd(g.linkage + (s.verb == "init" ? kLinkageInit : kLinkageDeinit)), {}, false);
    } else if (s.verb == "entry") {
        cases::parse_u32(w[0], u);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(
            g.base + reinterpret_cast<const IMAGE_DOS_HEADER*>(g.base)->e_lfanew);
        // Calls the module's entry point directly with the usual three arguments: module handle,
        // reason and a null reserved pointer. The address comes from the loaded headers and the
        // actual base, so it holds after relocation.
        const auto r =
            call_module("library entry", g.base + nt->OptionalHeader.AddressOfEntryPoint, {g.base, u, 0}, false);
        if (g.fault.empty()) emit("entry = " + cases::hex(r.eax));
    } else if (s.verb == "callback") {
        cases::parse_u32(w[0], u);
        uint64_t bits = 0;
        cases::parse_value(0, w[1], bits);
        // The index is tested first, since the other two conditions read the element. An element
        // exists only once the tree has been installed.
        if (u >= g.elements.size() || g.elements[u].kind != kString || !g.elements[u].callback)
            return note_fault("FAULT element " + std::to_string(u) + " is no installed string element with a callback");
        string_callback(u, bits);
        if (g.fault.empty()) print_element(u);
    } else if (s.verb == "click") {
        int32_t x, y;
        cases::parse_i32(w[0], x);
        cases::parse_i32(w[1], y);
        uint32_t event = cases::kDefaultClickEvent;
        if (w.size() == 3) cases::parse_u32(w[2], event);
        click(x, y, event);
    } else if (s.verb == "click-regions") {
        uint32_t event = cases::kDefaultClickEvent;
        if (!w.empty()) cases::parse_u32(w[0], event);
        // Works on a copy, because an action may call host_mouse_register, which rebuilds
        // g.regions during the loop.
        const auto regions = g.registered ? g.regions : std::vector<Region>{};
        for (const Region& r : regions)
            if (r.clickable() && (r.mask & event) && g.fault.empty()) {
                // Clicks the centre of the box; x 15 with width 9 gives 19. click() searches the
                // list again, so an earlier region that overlaps the centre takes the click
                // instead.
                click(r.x + r.w / 2, r.y + r.h / 2, event);
                if (g.fault.empty()) print_calls();
            }
    } else if (s.verb == "resources") {
        resources(path);
    }
}

// Returns an empty string when the file cannot be opened, which main treats the same as an empty
// table.
std::string read_file(const char* path) {
    std::string text;
    if (FILE* f = std::fopen(path, "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// What this CPU's FLD makes of a 64-bit float under the control word.
uint64_t probe_load(uint32_t control_word) {
    const uint64_t in = cases::kProbeBits;
    uint64_t loaded = 0;
    const uint16_t cw = static_cast<uint16_t>(control_word), host = kHostControlWord;
    // Kept in one asm block so the compiler cannot place floating-point work of its own while the
    // probed control word is in force. The flags are cleared before the host's word is restored,
    // so the probe leaves none pending.
    asm volatile("fldcw %[cw]\n\tfldl %[in]\n\tfstpl %[out]\n\tfnclex\n\tfldcw %[host]"
                 : [out] "=m"(loaded)
                 : [in] "m"(in), [cw] "m"(cw), [host] "m"(host));
    return loaded;
}

// Last stop for an exception in the module or the host. The prefix still names the running step,
// so the fault lands on the right case, but the whole run ends here and later cases are not
// played.
LONG WINAPI crashed(EXCEPTION_POINTERS* info) {
    const uint32_t at = reinterpret_cast<uint32_t>(info->ExceptionRecord->ExceptionAddress);
    emit("FAULT exception " + cases::hex(info->ExceptionRecord->ExceptionCode, 8) + " at " + symbol(at));
    std::fflush(out);
    ExitProcess(3);
}

}  // namespace

int main(int argc, char** argv) {
    set_control_word(kHostControlWord);
    if (argc != 5) {
        std::fprintf(stderr, "usage: real-host CASES MODULE_DIR CONTROL_WORD OUTPUT\n");
        return 2;
    }
    std::vector<cases::Case> table;
    std::string error;
    const std::string text = read_file(argv[1]);
    if (text.empty() || !cases::parse(text, table, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], text.empty() ? "cannot be read" : error.c_str());
        return 2;
    }
    uint32_t cw = 0;
    if (!cases::parse_u32(argv[3], cw) || cw > 0xFFFF) {
        std::fprintf(stderr, "bad control word %s\n", argv[3]);
        return 2;
    }
    // Opened only after the arguments and table have been accepted, so a bad command line does not
    // truncate an earlier output.
    out = std::fopen(argv[4], "wb");
    if (!out) {
        std::fprintf(stderr, "%s: cannot be written\n", argv[4]);
        return 2;
    }
    char dir[MAX_PATH];
    // The full path makes LoadLibrary take the file from this directory and not go through its
    // search order.
    GetFullPathNameA(argv[2], MAX_PATH, dir, nullptr);
    // Keep the modules' preferred base taken, so the loader has to relocate them.
    VirtualAlloc(reinterpret_cast<void*>(0x11000000), 0x00400000, MEM_RESERVE, PAGE_NOACCESS);
    // Set after out is open, because crashed() writes to it.
    SetUnhandledExceptionFilter(crashed);
    build_service_table();
    const std::string probe = cases::probe_line(probe_load(cw)) + "\n";
    // Written without emit(), since the probe line carries its own wording and belongs to no case
    // or step.
    std::fwrite(probe.data(), 1, probe.size(), out);

    for (const cases::Case& c : table) {
        const std::string path = std::string(dir) + "\\" + c.module;
        prefix = c.name + " #0 load: ";
        const bool loaded = load(path);
        // Steps are numbered from 1 because #0 is the load. If the load failed, the loop is
        // skipped and the next case still runs.
        for (size_t i = 0; loaded && i < c.steps.size(); ++i) {
            const cases::Step& s = c.steps[i];
            prefix = c.name + " #" + std::to_string(i + 1) + " " + s.text() + ": ";
            // Cleared before each step so that only elements whose callbacks ran in this step are
            // printed.
            for (Element& e : g.elements) e.called = false;
            g.control_word = cw;
            run_step(s, path);
            // A fault ends the case, as in the rig: the step's service calls, the
            // elements it updated and the flags are not printed, only the fault.
            if (!g.fault.empty()) {
                emit(g.fault);
                break;
            }
            print_calls();
            bool updated = false;
            for (const Element& e : g.elements) updated = updated || e.called;
            // The "callback" step has already printed its element, so it is left out here to avoid
            // a second line.
            if (s.verb != "callback" && updated)
                for (size_t k = 0; k < g.elements.size(); ++k)
                    if (g.elements[k].called) print_element(k);
            print_flags();
        }
        // The handle is null if LoadLibrary failed. Addresses kept in g are stale from here until
        // the next load() resets it.
        if (g.module) FreeLibrary(g.module);
    }
    std::fclose(out);
    // Faults noted in the output do not change the exit code; it only says that the table was
    // played to its end. Judging the faults is left to the comparison.
    return 0;
}
