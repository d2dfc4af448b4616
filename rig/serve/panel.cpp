#include "serve/panel.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/text.hpp"
#include "host/account.hpp"
#include "host/events.hpp"
#include "host/layout.hpp"
#include "inspect/json_view.hpp"
#include "script/script.hpp"
#include "serve/conductor.hpp"
#include "serve/gauge.hpp"
#include "serve/log.hpp"
#include "values/values.hpp"

namespace rig::serve {

using nlohmann::json;

namespace {

const json& member(const json& body, const char* name) {
    if (!body.is_object()) throw Refusal(400, "the request body must be a JSON object");
    const auto it = body.find(name);
    if (it == body.end()) throw Refusal(400, std::string("the request has no \"") + name + "\"");
    return *it;
}

int64_t integer(const json& body, const char* name, const values::Range& range) {
    const json& v = member(body, name);
    if (!v.is_number_integer()) throw Refusal(400, std::string("\"") + name + "\" must be a whole number");
    const int64_t n = v.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
                                             : v.get<int64_t>();
    try {
        return values::check(n, range);
    } catch (const values::ValueError& e) {
        throw Refusal(400, std::string("\"") + name + "\": " + e.what());
    }
}

size_t gauge_index(const std::string& id, size_t count) {
    size_t i = 0;
    const bool number = !id.empty() && id.size() < 6 && std::all_of(id.begin(), id.end(), ::isdigit);
    if (number) i = std::stoul(id);
    if (!number || i >= count)
        throw Refusal(
            404, "no gauge " + quote(id, '"', 20) + " (gauges are numbered 0 to " + std::to_string(count - 1) + ")");
    return i;
}

}  // namespace

Panel::Panel(const std::vector<std::string>& modules, const HostOptions& options) : start_(Clock::now()) {
    log_ = std::make_unique<Log>(start_);
    tempo_ = std::make_unique<Tempo>(start_);
    std::vector<std::unique_ptr<Host>> hosts;
    for (const std::string& path : modules) hosts.push_back(Host::load(path, options));  // throws, naming the file
    for (size_t i = 0; i < hosts.size(); ++i)
        gauges_.push_back(
            std::make_unique<Gauge>(i, modules[i], std::move(hosts[i]), options, *log_, *tempo_, versions_));
}

Panel::~Panel() { stop(); }

void Panel::start() {
    for (auto& g : gauges_) g->start();
    // The page's first look finds every picture, unless a gauge is slow to show.
    const auto until = Clock::now() + kStartWait;
    while (Clock::now() < until &&
           !std::all_of(gauges_.begin(), gauges_.end(), [](const auto& g) { return g->shown_once(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool Panel::stop(std::chrono::milliseconds wait) {
    const bool forever = wait == std::chrono::milliseconds::max();
    const auto until = forever ? Clock::time_point::max() : Clock::now() + wait;
    auto left = [&] {
        if (forever) return wait;
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    };
    std::vector<std::unique_ptr<Conductor>> scripts;
    {
        std::lock_guard lock(conductor_mutex_);
        if (conductor_) scripts.push_back(std::move(conductor_));
        for (auto& c : stopping_) scripts.push_back(std::move(c));
        stopping_.clear();
    }
    for (auto& g : gauges_) g->stop(std::chrono::milliseconds(0));  // every gauge asked first, then waited for
    bool ended = true;
    for (auto& c : scripts)
        if (!c->stop(left())) ended = false;
    for (auto& g : gauges_)
        if (!g->stop(left())) ended = false;
    if (!ended) {  // kept for a later wait: their threads still use them
        std::lock_guard lock(conductor_mutex_);
        for (auto& c : scripts) stopping_.push_back(std::move(c));
    }
    return ended;
}

json Panel::clock(const json& body) {
    if (!body.is_object()) throw Refusal(400, "the request body must be a JSON object");
    if (body.contains("speed")) {
        const json& v = body["speed"];
        if (!v.is_number() || !(v.get<double>() >= 0.25 && v.get<double>() <= 4.0))
            throw Refusal(400, "\"speed\" must be a number from 0.25 to 4");
        tempo_->speed_percent = static_cast<int>(std::lround(v.get<double>() * 100));
    }
    if (body.contains("play")) {
        if (!body["play"].is_boolean()) throw Refusal(400, "\"play\" must be true or false");
        tempo_->paused = !body["play"].get<bool>();
        log_->add("panel", tempo_->paused ? "paused" : "playing", false);
        for (auto& g : gauges_) g->wake();
    }
    if (body.contains("step")) {
        if (!body["step"].is_boolean()) throw Refusal(400, "\"step\" must be true or false");
        if (!tempo_->paused) throw Refusal(409, "the panel is playing; pause it to step one frame");
        std::lock_guard lock(conductor_mutex_);
        if (conductor_ && !conductor_->done())
            conductor_->step();
        else
            for (auto& g : gauges_) {
                ++g->steps;
                g->wake();
            }
    }
    std::lock_guard lock(conductor_mutex_);
    if (conductor_) conductor_->wake();
    return {{"playing", !tempo_->paused}, {"speed", tempo_->speed_percent / 100.0}};
}

json Panel::load_script(const json& body) {
    const json& text = member(body, "text");
    if (!text.is_string()) throw Refusal(400, "\"text\" must be the script's text");
    std::string name = "script";
    if (body.contains("name") && body["name"].is_string()) name = body["name"].get<std::string>().substr(0, 80);
    script::Script parsed;
    try {
        parsed = script::parse(text.get<std::string>(), name);
    } catch (const script::ScriptError& e) {
        throw Refusal(400, e.what());
    }
    for (const script::Step& s : parsed.steps)
        if ((s.op == script::Op::Load || s.op == script::Op::Use) && !find_gauge(gauges_, s.path)) {
            std::string served;
            for (auto& g : gauges_) served += (served.empty() ? "" : ", ") + g->file;
            throw Refusal(400, name + ":" + std::to_string(s.line) + ": " + s.path +
                                   " is not one of the modules served here (" + served + ")");
        }
    // The one playing before stops between two of its steps. The lock is not
    // held while it is waited for, so that the state is read meanwhile; one
    // that does not stop in time is kept, asked to stop, and the new script refused.
    std::vector<Conductor*> waiting;
    {
        std::lock_guard lock(conductor_mutex_);
        if (conductor_) stopping_.push_back(std::move(conductor_));
        for (auto& c : stopping_) waiting.push_back(c.get());
    }
    const auto until = Clock::now() + kScriptStopWait;
    bool stopped = true;
    for (Conductor* c : waiting)
        stopped = c->stop(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::max(Clock::duration(0), until - Clock::now()))) &&
                  stopped;
    std::lock_guard lock(conductor_mutex_);
    if (!stopped)
        throw Refusal(503,
                      "the script played before has not stopped yet: a gauge it plays is inside a long call "
                      "(try again)");
    stopping_.clear();  // every one has ended
    tempo_->paused = true;
    conductor_ = std::make_unique<Conductor>(gauges_, *log_, *tempo_, std::move(parsed), name);
    log_->add("panel", "script " + name + " loaded: press Play or Step", false);
    return conductor_->state();
}

std::shared_ptr<const std::string> Panel::session() const {
    // Many asking at once (a page saving, clients asking again and again) share one text made within a frame.
    std::lock_guard cached(session_mutex_);
    const auto now = Clock::now();
    if (session_text_ && now - session_made_ < kFramePeriod) return session_text_;
    std::string text =
        "# A session of the live panel, as a gauge-rig run script: each gauge's part plays what it did since it\n"
        "# was (re)loaded, and its picture line writes the picture the panel showed when this was saved.\n"
        "# Paths are those serve was given; run it from the folder serve ran in.\n";
    for (const auto& g : gauges_) {
        text += "\n# " + g->file + "\n";
        if (g->faulted())
            text += "# it faulted; left out\n";
        else
            text += g->session_text();
    }
    session_text_ = std::make_shared<const std::string>(std::move(text));
    session_made_ = now;
    return session_text_;
}

json Panel::state(std::optional<uint64_t> since) const {
    // Read before the gauges: a change made while they are read is in the next answer too.
    const uint64_t version = versions_;
    if (since && *since > version) since.reset();
    json gauges = json::array();
    for (const auto& g : gauges_) gauges.push_back(g->shown(since));
    json script = nullptr;
    {
        std::lock_guard lock(conductor_mutex_);
        if (conductor_) script = conductor_->state();
    }
    return {{"version", version},
            {"frame", log_->frame()},
            {"rate", kFrameRate},
            {"clock", {{"playing", !tempo_->paused}, {"speed", tempo_->speed_percent / 100.0}}},
            {"script", std::move(script)},
            {"gauges", std::move(gauges)},
            {"log", log_->entries()}};
}

std::string Panel::picture(const std::string& id) const {
    std::string png = gauges_[gauge_index(id, gauges_.size())]->png();
    if (png.empty()) throw Refusal(404, "gauge " + id + " has no picture yet");
    return png;
}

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

void Panel::click(const std::string& id, json body, Done done) {
    submit(
        id,
        [body = std::move(body)](Gauge& g) -> json {
            const int x = static_cast<int>(integer(body, "x", values::kClickCoordinate));
            const int y = static_cast<int>(integer(body, "y", values::kClickCoordinate));
            const uint32_t event = body.is_object() && body.contains("event")
                                       ? static_cast<uint32_t>(integer(body, "event", values::kEventMask))
                                       : kDefaultClickEvent;
            if (g.fault_reason) throw Refusal(409, g.file + " has faulted; reload it first");
            g.record_click(x, y, event);
            try {
                // The simulator acts on what was sent; the gauge sees it on its next update.
                const account::ClickAccount click = account::click(*g.host, x, y, event);
                g.log.add(g.file, click.text(), false);
                return {{"text", click.text()}, {"click", json_view::click(click, *g.host)}};
            } catch (const std::exception& e) {
                g.fault(e.what());
                const std::string text = "click (" + std::to_string(x) + ", " + std::to_string(y) + ") " +
                                         hex(event, 8) + ": the gauge faulted";
                return {{"text", text}, {"fault", e.what()}};
            }
        },
        std::move(done));
}

void Panel::set_variable(const std::string& id, json body, Done done) {
    submit(
        id,
        [body = std::move(body)](Gauge& g) -> json {
            const auto token = static_cast<uint32_t>(integer(body, "token", values::kToken));
            const json& value = member(body, "value");
            values::Setting s;
            try {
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
            const std::string now = host_events::value_text(*g.host, token);
            json answer = {{"token", token}, {"value", now}};
            std::string text = "token " + std::to_string(token) + " set to " + now;
            if (const auto warning = values::unread_warning(*g.host, token, g.file)) {
                text += "; warning: " + *warning;
                answer["warning"] = *warning;
            }
            g.log.add(g.file, text, false);
            return answer;
        },
        std::move(done));
}

void Panel::reload(const std::string& id, Done done) {
    submit(
        id,
        [](Gauge& g) -> json {
            // A script holds this gauge's host until it ends; a new one would be one it never sees.
            if (g.driven) throw Refusal(409, g.file + " is played by a script; reload it when the script ends");
            // The simulator's state outlives the module: the variables carry over.
            std::unique_ptr<Host> fresh;
            try {
                fresh = Host::load(g.path, g.options);
            } catch (const std::exception& e) {
                throw Refusal(409, e.what());
            }
            for (const values::TokenRead& t : g.tokens) {
                if (layout::is_packed_word_token(t.token))
                    fresh->set_word(t.token, g.host->get_word(t.token));
                else
                    fresh->set(t.token, g.host->get(t.token));
            }
            g.replace_host(std::move(fresh));
            g.log.add(g.file, "reloaded " + g.path, false);
            g.show();
            return {{"fault", g.fault_reason ? json(*g.fault_reason) : json(nullptr)}};
        },
        std::move(done));
}

json Panel::about(const std::string& id) const { return gauges_[gauge_index(id, gauges_.size())]->about(); }

}  // namespace rig::serve
