#include "inspect/json_view.hpp"

#include <cmath>

#include "common/text.hpp"
#include "host/layout.hpp"

namespace rig::json_view {

namespace L = layout;

json number(double v) {
    if (std::isfinite(v)) return v;
    return shortest(v);
}

json elements(const Host& host) {
    json list = json::array();
    for (const ElementState& e : host.elements()) {
        json j = {{"address", e.address},
                  {"kind", std::string(L::kind_name(e.kind))},
                  {"depth", e.depth},
                  {"parent", e.parent},
                  {"resource_id", e.resource_id},
                  {"x", e.x},
                  {"y", e.y},
                  {"image_flags", e.image_flags},
                  {"failures", e.failures},
                  {"callback", e.callback},
                  {"called", e.called}};
        json bound = json::array();
        for (const auto& [record, token] : e.bound) bound.push_back({{"record", record}, {"token", token}});
        j["variables"] = bound;
        switch (e.kind) {
            case L::kString: {
                j["text"] = e.text;
                j["result"] = number(e.result);
                j["colors"] = {{"text", e.fore_color}, {"back", e.back_color}, {"highlight", e.highlight_color}};
                j["font"] = {{"name", e.font_name}, {"weight", e.font_weight}, {"format", e.text_format}};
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
            case L::kSlider:
                j["amount"] = {{"x", number(e.x_result)}, {"y", number(e.result)}};
                j["scale"] = {{"x", number(e.x_scale)}, {"y", number(e.y_scale)}};
                j["moved_by"] = {{"x", number(e.dx)}, {"y", number(e.dy)}};
                j["x_callback"] = e.x_callback;
                break;
            default: break;
        }
        list.push_back(std::move(j));
    }
    return list;
}

json calls(const Host& host) {
    json list = json::array();
    for (const ServiceCall& c : host.calls())
        list.push_back({{"service", c.name()}, {"args", std::vector<uint32_t>(c.args.begin(), c.args.end())}});
    return list;
}

json standalone_variables(Host& host) {
    json list = json::array();
    for (uint32_t record : host.standalone_records()) {
        const uint32_t token = host.cpu().read_u32(record + L::kVarToken);
        json j = {{"record", record}, {"token", token}};
        if (L::is_packed_word_token(token))
            j["word"] = host.cpu().read_u32(record + L::kVarValue);
        else
            j["value"] = number(host.cpu().read_f64(record + L::kVarValue));
        list.push_back(std::move(j));
    }
    return list;
}

json region(const Region& r) {
    static const char* kKinds[] = {"end of list", "group begin", "action region", "group end"};
    return {{"number", r.number()},
            {"address", r.address},
            {"kind", r.kind < 4 ? kKinds[r.kind] : "unknown"},
            {"x", r.x},
            {"y", r.y},
            {"width", r.width},
            {"height", r.height},
            {"cursor", r.cursor},
            {"help_id", r.help_id},
            {"mouse_mask", r.mouse_mask},
            {"event_id", r.event_id},
            {"action", r.action},
            {"clickable", r.clickable()}};
}

json regions(const Host& host) {
    json list = json::array();
    for (const Region& r : host.regions()) list.push_back(region(r));
    return list;
}

json click(const ClickResult& result, int x, int y, uint32_t event) {
    json j = {{"x", x}, {"y", y}, {"event", event}};
    j["region"] = result.region ? region(*result.region) : json(nullptr);
    j["action"] = result.action_called ? json{{"address", result.region->action}, {"result", result.action_result}}
                                       : json(nullptr);
    json events = json::array();
    for (const SentEvent& e : result.events)
        events.push_back({{"event_id", e.event_id}, {"value", e.value}, {"sent_by", e.by_host ? "host" : "module"}});
    j["events"] = events;
    return j;
}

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

json records(Host& host) {
    Cpu& cpu = host.cpu();
    const uint32_t lk = host.linkage(), it = host.import_table(), hd = host.gauge_header();
    json routines = json::object();
    for (int i = 0; i < 7; ++i) routines[std::string(L::kRoutineNames[i])] = cpu.read_u32(hd + L::routine_offset(i));
    return {{"linkage",
             {{"address", lk},
              {"module_id", cpu.read_u32(lk + L::kLinkageModuleId)},
              {"module_init", cpu.read_u32(lk + L::kLinkageInit)},
              {"module_deinit", cpu.read_u32(lk + L::kLinkageDeinit)},
              {"gauge_list", cpu.read_u32(lk + L::kLinkageGaugeList)}}},
            {"import_table",
             {{"address", it},
              {"service_id", cpu.read_u32(it + L::kImportServiceId)},
              {"services", cpu.read_u32(it + L::kImportServices)}}},
            {"gauge_header",
             {{"address", hd},
              {"header_version", cpu.read_u32(hd + L::kHeaderVersion)},
              {"name", host.gauge_name()},
              {"root_list", cpu.read_u32(hd + L::kHeaderRootList)},
              {"design_width", cpu.read_u32(hd + L::kHeaderDesignWidth)},
              {"routines", routines}}}};
}

std::string dump(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

}  // namespace rig::json_view
