#include "host/host.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>

#include "host/wsprintf.hpp"
#include "host/layout.hpp"
#include "common/checks.hpp"
#include "common/text.hpp"

namespace rig {

namespace L = layout;
using checks::Check;

namespace {

// Guest memory owned by the host. Module code reads all of it and writes only
// the text buffers of its string elements: the rest (the service table,
// picture records, a click's point) is mapped read-only for it.
// It goes at the first of these places that the module's image leaves free.
constexpr uint32_t kArenaPlaces[] = {0x10000000, 0x08000000};
constexpr uint32_t kArenaSize = 0x00100000;
constexpr uint32_t kTextArena = 0x40000;  // the text buffers: from this offset to the arena's end
// Where a module's image may lie: above the rig's stack, below its own code.
constexpr uint32_t kImageLowest = Cpu::kStackBase + Cpu::kStackSize;
constexpr uint32_t kImageEnd = Cpu::kHostBase;
constexpr uint32_t kGuardBytes = 16;
constexpr uint8_t kGuardFill = 0xFD;
constexpr auto kGuardBytesAsInstalled = [] {
    std::array<uint8_t, kGuardBytes> a{};
    a.fill(kGuardFill);
    return a;
}();
constexpr uint32_t kMaxTextBuffer = 4096;
constexpr int kMaxElements = 1024;
constexpr int kMaxDepth = 8;

// One place of a string element's text buffer: its characters, the NUL, the guard bytes.
uint32_t text_slot_size(const ElementState& e) { return (e.max_chars + 1 + kGuardBytes + 7) & ~7u; }

// `own`: the element's own string callback is the one reported.
std::string text_buffer_name(const ElementState& e, bool own) {
    return own ? "its text buffer" : "the text buffer of the string element at " + hex(e.address);
}

}  // namespace

std::unique_ptr<Host> Host::load(const std::string& path, HostOptions options) {
    std::unique_ptr<Host> host(new Host());
    host->image_ = PeImage::load_file(path);  // its errors name the file
    try {
        host->setup(options);
    } catch (const std::exception& e) {
        throw HostError(path + ": " + e.what());
    }
    return host;
}

std::unique_ptr<Host> Host::load(std::vector<uint8_t> file, HostOptions options) {
    std::unique_ptr<Host> host(new Host());
    host->image_ = PeImage::parse(std::move(file));
    host->setup(options);
    return host;
}

Host::~Host() = default;

void Host::setup(HostOptions options) {
    options_ = options;
    // Load away from the preferred base so that a missing relocation shows.
    base_ = options.base;
    if (base_ == 0) base_ = image_.preferred_base == 0x20000000 ? 0x30000000 : 0x20000000;
    if (base_ % 0x10000 != 0) throw HostError("load base " + hex(base_) + " is not a multiple of 64 KiB");
    if (base_ < kImageLowest || image_.size_of_image > kImageEnd - base_)
        throw HostError("cannot load at " + hex(base_) + ": the module's image (" + hex(image_.size_of_image) +
                        " bytes) must lie between " + hex(kImageLowest) + " and " + hex(kImageEnd) +
                        ", the rig's own stack below and its own code above");
    arena_base_ = 0;
    for (const uint32_t at : kArenaPlaces)
        if (at + kArenaSize <= base_ || at >= base_ + image_.size_of_image) {
            arena_base_ = at;
            break;
        }
    if (!arena_base_) throw HostError("the module's image at " + hex(base_) + " leaves no room for the host's memory");
    // A gauge's records hold absolute addresses: without relocations nothing in it would point right.
    if (base_ != image_.preferred_base && !image_.has_relocations)
        throw HostError(
            "the module has no base relocations (its relocation directory is empty), so it cannot move "
            "from its preferred base " +
            hex(image_.preferred_base) + " to " + hex(base_) + "; the simulator loads a gauge wherever there is room");

    cpu_ = std::make_unique<Cpu>();
    if (options.instruction_limit) cpu_->set_instruction_limit(options.instruction_limit);
    cpu_->set_module_image(base_, image_.size_of_image);
    cpu_->set_x87_control_word(options.x87_control_word);
    cpu_->map(arena_base_, kTextArena, false, false);
    cpu_->map(arena_base_ + kTextArena, kArenaSize - kTextArena, true, false);
    arena_next_ = arena_base_;
    text_next_ = arena_base_ + kTextArena;

    // Map headers and sections with their own access rights: code is not writable.
    const auto mapped = image_.map_at(base_);
    const uint32_t page = 0x1000;
    auto round_up = [&](uint32_t v) { return (v + page - 1) & ~(page - 1); };
    // Only these are written: the image may have holes between its sections, as on Windows.
    auto put = [&](uint32_t rva, uint32_t size) {
        if (rva < mapped.size())
            cpu_->write(base_ + rva,
                        std::span<const uint8_t>(mapped).subspan(rva, std::min<size_t>(size, mapped.size() - rva)));
    };
    const uint32_t header_size = round_up(std::max<uint32_t>(image_.size_of_headers, 1));
    cpu_->map(base_, header_size, false, false);
    put(0, header_size);
    for (const Section& s : image_.sections) {
        const uint32_t size = round_up(s.extent());
        if (size == 0) continue;
        cpu_->map(base_ + s.rva, size, s.writable(), s.executable());
        put(s.rva, size);
    }

    // The write watch: the module image and the host's own memory (text
    // buffers, picture records, service table), recorded while a callback or
    // an action runs. Set once: it stays installed in the CPU.
    if (options_.watch_writes)
        cpu_->set_write_watch(std::min(base_, arena_base_),
                              std::max(base_ + image_.size_of_image, arena_base_ + kArenaSize),
                              [this](uint32_t addr, uint32_t size) { note_write(addr, addr + size); });

    bind_imports();
    install_service_table();
    cpu_->name_memory(arena_base_, arena_base_ + kTextArena, "the host's memory (picture records, a click's point)");

    const Export* linkage = image_.find_export("Linkage");
    const Export* imports = image_.find_export("ImportTable");
    if (!linkage) throw HostError("the module exports no \"Linkage\" record");
    if (!imports) throw HostError("the module exports no \"ImportTable\" record");
    linkage_ = base_ + linkage->rva;
    import_table_ = base_ + imports->rva;
    // The host stores its service table's address there, as a real host does through a plain write.
    for (uint32_t off = 0; off < L::kImportSize; ++off)
        if (const Section* s = image_.section_for_rva(imports->rva + off); !s || !s->writable())
            throw HostError("ImportTable at " + hex(import_table_) + " lies in " +
                            (s ? "section " + s->name + ", which is read-only" : "no section of the module") +
                            ": the host stores its service table's address in ImportTable's services field");
    add_record(linkage_, linkage_ + L::kLinkageSize);
    add_record(import_table_, import_table_ + L::kImportSize);

    if (options_.call_entry && image_.entry_rva != 0) {
        const Arg args[] = {Arg::u32(base_), Arg::u32(1), Arg::u32(0)};
        const uint32_t ok = cpu_->call_u32(base_ + image_.entry_rva, args, "library entry");
        if (ok != 1) throw HostError("the library entry reported failure (" + std::to_string(ok) + ")");
    }

    cpu_->write_u32(import_table_ + L::kImportServices, service_table_);
    header_ = cpu_->read_u32(linkage_ + L::kLinkageGaugeList);
    if (header_ == 0) throw HostError("Linkage lists no gauge header");
    add_record(header_, header_ + L::kHeaderSize);
    const uint32_t root_list = cpu_->read_u32(header_ + L::kHeaderRootList);
    if (root_list == 0) throw HostError("the gauge header has no root list");
    root_ = cpu_->read_u32(root_list);
    if (root_ == 0) throw HostError("the gauge's root list is empty");
}

void Host::bind_imports() {
    uint32_t wsprintf_stub = 0;
    for (const Import& imp : image_.imports) {
        std::string dll = imp.dll;
        std::transform(dll.begin(), dll.end(), dll.begin(), [](unsigned char c) { return std::tolower(c); });
        if (dll != "user32.dll" || imp.by_ordinal || imp.name != "wsprintfA")
            throw HostError("the module imports " + imp.dll + "!" +
                            (imp.by_ordinal ? "#" + std::to_string(imp.ordinal) : imp.name) +
                            ", which the rig does not provide");
        if (!wsprintf_stub)
            wsprintf_stub = cpu_->add_stub("wsprintfA", Cpu::Convention::Cdecl, 0,
                                           [this](Cpu::StubCall& call) { return wsprintf(call); });
        cpu_->write_u32(base_ + imp.slot_rva, wsprintf_stub);
    }
}

// USER32!wsprintfA, into a host text buffer only. What a string callback does
// on every call, formatting into its own buffer, is told by one comparison;
// any other buffer is looked for among the string elements.
uint32_t Host::wsprintf(Cpu::StubCall& call) {
    const uint32_t buffer = call.arg(0);
    const ElementState* own = running_ == Running::StringCallback ? &elements_[running_element_] : nullptr;
    const bool into_own = own && buffer == own->text_buffer;
    if (!into_own && checks::on(Check::WsprintfTarget)) {
        for (const ElementState* e : strings_)
            if (buffer - e->text_spare < text_slot_size(*e))
                throw HostError("wsprintfA was given " + hex(buffer) + ", the place the text buffer of the string element at " +
                                hex(e->address) +
                                " had before the host moved it (a callback takes the buffer's address from its "
                                "element's text field on every call)");
        if (!text_buffer_at(buffer))
            throw HostError("wsprintfA was given " + hex(buffer) +
                            ", which is no host text buffer: a module formats text only into the buffer the host "
                            "gave its string element");
    }
    const std::string format = cpu_->read_cstring(call.arg(1), 1024);
    int next = 2;
    const std::string text = format_wsprintf(
        format, [&] { return call.arg(next++); }, [&](uint32_t addr) { return cpu_->read_cstring(addr, 1024); });
    const uint32_t size = static_cast<uint32_t>(text.size()) + 1;  // and the NUL
    // The host writes past page protections: text that runs out of the text buffers into memory module code
    // may not write is refused before it lands. (Past the buffer into the guard bytes and other buffers, it
    // lands and the checks after the call name it.) Within its own place, a buffer is writable.
    const bool in_own_place = into_own && size <= text_slot_size(*own);
    if (!in_own_place && checks::on(Check::WsprintfTarget) && !cpu_->guest_writable(buffer, size))
        throw HostError("wsprintfA's text of " + std::to_string(text.size()) + " characters at " + hex(buffer) +
                        " runs out of the host's text buffers into memory the module may not write");
    // The write counts as the calling module code's own, for the write watch.
    if (options_.watch_writes) note_write(buffer, buffer + size);
    cpu_->write(buffer, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.c_str()), size));
    return size - 1;
}

