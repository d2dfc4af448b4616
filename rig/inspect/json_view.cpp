/*
 * Turns what a Host knows about a loaded module into JSON values, which dump then writes out as
 * text. Elements, regions, calls and image details are copied from what the host has already
 * decoded, while standalone_variables and records read the module's memory through the CPU, which
 * is why those two take a Host that is not const. Doubles pass through number, and pointers into
 * the module pass through put_address, so both look the same across the documents. The functions
 * keep no state between calls and show the host as it stands at that moment.
 */
#include "inspect/json_view.hpp"

#include <cmath>

#include "common/text.hpp"
#include "host/account.hpp"
#include "host/layout.hpp"

namespace rig::json_view {

namespace L = layout;

// JSON has no form for NaN or infinity, and the library would write them as null. Those values
// become a string from shortest instead, so a reader must accept either a number or a string
// wherever this is used.
json number(double v) {
    if (std::isfinite(v)) return v;
    return shortest(v);
}

namespace {

// An address as `key`, and beside it its offset into the module's image (`rva`
// for the key "address", KEY_rva for the others; null outside the image), so
// that a document can be compared across load bases.
json offset(uint32_t address, const Host& host) {
    // The subtraction is unsigned, so one comparison covers both ends of the image. With base
    // 0x10000000, address 0x10001234 gives 0x1234, while 0x0FFFFFFF wraps to 0xFFFFFFFF and fails
    // the test, as a null pointer does too.
    const uint32_t rva = address - host.base();
    return rva < host.image().size_of_image ? json(rva) : json(nullptr);
}

void put_address(json& j, const std::string& key, uint32_t address, const Host& host) {
    j[key] = address;
    j[key == "address" ? "rva" : key + "_rva"] = offset(address, host);
}

}  // namespace

// The list keeps the host's order and skips nothing, because each "parent" is an index into it;
// filtering or sorting here would break those links.
json elements(const Host& host) {
    json list = json::array();
    for (const ElementState& e : host.elements()) {
        json j = json::object();
        put_address(j, "address", e.address, host);
        j["kind"] = std::string(L::kind_name(e.kind));
        j["depth"] = e.depth;
        j["parent"] = e.parent;  // an index in the list, -1 for a root
        j["resource_id"] = e.resource_id;
        j["x"] = e.x;
        j["y"] = e.y;
        j["image_flags"] = e.image_flags;
        put_address(j, "failures", e.failures, host);
        put_address(j, "callback", e.callback, host);
        j["called"] = e.called;
        j["state"] = account::element_state(e);
        // Starting from json::array() makes an element with no variables show [] rather than null,
        // which is what a default json value would print.
        json bound = json::array();
        for (const auto& [record, token] : e.bound) {
            json b = json::object();
            put_address(b, "record", record, host);
            b["token"] = token;
            bound.push_back(std::move(b));
        }
        j["variables"] = bound;
        // The meaning of e.result depends on the kind: the value behind a string, the picture of
        // an icon, or the y amount of a slider. A kind without a case here gets just the common
        // fields above.
        switch (e.kind) {
            case L::kString: {
                j["text"] = e.text;
                j["result"] = number(e.result);
                j["colours"] = {{"text", account::colour(e.fore_color)},
                                {"back", account::colour(e.back_color)},
                                {"highlight", account::colour(e.highlight_color)}};
                // The font name is converted from Windows-1252 because the JSON library expects
                // its strings to be UTF-8.
                j["font"] = {
                    {"name", from_windows_1252(e.font_name)}, {"weight", e.font_weight}, {"format", e.text_format}};
                j["box"] = {{"width", e.width}, {"height", e.height}};
                j["max_chars"] = e.max_chars;
                json hl = json::array();
                for (const Highlight& h : e.highlights)
                    hl.push_back({{"selection_code", h.selection_code},
                                  {"first_char", h.first_char},
                                  {"last_char", h.last_char}});
                j["highlights"] = hl;
                break;
            }
            case L::kIcon: j["picture"] = number(e.result); break;
            // The y axis uses the common fields, result and callback; the x axis has its own
            // x_result and x_callback, so the second address is written only here.
            case L::kSlider:
                j["amount"] = {{"x", number(e.x_result)}, {"y", number(e.result)}};
                j["scale"] = {{"x", number(e.x_scale)}, {"y", number(e.y_scale)}};
                j["moved_by"] = {{"x", number(e.dx)}, {"y", number(e.dy)}};
                put_address(j, "x_callback", e.x_callback, host);
                break;
            default: break;
        }
        list.push_back(std::move(j));
    }
    return list;
}

// "args" and "args_rva" run in parallel: entry i of the second is the image offset of argument i,
// or null when that argument is not an address or points outside the image.
json calls(const Host& host) {
    json list = json::array();
    for (const ServiceCall& c : host.calls()) {
        json offsets = json::array();
        const services::Service& service = services::get(c.id);
        // A call may carry more arguments than its service declares, so the count is tested first;
        // that keeps service.args[i] within the declared ones.
        for (size_t i = 0; i < c.args.size(); ++i)
            offsets.push_back(i < service.arg_count && services::is_address(service.args[i]) ? offset(c.args[i], host)
                                                                                             : json(nullptr));
        list.push_back({{"service", c.name()},
                        {"args", std::vector<uint32_t>(c.args.begin(), c.args.end())},
                        {"args_rva", std::move(offsets)}});
    }
    return list;
}

// Reads each record from module memory at the time of the call, so the values are the current
// ones.
json standalone_variables(Host& host) {
    json list = json::array();
    for (uint32_t record : host.standalone_records()) {
        const uint32_t token = host.cpu().read_u32(record + L::kVarToken);
        json j = json::object();
        put_address(j, "record", record, host);
        j["token"] = token;
        // The token decides how the bytes at kVarValue are read: as a 32-bit word under "word", or
        // as a double under "value". Each entry has just one of the two keys.
        if (L::is_packed_word_token(token))
            j["word"] = host.cpu().read_u32(record + L::kVarValue);
        else
            j["value"] = number(host.cpu().read_f64(record + L::kVarValue));
        list.push_back(std::move(j));
    }
    return list;
}

json region(const Region& r, const Host& host) {
    json j = {{"number", r.number()}};
    put_address(j, "address", r.address, host);
    // update merges these members into j, so the number and address already written stay;
    // assigning would drop them.
    j.update(json{{"kind", account::region_kind(r.kind)},
                  {"x", r.x},
                  {"y", r.y},
                  {"width", r.width},
                  {"height", r.height},
                  {"cursor", r.cursor},
                  {"help_id", r.help_id},
                  {"mouse_mask", r.mouse_mask},
                  {"event_id", r.event_id}});
    put_address(j, "action", r.action, host);
    j["clickable"] = r.clickable();
    return j;
}

json regions(const Host& host) {
    json list = json::array();
    for (const Region& r : host.regions()) list.push_back(region(r, host));
    return list;
}

// Null marks what did not happen: "region" when the click hit none, "action" when no action was
// called. "gauge" is instead left out altogether when it is empty.
json click(const account::ClickAccount& click, const Host& host) {
    const ClickResult& result = click.result;
    json j = {{"x", click.x}, {"y", click.y}, {"event", click.mask}};
    if (!click.gauge.empty()) j["gauge"] = click.gauge;
    j["region"] = result.region ? region(*result.region, host) : json(nullptr);
    if (result.action_called) {
        json action = json::object();
        // action_called must imply that result.region is set, since the region is dereferenced
        // here without another test.
        put_address(action, "address", result.region->action, host);
        action["result"] = result.action_result;
        j["action"] = std::move(action);
    } else {
        j["action"] = nullptr;
    }
    json events = json::array();
    for (const account::EventAccount& e : click.events) {
        const host_events::Outcome& o = e.outcome;
        // Before and after values appear only when the event changed a variable; an event that no
        // rule matched still gets an entry, with a null name.
        json change = o.changed ? json{{"token", o.token}, {"before", o.before}, {"after", o.after}} : json(nullptr);
        events.push_back({{"event_id", e.sent.event_id},
                          {"name", o.rule ? json(std::string(o.rule->name)) : json(nullptr)},
                          {"value", e.sent.value},
                          {"sent_by", e.sent.by_host ? "host" : "module"},
                          {"change", std::move(change)},
                          {"text", e.text()}});
    }
    j["events"] = events;
    j["text"] = click.text();
    return j;
}

// Describes the PE file itself. Relocations, palettes and bitmap data are given as counts or
// sizes, not contents.
json image(const Host& host) {
    const PeImage& img = host.image();
    json sections = json::array(), exports = json::array(), imports = json::array(), bitmaps = json::array();
    for (const Section& s : img.sections)
        sections.push_back(
            {{"name", s.name}, {"rva", s.rva}, {"size", s.virtual_size}, {"characteristics", s.characteristics}});
    for (const Export& e : img.exports) exports.push_back({{"name", e.name}, {"ordinal", e.ordinal}, {"rva", e.rva}});
    for (const Import& i : img.imports)
        imports.push_back({{"dll", i.dll}, {"name", i.name}, {"ordinal", i.ordinal}, {"by_ordinal", i.by_ordinal}});
    for (const Bitmap& b : img.bitmaps())
        bitmaps.push_back({{"id", b.id},
                           {"width", b.width},
                           {"height", b.height},
                           {"bit_count", b.bit_count},
                           {"compression", b.compression},
                           {"palette_entries", b.palette.size()},
                           {"bytes", b.data_size}});
    json j = {{"file_size", img.file_size},
              {"preferred_base", img.preferred_base},
              {"base", host.base()},
              {"subsystem", img.subsystem},
              {"subsystem_version",
               std::to_string(img.major_subsystem_version) + "." + std::to_string(img.minor_subsystem_version)},
              {"os_version", std::to_string(img.major_os_version) + "." + std::to_string(img.minor_os_version)},
              {"dll_characteristics", img.dll_characteristics},
              {"sections", sections},
              {"exports", exports},
              {"imports", imports},
              {"relocations", img.relocation_rvas.size()},
              {"tls", img.has_tls},
              {"bitmaps", bitmaps}};
    if (auto v = img.version()) {
        json strings = json::object();
        for (const auto& [key, value] : v->strings) strings[key] = value;
        const auto dotted = [](const uint16_t(&n)[4]) {
            return std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." +
                   std::to_string(n[3]);
        };
        j["version"] = {{"file_version", dotted(v->file_version)},
                        {"product_version", dotted(v->product_version)},
                        {"block", v->block},
                        {"strings", strings}};
    } else {
        j["version"] = nullptr;
    }
    return j;
}

// Follows the module's own structures in memory, field by field. "import_table" here is the record
// that holds the service id and pointer, not the PE imports listed by image.
json records(Host& host) {
    Cpu& cpu = host.cpu();
    const uint32_t lk = host.linkage(), it = host.import_table(), hd = host.gauge_header();
    json linkage = json::object(), imports = json::object(), header = json::object(), routines = json::object();
    put_address(linkage, "address", lk, host);
    linkage["module_id"] = cpu.read_u32(lk + L::kLinkageModuleId);
    put_address(linkage, "module_init", cpu.read_u32(lk + L::kLinkageInit), host);
    put_address(linkage, "module_deinit", cpu.read_u32(lk + L::kLinkageDeinit), host);
    put_address(linkage, "gauge_list", cpu.read_u32(lk + L::kLinkageGaugeList), host);
    put_address(imports, "address", it, host);
    imports["service_id"] = cpu.read_u32(it + L::kImportServiceId);
    imports["services"] = cpu.read_u32(it + L::kImportServices);
    put_address(header, "address", hd, host);
    header["header_version"] = cpu.read_u32(hd + L::kHeaderVersion);
    // put_gauge_name writes under "gauge", so the value is moved to "name" for this object. If the
    // name cannot be read, "name" is null and "gauge_name_problem" stays beside it.
    put_gauge_name(header, host);
    header["name"] = header["gauge"];
    header.erase("gauge");
    put_address(header, "root_list", cpu.read_u32(hd + L::kHeaderRootList), host);
    header["design_width"] = cpu.read_u32(hd + L::kHeaderDesignWidth);
    // The bound must match the entries of kRoutineNames, which supply the keys; routine_offset
    // gives the header field for the same index.
    for (int i = 0; i < 7; ++i)
        put_address(routines, std::string(L::kRoutineNames[i]), cpu.read_u32(hd + L::routine_offset(i)), host);
    header["routines"] = std::move(routines);
    return {{"linkage", std::move(linkage)}, {"import_table", std::move(imports)}, {"gauge_header", std::move(header)}};
}

// Reading or converting the name can throw. Catching it here lets the rest of the document
// survive, with the reason recorded next to a null name.
void put_gauge_name(json& j, const Host& host) {
    try {
        j["gauge"] = from_windows_1252(host.gauge_name());
    } catch (const std::exception& e) {
        j["gauge"] = nullptr;
        j["gauge_name_problem"] = std::string("the gauge name: ") + e.what();
    }
}

// The plain text counterpart of put_gauge_name: the failure goes into the returned string, so a
// caller composing a line needs no handler for it.
std::string gauge_name_text(const Host& host) {
    try {
        return quote(host.gauge_name());
    } catch (const std::exception& e) {
        return std::string("name unreadable (") + e.what() + ")";
    }
}

// Indents by two spaces and leaves non-ASCII characters unescaped. The replace handler matters:
// with the default one, a string holding invalid UTF-8 would make dump throw, whereas here the bad
// bytes become U+FFFD.
std::string dump(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

}  // namespace rig::json_view
