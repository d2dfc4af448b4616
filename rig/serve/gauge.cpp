#include "serve/gauge.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "host/events.hpp"
#include "host/layout.hpp"
#include "serve/refusal.hpp"

namespace rig::serve {

using nlohmann::json;

namespace {

constexpr size_t kRecentFrames = 3;  // shown with their service calls

// The name a session's picture line gives the gauge's picture: unique on the panel, a plain file name.
std::string picture_name(const std::string& file, size_t id) {
    std::string name = std::filesystem::path(file).stem().string();
    for (char& c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) c = '-';
    return "g" + std::to_string(id) + "-" + name;
}

}  // namespace

Gauge::Gauge(size_t id_, const std::string& path_, std::unique_ptr<Host> loaded, const HostOptions& options_, Log& log_,
             const Tempo& tempo, std::atomic<uint64_t>& versions)
    : id(id_),
      path(path_),
      file(std::filesystem::path(path_).filename().string()),
      options(options_),
      log(log_),
      host(std::move(loaded)),
      tempo_(tempo),
      versions_(versions) {
    view_ = {{"file", file},
             {"name", host->gauge_name()},
             {"variables", json::array()},
             {"elements", json::array()},
             {"shown", json::array()}};
}

Gauge::~Gauge() { stop(); }

void Gauge::start() {
    thread_ = std::thread([this] { run(); });
}

void Gauge::stop() {
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    jobs_.clear();
}

// A request to a gauge that has been inside one call for a while, or that
// many requests already wait for, is refused at once: waiting clients hold
// connections the server cannot close to make room.
void Gauge::submit(Work work, Done done) {
    Job job{std::move(work), std::move(done), Clock::now()};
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

json Gauge::shown(std::optional<uint64_t> since) const {
    std::lock_guard lock(shown_mutex_);
    json entry = {{"id", id},
                  {"updates", updates_},
                  {"picture", picture_version_},
                  {"width", width_},
                  {"height", height_},
                  {"fault", fault_shown_ ? json(*fault_shown_) : json(nullptr)},
                  {"frames", gauge_view::frames(recent_)}};
    if (!since || view_version_ > *since) entry.update(view_);
    return entry;
}

json Gauge::about() const {
    std::lock_guard lock(shown_mutex_);
    return about_;
}

std::string Gauge::png() const {
    std::lock_guard lock(shown_mutex_);
    return png_;
}

std::pair<int, int> Gauge::picture_size() const {
    std::lock_guard lock(shown_mutex_);
    return {width_, height_};
}

size_t Gauge::rate() const {
    std::lock_guard lock(shown_mutex_);
    const auto now = Clock::now();
    return static_cast<size_t>(std::count_if(update_times_.begin(), update_times_.end(),
                                             [&](Clock::time_point t) { return now - t <= kRateWindow; }));
}

bool Gauge::faulted() const {
    std::lock_guard lock(shown_mutex_);
    return fault_shown_.has_value();
}

std::string Gauge::session_text() const {
    std::lock_guard lock(session_mutex_);
    return session_.text(picture_name(file, id));
}

// A module (re)loaded shows nothing until it draws: a picture, or what it
// shows, left from before would not be its own.
void Gauge::show() {
    reset_session();
    {
        std::lock_guard lock(shown_mutex_);
        png_.clear();
        pixels_.clear();
        width_ = height_ = 0;
        ++picture_version_;
    }
    step(true);
}

void Gauge::replace_host(std::shared_ptr<Host> fresh) {
    host = std::move(fresh);
    fault_reason.reset();
    painter_.emplace();
    regions_known_ = false;
    read_now_.clear();
}

void Gauge::fault(const std::string& what) {
    fault_reason = what;
    log.add(file, "fault: " + what + " (the gauge is stopped; reload it to start again)", true);
}

void Gauge::reset_session() {
    std::lock_guard lock(session_mutex_);
    session_.load(path);
    recorded_.clear();
}

namespace {

uint64_t value_bits(const Host& host, uint32_t token) {
    if (layout::is_packed_word_token(token)) return host.get_word(token);
    const double v = host.get(token);
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

}  // namespace

// The values it reads that changed since the session's last line, as set lines
// (a value's text is made only when its bits changed).
void Gauge::record_values() {
    std::lock_guard lock(session_mutex_);
    if (recorded_.size() > tokens.size()) recorded_.clear();
    for (size_t i = 0; i < tokens.size(); ++i) {
        const uint64_t bits = value_bits(*host, tokens[i].token);
        if (i < recorded_.size() && recorded_[i] == bits) continue;
        if (i < recorded_.size())
            recorded_[i] = bits;
        else
            recorded_.push_back(bits);
        session_.value(tokens[i].token, host_events::value_text(*host, tokens[i].token));
    }
}

void Gauge::record_click(int x, int y, uint32_t event) {
    record_values();
    std::lock_guard lock(session_mutex_);
    session_.click(x, y, event);
}

void Gauge::played_frame() {
    record_values();
    {
        std::lock_guard lock(session_mutex_);
        session_.update();
    }
    after_update();
    publish();
}

void Gauge::run() {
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
    auto next = tempo_.next_tick(Clock::now());
    while (!stopping_) {
        if (!jobs_.empty()) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            busy([&] { answer(job); });
        } else if (driven || (tempo_.paused && steps == 0)) {
            // Play, a step, a request or the script's end wakes it; the time-out only in case.
            wake_.wait_for(lock, std::chrono::milliseconds(500));
            next = tempo_.next_tick(Clock::now());
        } else if (Clock::now() >= next || steps > 0) {
            if (steps > 0) --steps;
            busy([&] {
                if (!fault_reason) step(false);
                publish();
            });
            next = tempo_.next_tick(std::max(next, Clock::now()));  // fell behind: the next tick, no race to catch up
        } else {
            wake_.wait_until(lock, next);
        }
    }
}

void Gauge::answer(Job& job) {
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

void Gauge::step(bool first) {
    try {
        record_values();
        host->clear_logs();
        first ? host->first_frame() : host->update();
        {
            std::lock_guard lock(session_mutex_);
            session_.update();
        }
        after_update();
    } catch (const std::exception& e) {
        fault(e.what());
    }
}

// The frame's service calls go to the snapshot; the picture is drawn only
// when an element changed how it draws, and encoded only when its pixels
// changed, and only then gets a new version, so the page fetches only
// pictures that differ.
void Gauge::after_update() {
    note_tokens();
    auto calls = gauge_view::frame_calls(*host, log.frame());
    {
        std::lock_guard lock(shown_mutex_);
        ++updates_;
        const auto now = Clock::now();
        update_times_.push_back(now);
        while (now - update_times_.front() > kRateWindow) update_times_.pop_front();
        recent_.push_back(std::move(calls));
        while (recent_.size() > kRecentFrames) recent_.pop_front();
    }
    paint();
}

void Gauge::paint() {
    if (!painter_) painter_.emplace();
    if (!painter_->paint(*host)) return;
    const render::Picture& picture = *painter_->picture();
    const std::string_view pixels = picture.pixels();
    std::lock_guard lock(shown_mutex_);
    if (width_ == picture.width() && height_ == picture.height() && pixels_ == pixels) return;
    std::string png = picture.png();
    png_ = std::move(png);
    ++picture_version_;
    width_ = picture.width();
    height_ = picture.height();
    pixels_.assign(pixels);
}

// What the gauge reads now joins what it read before (a reload keeps the list).
// The readers' names are made only when the tokens read changed.
void Gauge::note_tokens() {
    std::vector<uint32_t> now = values::tokens_read(*host);
    if (now == read_now_) return;
    read_now_ = std::move(now);
    for (values::TokenRead& t : values::token_readers(*host)) {
        auto it = std::find_if(tokens.begin(), tokens.end(), [&](const auto& k) { return k.token == t.token; });
        if (it == tokens.end())
            tokens.push_back(std::move(t));
        else
            it->read_by = std::move(t.read_by);
    }
}

namespace {

bool same_regions(const std::vector<Region>& a, const std::vector<Region>& b) {
    auto fields = [](const Region& r) {
        return std::tie(r.index, r.address, r.kind, r.x, r.y, r.width, r.height, r.cursor, r.help_id, r.mouse_mask,
                        r.event_id, r.action);
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](const Region& x, const Region& y) { return fields(x) == fields(y); });
}

}  // namespace

// What the page shows of this gauge, read from the host here, on its own
// thread: built again only when what it is built from changed.
void Gauge::publish() {
    std::optional<json> about;
    if (!regions_known_ || !same_regions(regions_, host->regions())) {
        regions_ = host->regions();
        regions_known_ = true;
        about = gauge_view::about(id, file, *host);
    }
    std::optional<json> view;
    // What it shows is said of a picture: none before it first drew.
    const bool drawn = painter_ && painter_->picture();
    std::string key = gauge_view::key(*host, tokens) + (drawn ? "" : " (not drawn)");
    if (key != view_key_ || about) {
        view_key_ = std::move(key);
        view = json{{"file", file},
                    {"name", host->gauge_name()},
                    {"variables", gauge_view::variables(*host, tokens)},
                    {"elements", gauge_view::elements(*host)},
                    {"shown", drawn ? gauge_view::shown(*host) : json::array()}};
    }
    std::lock_guard lock(shown_mutex_);
    if (about) about_ = std::move(*about);
    if (view) {
        view_ = std::move(*view);
        view_version_ = ++versions_;
    }
    fault_shown_ = fault_reason;
}

Gauge* find_gauge(const std::vector<std::unique_ptr<Gauge>>& gauges, const std::string& script_path) {
    for (auto& g : gauges)
        if (g->path == script_path) return g.get();
    const std::string file = std::filesystem::path(script_path).filename().string();
    for (auto& g : gauges)
        if (g->file == file) return g.get();
    return nullptr;
}

}  // namespace rig::serve