void Host::log(const services::Service& service, const Cpu::StubCall& call) {
    ServiceCall& c = calls_.emplace_back(ServiceCall{service.id, {}});
    for (int i = 0; i < service.arg_count; ++i) c.args.push_back(call.arg(i));
}

void Host::install_service_table() {
    service_table_ = arena_alloc(services::kTableSize);
    cpu_->name_memory(service_table_, service_table_ + services::kTableSize, "the host's service table");
    for (uint32_t off = 0; off < services::kTableSize; off += 4) {
        const services::Service* service = services::at_offset(off);
        uint32_t stub;
        if (!service) {
            stub = cpu_->add_stub(
                "host service " + hex(off), Cpu::Convention::Stdcall, 0, [off](Cpu::StubCall&) -> uint32_t {
                    throw HostError("the module called host service " + hex(off) + ", which gauges do not use");
                });
        } else {
            stub = cpu_->add_stub(std::string(service->name), Cpu::Convention::Stdcall, service->arg_bytes(),
                                  [this, service](Cpu::StubCall& call) { return serve(*service, call); });
        }
        cpu_->write_u32(service_table_ + off, stub);
    }
}

uint32_t Host::serve(const services::Service& service, Cpu::StubCall& call) {
    using services::Id;
    log(service, call);
    // Callbacks call no service; actions only those their row allows.
    const bool allowed = running_ == Running::Routine ||
                         (running_ == Running::Action && service.callers == services::Callers::RoutinesAndActions);
    if (!allowed)
        throw HostError(std::string(service.name) + " was called from " +
                        (running_ == Running::Action ? "an action, which may only send events"
                                                     : "a callback, which may call no host service"));
    if (service.args[0] == services::Arg::Root && checks::on(Check::RootArgument)) check_root(call, service.name);
    switch (service.id) {
        case Id::ElementsQuery: return query_result_;
        case Id::ElementsInstall:
            walk_tree();
            installed_ = true;
            return 0;
        case Id::ElementsInitialize:
            for (const auto& e : elements_) refresh_embedded(e);
            return 0;
        case Id::ElementsUpdate:
            if (!installed_) throw HostError("host_elements_update before the element tree was installed");
            for (auto& e : elements_) update_element(e);
            for (auto& e : elements_) e.image_flags = cpu_->read_u32(e.address + L::kElemImageFlags);
            return 0;
        case Id::ElementsRelease: installed_ = false; return 0;
        case Id::MouseRegister:
            parse_regions(call.arg(0));
            registered_ = true;
            return 0;
        case Id::MouseUnregister: registered_ = false; return 0;
        case Id::SendEvent: events_.push_back({call.arg(0), call.arg(1), false}); return 1;
        case Id::VarInit:
        case Id::VarRefresh: {
            const uint32_t record = call.arg(0);
            // A record once found in the module's data stays there: the sections never change.
            if (std::find(var_records_.begin(), var_records_.end(), record) == var_records_.end()) {
                if (record % 4 != 0) throw HostError("variable record at " + hex(record) + " is not 4-byte aligned");
                if (checks::on(Check::RecordPlace) && !in_module_data(record, L::kVarSize))
                    throw HostError(std::string(service.name) + " was given a variable record at " + hex(record) +
                                    ", which does not lie in the module's writable data: the host writes a "
                                    "record's value only into the module's own data");
                add_record(record, record + L::kVarSize);
                var_records_.push_back(record);
            }
            if (service.id == Id::VarInit &&
                std::find(standalone_.begin(), standalone_.end(), record) == standalone_.end())
                standalone_.push_back(record);
            write_value(record);
            return 0;
        }
        case Id::ElementsGenerate:
        case Id::ElementsDraw:
        case Id::MouseInstall: return 0;
    }
    return 0;
}

