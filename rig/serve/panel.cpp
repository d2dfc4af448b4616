#include "serve/panel.hpp"

#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "host/events.hpp"
#include "host/layout.hpp"
#include "render/render.hpp"
#include "common/text.hpp"
#include "values/values.hpp"

namespace rig::serve {

using nlohmann::json;

namespace {

constexpr size_t kRecentFrames = 3;   // per gauge, shown with their service calls
constexpr size_t kLogEntries = 60;    // clicks, settings, faults

std::string colour(uint32_t colorref) {  // 0x00BBGGRR to "#rrggbb"
    return printf_string("#%02x%02x%02x", colorref & 0xFF, colorref >> 8 & 0xFF, colorref >> 16 & 0xFF);
}

std::string call_text(const ServiceCall& c) {
    std::string s = std::string(c.name()) + "(";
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

using Clock = std::chrono::steady_clock;
constexpr auto kFramePeriod = std::chrono::nanoseconds(1'000'000'000 / kFrameRate);

// The panel's clock: frames since the panel started, the same for every gauge.
uint64_t frame_at(Clock::time_point start, Clock::time_point t) {
    return t < start ? 0 : static_cast<uint64_t>((t - start) / kFramePeriod);
}

// The picture's pixels, to compare one frame's with the next before encoding.
std::string_view pixels(const render::Picture& p) {
    cairo_surface_t* s = p.surface();
    cairo_surface_flush(s);
    return {reinterpret_cast<const char*>(cairo_image_surface_get_data(s)),
            static_cast<size_t>(cairo_image_surface_get_stride(s)) * static_cast<size_t>(p.height())};
}

}  // namespace

class Panel::Log {
public:
    explicit Log(Clock::time_point start) : start_(start) {}

    uint64_t frame() const { return frame_at(start_, Clock::now()); }

    void add(const std::string& gauge, const std::string& text, bool error) {
        std::lock_guard lock(mutex_);
        entries_.push_back({++seq_, frame(), gauge, text, error});
        while (entries_.size() > kLogEntries) entries_.pop_front();
    }

    json entries() const {  // the latest first
        std::lock_guard lock(mutex_);
        json log = json::array();
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
            log.push_back({{"seq", it->seq}, {"frame", it->frame}, {"gauge", it->gauge}, {"text", it->text}, {"error", it->error}});
        return log;
    }

private:
    struct Entry {
        uint64_t seq, frame;
        std::string gauge, text;
        bool error;
    };
    const Clock::time_point start_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    uint64_t seq_ = 0;
};

// One gauge and the thread that runs it. Everything but the snapshot and the
// queue of requests belongs to that thread alone.
class Panel::Gauge {
public:
    Gauge(size_t id_, const std::string& path_, std::unique_ptr<Host> loaded, const HostOptions& options_, Log& log_)
        : id(id_), path(path_), file(std::filesystem::path(path_).filename().string()), options(options_), log(log_),
          host(std::move(loaded)) {
        shown_ = {{"id", id}, {"file", file}, {"name", host->gauge_name()}, {"width", 0}, {"height", 0},
                  {"picture", 0}, {"fault", nullptr}, {"updates", 0}, {"variables", json::array()},
                  {"elements", json::array()}, {"frames", json::array()}};
    }

    void start() { thread_ = std::thread([this] { run(); }); }
    bool shown_once() const { return shown_once_; }

    ~Gauge() { stop(); }

    void stop() {
        {
            std::lock_guard lock(queue_mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        jobs_.clear();
    }

    struct Job {
        Work work;
        Done done;
        Clock::time_point queued;
    };
    // A request to a gauge that has been inside one call for a while, or that
    // many requests already wait for, is refused at once: waiting clients hold
    // connections the server cannot close to make room.
    void submit(Job job) {
        std::string refused;
        {
            std::lock_guard lock(queue_mutex_);
            if (stopping_) return;
            if (busy_ && job.queued - busy_since_ > kBusyWait)
                refused = file + " has been inside one call for more than " + std::to_string(kBusyWait.count()) +
                          " s; the request was not run (try again)";
            else if (jobs_.size() >= kWaitingRequests)
                refused = std::to_string(jobs_.size()) + " requests already wait for " + file + " (try again)";
            else
                jobs_.push_back(std::move(job));
        }
        if (!refused.empty()) return job.done(503, {{"error", refused}});
        wake_.notify_all();
    }

    json shown() const {
        std::lock_guard lock(shown_mutex_);
        return shown_;
    }
    std::string png() const {
        std::lock_guard lock(shown_mutex_);
        return png_;
    }

    // ---- the gauge's own thread ----

    void show() { step(true); }  // install, initialize, update

    void fault(const std::string& what) {
        fault_ = what;
        log.add(file, "fault: " + what + " (the gauge is stopped; reload it to start again)", true);
    }

    const size_t id;
    const std::string path, file;
    const HostOptions options;
    Log& log;
    std::unique_ptr<Host> host;
    std::optional<std::string> fault_;
    std::vector<uint32_t> tokens;  // the variables it reads, in the order it first read them

private:
    void run() {
        std::unique_lock lock(queue_mutex_);
        // Calls into the gauge run with the queue unlocked, marked busy.
        auto busy = [&](auto&& work) {
            busy_ = true;
            busy_since_ = Clock::now();
            lock.unlock();
            work();
            lock.lock();
            busy_ = false;
        };
        busy([&] {
            show();
            publish();
        });
        shown_once_ = true;
        auto next = Clock::now() + kFramePeriod;
        while (!stopping_) {
            if (!jobs_.empty()) {
                Job job = std::move(jobs_.front());
                jobs_.pop_front();
                busy([&] { answer(job); });
            } else if (Clock::now() >= next) {
                busy([&] {
                    frame();
                    publish();
                });
                next += kFramePeriod;
                if (Clock::now() > next + kFramePeriod) next = Clock::now();  // fell behind: do not race to catch up
            } else {
                wake_.wait_until(lock, next);
            }
        }
    }

    void answer(Job& job) {
        if (Clock::now() - job.queued > kBusyWait) {
            job.done(503, {{"error", file + " was inside a call for more than " + std::to_string(kBusyWait.count()) +
                                         " s; the request was not run (try again)"}});
            return;
        }
        int status = 200;
        json reply;
        try {
            reply = job.work(*this);
        } catch (const Refusal& r) {
            status = r.status;
            reply = {{"error", r.what()}};
        } catch (const std::exception& e) {  // a fault of the rig's own, not of the request
            status = 500;
            reply = {{"error", e.what()}};
        }
        publish();
        job.done(status, std::move(reply));
    }

    void frame() {
        if (!fault_) step(false);
    }

    void step(bool first) {
        try {
            host->clear_logs();
            first ? host->first_frame() : host->update();
            after_update();
        } catch (const std::exception& e) {
            fault(e.what());
        }
    }

    // The frame's service calls go to the log; the picture is drawn every
    // frame but encoded only when its pixels changed, and only then gets a
    // new version, so the page fetches only pictures that differ.
    void after_update() {
        ++updates_;
        note_tokens();
        FrameCalls f{log.frame(), {}};
        for (const ServiceCall& c : host->calls()) f.calls.push_back(call_text(c));
        recent_.push_back(std::move(f));
        while (recent_.size() > kRecentFrames) recent_.pop_front();
        render::Picture picture = render::draw(*host);
        if (last_picture_ && last_picture_->width() == picture.width() && last_picture_->height() == picture.height() &&
            pixels(*last_picture_) == pixels(picture))
            return;
        std::string png = picture.png();
        std::lock_guard lock(shown_mutex_);
        png_ = std::move(png);
        ++picture_version_;
        last_picture_ = std::move(picture);
    }

    // What the gauge reads: the tokens of its embedded records, and those of the
    // standalone records its routines hand to host_var_init and host_var_refresh.
    void note_tokens() {
        std::map<uint32_t, std::vector<std::string>> readers;
        auto add = [&](uint32_t token, const std::string& reader) {
            if (!token) return;
            if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(token);
            auto& list = readers[token];
            if (std::find(list.begin(), list.end(), reader) == list.end()) list.push_back(reader);
        };
        int n = 0;
        for (const ElementState& e : host->elements()) {
            for (const auto& [record, token] : e.bound) add(token, std::string(layout::kind_name(e.kind)) + " #" + std::to_string(n));
            ++n;
        }
        for (const ServiceCall& c : host->calls())
            if ((c.id == services::Id::VarInit || c.id == services::Id::VarRefresh) && !c.args.empty())
                add(host->cpu().read_u32(c.args[0] + layout::kVarToken), "standalone record");
        for (const auto& [token, list] : readers) {
            std::string text;
            for (const std::string& r : list) text += (text.empty() ? "" : ", ") + r;
            if (!text.empty()) readers_[token] = text;
        }
    }

    // What the page shows of this gauge, read from the host here, on its own thread.
    void publish() {
        json vars = json::array();
        for (uint32_t token : tokens) {
            const auto reader = readers_.find(token);
            json v = {{"token", token},
                      {"value", host_events::value_text(*host, token)},
                      {"read_by", reader == readers_.end() ? "" : reader->second}};
            if (layout::is_packed_word_token(token)) {
                v["packed"] = true;
                if (auto digits = host_events::frequency_text(host->get_word(token))) v["digits"] = *digits;
            }
            vars.push_back(std::move(v));
        }
        json elements = json::array();
        int n = 0;
        for (const ElementState& e : host->elements())
            elements.push_back({{"index", n++},
                                {"kind", std::string(layout::kind_name(e.kind))},
                                {"x", e.x},
                                {"y", e.y},
                                {"state", element_state(e)}});
        json frames = json::array();
        for (const FrameCalls& f : recent_) frames.push_back({{"frame", f.frame}, {"calls", f.calls}});
        std::lock_guard lock(shown_mutex_);
        shown_ = {{"id", id},
                  {"file", file},
                  {"name", host->gauge_name()},
                  {"width", last_picture_ ? last_picture_->width() : 0},
                  {"height", last_picture_ ? last_picture_->height() : 0},
                  {"picture", picture_version_},
                  {"fault", fault_ ? json(*fault_) : json(nullptr)},
                  {"updates", updates_},
                  {"variables", std::move(vars)},
                  {"elements", std::move(elements)},
                  {"frames", std::move(frames)}};
    }

    struct FrameCalls {
        uint64_t frame;
        std::vector<std::string> calls;
    };
    std::map<uint32_t, std::string> readers_;  // token -> which records read it ("string #1, standalone")
    std::deque<FrameCalls> recent_;            // service calls of the latest frames
    std::optional<render::Picture> last_picture_;
    uint64_t updates_ = 0;
    std::atomic<bool> shown_once_{false};

    mutable std::mutex shown_mutex_;  // guards the three below
    json shown_;
    std::string png_;
    uint64_t picture_version_ = 0;

    std::mutex queue_mutex_;  // guards the four below
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool busy_ = false;  // inside a frame or a request
    Clock::time_point busy_since_;
    std::condition_variable wake_;
    std::thread thread_;
};

Panel::Panel(const std::vector<std::string>& modules, const HostOptions& options) : start_(Clock::now()) {
    log_ = std::make_unique<Log>(start_);
    std::vector<std::unique_ptr<Host>> hosts;
    for (const std::string& path : modules) hosts.push_back(Host::load(path, options));  // throws, naming the file
    for (size_t i = 0; i < hosts.size(); ++i)
        gauges_.push_back(std::make_unique<Gauge>(i, modules[i], std::move(hosts[i]), options, *log_));
}

Panel::~Panel() { stop(); }

void Panel::start() {
    for (auto& g : gauges_) g->start();
    // The page's first look finds every picture, unless a gauge is slow to show.
    const auto until = Clock::now() + kStartWait;
    while (Clock::now() < until && !std::all_of(gauges_.begin(), gauges_.end(), [](const auto& g) { return g->shown_once(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void Panel::stop() {
    for (auto& g : gauges_) g->stop();
}

namespace {

size_t gauge_index(const std::string& id, size_t count) {
    size_t i = 0;
    const bool number = !id.empty() && id.size() < 6 && std::all_of(id.begin(), id.end(), ::isdigit);
    if (number) i = std::stoul(id);
    if (!number || i >= count)
        throw Refusal(404, "no gauge " + quote(id, '"', 20) + " (gauges are numbered 0 to " + std::to_string(count - 1) + ")");
    return i;
}

}  // namespace

json Panel::state() const {
    json gauges = json::array();
    for (const auto& g : gauges_) gauges.push_back(g->shown());
    return {{"frame", log_->frame()}, {"rate", kFrameRate}, {"gauges", std::move(gauges)}, {"log", log_->entries()}};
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
    gauges_[i]->submit({std::move(work), std::move(done), Clock::now()});
}

void Panel::click(const std::string& id, json body, Done done) {
    submit(id, [body = std::move(body)](Gauge& g) -> json {
        const int x = static_cast<int>(integer(body, "x", values::kClickCoordinate));
        const int y = static_cast<int>(integer(body, "y", values::kClickCoordinate));
        const uint32_t event = body.is_object() && body.contains("event")
                                   ? static_cast<uint32_t>(integer(body, "event", values::kEventMask))
                                   : kDefaultClickEvent;
        if (g.fault_) throw Refusal(409, g.file + " has faulted; reload it first");
        std::string text = "click (" + std::to_string(x) + ", " + std::to_string(y) + ") " + hex(event, 8) + ": ";
        try {
            // The simulator acts on what was sent; the gauge sees it on its next update.
            text += host_events::click(*g.host, x, y, event);
            g.log.add(g.file, text, false);
        } catch (const std::exception& e) {
            g.fault(e.what());
            return {{"text", text + "the gauge faulted"}, {"fault", e.what()}};
        }
        return {{"text", text}};
    }, std::move(done));
}

void Panel::set_variable(const std::string& id, json body, Done done) {
    submit(id, [body = std::move(body)](Gauge& g) -> json {
        const auto token = static_cast<uint32_t>(integer(body, "token", values::kToken));
        const json& value = member(body, "value");
        values::Setting s;
        try {
            if (value.is_string()) s = values::setting(token, value.get<std::string>());
            else if (value.is_number_unsigned()) s = values::setting(token, std::to_string(value.get<uint64_t>()));
            else if (value.is_number_integer()) s = values::setting_of_integer(token, value.get<int64_t>());
            else if (value.is_number()) s = values::setting(token, value.get<double>());
            else throw Refusal(400, "\"value\" must be a number or a text");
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
    }, std::move(done));
}

void Panel::reload(const std::string& id, Done done) {
    submit(id, [](Gauge& g) -> json {
        // The simulator's state outlives the module: the variables carry over.
        std::unique_ptr<Host> fresh;
        try {
            fresh = Host::load(g.path, g.options);
        } catch (const std::exception& e) {
            throw Refusal(409, e.what());
        }
        for (uint32_t token : g.tokens) {
            if (layout::is_packed_word_token(token)) fresh->set_word(token, g.host->get_word(token));
            else fresh->set(token, g.host->get(token));
        }
        g.host = std::move(fresh);
        g.fault_.reset();
        g.log.add(g.file, "reloaded " + g.path, false);
        g.show();
        return {{"fault", g.fault_ ? json(*g.fault_) : json(nullptr)}};
    }, std::move(done));
}

}  // namespace rig::serve
