/*
 * Opens a panel in stages and then runs it. The configuration is read first, then backgrounds give
 * windows their bounds, gauge lines become loaded hosts with placements, and the geometry checks
 * compare the two; what goes wrong on the way is collected as findings, and a gauge that fails
 * stays in the list with a null host. Afterwards the hosts are separate copies of the simulator's
 * state, kept alike by passing on set values and the changes a click causes. Hit testing walks a
 * window's gauges from last to first, the reverse of the order in which they are painted.
 */
#include "cockpit/panel.hpp"

#include <algorithm>
#include <cairo.h>
#include <map>

#include "common/text.hpp"
#include "host/layout.hpp"
#include "inspect/inspect.hpp"

namespace rig::cockpit {

namespace fs = std::filesystem;

namespace {

// The entry of `dir` named `name` without regard to case (an exact match first).
std::optional<fs::path> child_named(const fs::path& dir, const std::string& name) {
    // An exact match returns at once. Otherwise the smallest matching name wins, so the result
    // does not depend on the order in which the folder is listed: with "GAUGES" and "gauges"
    // present, "Gauges" finds "GAUGES". A folder that cannot be read ends the loop and counts as
    // no match.
    std::error_code ec;
    if (fs::exists(dir / name, ec)) return dir / name;
    std::optional<fs::path> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (same_name(it->path().filename().string(), name) && (!found || it->path().filename() < found->filename()))
            found = it->path();
    return found;
}

// A path to show: relative to the current folder when `like` was given so.
fs::path shown(const fs::path& absolute, const fs::path& like) {
    if (like.is_absolute()) return absolute;
    // Lexically: a folder reached through a symbolic link keeps the name it was reached by.
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec) return absolute;
    // With the current folder /home/rig, /home/rig/panels/Gauges is shown as panels/Gauges.
    const fs::path p = absolute.lexically_proximate(here);
    return p.empty() ? absolute : p;
}

// A bare ".gau" is refused, since at least one character must come before the ending; callers may
// therefore cut four characters and keep a non-empty stem.
bool ends_with_gau(const std::string& name) { return name.size() > 4 && same_name(name.substr(name.size() - 4), ".gau"); }

// The .gau files of a folder, for a message saying what it holds.
std::vector<std::string> modules_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (ends_with_gau(it->path().filename().string())) names.push_back(it->path().filename().string());
    // Directory order is unspecified, so sorting keeps the message the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// Ten names with the default limit print the first eight and then " and 2 more".
std::string list_of(const std::vector<std::string>& names, size_t most = 8) {
    std::string s;
    for (size_t i = 0; i < names.size() && i < most; ++i) s += (i ? ", " : "") + names[i];
    if (names.size() > most) s += " and " + std::to_string(names.size() - most) + " more";
    return s;
}

std::string box_text(const Box& b) {
    return std::to_string(b.width) + " x " + std::to_string(b.height) + " at (" + std::to_string(b.x) + ", " +
           std::to_string(b.y) + ")";
}

}  // namespace

fs::path find_gauges_folder(const fs::path& config) {
    std::error_code ec;
    // The path is made absolute first, because a bare "panel.cfg" has an empty parent and the
    // climb would have nowhere to go.
    const fs::path folder = fs::absolute(config, ec).parent_path();
    for (fs::path dir = folder;; dir = dir.parent_path()) {
        // A plain file called Gauges does not stop the search; the climb goes on to the folder
        // above.
        if (const auto gauges = child_named(dir, "Gauges"); gauges && fs::is_directory(*gauges, ec))
            return shown(*gauges, config);
        // The root is its own parent, which is what ends the loop.
        if (dir == dir.parent_path() || dir.empty()) break;
    }
    return shown(folder, config);
}