void Host::check_root(const Cpu::StubCall& call, std::string_view service) const {
    if (call.arg(0) != root_)
        throw HostError(std::string(service) + " was given " + hex(call.arg(0)) + ", not the gauge's root element " +
                        hex(root_));
}

bool Host::writable_in_image(uint32_t addr) const {
    const Section* s = image_.section_for_rva(addr - base_);
    return s && s->writable();
}

uint32_t Host::arena_alloc(uint32_t size, bool text) {
    uint32_t& next = text ? text_next_ : arena_next_;
    const uint32_t end = arena_base_ + (text ? kArenaSize : kTextArena);
    const uint32_t at = (next + 7) & ~7u;
    if (size > end - at) throw HostError("host memory exhausted");
    next = at + size;
    return at;
}

bool Host::in_module_data(uint32_t addr, uint32_t size) const {
    const uint32_t rva = addr - base_;
    const Section* s = addr >= base_ ? image_.section_for_rva(rva) : nullptr;
    return s && s->writable() && uint64_t{rva} + size <= uint64_t{s->rva} + s->extent();
}

const ElementState* Host::text_buffer_at(uint32_t addr) const {
    for (const ElementState* e : strings_)
        if (addr - e->text_buffer <= e->max_chars) return e;
    return nullptr;
}

