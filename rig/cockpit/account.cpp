/*
 * Words a resolved panel as plain text, reading it without changing it. text() builds the whole
 * account: a summary line, the findings, then each window() line with its gauge() lines indented
 * below it, and the counts last. gauge() ends its line with scale(), so the size drawn and the
 * numbers behind it stand together.
 */
#include "cockpit/account.hpp"

#include "common/text.hpp"

namespace rig::cockpit::account {

namespace {
std::string at_line(Position p) { return "(line " + std::to_string(p.line) + ")"; }
}  // namespace

// A window with a background must also have its file entry, because the name is read from there
// without a test. The optional keys follow after "; ", and that separator is left out when none is
// set.
std::string window(const PanelWindow& w) {
    const Window& s = *w.window;
    std::string text = s.name() + " " + at_line(s.at) + ": ";
    if (w.background)
        text += "background " + s.file->value + ", " + w.background->text();
    else
        text += "no background; the picture is " + std::to_string(w.bounds.width) + " x " +
                std::to_string(w.bounds.height) + " of plain grey";
    std::string kept;
    for (const auto* entry : {&s.size_mm, &s.position, &s.visible, &s.ident})
        if (*entry) kept += (kept.empty() ? "" : ", ") + (*entry)->key + "=" + (*entry)->value;
    return kept.empty() ? text : text + "; " + kept;
}

// A design width of 0 means the module gives none, and the picture's own width stands in. With
// WIDTH 185 and a design width of 370 the scale is 185 / 370 = 0.5; the cast to double keeps the
// division from giving 0. A WIDTH of 0 or less returns early, without the HEIGHT part.
std::string scale(const GaugeLine& line, const Placement& p) {
    const uint32_t design = p.design_width ? p.design_width : static_cast<uint32_t>(p.picture_width);
    if (line.width && *line.width <= 0) return "WIDTH " + std::to_string(*line.width) + " is no width: its own pixels";
    std::string s = line.width ? "WIDTH " + std::to_string(*line.width) + " / design_width " + std::to_string(design) +
                                     " = scale " + shortest(static_cast<double>(*line.width) / design)
                               : std::string("no WIDTH: its own pixels");
    if (line.height) s += ", HEIGHT " + std::to_string(*line.height);
    return s;
}

// Without a placement there is no box to describe, so the line points to the findings.
std::string gauge(const PanelGauge& g) {
    std::string text = g.name() + " " + at_line(g.line->at) + ": ";
    if (!g.placement) return text + "not drawn (see the errors)";
    const Box& b = g.placement->box;
    return text + g.module.filename().string() + ", " + std::to_string(b.width) + " x " + std::to_string(b.height) +
           " at (" + std::to_string(b.x) + ", " + std::to_string(b.y) + "), " + scale(*g.line, *g.placement);
}

std::string text(const Panel& panel) {
    const Config& c = panel.config();
    std::string s = "panel " + c.file + ": " + std::to_string(c.windows.size()) + " window" +
                    (c.windows.size() == 1 ? "" : "s") + ", " + std::to_string(c.gauge_count()) + " gauge line" +
                    (c.gauge_count() == 1 ? "" : "s") + "; modules from " + panel.gauges_folder().string() + "\n";
    for (const Finding& f : panel.findings()) s += f.text() + "\n";
    for (const PanelWindow& w : panel.windows()) {
        s += window(w) + "\n";
        // A window holds indexes into panel.gauges(), not the gauges themselves.
        for (size_t gi : w.gauges) s += "  " + gauge(panel.gauges()[gi]) + "\n";
    }
    return s + panel.counts().text() + "\n";
}

}  // namespace rig::cockpit::account
