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

#include "facts/facts.hpp"
#include "host/account.hpp"
#include "host/events.hpp"
#include "host/mouse_events.hpp"
#include "inspect/json_view.hpp"
#include "script/script.hpp"
#include "host/layout.hpp"
#include "render/render.hpp"
#include "common/text.hpp"
#include "values/values.hpp"

namespace rig::serve {

using nlohmann::json;

namespace {

constexpr size_t kRecentFrames = 3;  // per gauge, shown with their service calls
constexpr size_t kLogEntries = 60;   // clicks, settings, faults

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
constexpr auto kRateWindow = std::chrono::seconds(1);  // the update rate the page shows is counted over it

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

struct Panel::Tempo {
    std::atomic<bool> paused{false};
    std::atomic<int> speed_percent{100};
    Clock::duration period() const { return kFramePeriod * 100 / std::max(1, speed_percent.load()); }
};

namespace {

// The simulator's variables as a gauge's host holds them.
struct HostValues : facts::Values {
    explicit HostValues(const Host& h) : host(h) {}
    double number(uint32_t token) const override { return host.get(token); }
    uint32_t word(uint32_t token) const override { return host.get_word(token); }
    const Host& host;
};

// A point of the region's box that the host's hit test gives to it with
// `event`, the centre if it can; nullopt when earlier regions cover it all.
std::optional<std::pair<int, int>> reaching_point(const Host& host, const Region& r, uint32_t event) {
    auto reaches = [&](int x, int y) {
        const auto hit = host.hit_test(x, y, event);
        return hit && hit->index == r.index;
    };
    const int cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    if (reaches(cx, cy)) return std::pair{cx, cy};
    for (int y = r.y; y < r.y + r.height && y < r.y + 512; ++y)
        for (int x = r.x; x < r.x + r.width && x < r.x + 512; ++x)
            if (reaches(x, y)) return std::pair{x, y};
    return std::nullopt;
}

// The event bits a key press on a region sends: the left button where the
// region answers it, else the lowest bit it answers.
uint32_t key_event(const Region& r) {
    return r.mouse_mask & kDefaultClickEvent ? kDefaultClickEvent : r.mouse_mask & (~r.mouse_mask + 1);
}

std::string picture_name(const std::string& file, size_t id) {
    std::string name = std::filesystem::path(file).stem().string();
    for (char& c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) c = '-';
    return "g" + std::to_string(id) + "-" + name;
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
            log.push_back({{"seq", it->seq},
                           {"frame", it->frame},
                           {"gauge", it->gauge},
                           {"text", it->text},
                           {"error", it->error}});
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
    Gauge(size_t id_, const std::string& path_, std::unique_ptr<Host> loaded, const HostOptions& options_, Log& log_,
          const Tempo& tempo_)
        : id(id_),
          path(path_),
          file(std::filesystem::path(path_).filename().string()),
          options(options_),
          log(log_),
          tempo(tempo_),
          host(std::move(loaded)) {
        shown_ = {{"id", id},
                  {"file", file},
                  {"name", host->gauge_name()},
                  {"width", 0},
                  {"height", 0},
                  {"picture", 0},
                  {"fault", nullptr},
                  {"updates", 0},
                  {"variables", json::array()},
                  {"elements", json::array()},
                  {"frames", json::array()}};
    }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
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
    std::pair<int, int> picture_size() const {  // 0 x 0 before it first drew
        std::lock_guard lock(shown_mutex_);
        return {shown_["width"].get<int>(), shown_["height"].get<int>()};
    }
    std::string png() const {
        std::lock_guard lock(shown_mutex_);
        return png_;
    }

    // ---- the gauge's own thread ----

    // Install, initialize, update. A module (re)loaded shows nothing until it
    // draws: a picture or what it shows left from before would not be its own.
    void show() {
        record_reset();
        pictured_ = json::array();
        last_picture_.reset();
        {
            std::lock_guard lock(shown_mutex_);
            png_.clear();
            ++picture_version_;
        }
        step(true);
    }

    void fault(const std::string& what) {
        fault_ = what;
        log.add(file, "fault: " + what + " (the gauge is stopped; reload it to start again)", true);
    }

    // ---- the session as a script: what the gauge did since its (re)load ----

    void record_reset() {
        std::lock_guard lock(session_mutex_);
        session_ = {{"load " + path, 0}};
        recorded_.clear();
    }
    // The values it reads that changed since the last line, as set lines.
    void record_values() {
        std::lock_guard lock(session_mutex_);
        for (uint32_t token : tokens) {
            const std::string now = host_events::value_text(*host, token);
            auto [it, fresh] = recorded_.emplace(token, now);
            if (fresh || it->second != now) {
                it->second = now;
                add_line({"set " + std::to_string(token) + "=" + now, 0});
            }
        }
    }
    void record_update() {
        std::lock_guard lock(session_mutex_);
        if (!session_.empty() && session_.back().updates)
            ++session_.back().updates;
        else
            add_line({"", 1});
    }
    void record_click(int x, int y, uint32_t event) {
        record_values();
        std::lock_guard lock(session_mutex_);
        add_line({"click " + std::to_string(x) + " " + std::to_string(y) + " " + hex(event, 8), 0});
    }
    // This gauge's part of a session script, ending in a picture of what it shows now.
    std::string session_text() const {
        std::lock_guard lock(session_mutex_);
        if (session_overflow_)
            return "# " + file + ": more than " + std::to_string(kSessionLines) + " lines; left out\n";
        std::string text;
        for (const Line& l : session_)
            text +=
                (l.updates ? l.updates == 1 ? std::string("update") : "update " + std::to_string(l.updates) : l.text) +
                "\n";
        return text + "picture " + picture_name(file, id) + "\n";
    }

    const size_t id;
    const std::string path, file;
    const HostOptions options;
    Log& log;
    const Tempo& tempo;
    std::shared_ptr<Host> host;
    std::optional<std::string> fault_;
    std::vector<uint32_t> tokens;  // the variables it reads, in the order it first read them
    // Held while the host is used: by this gauge's thread, or by a script playing on it.
    std::mutex host_mutex;
    std::atomic<bool> driven{false};  // a script plays it: its own frames wait
    std::atomic<int> steps{0};        // frames to play while the clock is paused

    void wake() { wake_.notify_all(); }

    // After a frame the conductor played on this gauge.
    void played_frame() {
        record_values();
        record_update();
        after_update();
        publish();
    }

private:
    void run() {
        std::unique_lock lock(queue_mutex_);
        // Calls into the gauge run with the queue unlocked, marked busy, holding the host.
        auto busy = [&](auto&& work) {
            busy_ = true;
            busy_since_ = Clock::now();
            lock.unlock();
            {
                std::lock_guard hold(host_mutex);
                work();
            }
            lock.lock();
            busy_ = false;
        };
        busy([&] {
            show();
            publish();
        });
        shown_once_ = true;
        auto next = Clock::now() + tempo.period();
        while (!stopping_) {
            if (!jobs_.empty()) {
                Job job = std::move(jobs_.front());
                jobs_.pop_front();
                busy([&] { answer(job); });
            } else if (driven || (tempo.paused && steps == 0)) {
                wake_.wait_for(lock, std::chrono::milliseconds(50));
                next = Clock::now();
            } else if (Clock::now() >= next || steps > 0) {
                if (steps > 0) --steps;
                busy([&] {
                    frame();
                    publish();
                });
                next += tempo.period();
                if (Clock::now() > next + tempo.period()) next = Clock::now();  // fell behind: do not race to catch up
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
            record_values();
            host->clear_logs();
            first ? host->first_frame() : host->update();
            record_update();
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
        {
            std::lock_guard lock(shown_mutex_);
            const auto now = Clock::now();
            update_times_.push_back(now);
            while (now - update_times_.front() > kRateWindow) update_times_.pop_front();
        }
        note_tokens();
        FrameCalls f{log.frame(), {}};
        for (const ServiceCall& c : host->calls()) f.calls.push_back(account::service_call(c));
        recent_.push_back(std::move(f));
        while (recent_.size() > kRecentFrames) recent_.pop_front();
        render::Picture picture = render::draw(*host);
        // What the picture shows, worked out from the values it was drawn with.
        pictured_ = json::array();
        if (const facts::Gauge* known = facts::find(host->gauge_name()))
            for (const facts::Shown& q : known->shown(HostValues(*host)))
                pictured_.push_back({{"label", q.label}, {"text", q.text}});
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
            for (const auto& [record, token] : e.bound)
                add(token, std::string(layout::kind_name(e.kind)) + " #" + std::to_string(n));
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
        const facts::Gauge* known = facts::find(host->gauge_name());
        json vars = json::array();
        for (uint32_t token : tokens) {
            const auto reader = readers_.find(token);
            json v = {{"token", token},
                      {"value", host_events::value_text(*host, token)},
                      {"read_by", reader == readers_.end() ? "" : reader->second}};
            if (known)
                for (const facts::Token& t : known->tokens)
                    if (t.token == token) v["unit"] = t.unit, v["does"] = t.does;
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
                                {"state", account::element_state(e)}});
        json frames = json::array();
        for (const FrameCalls& f : recent_) frames.push_back({{"frame", f.frame}, {"calls", f.calls}});
        json about = about_json(known);
        std::lock_guard lock(shown_mutex_);
        about_ = std::move(about);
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
                  {"frames", std::move(frames)},
                  {"shown", pictured_}};
    }

    json about_json(const facts::Gauge* known) const {
        json regions = json::array();
        for (const Region& r : host->regions()) {
            if (!r.clickable()) continue;
            json region = {{"record", r.number()},
                           {"x", r.x},
                           {"y", r.y},
                           {"width", r.width},
                           {"height", r.height},
                           {"cursor", r.cursor},
                           {"mouse_mask", hex(r.mouse_mask, 8)},
                           {"mouse_mask_names", mouse_event_names(r.mouse_mask)},
                           {"event_id", r.event_id},
                           {"action", r.action ? json(hex(r.action, 8)) : json(nullptr)},
                           {"key_event", key_event(r)}};
            if (known)
                for (const facts::Control& c : known->controls)
                    if (c.record == r.number()) region["name"] = c.name, region["does"] = c.does;
            if (const auto point = reaching_point(*host, r, key_event(r)))
                region["point"] = {point->first, point->second};
            regions.push_back(std::move(region));
        }
        json tokens_known = json::array();
        if (known)
            for (const facts::Token& t : known->tokens)
                tokens_known.push_back({{"token", t.token}, {"unit", t.unit}, {"does", t.does}});
        return {{"id", id},
                {"file", file},
                {"name", host->gauge_name()},
                {"what", known ? json(std::string(known->what)) : json(nullptr)},
                {"tokens", std::move(tokens_known)},
                {"regions", std::move(regions)}};
    }

public:
    json about() const {
        std::lock_guard lock(shown_mutex_);
        return about_;
    }

    // Updates in the last second, as the clock really ran them: 0 while paused.
    size_t rate() const {
        std::lock_guard lock(shown_mutex_);
        const auto now = Clock::now();
        return static_cast<size_t>(std::count_if(update_times_.begin(), update_times_.end(),
                                                 [&](Clock::time_point t) { return now - t <= kRateWindow; }));
    }

private:
    struct Line {
        std::string text;
        uint64_t updates;  // > 0: an update line of that many frames
    };
    static constexpr size_t kSessionLines = 100000;
    void add_line(Line line) {
        if (session_.size() >= kSessionLines)
            session_overflow_ = true;
        else
            session_.push_back(std::move(line));
    }
    mutable std::mutex session_mutex_;  // guards the three below
    std::vector<Line> session_;
    std::map<uint32_t, std::string> recorded_;  // token -> the value the session last set
    bool session_overflow_ = false;

    struct FrameCalls {
        uint64_t frame;
        std::vector<std::string> calls;
    };
    std::map<uint32_t, std::string> readers_;  // token -> which records read it ("string #1, standalone")
    std::deque<FrameCalls> recent_;            // service calls of the latest frames
    std::optional<render::Picture> last_picture_;
    json pictured_ = json::array();  // what the latest picture shows
    uint64_t updates_ = 0;
    std::atomic<bool> shown_once_{false};

    mutable std::mutex shown_mutex_;  // guards the five below
    json shown_, about_;
    std::string png_;
    uint64_t picture_version_ = 0;
    std::deque<Clock::time_point> update_times_;  // those of the last kRateWindow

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
    tempo_ = std::make_unique<Tempo>();
    std::vector<std::unique_ptr<Host>> hosts;
    for (const std::string& path : modules) hosts.push_back(Host::load(path, options));  // throws, naming the file
    for (size_t i = 0; i < hosts.size(); ++i)
        gauges_.push_back(std::make_unique<Gauge>(i, modules[i], std::move(hosts[i]), options, *log_, *tempo_));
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

// A script playing on the panel's gauges, one frame per tick of the panel's
// clock, on a thread of its own. While it plays, the gauges it loaded run no
// frames of their own; it holds every gauge's host while it plays a step.
class Panel::Conductor {
public:
    Conductor(Panel& panel, script::Script script, std::string name)
        : panel_(panel), script_(std::move(script)), name_(std::move(name)), player_(hooks()) {
        total_ = script_.frames();
        thread_ = std::thread([this] { run(); });
    }
    ~Conductor() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
        release();
    }
    void step() {
        ++steps_;
        wake_.notify_all();
    }
    bool done() const { return done_; }
    void wake() { wake_.notify_all(); }

    json state() const {
        std::lock_guard lock(state_mutex_);
        const bool finished = done_;
        return {{"name", name_},
                {"line", line_},
                {"steps", script_.steps.size()},
                {"step", step_},
                {"frame", frames_},
                {"frames", total_},
                {"done", finished},
                {"error", error_.empty() ? json(nullptr) : json(error_)}};
    }

private:
    script::Player::Hooks hooks() {
        script::Player::Hooks h;
        h.load = [this](const std::string& path) {
            Gauge* g = panel_.gauge_for(path);
            if (!g) throw std::runtime_error(path + " is not served here");
            g->host = std::shared_ptr<Host>(Host::load(g->path, g->options));
            g->fault_.reset();
            g->driven = true;
            g->record_reset();
            g->log.add(g->file, "loaded by the script " + name_, false);
            return g->host;
        };
        h.frame = [this](const std::vector<const Host*>& hosts) {
            for (auto& g : panel_.gauges_)
                if (std::find(hosts.begin(), hosts.end(), g->host.get()) != hosts.end()) g->played_frame();
        };
        return h;
    }

    void run() {
        auto next = Clock::now();
        std::unique_lock lock(mutex_);
        while (!stopping_ && !done_) {
            const bool paused = panel_.tempo_->paused;
            if (paused && steps_ == 0) {
                wake_.wait_for(lock, std::chrono::milliseconds(50));
                next = Clock::now();
                continue;
            }
            if (!paused && Clock::now() < next) {
                wake_.wait_until(lock, next);
                continue;
            }
            if (steps_ > 0) --steps_;
            lock.unlock();
            play_frame();
            lock.lock();
            next += panel_.tempo_->period();
            if (Clock::now() > next + panel_.tempo_->period()) next = Clock::now();
        }
    }

    // Plays the steps up to and including the next frame, holding every gauge.
    void play_frame() {
        std::vector<std::unique_lock<std::mutex>> held;
        for (auto& g : panel_.gauges_) held.emplace_back(g->host_mutex);
        try {
            while (step_ < script_.steps.size()) {
                const script::Step& s = script_.steps[step_];
                {
                    std::lock_guard lock(state_mutex_);
                    line_ = s.line;
                }
                if (s.is_frame()) {
                    player_.frame(s);
                    std::lock_guard lock(state_mutex_);
                    ++frames_;
                    if (++in_step_ == s.frames) in_step_ = 0, ++step_;
                    return;
                }
                Gauge* current = player_.current() ? panel_.gauge_for(player_.current()->path) : nullptr;
                if (s.op == script::Op::Click && current) current->record_click(s.x, s.y, s.event);
                const std::string note = player_.play(s);
                if (s.op == script::Op::Load || s.op == script::Op::Use) current = panel_.gauge_for(s.path);
                if (s.op == script::Op::Click && current) current->log.add(current->file, s.text + ": " + note, false);
                std::lock_guard lock(state_mutex_);
                ++step_;
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(state_mutex_);
            error_ = script_.file + ":" + std::to_string(line_) + ": " + e.what();
            panel_.log_->add(name_, error_ + " (the script stops)", true);
        }
        std::lock_guard lock(state_mutex_);
        done_ = true;
        held.clear();
        release();
    }

    // The gauges run their own frames again.
    void release() {
        for (auto& g : panel_.gauges_) {
            g->driven = false;
            g->wake();
        }
    }

    Panel& panel_;
    script::Script script_;
    std::string name_;
    script::Player player_;
    uint64_t total_ = 0;
    std::atomic<int> steps_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<bool> done_{false};
    mutable std::mutex state_mutex_;  // guards the five below
    size_t step_ = 0;
    int in_step_ = 0;
    int line_ = 0;
    uint64_t frames_ = 0;
    std::string error_;
    std::thread thread_;
};

void Panel::stop() {
    {
        std::lock_guard lock(conductor_mutex_);
        conductor_.reset();
    }
    for (auto& g : gauges_) g->stop();
}

Panel::Gauge* Panel::gauge_for(const std::string& script_path) const {
    for (auto& g : gauges_)
        if (g->path == script_path) return g.get();
    const std::string file = std::filesystem::path(script_path).filename().string();
    for (auto& g : gauges_)
        if (g->file == file) return g.get();
    return nullptr;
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
        if ((s.op == script::Op::Load || s.op == script::Op::Use) && !gauge_for(s.path)) {
            std::string served;
            for (auto& g : gauges_) served += (served.empty() ? "" : ", ") + g->file;
            throw Refusal(400, name + ":" + std::to_string(s.line) + ": " + s.path +
                                   " is not one of the modules served here (" + served + ")");
        }
    std::lock_guard lock(conductor_mutex_);
    conductor_.reset();  // the one playing before stops
    tempo_->paused = true;
    conductor_ = std::make_unique<Conductor>(*this, std::move(parsed), name);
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
        if (g->shown().value("fault", json()).is_string())
            text += "# it faulted; left out\n";
        else
            text += g->session_text();
    }
    return text;
}

namespace {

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

json Panel::state() const {
    json gauges = json::array();
    for (const auto& g : gauges_) gauges.push_back(g->shown());
    json script = nullptr;
    {
        std::lock_guard lock(conductor_mutex_);
        if (conductor_) script = conductor_->state();
    }
    size_t rate = 0;  // the busiest gauge's: one that loops or faulted does not hold the panel's figure down
    for (const auto& g : gauges_) rate = std::max(rate, g->rate());
    return {{"frame", log_->frame()},
            {"rate", rate},
            {"window", window_json(layout())},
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
    gauges_[i]->submit({std::move(work), std::move(done), Clock::now()});
}

namespace {

uint32_t event_of(const json& body) {
    return body.is_object() && body.contains("event") ? static_cast<uint32_t>(integer(body, "event", values::kEventMask))
                                                      : kDefaultClickEvent;
}

}  // namespace

// A click at gauge pixel (x, y), on the gauge's thread; `where` says how the page reached it ("" or "window (X, Y)").
json Panel::click_on(Gauge& g, int x, int y, uint32_t event, const std::string& where) {
    if (g.fault_) throw Refusal(409, g.file + " has faulted; reload it first");
    g.record_click(x, y, event);
    const std::string by = where.empty() ? "" : where + " -> " + g.file + ": ";
    try {
        // The simulator acts on what was sent; the gauge sees it on its next update.
        const account::ClickAccount click = account::click(*g.host, x, y, event);
        g.log.add(g.file, (where.empty() ? "" : where + ": ") + click.text(), false);  // the entry names the gauge
        return {{"gauge", g.id}, {"file", g.file}, {"text", by + click.text()}, {"click", json_view::click(click, *g.host)}};
    } catch (const std::exception& e) {
        g.fault(e.what());
        const std::string text =
            by + "click (" + std::to_string(x) + ", " + std::to_string(y) + ") " + hex(event, 8) + ": the gauge faulted";
        return {{"gauge", g.id}, {"file", g.file}, {"text", text}, {"fault", e.what()}};
    }
}

void Panel::click(const std::string& id, json body, Done done) {
    submit(
        id,
        [body = std::move(body)](Gauge& g) -> json {
            const int x = static_cast<int>(integer(body, "x", values::kClickCoordinate));
            const int y = static_cast<int>(integer(body, "y", values::kClickCoordinate));
            return click_on(g, x, y, event_of(body), "");
        },
        std::move(done));
}

// A window click on its way down the places under it, each asked on its own gauge's thread.
struct RoutedClick {
    int x, y;
    uint32_t event;
    std::vector<Place> under;  // topmost first
    size_t next = 0;  // the place to ask next
    Panel::Done done;
};

void Panel::click_window(json body, Done done) {
    auto click = std::make_shared<RoutedClick>();
    try {
        click->x = static_cast<int>(integer(body, "x", values::kClickCoordinate));
        click->y = static_cast<int>(integer(body, "y", values::kClickCoordinate));
        click->event = event_of(body);
    } catch (const Refusal& r) {
        return done(r.status, {{"error", r.what()}});
    }
    const WindowLayout window = layout();
    for (const Place* p : places_under(window, click->x, click->y))
        if (p->picture_width > 0) click->under.push_back(*p);
    const std::string where = "window (" + std::to_string(click->x) + ", " + std::to_string(click->y) + ")";
    if (click->under.empty()) {
        log_->add("panel", where + ": no gauge there", false);
        return done(200, {{"gauge", nullptr}, {"text", where + ": no gauge there"}});
    }
    click->done = std::move(done);
    route_click(std::move(click));
}

// Asks each place under the click, topmost first, whether a region of its
// gauge takes it there; the first that does gets the click. When none does,
// the topmost gets it (its account says no region took it).
void Panel::route_click(std::shared_ptr<RoutedClick> click) {
    const bool asking = click->under.size() > 1 && click->next < click->under.size();
    const Place place = asking ? click->under[click->next] : click->under.front();
    const auto [gx, gy] = place.gauge_pixel(click->x, click->y);
    const uint32_t event = click->event;
    const std::string where = "window (" + std::to_string(click->x) + ", " + std::to_string(click->y) + ")";
    submit(
        std::to_string(place.gauge),
        [=](Gauge& g) -> json {
            if (asking && (g.fault_ || !g.host->hit_test(gx, gy, event))) return {{"pass", true}};
            return click_on(g, gx, gy, event, where);
        },
        [this, click](int status, json reply) {
            if (status != 200 || !reply.contains("pass")) return click->done(status, std::move(reply));
            ++click->next;
            route_click(click);
        });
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
            for (uint32_t token : g.tokens) {
                if (layout::is_packed_word_token(token))
                    fresh->set_word(token, g.host->get_word(token));
                else
                    fresh->set(token, g.host->get(token));
            }
            g.host = std::move(fresh);
            g.fault_.reset();
            g.log.add(g.file, "reloaded " + g.path, false);
            g.show();
            return {{"fault", g.fault_ ? json(*g.fault_) : json(nullptr)}};
        },
        std::move(done));
}

WindowLayout Panel::layout() const {
    std::vector<std::pair<int, int>> sizes;
    for (const auto& g : gauges_) sizes.push_back(g->picture_size());
    return side_by_side(sizes);
}

json Panel::describe() const {
    json events = json::array();
    for (const MouseEvent& e : mouse_events()) events.push_back({{"bits", e.bits}, {"hex", hex(e.bits, 8)}, {"name", e.name}});
    return {{"events", std::move(events)}};
}

json Panel::about(const std::string& id) const { return gauges_[gauge_index(id, gauges_.size())]->about(); }

}  // namespace rig::serve