std::string Host::gauge_name() const { return cpu_->read_cstring(cpu_->read_u32(header_ + L::kHeaderName), 256); }

// ---- variables ----------------------------------------------------------

void Host::set(uint32_t token, double value) {
    std::array<uint8_t, 8> bytes;
    std::memcpy(bytes.data(), &value, 8);
    store_[token] = bytes;
}

void Host::set_word(uint32_t token, uint32_t word) {
    std::array<uint8_t, 8> bytes{};
    std::memcpy(bytes.data(), &word, 4);
    store_[token] = bytes;
}

double Host::get(uint32_t token) const {
    auto it = store_.find(token);
    if (it == store_.end()) return 0.0;
    double v;
    std::memcpy(&v, it->second.data(), 8);
    return v;
}

uint32_t Host::get_word(uint32_t token) const {
    auto it = store_.find(token);
    if (it == store_.end()) return 0;
    uint32_t w;
    std::memcpy(&w, it->second.data(), 4);
    return w;
}

void Host::write_value(uint32_t record) { write_value(record, cpu_->read_u32(record + L::kVarToken)); }

void Host::write_value(uint32_t record, uint32_t token) {
    static constexpr std::array<uint8_t, 8> kZero{};
    auto it = store_.find(token);
    cpu_->write(record + L::kVarValue, it == store_.end() ? kZero : it->second);
}

void Host::refresh_embedded(const ElementState& e) {
    for (const auto& [record, token] : e.bound) write_value(record, token);
}

// The element's embedded variable records that name a token, read once at install.
void Host::find_bound_records(ElementState& e) {
    std::vector<uint32_t> records;
    switch (e.kind) {
        case L::kString:
            for (uint32_t i = 0; i < 3; ++i) records.push_back(e.address + L::kStringSources + i * L::kVarSize);
            break;
        case L::kSlider: records = {e.address + L::kSliderXSource, e.address + L::kSliderYSource}; break;
        case L::kIcon: records = {e.address + L::kIconSource}; break;
        default: break;
    }
    e.bound.clear();
    for (uint32_t r : records)
        if (const uint32_t token = cpu_->read_u32(r + L::kVarToken)) e.bound.push_back({r, token});
}

// ---- the gauge's routines -----------------------------------------------

uint32_t Host::routine(int i) {
    const uint32_t fn = cpu_->read_u32(header_ + L::routine_offset(i));
    if (fn == 0) throw HostError("the gauge header has no " + std::string(L::kRoutineNames[i]) + " routine");
    trim_logs();
    routine_writes_.clear();
    return fn;
}

uint32_t Host::query() {
    const uint32_t r = cpu_->call_u32(routine(0), {}, L::kRoutineNames[0]);
    check_routine_writes(0);
    return r;
}

void Host::call_routine(int i, std::span<const Arg> args) {
    cpu_->call_void(routine(i), args, L::kRoutineNames[i]);
    check_routine_writes(i);
}

void Host::install(uint32_t value) {
    const Arg args[] = {Arg::u32(value)};
    call_routine(1, args);
}

void Host::initialize() { call_routine(2, {}); }
void Host::update() { call_routine(3, {}); }

void Host::generate(uint32_t value) {
    const Arg args[] = {Arg::u32(value)};
    call_routine(4, args);
}

void Host::draw() { call_routine(5, {}); }
void Host::kill() { call_routine(6, {}); }

void Host::limit_module_writes(std::vector<std::pair<uint32_t, uint32_t>> ranges) {
    module_state_ = std::move(ranges);
    limited_ = options_.watch_writes;
    routine_writes_.clear();
}

// A write by module code: the callback's or action's own while one runs; else,
// once module writes are limited, the routine's.
void Host::note_write(uint32_t begin, uint32_t end) {
    if (watching_)
        writes_.push_back({begin, end});
    else if (limited_)
        routine_writes_.push_back({begin, end});
}

// The writes a routine made itself (its callbacks were checked as they ran).
void Host::check_routine_writes(int i) {
    if (routine_writes_.empty()) return;
    writes_.swap(routine_writes_);
    routine_writes_.clear();
    check_writes(L::kRoutineNames[i], -1, Running::Routine);
}

void Host::first_frame() {
    install(0);
    initialize();
    update();
}

void Host::trim_logs() {
    if (calls_.size() > kLogWindow) calls_.erase(calls_.begin(), calls_.end() - kLogWindow / 2);
    if (events_.size() > kLogWindow) events_.erase(events_.begin(), events_.end() - kLogWindow / 2);
}

void Host::clear_logs() {
    calls_.clear();
    events_.clear();
}

// ---- element tree -------------------------------------------------------