std::optional<fs::path> find_file(const fs::path& folder, const std::string& windows_path) {
    // Empty parts are dropped, so leading and doubled separators have no effect and the path stays
    // relative to the folder: "\a\\b.bmp" gives "a" and "b.bmp".
    std::vector<std::string> parts;
    for (size_t b = 0; b <= windows_path.size();) {
        const size_t e = std::min(windows_path.find_first_of("\\/", b), windows_path.size());
        if (e > b) parts.push_back(windows_path.substr(b, e - b));
        b = e + 1;
    }
    if (parts.empty()) return std::nullopt;
    fs::path at = folder.empty() ? fs::path(".") : folder;
    for (const std::string& part : parts) {
        // ".." goes up by name, as on Windows, not through a symbolic link's target.
        if (part == "..") {
            // A plain last name is removed, so "x/y" becomes "x". When the path ends in "." or
            // ".." there is no name to take away, and ".." is appended instead: "." becomes
            // "./..".
            at = at.has_filename() && at.filename() != ".." && at.filename() != "." ? at.parent_path() : at / part;
            if (at.empty()) at = ".";
            continue;
        }
        if (part == ".") continue;
        const auto next = child_named(at, part);
        if (!next) return std::nullopt;
        at = *next;
    }
    std::error_code ec;
    if (!fs::exists(at, ec)) return std::nullopt;
    // An empty folder was searched as ".", and that leading part is taken off again, so the caller
    // gets "a.bmp" and not "./a.bmp".
    return folder.empty() ? at.lexically_relative(".") : at;
}

std::optional<fs::path> find_module(const fs::path& folder, const std::string& module) {
    const auto found = find_file(folder, ends_with_gau(module) ? module : module + ".gau");
    std::error_code ec;
    // A folder whose name happens to end in ".gau" is not a module.
    if (!found || !fs::is_regular_file(*found, ec)) return std::nullopt;
    return found;
}

std::string PanelClick::text(const std::vector<PanelWindow>& windows) const {
    // The last four characters of the picture name are cut, leaving a label such as "window00".
    const std::string where = windows.at(window).window->picture_name();
    std::string s = where.substr(0, where.size() - 4) + " (" + std::to_string(x) + ", " + std::to_string(y) + "): ";
    if (!gauge) return s + hex(mask, 8) + ": no gauge's region takes it; nothing is sent or called";
    return s + click.text();
}

Panel::~Panel() = default;

void Panel::find(std::string_view check, Position at, std::string reason) {
    // The finding keeps a pointer into the static check table, so copying and sorting findings is
    // harmless. An unknown check name throws std::out_of_range.
    findings_.push_back({&check_named(check), config_.file, at, std::move(reason)});
}

std::unique_ptr<Panel> Panel::open(const std::string& config, const PanelOptions& options) {
    std::unique_ptr<Panel> panel(new Panel);
    // The configuration must be in its final place before windows are built, because windows and
    // gauges keep pointers into it. Replacing it or resizing its lists later would leave them
    // dangling.
    panel->config_ = read_config(config);
    panel->findings_ = panel->config_.findings;
    panel->gauges_folder_ = options.gauges ? *options.gauges : find_gauges_folder(config);
    for (const Window& w : panel->config_.windows) panel->windows_.push_back({&w, {}, std::nullopt, {}, {}});
    // The order matters: the place checks need the bounds from the backgrounds and the placements
    // from the gauges.
    panel->read_backgrounds();
    panel->load_gauges(options);
    panel->check_places();
    // In file order, so the account reads top to bottom.
    std::stable_sort(panel->findings_.begin(), panel->findings_.end(), [](const Finding& a, const Finding& b) {
        return std::pair(a.at.line, a.at.column) < std::pair(b.at.line, b.at.column);
    });
    return panel;
}

void Panel::read_backgrounds() {
    for (PanelWindow& w : windows_) {
        const Window& section = *w.window;
        if (!section.file || section.file->value.empty()) {
            // Without a file= line there is no entry to point at, so the finding points at the
            // section itself.
            find("background", section.file ? section.file->at : section.at,
                 section.name() + " names no background bitmap (" + (section.file ? "file= is empty" : "no file=") + ")");
            continue;
        }
        // The simulator reads a window's bitmap from the configuration's own folder.
        const fs::path folder = fs::path(config_.file).parent_path();
        std::string name = section.file->value;
        std::replace(name.begin(), name.end(), '\\', '/');
        // When nothing matches, a path is still put together from the name as written, so the
        // finding can show where the bitmap was expected.
        w.background_file = find_file(folder, section.file->value).value_or(folder / name);
        try {
            w.background = read_background(w.background_file);
            w.bounds = {0, 0, w.background->width, w.background->height};
        } catch (const BackgroundError& e) {
            // The window keeps an empty background after a failure, and its bounds are worked out
            // later from its gauges. The path is added in brackets only where it differs from the
            // written value.
            find("background", section.file->value_at,
                 "the background " + quote(section.file->value) +
                     (w.background_file.string() == section.file->value ? "" : " (" + w.background_file.string() + ")") +
                     " cannot be used: " + e.what());
        }
    }
}

