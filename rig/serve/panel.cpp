/*
 * Carries out the page's requests on a set of gauges and gathers their state into JSON. Work that
 * touches a host goes through submit() to its gauge, and the answer comes back through a Done
 * callback; bad input is raised as a Refusal with an HTTP status. Without a configuration the
 * modules lie side by side in one window. With one, cockpit_ maps window pixels to gauge lines,
 * served_ maps those lines to gauges_, and changed variables are shared with the other gauges. The
 * conductor and the cockpit's hit test each have their own mutex.
 */
#include "serve/panel.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/text.hpp"
#include "host/account.hpp"
#include "host/events.hpp"
#include "host/layout.hpp"
#include "host/mouse_events.hpp"
#include "cockpit/json_view.hpp"
#include "inspect/json_view.hpp"
#include "script/script.hpp"
#include "serve/conductor.hpp"
#include "serve/gauge.hpp"
#include "serve/log.hpp"
#include "values/values.hpp"

namespace rig::serve {

using nlohmann::json;

namespace {

constexpr size_t kNotServed = static_cast<size_t>(-1);  // a gauge line the cockpit could not show

// Returns a reference into `body`, which must outlive it. A member that is present but null counts
// as found; its type is for the caller to check.
const json& member(const json& body, const char* name) {
    if (!body.is_object()) throw Refusal(400, "the request body must be a JSON object");
    const auto it = body.find(name);
    if (it == body.end()) throw Refusal(400, std::string("the request has no \"") + name + "\"");
    return *it;
}

int64_t integer(const json& body, const char* name, const values::Range& range) {
    const json& v = member(body, name);
    if (!v.is_number_integer()) throw Refusal(400, std::string("\"") + name + "\" must be a whole number");
    // Values above the signed maximum are clamped before the cast. Otherwise 18446744073709551615
    // would turn into -1 and could pass a range it does not belong to.
    const int64_t n = v.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
                                             : v.get<int64_t>();
    try {
        return values::check(n, range);
    } catch (const values::ValueError& e) {
        // Names the member, so that the page can tell which of several numbers was refused.
        throw Refusal(400, std::string("\"") + name + "\": " + e.what());
    }
}

size_t gauge_index(const std::string& id, size_t count) {
    size_t i = 0;
    // At most five digits, so stoul cannot overflow. An empty id, "-1" and "1x" are refused, while
    // "007" means gauge 7.
    const bool number = !id.empty() && id.size() < 6 && std::all_of(id.begin(), id.end(), ::isdigit);
    if (number) i = std::stoul(id);
    if (!number || i >= count)
        throw Refusal(
            404, "no gauge " + quote(id, '"', 20) + " (gauges are numbered 0 to " + std::to_string(count - 1) + ")");
    return i;
}

}  // namespace

Panel::Panel(const std::vector<std::string>& modules, const HostOptions& options) : start_(Clock::now()) {
    // The log and the tempo are made first because every gauge is given them.
    log_ = std::make_unique<Log>(start_);
    tempo_ = std::make_unique<Tempo>(start_);
    // All modules load before the first gauge is built, so one bad path fails the whole panel with
    // no gauge made.
    std::vector<std::unique_ptr<Host>> hosts;
    for (const std::string& path : modules) hosts.push_back(Host::load(path, options));  // throws, naming the file
    for (size_t i = 0; i < hosts.size(); ++i)
        gauges_.push_back(
            std::make_unique<Gauge>(i, modules[i], std::move(hosts[i]), options, *log_, *tempo_, versions_));
}

Panel::Panel(const std::string& config, const cockpit::PanelOptions& options)
    : start_(Clock::now()), config_(config), cockpit_(cockpit::Panel::open(config, options)) {
    log_ = std::make_unique<Log>(start_);
    tempo_ = std::make_unique<Tempo>();
    // Its lines as written, for the findings the page shows; only a regular file is read again.
    std::error_code ec;
    // The error code overload keeps a path that cannot be examined from throwing; the findings
    // then have no source lines.
    if (std::filesystem::is_regular_file(config, ec)) {
        std::ifstream in(config, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            // The file is read as binary, so the carriage return of a Windows line end is still
            // there. Empty lines are kept as well, so that line n is always at index n - 1.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            config_lines_.push_back(std::move(line));
        }
    }
    // Each line the cockpit could show is a gauge of its own, with a host of its own on its own thread.
    for (const cockpit::PanelGauge& line : cockpit_->gauges()) {
        // One entry for each line of the cockpit, shown or not, so that its line numbers index
        // served_ directly. Three lines of which the second has no host give 0, kNotServed, 1.
        served_.push_back(kNotServed);
        if (!line.host) continue;
        // The size before the push is the index the new gauge gets.
        served_.back() = gauges_.size();
        gauges_.push_back(std::make_unique<Gauge>(gauges_.size(), line.module.string(),
                                                  Host::load(line.module.string(), options.host), options.host, *log_,
                                                  *tempo_, versions_));
    }
    for (const cockpit::PanelWindow& w : cockpit_->windows()) {
        WindowLayout layout;
        const std::string picture = w.window->picture_name();
        layout.name = picture.substr(0, picture.size() - 4);  // "window00"
        layout.title = w.window->name();
        layout.width = w.bounds.width, layout.height = w.bounds.height;
        layout.background = w.background.has_value();
        for (size_t i : w.gauges) {
            const cockpit::PanelGauge& line = cockpit_->gauges()[i];
            // Skipped before the placement is dereferenced; the window keeps only places that have
            // a gauge to click.
            if (served_[i] == kNotServed) continue;
            const cockpit::Placement& p = *line.placement;
            layout.places.push_back(
                {served_[i], p.box.x, p.box.y, p.box.width, p.box.height, p.picture_width, p.picture_height});
        }
        config_windows_.push_back(std::move(layout));
        // Runs parallel to config_windows_: an empty string marks a window without a background,
        // which background() answers with 404.
        backgrounds_.push_back(w.background ? w.background->picture.png() : std::string());
    }
}

Panel::~Panel() { stop(); }

void Panel::start() {
    // All are started before the wait, so they get ready side by side and not one after another.
    for (auto& g : gauges_) g->start();
    // The page's first look finds every picture, unless a gauge is slow to show.
    const auto until = Clock::now() + kStartWait;
    // Bounded by kStartWait, so a gauge that never shows a picture delays the start but does not
    // prevent it.
    while (Clock::now() < until &&
           !std::all_of(gauges_.begin(), gauges_.end(), [](const auto& g) { return g->shown_once(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void Panel::stop() {
    {
        std::lock_guard lock(conductor_mutex_);
        // The conductor goes before the gauges stop, since it was given them to drive.
        conductor_.reset();
    }
    for (auto& g : gauges_) g->stop();
}

// The members are optional and handled in the order speed, play, step, so a request with "play"
// false and "step" true pauses the panel and then steps it.
json Panel::clock(const json& body) {
    if (!body.is_object()) throw Refusal(400, "the request body must be a JSON object");
    if (body.contains("speed")) {
        const json& v = body["speed"];
        if (!v.is_number() || !(v.get<double>() >= 0.25 && v.get<double>() <= 4.0))
            throw Refusal(400, "\"speed\" must be a number from 0.25 to 4");
        // Kept as a whole percentage: 0.333 becomes 33, and the answer then reports 0.33.
        tempo_->speed_percent = static_cast<int>(std::lround(v.get<double>() * 100));
    }
    if (body.contains("play")) {
        if (!body["play"].is_boolean()) throw Refusal(400, "\"play\" must be true or false");
        // Set before the gauges are woken, so that they find the new state when they look.
        tempo_->paused = !body["play"].get<bool>();
        log_->add("panel", tempo_->paused ? "paused" : "playing", false);
        for (auto& g : gauges_) g->wake();
    }
    if (body.contains("step")) {
        if (!body["step"].is_boolean()) throw Refusal(400, "\"step\" must be true or false");
        // Comes after "play" was applied, so what counts is the state this request leaves, not the
        // one it found.
        if (!tempo_->paused) throw Refusal(409, "the panel is playing; pause it to step one frame");
        std::lock_guard lock(conductor_mutex_);
        // A script that is still running takes the step itself. With no script, or a finished one,
        // each gauge is given one step of its own.
        if (conductor_ && !conductor_->done())
            conductor_->step();
        else
            for (auto& g : gauges_) {
                // Counted before the wake, so that the woken gauge finds the step waiting.
                ++g->steps;
                g->wake();
            }
    }
    // The step branch's lock ended with its block; a std::mutex must not be locked twice by one
    // thread.
    std::lock_guard lock(conductor_mutex_);
    // A running script follows the same speed and pause, so it is woken for any change.
    if (conductor_) conductor_->wake();
    return {{"playing", !tempo_->paused}, {"speed", tempo_->speed_percent / 100.0}};
}

json Panel::load_script(const json& body) {
    const json& text = member(body, "text");
    if (!text.is_string()) throw Refusal(400, "\"text\" must be the script's text");
    std::string name = "script";
    // A name is optional: one that is not a string is ignored and a long one is cut to 80 bytes.
    if (body.contains("name") && body["name"].is_string()) name = body["name"].get<std::string>().substr(0, 80);
    script::Script parsed;
    // Parsing and the checks below come before any change, so a refused script leaves the one now
    // playing as it was.
    try {
        parsed = script::parse(text.get<std::string>(), name);
    } catch (const script::ScriptError& e) {
        throw Refusal(400, e.what());
    }
    for (const script::Step& s : parsed.steps) {
        // A panel step would open a panel of its own, which the page does not show.
        if (s.verb == &script::verb("panel"))
            throw Refusal(400, name + ":" + std::to_string(s.line) +
                                   ": a panel step plays in gauge-rig run; here, serve the configuration "
                                   "(gauge-rig serve " +
                                   s.path + ") and load the scripts of its modules");
        // A verb that takes a path must name a module served here. Verbs without a path are not
        // checked.
        if (s.verb->path != script::Verb::Path::None && !find_gauge(gauges_, s.path)) {
            std::string served;
            for (auto& g : gauges_) served += (served.empty() ? "" : ", ") + g->file;
            throw Refusal(400, name + ":" + std::to_string(s.line) + ": " + s.path +
                                   " is not one of the modules served here (" + served + ")");
        }
    }
    std::lock_guard lock(conductor_mutex_);
    conductor_.reset();  // the one playing before stops
    // A new script waits for Play or Step, even if the panel was playing before.
    tempo_->paused = true;
    conductor_ = std::make_unique<Conductor>(gauges_, *log_, *tempo_, std::move(parsed), name);
    log_->add("panel", "script " + name + " loaded: press Play or Step", false);
    return conductor_->state();
}

std::string Panel::session() const {
    std::string text =
        "# A session of the live panel, as a gauge-rig run script: each gauge's part plays what it did since it\n"
        "# was (re)loaded, and its picture line writes the picture the panel showed when this was saved.\n"
        "# Paths are those serve was given; run it from the folder serve ran in.\n";
    for (const auto& g : gauges_) {
        text += "\n# " + g->file + "\n";
        // A faulted gauge keeps its heading with a note, so the reader sees that its part is
        // missing.
        if (g->faulted())
            text += "# it faulted; left out\n";
        else
            text += g->session_text();
    }
    return text;
}

json Panel::state(std::optional<uint64_t> since) const {
    // Read before the gauges: a change made while they are read is in the next answer too.
    const uint64_t version = versions_;
    // A number above the present version cannot have come from this panel's count so far, as when
    // a page outlives a restart: with version 12, a `since` of 40 is dropped and the gauges are
    // asked for everything.
    if (since && *since > version) since.reset();
    json gauges = json::array();
    for (const auto& g : gauges_) gauges.push_back(g->shown(since));
    json script = nullptr;
    {
        // Held only while the script's state is read, not while the gauges are.
        std::lock_guard lock(conductor_mutex_);
        if (conductor_) script = conductor_->state();
    }
    size_t rate = 0;  // the busiest gauge's: one that loops or faulted does not hold the panel's figure down
    for (const auto& g : gauges_) rate = std::max(rate, g->rate());
    return {{"version", version},
            {"frame", log_->frame()},
            {"rate", rate},
            {"windows", windows_json()},
            {"clock", {{"playing", !tempo_->paused}, {"speed", tempo_->speed_percent / 100.0}}},
            {"script", std::move(script)},
            {"gauges", std::move(gauges)},
            {"log", log_->entries()}};
}

std::string Panel::picture(const std::string& id) const {
    std::string png = gauges_[gauge_index(id, gauges_.size())]->png();
    // The number was valid, so this 404 means the gauge has not produced a picture so far.
    if (png.empty()) throw Refusal(404, "gauge " + id + " has no picture yet");
    return png;
}

// An unknown gauge is answered through `done` before this returns, not thrown, so callers have one
// path for answers.
void Panel::submit(const std::string& id, Work work, Done done) {
    size_t i = 0;
    try {
        i = gauge_index(id, gauges_.size());
    } catch (const Refusal& r) {
        done(r.status, {{"error", r.what()}});
        return;
    }
    gauges_[i]->submit(std::move(work), std::move(done));
}

namespace {

uint32_t event_of(const json& body) {
    return body.is_object() && body.contains("event")
               ? static_cast<uint32_t>(integer(body, "event", values::kEventMask))
               : kDefaultClickEvent;
}

// A click at gauge pixel (x, y), on the gauge's thread; `where` is how the page
// reached it: "" straight, or "window (X, Y)", which the answer and the log then name.
json click_on(Gauge& g, int x, int y, uint32_t event, const std::string& where) {
    // Tested in the job itself, so a fault that came while the click was queued is seen.
    if (g.fault_reason) throw Refusal(409, g.file + " has faulted; reload it first");
    // Recorded before it is sent, so that a click that makes the gauge fault is on record too.
    g.record_click(x, y, event);
    // For a click at window (120, 40) the answer starts "window (120, 40) -> ", then the file. The
    // log leaves the file out of the text.
    const std::string by = where.empty() ? "" : where + " -> " + g.file + ": ";
    try {
        // The simulator acts on what was sent; the gauge sees it on its next update.
        const account::ClickAccount click = account::click(*g.host, x, y, event);
        g.log.add(g.file, (where.empty() ? "" : where + ": ") + click.text(), false);  // the entry names the gauge
        return {{"gauge", g.id},
                {"file", g.file},
                {"text", by + click.text()},
                {"click", json_view::click(click, *g.host)}};
    } catch (const std::exception& e) {
        // Marks the gauge as faulted and returns the reason in the answer, so later clicks get the
        // 409 above until a reload.
        g.fault(e.what());
        const std::string text = by + "click (" + std::to_string(x) + ", " + std::to_string(y) + ") " + hex(event, 8) +
                                 ": the gauge faulted";
        return {{"gauge", g.id}, {"file", g.file}, {"text", text}, {"fault", e.what()}};
    }
}

}  // namespace

void Panel::click(const std::string& id, json body, Done done) {
    submit(
        id,
        [body = std::move(body)](Gauge& g) -> json {
            // The job owns the body, as it may run after the request is gone; bad numbers are
            // therefore refused from inside the job.
            const int x = static_cast<int>(integer(body, "x", values::kClickCoordinate));
            const int y = static_cast<int>(integer(body, "y", values::kClickCoordinate));
            return click_on(g, x, y, event_of(body), "");
        },
        std::move(done));
}

void Panel::click_window(json body, Done done) {
    size_t window = 0;
    int x = 0, y = 0;
    uint32_t event = kDefaultClickEvent;
    // Taken once, so that the window number is checked against the same layouts the click is then
    // placed in.
    std::vector<WindowLayout> layouts = windows();
    try {
        if (body.is_object() && body.contains("window"))
            window = static_cast<size_t>(
                integer(body, "window", values::Range{"window number", 0, static_cast<int64_t>(layouts.size()) - 1}));
        x = static_cast<int>(integer(body, "x", values::kClickCoordinate));
        y = static_cast<int>(integer(body, "y", values::kClickCoordinate));
        event = event_of(body);
    } catch (const Refusal& r) {
        // No job exists yet to carry the refusal, so it is handed to `done` here.
        return done(r.status, {{"error", r.what()}});
    }
    if (cockpit_) return click_on_panel(window, x, y, event, std::move(done));
    // Modules alone lie side by side: the gauge painted there takes the click, whether a region of it does or not.
    const std::string where = "window (" + std::to_string(x) + ", " + std::to_string(y) + ")";
    const auto under = places_under(layouts[window], x, y);
    // Without a picture there are no gauge pixels to map to, so the click counts as hitting
    // nothing.
    if (under.empty() || under.front()->picture_width == 0) {
        log_->add("panel", where + ": no gauge there", false);
        return done(200, {{"gauge", nullptr}, {"text", where + ": no gauge there"}});
    }
    // Turns the window's pixel into the gauge's own, which is what click_on expects.
    const Place place = *under.front();
    const auto [gx, gy] = place.gauge_pixel(x, y);
    submit(
        std::to_string(place.gauge),
        [gx, gy, event, where](Gauge& g) -> json { return click_on(g, gx, gy, event, where); }, std::move(done));
}

// The cockpit's hit test names the gauge line and its pixel; the served gauge
// of that line takes the click on its own thread, and what the events it sent
// changed reaches every other gauge of the panel.
void Panel::click_on_panel(size_t window, int x, int y, uint32_t event, Done done) {
    std::optional<cockpit::PanelHit> hit;
    {
        // Covers the hit test alone and is released before any job is submitted.
        std::lock_guard lock(cockpit_mutex_);
        hit = cockpit_->hit_test(window, x, y, event);
    }
    // Filled in stages: the window point here, the gauge and its click once the job has run.
    // Without a gauge its text describes a click that reached none.
    cockpit::PanelClick account;
    account.window = window, account.x = x, account.y = y, account.mask = event;
    if (!hit || served_[hit->gauge] == kNotServed) {
        const std::string text = account.text(cockpit_->windows());
        log_->add("panel", text, false);
        return done(200, {{"gauge", nullptr}, {"text", text}});
    }
    const size_t served = served_[hit->gauge];
    const std::string line = cockpit_->gauges()[hit->gauge].name();
    // Shared by the job, which fills it, and the completion, which reads it afterwards.
    auto changed = std::make_shared<std::vector<values::Setting>>();
    submit(
        std::to_string(served),
        [this, account, hit = *hit, line, changed](Gauge& g) mutable -> json {
            if (g.fault_reason) throw Refusal(409, g.file + " (" + line + ") has faulted; reload it first");
            g.record_click(hit.x, hit.y, account.mask);
            try {
                account.click = account::click(*g.host, hit.x, hit.y, account.mask);
            } catch (const std::exception& e) {
                g.fault(e.what());
                return {{"gauge", g.id}, {"file", g.file}, {"text", line + ": the gauge faulted"}, {"fault", e.what()}};
            }
            // Names the line instead of the module, since several lines may show the same module.
            account.click.gauge = line;
            account.gauge = hit.gauge;
            // Values are read after the whole click, not for each event. If two events each raise
            // a variable from 5 by one, both settings carry 7, so applying them in any order gives
            // the same result.
            for (const account::EventAccount& e : account.click.events)
                if (e.outcome.changed) changed->push_back(values::current(*g.host, e.outcome.token));
            const std::string text = account.text(cockpit_->windows());
            g.log.add(g.file, text, false);  // the entry names the module, the text the line
            return {
                {"gauge", g.id}, {"file", g.file}, {"text", text}, {"click", json_view::click(account.click, *g.host)}};
        },
        [this, served, changed, done = std::move(done)](int status, json reply) {
            // Shared before the answer goes out, so the other gauges' jobs are already submitted
            // when the page hears of the click. A click that failed leaves the list empty.
            if (!changed->empty()) share(served, std::move(*changed));
            done(status, std::move(reply));
        });
}

// The simulator's state is one: what changed on one gauge reaches every other, each on its own thread.
void Panel::share(size_t from, std::vector<values::Setting> changed) {
    // The source already holds the values and is skipped. Each job takes its own copy of the list,
    // and its answer is dropped because no request waits for it.
    for (const auto& g : gauges_)
        if (g->id != from)
            g->submit(
                [changed](Gauge& other) -> json {
                    for (const values::Setting& s : changed) values::apply(*other.host, s);
                    return {};
                },
                [](int, json) {});
}

// A configuration's windows are fixed at construction. For modules alone the one window is laid
// out anew from the present picture sizes, so it can change between calls.
std::vector<WindowLayout> Panel::windows() const {
    if (cockpit_) return config_windows_;
    std::vector<std::pair<int, int>> sizes;
    for (const auto& g : gauges_) sizes.push_back(g->picture_size());
    return {side_by_side(sizes)};
}

json Panel::windows_json() const {
    json list = json::array();
    for (const WindowLayout& w : windows()) list.push_back(window_json(w));
    return list;
}

std::string Panel::background(const std::string& window) const {
    size_t i = 0;
    const bool number = !window.empty() && window.size() < 6 && std::all_of(window.begin(), window.end(), ::isdigit);
    if (number) i = std::stoul(window);
    // With modules alone backgrounds_ is empty, so every number is refused here.
    if (!number || i >= backgrounds_.size() || backgrounds_[i].empty())
        throw Refusal(404, "window " + quote(window, '"', 20) + " has no background");
    return backgrounds_[i];
}

json Panel::describe() const {
    json events = json::array();
    for (const MouseEvent& e : mouse_events())
        events.push_back({{"bits", e.bits}, {"hex", hex(e.bits, 8)}, {"name", e.name}});
    json described = {{"events", std::move(events)}, {"config", nullptr}, {"findings", json::array()}};
    // With modules alone "config" stays null, the findings stay empty and the three counts are
    // absent.
    if (!cockpit_) return described;
    const json account = cockpit::json_view::account(*cockpit_);
    described["config"] = config_;
    for (const char* count : {"errors", "warnings", "notes"}) described[count] = account[count];
    // Each finding with the line it points at, as written, so the page can show where.
    const std::vector<std::string>& lines = config_lines_;
    // Copied, not referenced, because a "source" is added to each finding.
    for (json f : account["findings"]) {
        const int line = f["line"].get<int>();
        f["source"] = line >= 1 && static_cast<size_t>(line) <= lines.size() ? json(lines[line - 1]) : json(nullptr);
        described["findings"].push_back(std::move(f));
    }
    return described;
}

std::string Panel::findings_text() const {
    if (!cockpit_) return "";
    std::string text;
    for (const cockpit::Finding& f : cockpit_->findings()) text += f.text() + "\n";
    // The summary line is there even when there are no findings.
    return text + config_ + ": " + cockpit_->counts().text() + "\n";
}

void Panel::set_variable(const std::string& id, json body, Done done) {
    auto set = std::make_shared<std::vector<values::Setting>>();  // on a configuration: for every other gauge too
    submit(
        id,
        [body = std::move(body), set](Gauge& g) -> json {
            const auto token = static_cast<uint32_t>(integer(body, "token", values::kToken));
            const json& value = member(body, "value");
            values::Setting s;
            try {
                // The order matters: is_number_integer is also true for unsigned numbers, and one
                // above the signed maximum would not fit int64_t, so unsigned goes first as text.
                if (value.is_string())
                    s = values::setting(token, value.get<std::string>());
                else if (value.is_number_unsigned())
                    s = values::setting(token, std::to_string(value.get<uint64_t>()));
                else if (value.is_number_integer())
                    s = values::setting_of_integer(token, value.get<int64_t>());
                else if (value.is_number())
                    s = values::setting(token, value.get<double>());
                else
                    throw Refusal(400, "\"value\" must be a number or a text");
            } catch (const values::ValueError& e) {
                throw Refusal(400, e.what());
            }
            values::apply(*g.host, s);
            // Read back from the host, so the answer shows what it now holds and not what was
            // sent.
            const std::string now = host_events::value_text(*g.host, token);
            json answer = {{"token", token}, {"value", now}};
            std::string text = "token " + std::to_string(token) + " set to " + now;
            // A warning does not undo the setting: the value stays and the request succeeds.
            if (const auto warning = values::unread_warning(*g.host, token, g.file)) {
                text += "; warning: " + *warning;
                answer["warning"] = *warning;
            }
            g.log.add(g.file, text, false);
            // Added only once the value was applied, so a refused value is never passed on to
            // other gauges.
            set->push_back(s);
            return answer;
        },
        [this, id, set, done = std::move(done)](int status, json reply) {
            // The simulator's state is one: on a configuration the value reaches every gauge.
            if (cockpit_ && status == 200 && !set->empty()) share(gauge_index(id, gauges_.size()), *set);
            // Comes after the sharing, so the page is answered when the other gauges' jobs are
            // already submitted.
            done(status, std::move(reply));
        });
}

void Panel::reload(const std::string& id, Done done) {
    submit(
        id,
        [](Gauge& g) -> json {
            // A script holds this gauge's host until it ends; a new one would be one it never sees.
            if (g.driven) throw Refusal(409, g.file + " is played by a script; reload it when the script ends");
            // The simulator's state outlives the module: the variables carry over.
            std::unique_ptr<Host> fresh;
            // The old host stays in place until the new one has loaded, so a module that fails to
            // load leaves the gauge as it was.
            try {
                fresh = Host::load(g.path, g.options);
            } catch (const std::exception& e) {
                throw Refusal(409, e.what());
            }
            // Only the variables listed as read by the gauge carry over. Packed ones are copied as
            // words, the rest as numbers, which is the same split key() makes.
            for (const values::TokenRead& t : g.tokens) {
                if (layout::is_packed_word_token(t.token))
                    fresh->set_word(t.token, g.host->get_word(t.token));
                else
                    fresh->set(t.token, g.host->get(t.token));
            }
            // Swapped in after the values are set, so that the first picture already shows them.
            g.replace_host(std::move(fresh));
            g.log.add(g.file, "reloaded " + g.path, false);
            g.show();
            // Read after show(), so a new module that faults on its first picture is reported in
            // this answer.
            return {{"fault", g.fault_reason ? json(*g.fault_reason) : json(nullptr)}};
        },
        std::move(done));
}

json Panel::about(const std::string& id) const { return gauges_[gauge_index(id, gauges_.size())]->about(); }

}  // namespace rig::serve