void Host::walk_tree() {
    strings_.clear();  // they point into elements_
    elements_.clear();
    std::set<uint32_t> seen;
    const uint32_t image_end = base_ + image_.size_of_image;
    auto inside = [&](uint32_t addr, uint32_t size) { return addr >= base_ && addr <= image_end - size; };

    auto walk = [&](auto& self, uint32_t list, int depth, int parent) -> void {
        if (depth > kMaxDepth) throw HostError("element tree nests deeper than " + std::to_string(kMaxDepth));
        for (uint32_t i = 0;; ++i) {
            if (!inside(list + 4 * i, 4)) throw HostError("element list at " + hex(list) + " runs outside the module");
            const uint32_t addr = cpu_->read_u32(list + 4 * i);
            if (addr == 0) {
                if (i == 0) throw HostError("element list at " + hex(list) + " is empty");
                add_record(list, list + 4 * (i + 1));
                return;
            }
            if (!inside(addr, L::kElemHeaderSize))
                throw HostError("element address " + hex(addr) + " lies outside the module");
            if (!seen.insert(addr).second) throw HostError("element at " + hex(addr) + " appears twice in the tree");
            if (static_cast<int>(elements_.size()) >= kMaxElements) throw HostError("too many elements");
            ElementState e;
            e.address = addr;
            e.kind = cpu_->read_u32(addr + L::kElemKind);
            const uint32_t size = L::element_size(e.kind);
            if (size == 0) throw HostError("element at " + hex(addr) + " has unknown kind " + std::to_string(e.kind));
            if (!inside(addr, size)) throw HostError("element at " + hex(addr) + " runs past the end of the module");
            if (!in_module_data(addr, size))
                throw HostError("element at " + hex(addr) +
                                " does not lie in the module's writable data: the host "
                                "writes the fields it owns in every element");
            add_record(addr, addr + size);
            e.depth = depth;
            e.parent = parent;
            e.resource_id = static_cast<int32_t>(cpu_->read_u32(addr + L::kElemResourceId));
            e.x = static_cast<int32_t>(cpu_->read_u32(addr + L::kElemX));
            e.y = static_cast<int32_t>(cpu_->read_u32(addr + L::kElemY));
            e.image_flags = cpu_->read_u32(addr + L::kElemImageFlags);
            e.failures = cpu_->read_u32(addr + L::kElemFailures);
            if (e.failures) {
                uint32_t n = 0;
                while (n < 64 && inside(e.failures + n * L::kRuleSize, L::kRuleSize) &&
                       cpu_->read_u32(e.failures + n * L::kRuleSize) != 0)
                    ++n;
                add_record(e.failures, e.failures + (n + 1) * L::kRuleSize);
            }
            if (e.kind == L::kStaticImage) {
                // The host's picture record for the element; the gauge hands +4 of it to the mouse services.
                cpu_->write_u32(addr + L::kImageField, element_memory(addr, 32));
            } else if (e.kind == L::kString) {
                e.max_chars = cpu_->read_u32(addr + L::kStringMaxChars);
                // Compared as it is: max_chars + 1 would wrap around at 0xFFFFFFFF.
                if (e.max_chars >= kMaxTextBuffer)
                    throw HostError("string element at " + hex(addr) + ": max_chars " + std::to_string(e.max_chars) +
                                    " is more than a host text buffer holds (" + std::to_string(kMaxTextBuffer - 1) +
                                    " characters and the NUL)");
                // Two places for the text, each with its guard bytes: the buffer moves between them.
                const uint32_t slot = text_slot_size(e);
                e.text_buffer = element_memory(addr, 2 * slot, true);
                e.text_spare = e.text_buffer + slot;
                std::vector<uint8_t> buffer(e.max_chars + 1, 0);
                buffer.insert(buffer.end(), kGuardBytes, kGuardFill);
                cpu_->write(e.text_buffer, buffer);
                cpu_->write(e.text_spare, buffer);
                cpu_->write_u32(addr + L::kStringText, e.text_buffer);
                e.callback = cpu_->read_u32(addr + L::kStringCallback);
                read_string_fields(e);
                if (const uint32_t list = cpu_->read_u32(addr + L::kStringHighlights)) {
                    for (uint32_t n = 0;; ++n) {
                        const uint32_t h = list + n * L::kRuleSize;
                        if (n >= 64 || !inside(h, L::kRuleSize))
                            throw HostError("highlight list at " + hex(list) + " has no end");
                        const uint32_t code = cpu_->read_u32(h + L::kHighlightCode);
                        if (code == 0) {
                            add_record(list, h + L::kRuleSize);
                            break;
                        }
                        e.highlights.push_back({code, cpu_->read_u32(h + L::kHighlightFirstChar),
                                                cpu_->read_u32(h + L::kHighlightLastChar)});
                    }
                }
            } else if (e.kind == L::kIcon) {
                e.callback = cpu_->read_u32(addr + L::kIconCallback);
            } else if (e.kind == L::kSlider) {
                e.callback = cpu_->read_u32(addr + L::kSliderYCallback);
                e.x_callback = cpu_->read_u32(addr + L::kSliderXCallback);
                e.x_scale = cpu_->read_f64(addr + L::kSliderXScale);
                e.y_scale = cpu_->read_f64(addr + L::kSliderYScale);
            }
            find_bound_records(e);
            const int index = static_cast<int>(elements_.size());
            elements_.push_back(std::move(e));
            if (const uint32_t children = cpu_->read_u32(addr + L::kElemChildren))
                self(self, children, depth + 1, index);
        }
    };
    const uint32_t root_list = cpu_->read_u32(header_ + L::kHeaderRootList);
    walk(walk, root_list, 0, -1);
    strings_.clear();
    for (const ElementState& e : elements_)
        if (e.text_buffer) strings_.push_back(&e);
    // Each callback's name for error messages, made once rather than on every call.
    callback_names_.clear();
    for (size_t i = 0; i < elements_.size(); ++i) {
        const std::string n = std::to_string(i);
        switch (elements_[i].kind) {
            case L::kString: callback_names_.push_back({"string callback of element " + n, ""}); break;
            case L::kIcon: callback_names_.push_back({"icon callback of element " + n, ""}); break;
            case L::kSlider:
                callback_names_.push_back({"slider y callback of element " + n, "slider x callback of element " + n});
                break;
            default: callback_names_.push_back({}); break;
        }
    }
}

