/*
 * Builds JSON from an opened panel, reading it without changing it. The panel account walks the
 * windows, follows their gauge indexes into the panel's one gauge list, then adds the findings and
 * their totals. Sentences for people come from the text functions and stand beside the raw fields.
 * Values a configuration may leave out become null so that their keys stay present; the drawing
 * facts of a gauge are the exception and appear only once it has a placement.
 */
#include "cockpit/json_view.hpp"

#include "cockpit/account.hpp"

namespace rig::cockpit::json_view {

namespace {

// An absent key gives null, while a key written with nothing after it gives an empty string, so a
// reader can tell the two apart.
json entry(const std::optional<Entry>& e) { return e ? json(e->value) : json(nullptr); }
json optional_number(const std::optional<int>& v) { return v ? json(*v) : json(nullptr); }
json box(const Box& b) { return {{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}}; }

json gauge(const PanelGauge& g) {
    const GaugeLine& l = *g.line;
    json j = {{"key", l.key},
              {"number", l.number},
              {"line", l.at.line},
              {"module", l.module},
              {"gauge", l.gauge ? json(*l.gauge) : json(nullptr)},
              {"x", l.x},
              {"y", l.y},
              {"width", optional_number(l.width)},
              {"height", optional_number(l.height)},
              {"module_file", g.module.empty() ? json(nullptr) : json(g.module.string())},
              {"drawn", g.placement.has_value()}};
    // Loading a panel sets placement and host together, so a placement is also the guard for using
    // the host here. For a gauge that failed to load these keys are missing, not null; "drawn"
    // says which case holds.
    if (g.placement) {
        const Placement& p = *g.placement;
        j["gauge_name"] = g.host->gauge_name();
        j["design_width"] = p.design_width;
        j["picture"] = {{"width", p.picture_width}, {"height", p.picture_height}};
        j["box"] = box(p.box);
        j["scale"] = {{"x", p.scale_x()}, {"y", p.scale_y()}};
    }
    j["text"] = account::gauge(g);
    return j;
}

}  // namespace

json finding(const Finding& f) {
    return {{"check", f.check->name},
            {"severity", severity_name(f.severity())},
            {"file", f.file},
            {"line", f.at.line},
            {"column", f.at.column},
            {"message", f.reason},
            {"text", f.text()}};
}

json account(const Panel& panel) {
    json windows = json::array();
    for (const PanelWindow& w : panel.windows()) {
        const Window& s = *w.window;
        json gauges = json::array();
        // The window holds indexes, not gauges, and their order is the drawing order, so a later
        // element lies over an earlier one.
        for (size_t gi : w.gauges) gauges.push_back(gauge(panel.gauges()[gi]));
        json not_used = json::array();
        for (const Entry& e : s.not_used) not_used.push_back({{"key", e.key}, {"value", e.value}, {"line", e.at.line}});
        windows.push_back(
            {{"section", s.section},
             {"number", s.number},
             {"line", s.at.line},
             {"title", entry(s.title)},
             {"file", entry(s.file)},
             {"background", w.background ? json{{"file", w.background_file.string()},
                                                {"width", w.background->width},
                                                {"height", w.background->height},
                                                {"bits", w.background->bits}}
                                         : json(nullptr)},
             {"size_mm", entry(s.size_mm)},
             {"position", entry(s.position)},
             {"visible", entry(s.visible)},
             {"ident", entry(s.ident)},
             {"not_used", not_used},
             {"picture", {{"name", s.picture_name()}, {"width", w.bounds.width}, {"height", w.bounds.height}}},
             {"gauges", gauges},
             {"text", account::window(w)}});
    }
    json findings = json::array();
    for (const Finding& f : panel.findings()) findings.push_back(finding(f));
    const Counts c = panel.counts();
    // Warnings and notes leave "ok" true: 0 errors with 3 warnings is still ok.
    return {{"config", panel.config().file},
            {"gauges_folder", panel.gauges_folder().string()},
            {"windows", windows},
            {"findings", findings},
            {"errors", c.errors},
            {"warnings", c.warnings},
            {"notes", c.notes},
            {"ok", c.errors == 0}};
}

json click(const PanelClick& c, const Panel& panel) {
    // An index past the last window throws std::out_of_range here, before anything is built.
    json j = {{"window", panel.windows().at(c.window).window->section}, {"x", c.x}, {"y", c.y}, {"event", c.mask}};
    if (c.gauge) {
        const PanelGauge& g = panel.gauges()[*c.gauge];
        j["gauge"] = g.name();
        // A click with a gauge implies a loaded host, because the hit test skips gauges without
        // one.
        j["click"] = rig::json_view::click(c.click, *g.host);
    } else {
        j["gauge"] = nullptr;
        j["click"] = nullptr;
    }
    j["text"] = c.text(panel.windows());
    return j;
}

}  // namespace rig::cockpit::json_view