void Panel::load_gauges(const PanelOptions& options) {
    // Lines naming the same module share one verdict, but each line still gets a host of its own.
    // The failure text is kept separately so it can be reported again at each such line.
    std::map<fs::path, LoadVerdict> verdicts;  // inspect's, once per module file
    std::map<fs::path, std::string> unloadable;
    // How the folder was chosen, for a module not found there.
    const std::string looked_in =
        options.gauges ? " (--gauges)"
        : same_name(gauges_folder_.filename().string(), "Gauges")
            ? " (the Gauges folder found from the configuration's folder up)"
            : " (no Gauges folder is in or above the configuration's folder, so its own folder)";
    for (size_t wi = 0; wi < windows_.size(); ++wi) {
        for (const GaugeLine& line : windows_[wi].window->gauges) {
            PanelGauge g{wi, &line, {}, nullptr, std::nullopt};
            // The index is recorded before loading is tried, so failed gauges keep their slot and
            // the indexes in both lists stay in step.
            windows_[wi].gauges.push_back(gauges_.size());
            gauges_.push_back(g);
            // This reference holds only until the next push_back, which may move the elements, so
            // it is taken afresh for each line.
            PanelGauge& gauge = gauges_.back();
            const auto module = find_module(gauges_folder_, line.module);
            if (!module) {
                std::string file = line.module;
                std::replace(file.begin(), file.end(), '\\', '/');
                if (!ends_with_gau(file)) file += ".gau";
                const std::vector<std::string> there = modules_in(gauges_folder_);
                std::vector<std::string> stems;
                // The suggestion works on names without their ending.
                for (const std::string& n : there) stems.push_back(n.substr(0, n.size() - 4));
                find("module-not-found", line.module_at,
                     "the module " + quote(line.module) + " is not in the gauges folder: no " + file + " in " +
                         gauges_folder_.string() + looked_in +
                         (there.empty() ? ", which holds no .gau file" : ", which holds " + list_of(there)) +
                         suggestion(line.module, stems));
                continue;
            }
            // Set before loading is tried, so a gauge that fails later still tells which file was
            // found.
            gauge.module = *module;
            // Inspect's verdict: whether the simulator's Windows would load it at all.
            if (!verdicts.count(*module)) {
                const InspectReport report = inspect_module(module->string());
                if (!report.loaded) {
                    std::string first = report.problems.empty() ? "it cannot be loaded" : report.problems.front();
                    // The report may open with the module's path and ": ", hence the 2; it is
                    // removed because the new message already names the module.
                    if (first.rfind(module->string() + ": ", 0) == 0) first.erase(0, module->string().size() + 2);
                    unloadable[*module] = "the module " + module->string() + " would not load: " + first;
                } else if (!report.loads.windows_9x) {
                    std::string why;
                    for (const std::string& r : report.loads.reasons) why += (why.empty() ? "" : "; ") + r;
                    unloadable[*module] = "Windows 95/98 would not load the module " + module->string() + ": " + why;
                }
                // The entry also marks the module as inspected, whether or not it can load.
                verdicts[*module] = report.loads;
            }
            if (const auto it = unloadable.find(*module); it != unloadable.end()) {
                find("module-load", line.module_at, it->second);
                continue;
            }
            std::shared_ptr<Host> host;
            try {
                host = Host::load(module->string(), options.host);
                // Settings go in before the first frame, so that installing and first updating the
                // gauge already see them.
                values::apply(*host, options.settings);
                host->first_frame();
            } catch (const std::exception& e) {
                find("module-load", line.module_at,
                     "the module " + module->string() + " faulted when installed and updated: " + e.what());
                continue;
            }
            const std::string holds = host->gauge_name();
            // A line that names no gauge accepts whatever the module holds. On a mismatch the
            // local host is dropped and the gauge stays undrawn.
            if (line.gauge && *line.gauge != holds) {
                find("gauge-name", line.gauge_at,
                     same_name(*line.gauge, holds)
                         ? "the module " + quote(line.module) + " holds the gauge " + quote(holds) + ": " +
                               quote(*line.gauge) + " differs only in case, and gauge names are matched exactly"
                         : "the module " + quote(line.module) + " holds one gauge, " + quote(holds) + ", not " +
                               quote(*line.gauge));
                continue;
            }
            // The gauge is drawn here for its pixel size, which the placement needs along with the
            // design width read from the module's header.
            const render::Picture picture = render::draw(*host);
            gauge.placement = place(line, picture.width(), picture.height(),
                                    host->cpu().read_u32(host->gauge_header() + layout::kHeaderDesignWidth));
            // The host is handed over last, after the placement. Other methods test the host alone
            // and then use the placement, so this pairing must hold.
            gauge.host = std::move(host);
        }
    }
}