// What a string callback may change: its text and its text colour.
void Host::read_string_state(ElementState& e) {
    e.fore_color = cpu_->read_u32(e.address + L::kStringForeColor);
    std::array<uint8_t, kMaxTextBuffer> text;  // read where it is, with no allocation
    cpu_->read_into(e.text_buffer, std::span(text.data(), e.max_chars + 1));
    const char* chars = reinterpret_cast<const char*>(text.data());
    e.text.assign(chars, strnlen(chars, e.max_chars + 1));
}

void Host::read_string_fields(ElementState& e) {
    const uint32_t a = e.address;
    e.back_color = cpu_->read_u32(a + L::kStringBackColor);
    e.highlight_color = cpu_->read_u32(a + L::kStringHighlightColor);
    e.width = static_cast<int32_t>(cpu_->read_u32(a + L::kStringWidth));
    e.height = static_cast<int32_t>(cpu_->read_u32(a + L::kStringHeight));
    const auto name = cpu_->read(a + L::kStringFontName, L::kStringFontNameSize);
    e.font_name.assign(name.begin(), std::find(name.begin(), name.end(), 0));
    e.font_weight = cpu_->read_u32(a + L::kStringFontWeight);
    e.text_format = cpu_->read_u32(a + L::kStringTextFormat);
    read_string_state(e);
}

// Each text buffer still ends within its max_chars + 1 bytes and the guard
// bytes behind it are untouched; all of them, or only `only`'s. `caller`: the
// element whose string callback ran, if one did.
void Host::check_text_buffers(std::string_view what, const ElementState* only, const ElementState* caller) {
    if (!checks::on(Check::TextGuard)) return;
    for (const ElementState* s : strings_) {
        const ElementState& e = *s;
        if (only && &e != only) continue;
        std::array<uint8_t, kMaxTextBuffer + kGuardBytes> bytes;  // read where it is, with no allocation
        cpu_->read_into(e.text_buffer, std::span(bytes.data(), e.max_chars + 1 + kGuardBytes));
        const uint8_t* guard = bytes.data() + e.max_chars + 1;
        if (std::memcmp(guard, kGuardBytesAsInstalled.data(), kGuardBytes) != 0)
            for (uint32_t i = 0; i < kGuardBytes; ++i)
                if (guard[i] != kGuardFill)
                    throw HostError(std::string(what) + " wrote past " + text_buffer_name(e, &e == caller) + ": " +
                                    std::to_string(e.max_chars) + " characters and the NUL (guard byte " +
                                    std::to_string(i) + " changed)");
        if (!std::memchr(bytes.data(), 0, e.max_chars + 1))
            throw HostError(std::string(what) + " left the text of the string element at " + hex(e.address) +
                            " without a closing NUL");
    }
}

// ---- callbacks under watch ----------------------------------------------

void Host::add_record(uint32_t begin, uint32_t end) {
    if (std::find(records_.begin(), records_.end(), std::pair{begin, end}) == records_.end())
        records_.push_back({begin, end});
}

// An element installed again gets the host memory it had before, so that a
// gauge can be killed and installed any number of times.
uint32_t Host::element_memory(uint32_t element, uint32_t size, bool text) {
    auto [it, fresh] = owned_.try_emplace({element, size}, 0);
    if (fresh) it->second = arena_alloc(size, text);
    return it->second;
}

bool Host::in_record(uint32_t addr) const {
    for (const auto& [b, e] : records_)
        if (addr >= b && addr < e) return true;
    return false;
}

template <class F>
auto Host::watched(std::string_view what, int element, Running kind, F&& call) {
    struct Scope {
        Host& host;
        Running before;
        int before_element;
        ~Scope() { host.running_ = before, host.running_element_ = before_element; }
    } scope{*this, running_, running_element_};
    running_ = kind;
    running_element_ = element;
    if (!options_.watch_writes) {
        auto result = call();
        check_text_buffers(what, nullptr, kind == Running::StringCallback ? &elements_[element] : nullptr);
        return result;
    }
    writes_.clear();
    struct Unwatch {
        bool& watching;
        ~Unwatch() { watching = false; }
    } unwatch{watching_};
    watching_ = true;
    auto result = call();
    watching_ = false;
    // The watch saw every write into the host's memory; what remains is the
    // calling string's own buffer: within its bytes, and closed by a NUL.
    check_writes(what, element, kind);
    if (kind == Running::StringCallback) check_text_buffers(what, &elements_[element], &elements_[element]);
    return result;
}

