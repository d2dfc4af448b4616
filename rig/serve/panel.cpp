#include "serve/panel.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "cli/cli.hpp"
#include "host/events.hpp"
#include "host/layout.hpp"
#include "render/render.hpp"
#include "common/text.hpp"

namespace rig::serve {

using nlohmann::json;

namespace {

constexpr size_t kRecentFrames = 3;   // per gauge, shown with their service calls
constexpr size_t kLogEntries = 60;    // clicks, settings, faults
constexpr int kCoordinateLimit = 100000;
constexpr size_t kValueTextLimit = 64;

std::string colour(uint32_t colorref) {  // 0x00BBGGRR to "#rrggbb"
    return printf_string("#%02x%02x%02x", colorref & 0xFF, colorref >> 8 & 0xFF, colorref >> 16 & 0xFF);
}

std::string call_text(const ServiceCall& c) {
    std::string s = std::string(c.name) + "(";
    for (size_t i = 0; i < c.args.size(); ++i) s += (i ? ", " : "") + hex(c.args[i]);
    return s + ")";
}

std::string element_state(const ElementState& e) {
    switch (e.kind) {
        case layout::kString: return "text \"" + e.text + "\" in " + colour(e.fore_color);
        case layout::kIcon:
            return "picture " + shortest(e.result) +
                   (e.result == 0.0 ? " (drawn)" : e.result == -1.0 ? " (none)" : " (picture index)");
        case layout::kSlider: return "moved by (" + shortest(e.dx) + ", " + shortest(e.dy) + ") px";
        default: return "";
    }
}

const json& member(const json& body, const char* name) {
    if (!body.is_object()) throw Refusal(400, "the request body must be a JSON object");
    const auto it = body.find(name);
    if (it == body.end()) throw Refusal(400, std::string("the request has no \"") + name + "\"");
    return *it;
}

int64_t integer(const json& body, const char* name, int64_t low, int64_t high) {
    const json& v = member(body, name);
    if (!v.is_number_integer()) throw Refusal(400, std::string("\"") + name + "\" must be a whole number");
    const int64_t n = v.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
                                             : v.get<int64_t>();
    if (n < low || n > high)
        throw Refusal(400, std::string("\"") + name + "\" must lie between " + std::to_string(low) + " and " +
                               std::to_string(high));
    return n;
}

}  // namespace

Panel::Panel(const std::vector<std::string>& modules, const HostOptions& options) : options_(options) {
    for (const std::string& path : modules) {
        Gauge g;
        g.path = path;
        g.file = std::filesystem::path(path).filename().string();
        g.host = Host::load(path, options_);  // throws, naming the file
        g.name = g.host->gauge_name();
        gauges_.push_back(std::move(g));
    }
    for (Gauge& g : gauges_) show(g);
}

void Panel::show(Gauge& g) {
    try {
        g.host->clear_logs();
        g.host->first_frame();
        after_update(g);
    } catch (const std::exception& e) {
        fault(g, e.what());
    }
}

void Panel::frame() {
    std::lock_guard lock(mutex_);
    ++frame_;
    for (Gauge& g : gauges_) {
        if (g.fault) continue;
        try {
            g.host->clear_logs();
            g.host->update();
            after_update(g);
        } catch (const std::exception& e) {
            fault(g, e.what());
        }
    }
}

// The frame's service calls go to the log; the picture is encoded once per
// frame and gets a new version only when its bytes change, so the page
// fetches only pictures that differ.
void Panel::after_update(Gauge& g) {
    note_tokens(g);
    FrameCalls f{frame_, {}};
    for (const ServiceCall& c : g.host->calls()) f.calls.push_back(call_text(c));
    g.recent.push_back(std::move(f));
    while (g.recent.size() > kRecentFrames) g.recent.pop_front();
    const render::Picture picture = render::draw(*g.host);
    std::string png = picture.png();
    if (png != g.png) {
        g.png = std::move(png);
        g.width = picture.width();
        g.height = picture.height();
        ++g.picture_version;
    }
}

// What the gauge reads: the tokens of its embedded records, and those of the
// standalone records its routines hand to host_var_init and host_var_refresh.
void Panel::note_tokens(Gauge& g) {
    std::map<uint32_t, std::vector<std::string>> readers;
    auto add = [&](uint32_t token, const std::string& reader) {
        if (!token) return;
        if (std::find(g.tokens.begin(), g.tokens.end(), token) == g.tokens.end()) g.tokens.push_back(token);
        auto& list = readers[token];
        if (std::find(list.begin(), list.end(), reader) == list.end()) list.push_back(reader);
    };
    int n = 0;
    for (const ElementState& e : g.host->elements()) {
        for (const auto& [record, token] : e.bound) add(token, std::string(layout::kind_name(e.kind)) + " #" + std::to_string(n));
        ++n;
    }
    for (const ServiceCall& c : g.host->calls())
        if ((c.name == "host_var_init" || c.name == "host_var_refresh") && !c.args.empty())
            add(g.host->cpu().read_u32(c.args[0] + layout::kVarToken), "standalone record");
    for (const auto& [token, list] : readers) {
        std::string text;
        for (const std::string& r : list) text += (text.empty() ? "" : ", ") + r;
        if (!text.empty()) g.readers[token] = text;
    }
}

void Panel::fault(Gauge& g, const std::string& what) {
    g.fault = what;
    log(g, "fault: " + what + " (the gauge is stopped; reload it to start again)", true);
}

void Panel::log(const Gauge& g, const std::string& text, bool error) {
    log_.push_back({++seq_, frame_, g.file, text, error});
    while (log_.size() > kLogEntries) log_.pop_front();
}

Panel::Gauge& Panel::find(const std::string& id) {
    return const_cast<Gauge&>(static_cast<const Panel*>(this)->find(id));
}

const Panel::Gauge& Panel::find(const std::string& id) const {
    size_t i = 0;
    const bool number = !id.empty() && id.size() < 6 && std::all_of(id.begin(), id.end(), ::isdigit);
    if (number) i = std::stoul(id);
    if (!number || i >= gauges_.size())
        throw Refusal(404, "no gauge " + quote(id, '"', 20) + " (gauges are numbered 0 to " +
                               std::to_string(gauges_.size() - 1) + ")");
    return gauges_[i];
}

json Panel::state() const {
    std::lock_guard lock(mutex_);
    json gauges = json::array();
    for (size_t i = 0; i < gauges_.size(); ++i) {
        const Gauge& g = gauges_[i];
        json vars = json::array();
        for (uint32_t token : g.tokens) {
            const auto reader = g.readers.find(token);
            json v = {{"token", token},
                      {"value", host_events::value_text(*g.host, token)},
                      {"read_by", reader == g.readers.end() ? "" : reader->second}};
            if (layout::is_packed_word_token(token)) {
                v["packed"] = true;
                if (auto digits = host_events::frequency_text(g.host->get_word(token))) v["digits"] = *digits;
            }
            vars.push_back(std::move(v));
        }
        json elements = json::array();
        int n = 0;
        for (const ElementState& e : g.host->elements())
            elements.push_back({{"index", n++},
                                {"kind", std::string(layout::kind_name(e.kind))},
                                {"x", e.x},
                                {"y", e.y},
                                {"state", element_state(e)}});
        json frames = json::array();
        for (const FrameCalls& f : g.recent) frames.push_back({{"frame", f.frame}, {"calls", f.calls}});
        gauges.push_back({{"id", i},
                          {"file", g.file},
                          {"name", g.name},
                          {"width", g.width},
                          {"height", g.height},
                          {"picture", g.picture_version},
                          {"fault", g.fault ? json(*g.fault) : json(nullptr)},
                          {"variables", std::move(vars)},
                          {"elements", std::move(elements)},
                          {"frames", std::move(frames)}});
    }
    json log = json::array();
    for (auto it = log_.rbegin(); it != log_.rend(); ++it)
        log.push_back({{"seq", it->seq}, {"frame", it->frame}, {"gauge", it->gauge}, {"text", it->text}, {"error", it->error}});
    return {{"frame", frame_}, {"rate", kFrameRate}, {"gauges", std::move(gauges)}, {"log", std::move(log)}};
}

std::string Panel::picture(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const Gauge& g = find(id);
    if (g.png.empty()) throw Refusal(404, "gauge " + id + " has no picture yet");
    return g.png;
}

json Panel::click(const std::string& id, const json& body) {
    std::lock_guard lock(mutex_);
    Gauge& g = find(id);
    const int x = static_cast<int>(integer(body, "x", -kCoordinateLimit, kCoordinateLimit));
    const int y = static_cast<int>(integer(body, "y", -kCoordinateLimit, kCoordinateLimit));
    const uint32_t event = body.is_object() && body.contains("event")
                               ? static_cast<uint32_t>(integer(body, "event", 0, UINT32_MAX))
                               : kDefaultClickEvent;
    if (g.fault) throw Refusal(409, g.file + " has faulted; reload it first");
    std::string text = "click (" + std::to_string(x) + ", " + std::to_string(y) + ") " + hex(event, 8) + ": ";
    try {
        // The simulator acts on what was sent; the gauge sees it on its next update.
        text += host_events::click(*g.host, x, y, event);
        log(g, text);
    } catch (const std::exception& e) {
        fault(g, e.what());
        return {{"text", text + "the gauge faulted"}, {"fault", e.what()}};
    }
    return {{"text", text}};
}

json Panel::set_variable(const std::string& id, const json& body) {
    std::lock_guard lock(mutex_);
    Gauge& g = find(id);
    const auto token = static_cast<uint32_t>(integer(body, "token", 0, UINT32_MAX));
    if (std::find(g.tokens.begin(), g.tokens.end(), token) == g.tokens.end())
        throw Refusal(404, g.file + " reads no variable " + std::to_string(token));
    const json& value = member(body, "value");
    cli::Setting s{};
    if (value.is_number() && !layout::is_packed_word_token(token)) {
        s = {token, value.get<double>(), false, 0};
    } else if (value.is_string() || value.is_number_unsigned()) {
        const std::string text = value.is_string() ? value.get<std::string>() : std::to_string(value.get<uint64_t>());
        if (text.size() > kValueTextLimit) throw Refusal(400, "the value is too long");
        const auto word = layout::is_packed_word_token(token) ? host_events::frequency_word(text) : std::nullopt;
        if (word) {
            s = {token, 0.0, true, *word};
        } else {
            try {
                s = cli::parse_setting(std::to_string(token) + "=" + text);
            } catch (const std::invalid_argument& e) {
                throw Refusal(400, e.what() + std::string(layout::is_packed_word_token(token)
                                                              ? " (give the digits, e.g. 123.45, or a word such as 0x2345)"
                                                              : ""));
            }
        }
    } else {
        throw Refusal(400, "\"value\" must be a number or a text");
    }
    cli::apply(*g.host, {s});
    const std::string now = host_events::value_text(*g.host, token);
    log(g, "token " + std::to_string(token) + " set to " + now);
    return {{"token", token}, {"value", now}};
}

json Panel::reload(const std::string& id) {
    std::lock_guard lock(mutex_);
    Gauge& g = find(id);
    // The simulator's state outlives the module: the variables carry over.
    std::unique_ptr<Host> fresh;
    try {
        fresh = Host::load(g.path, options_);
    } catch (const std::exception& e) {
        throw Refusal(409, e.what());
    }
    for (uint32_t token : g.tokens) {
        if (layout::is_packed_word_token(token)) fresh->set_word(token, g.host->get_word(token));
        else fresh->set(token, g.host->get(token));
    }
    g.host = std::move(fresh);
    g.fault.reset();
    log(g, "reloaded " + g.path);
    show(g);
    return {{"fault", g.fault ? json(*g.fault) : json(nullptr)}};
}

}  // namespace rig::serve