void Panel::check_places() {
    for (PanelWindow& w : windows_) {
        // Without a background the picture reaches over every gauge.
        if (!w.background) {
            // Starting at 1 keeps the picture at least 1 x 1 even with no gauge placed. The sums
            // are 64-bit so that a large position plus a size cannot overflow; a gauge at x 300,
            // 120 wide, gives 420.
            int64_t right = 1, bottom = 1;
            for (size_t gi : w.gauges)
                if (const auto& p = gauges_[gi].placement) {
                    right = std::max<int64_t>(right, int64_t{p->box.x} + p->box.width);
                    bottom = std::max<int64_t>(bottom, int64_t{p->box.y} + p->box.height);
                }
            w.bounds = {0, 0, static_cast<int>(std::min<int64_t>(right, 32767)),
                        static_cast<int>(std::min<int64_t>(bottom, 32767))};
        }
        for (size_t i = 0; i < w.gauges.size(); ++i) {
            const PanelGauge& g = gauges_[w.gauges[i]];
            if (!g.placement) continue;
            const Box& box = g.placement->box;
            if (w.background) {
                // The part inside decides the case. A 100 x 50 box at (600, 440) on a 640 x 480
                // background keeps 40 x 40, so 5000 - 1600 = 3400 pixels are reported outside.
                const Box inside = intersection(box, w.bounds);
                const std::string where = g.line->name() + " is drawn " + box_text(box) + ", and the background " +
                                          quote(w.window->file->value) + " is " + std::to_string(w.bounds.width) +
                                          " x " + std::to_string(w.bounds.height);
                if (inside.empty())
                    find("outside-background", g.line->x_at, where + ": the gauge lies wholly outside it");
                else if (inside.width != box.width || inside.height != box.height)
                    find("partly-outside", g.line->x_at,
                         where + ": " + std::to_string(int64_t{box.width} * box.height -
                                                       int64_t{inside.width} * inside.height) +
                             " of its pixels lie outside it");
            }
            // Comparing only with earlier gauges reports each pair once, at the later line; three
            // gauges that all overlap give three findings.
            for (size_t j = 0; j < i; ++j) {
                const PanelGauge& under = gauges_[w.gauges[j]];
                if (!under.placement) continue;
                const Box both = intersection(box, under.placement->box);
                if (both.empty()) continue;
                find("overlap", g.line->x_at,
                     g.line->name() + " (" + box_text(box) + ") overlaps " + under.line->name() + " (" +
                         box_text(under.placement->box) + ", line " + std::to_string(under.line->at.line) + ") by " +
                         std::to_string(both.width) + " x " + std::to_string(both.height) +
                         " pixels; the later line is drawn over the earlier");
            }
        }
    }
}

std::optional<size_t> Panel::window_numbered(int number) const {
    // If a number is used twice, the first window with it is returned.
    for (size_t i = 0; i < windows_.size(); ++i)
        if (windows_[i].window->number == number) return i;
    return std::nullopt;
}

void Panel::set(const values::Setting& s) {
    for (PanelGauge& g : gauges_)
        if (g.host) values::apply(*g.host, s);
}

void Panel::update() {
    for (PanelGauge& g : gauges_) {
        if (!g.host) continue;
        try {
            g.host->clear_logs();  // the logs hold one frame's calls
            g.host->update();
        } catch (const std::exception& e) {
            // A fault ends the frame at once: gauges before this one have been updated, those
            // after it have not.
            throw std::runtime_error(g.name() + " (" + g.module.string() + "): " + e.what());
        }
    }
}