// Where a write at `addr` landed, when the code running (`kind`; `own`: the
// element whose callback it is, if any) may not write there.
Host::WriteFault Host::write_fault(uint32_t addr, const ElementState* own, Running kind) const {
    using Place = WriteFault::Place;
    if (addr >= arena_base_ && addr - arena_base_ < kArenaSize) {
        const ElementState* caller = kind == Running::StringCallback ? own : nullptr;
        // A string callback writes its own text buffer: max_chars and the NUL.
        if (caller && addr >= own->text_buffer && addr - own->text_buffer <= own->max_chars) return {};
        for (const ElementState* e : strings_) {
            if (addr >= e->text_buffer && addr - e->text_buffer < e->max_chars + 1 + kGuardBytes)
                return {addr - e->text_buffer > e->max_chars ? Place::PastTextBuffer : Place::TextBuffer, addr, e,
                        e == caller};
            if (addr >= e->text_spare && addr - e->text_spare < text_slot_size(*e))
                return {Place::OldTextBuffer, addr, e, e == caller};
        }
        return {Place::HostMemory, addr};
    }
    if (addr < base_ || addr - base_ >= image_.size_of_image) return {};  // the stack
    if (!writable_in_image(addr)) return {Place::ReadOnly, addr};
    // A string callback may recolour its own text.
    if (kind == Running::StringCallback && own && addr - own->address - L::kStringForeColor < 4) return {};
    if (limited_) {
        for (const auto& [b, e] : module_state_)
            if (addr >= b && addr < e) return {};
        return {in_record(addr) ? Place::Record : Place::ModuleData, addr};
    }
    // image_flags words: checked by value in check_writes.
    for (const auto& e : elements_)
        if (addr - e.address - L::kElemImageFlags < 4) return {};
    // The module's own data that no record shares with the host.
    return in_record(addr) ? WriteFault{Place::Record, addr} : WriteFault{};
}

// Whether [begin, end) lies in one element's image_flags word (elements lie in the module's writable data).
bool Host::image_flags_word(uint32_t begin, uint32_t end) const {
    for (const ElementState& e : elements_)
        if (begin >= e.address + L::kElemImageFlags && end <= e.address + L::kElemImageFlags + 4) return true;
    return false;
}

std::string Host::WriteFault::message(std::string_view what) const {
    const std::string who(what), at = hex(address);
    switch (place) {
        case Place::None: break;
        case Place::PastTextBuffer: return who + " wrote past " + text_buffer_name(*element, own) + " (at " + at + ")";
        case Place::TextBuffer: return who + " wrote into " + text_buffer_name(*element, own) + " (at " + at + ")";
        case Place::OldTextBuffer:
            return who + " wrote into the place " + text_buffer_name(*element, own) +
                   " had before the host moved it (a callback takes the buffer's address from its element's text "
                   "field on every call) (at " +
                   at + ")";
        case Place::HostMemory: return who + " wrote to " + at + ", the host's memory";
        case Place::ReadOnly: return who + " wrote to " + at + ", read-only memory of the module";
        case Place::Record: return who + " wrote to " + at + ", a record it may not change";
        case Place::ModuleData: return who + " wrote to " + at + ", module data the gauge may not change";
    }
    return {};  // nothing refused
}

void Host::check_writes(std::string_view what, int element, Running kind) {
    if (writes_.empty() || !checks::on(Check::WriteCheck)) return;
    const ElementState* own = element >= 0 ? &elements_[element] : nullptr;
    bool image_flags_written = false;
    for (const auto& [begin, end] : writes_) {
        // What module code writes on every frame is allowed whole, as write_fault allows each of its bytes:
        // a string callback's own text (its characters and the NUL) and its text colour, an element's
        // image_flags word while module writes are not limited (its value is checked below).
        const bool string_callback = own && kind == Running::StringCallback;
        if (string_callback && begin >= own->text_buffer && end - own->text_buffer <= own->max_chars + 1)
            continue;  // in the host's memory, where no image_flags word lies
        image_flags_written = true;  // perhaps: the words' values are looked at below
        if (string_callback && begin >= own->address + L::kStringForeColor &&
            end <= own->address + L::kStringForeColor + 4)
            continue;
        if (!limited_ && image_flags_word(begin, end)) continue;
        for (uint32_t a = begin; a != end; ++a)
            if (const WriteFault fault = write_fault(a, own, kind); fault.place != WriteFault::Place::None)
                throw HostError(fault.message(what));
    }
    if (!image_flags_written) return;
    // image_flags words that were written, against the value the host last knew.
    for (ElementState& e : elements_) {
        const uint32_t word = e.address + L::kElemImageFlags;
        const bool written = std::any_of(writes_.begin(), writes_.end(),
                                         [&](const auto& w) { return w.first < word + 4 && w.second > word; });
        if (!written) continue;
        const uint32_t now = cpu_->read_u32(word);
        const uint32_t changed = now ^ e.image_flags;
        if (changed & ~L::kImageFlagsGaugeBit)
            throw HostError(std::string(what) + " changed image_flags of the element at " + hex(e.address) + " from " +
                            hex(e.image_flags) + " to " + hex(now) + "; only bit 30 may change");
        if (changed && kind != Running::SliderCallback)
            throw HostError(std::string(what) + " changed bit 30 of image_flags of the element at " + hex(e.address) +
                            "; only a slider callback may change it");
        e.image_flags = now;
    }
}

void Host::update_element(ElementState& e) {
    refresh_embedded(e);
    const int index = static_cast<int>(&e - elements_.data());
    e.called = false;
    switch (e.kind) {
        case L::kString:
            if (e.callback) {
                e.result = call_string_callback(index, cpu_->read_f64(e.address + L::kStringSources + L::kVarValue));
                e.called = true;
            }
            break;
        case L::kIcon:
            if (e.callback) {
                e.result = call_icon_callback(index);
                e.called = true;
            }
            break;
        case L::kSlider:
            if (e.x_callback || e.callback) {
                e.result = call_slider_callback(index);
                e.called = true;
            }
            break;
        default: break;
    }
}

// A host may hand a string callback a text buffer at another address on any
// call, so the rig moves it on every call but the first after install: a
// callback that keeps an address instead of reading `text` each time writes
// where no buffer is. The text goes along, as it stands (a callback that
// writes nothing leaves it); the guard bytes of both places stay as installed.
void Host::move_text_buffer(ElementState& e) {
    if (e.string_calls++ == 0 || !checks::on(Check::TextMove)) return;
    std::array<uint8_t, kMaxTextBuffer> text;
    const std::span<uint8_t> bytes(text.data(), e.max_chars + 1);
    cpu_->read_into(e.text_buffer, bytes);
    std::swap(e.text_buffer, e.text_spare);
    cpu_->write(e.text_buffer, bytes);
    cpu_->write_u32(e.address + L::kStringText, e.text_buffer);
}

double Host::call_string_callback(int index, double argument) {
    ElementState& e = elements_.at(index);
    move_text_buffer(e);
    const Arg args[] = {Arg::f64(argument)};
    const std::string& what = callback_names_[index][0];
    const double r =
        watched(what, index, Running::StringCallback, [&] { return cpu_->call_f64(e.callback, args, what); });
    read_string_state(e);
    return r;
}

double Host::call_icon_callback(int index) {
    ElementState& e = elements_.at(index);
    const Arg args[] = {Arg::u32(e.address + L::kIconSource)};
    const std::string& what = callback_names_[index][0];
    return watched(what, index, Running::IconCallback, [&] { return cpu_->call_f64(e.callback, args, what); });
}

double Host::call_slider_callback(int index) {
    ElementState& e = elements_.at(index);
    if (e.x_callback) {
        const Arg args[] = {Arg::u32(e.address + L::kSliderXSource)};
        const std::string& what = callback_names_[index][1];
        e.x_result =
            watched(what, index, Running::SliderCallback, [&] { return cpu_->call_f64(e.x_callback, args, what); });
        e.dx = e.x_result * e.x_scale;
    }
    double y = 0.0;
    if (e.callback) {
        const Arg args[] = {Arg::u32(e.address + L::kSliderYSource)};
        const std::string& what = callback_names_[index][0];
        y = watched(what, index, Running::SliderCallback, [&] { return cpu_->call_f64(e.callback, args, what); });
        e.dy = y * e.y_scale;
    }
    return y;
}

uint32_t Host::call_action(uint32_t action, uint32_t a, uint32_t b) {
    const Arg args[] = {Arg::u32(a), Arg::u32(b)};
    const std::string what = "action at " + hex(action);
    return watched(what, -1, Running::Action, [&] { return cpu_->call_u32(action, args, what); });
}

// ---- mouse --------------------------------------------------------------

void Host::parse_regions(uint32_t list) {
    regions_.clear();
    try {
        regions_ = regions::parse(
            list, [this](uint32_t at) { return cpu_->read_u32(at); }, base_, base_ + image_.size_of_image);
    } catch (const regions::RegionError& e) {
        throw HostError(e.what());
    }
    add_record(list, list + static_cast<uint32_t>(regions_.size()) * L::kRegionSize);
}

std::optional<Region> Host::hit_test(int x, int y, uint32_t event) const {
    if (!registered_) return std::nullopt;
    return regions::hit_test(regions_, x, y, event);
}

ClickResult Host::click(int x, int y, uint32_t event) {
    trim_logs();
    ClickResult result;
    result.region = hit_test(x, y, event);
    if (!result.region) return result;
    const Region& r = *result.region;
    const size_t before = events_.size();
    if (r.event_id) {
        events_.push_back({r.event_id, 0, true});
    } else if (r.action) {
        if (!click_point_) click_point_ = arena_alloc(8);
        cpu_->write_u32(click_point_, static_cast<uint32_t>(x - r.x));
        cpu_->write_u32(click_point_ + 4, static_cast<uint32_t>(y - r.y));
        result.action_called = true;
        result.action_result = call_action(r.action, click_point_, event);
    }
    result.events.assign(events_.begin() + static_cast<std::ptrdiff_t>(before), events_.end());
    return result;
}

}  // namespace rig