std::optional<PanelHit> Panel::hit_test(size_t window, int x, int y, uint32_t mask) const {
    const PanelWindow& w = windows_.at(window);
    for (auto it = w.gauges.rbegin(); it != w.gauges.rend(); ++it) {
        const PanelGauge& g = gauges_[*it];
        // The box is tested in window pixels. The region test below needs the gauge's own pixels,
        // which differ when the gauge is drawn scaled.
        if (!g.host || !g.placement->box.contains(x, y)) continue;
        const int gx = g.placement->gauge_x(x), gy = g.placement->gauge_y(y);
        // A gauge that covers the pixel but has no region for this click lets it through to the
        // gauge beneath.
        if (const auto region = g.host->hit_test(gx, gy, mask)) return PanelHit{*it, gx, gy, *region};
    }
    return std::nullopt;
}

PanelClick Panel::click(size_t window, int x, int y, uint32_t mask) {
    PanelClick c;
    c.window = window, c.x = x, c.y = y, c.mask = mask;
    const auto hit = hit_test(window, x, y, mask);
    // A miss is an ordinary result: the gauge stays empty and no host is touched.
    if (!hit) return c;
    PanelGauge& g = gauges_[hit->gauge];
    c.gauge = hit->gauge;
    try {
        g.host->clear_logs();  // from here on: what the click made the module do
        c.click = account::click(*g.host, hit->x, hit->y, mask);
    } catch (const std::exception& e) {
        throw std::runtime_error(g.name() + " (" + g.module.string() + "): " + e.what());
    }
    c.click.gauge = g.name();
    // The simulator's variables changed: every other gauge reads them too.
    for (const account::EventAccount& e : c.click.events) {
        if (!e.outcome.changed) continue;
        // The value is read from the clicked gauge after all its events have run, so two events on
        // one variable both pass on the final value. The clicked gauge itself is skipped below,
        // since it already holds it.
        const values::Setting s = values::current(*g.host, e.outcome.token);
        for (PanelGauge& other : gauges_)
            if (other.host && other.host != g.host) values::apply(*other.host, s);
    }
    return c;
}

render::Picture Panel::picture(size_t window) const {
    const PanelWindow& w = windows_.at(window);
    render::Picture out(w.bounds.width, w.bounds.height);
    cairo_surface_t* surface = out.surface();
    {
        cairo_t* cr = cairo_create(surface);
        if (w.background) {
            cairo_set_source_surface(cr, w.background->picture.surface(), 0, 0);
        } else {
            cairo_set_source_rgb(cr, 0.25, 0.25, 0.25);  // no background: a plain grey, so the gauges show
        }
        // SOURCE replaces pixels, alpha included, instead of blending with what the new surface
        // held.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_destroy(cr);
    }
    // Cairo requires a flush before the pixels are touched directly, so that pending drawing is
    // not lost or applied late.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (size_t gi : w.gauges) {
        const PanelGauge& g = gauges_[gi];
        if (!g.host) continue;
        const render::Picture gauge = render::draw(*g.host);
        const Placement& p = *g.placement;
        // Clipping to the bounds keeps the writes below inside the surface; a box starting at x
        // -20 is copied from x 0.
        const Box visible = intersection(p.box, w.bounds);
        cairo_surface_flush(gauge.surface());
        const unsigned char* src = cairo_image_surface_get_data(gauge.surface());
        const int src_stride = cairo_image_surface_get_stride(gauge.surface());
        for (int y = visible.y; y < visible.y + visible.height; ++y) {
            // Rows are found by byte offset, since a stride may be wider than the pixels. Each
            // window pixel takes one gauge pixel, with no smoothing between neighbours.
            const auto* row = reinterpret_cast<const uint32_t*>(src + static_cast<size_t>(p.gauge_y(y)) * src_stride);
            auto* dst = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
            for (int x = visible.x; x < visible.x + visible.width; ++x) {
                const uint32_t pixel = row[p.gauge_x(x)];
                // The top byte is alpha. A pixel with alpha 0 is skipped, and one with alpha 1 to
                // 255 replaces the pixel below without blending.
                if (pixel >> 24) dst[x] = pixel;  // see-through pixels keep what lies under them
            }
        }
    }
    // Cairo has to be told of direct writes, or later drawing from this surface may use stale
    // contents.
    cairo_surface_mark_dirty(surface);
    return out;
}

}  // namespace rig::cockpit
