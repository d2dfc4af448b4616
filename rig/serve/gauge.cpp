#include "serve/gauge.hpp"

#include <algorithm>
#include <filesystem>

#include "host/events.hpp"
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
             const Tempo& tempo)
    : id(id_),
      path(path_),
      file(std::filesystem::path(path_).filename().string()),
      options(options_),
      log(log_),
      host(std::move(loaded)),
      tempo_(tempo) {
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

json Gauge::shown() const {
    std::lock_guard lock(shown_mutex_);
    return shown_;
}

json Gauge::about() const {
    std::lock_guard lock(shown_mutex_);
    return about_;
}

std::string Gauge::png() const {
    std::lock_guard lock(shown_mutex_);
    return png_;
}

bool Gauge::faulted() const {
    std::lock_guard lock(shown_mutex_);
    return shown_.value("fault", json()).is_string();
}

std::string Gauge::session_text() const {
    std::lock_guard lock(session_mutex_);
    return session_.text(picture_name(file, id));
}

void Gauge::show() {
    reset_session();
    step(true);
}

void Gauge::fault(const std::string& what) {
    fault_reason = what;
    log.add(file, "fault: " + what + " (the gauge is stopped; reload it to start again)", true);
}

void Gauge::reset_session() {
    std::lock_guard lock(session_mutex_);
    session_.load(path);
}

// The values it reads that changed since the session's last line, as set lines.
void Gauge::record_values() {
    std::lock_guard lock(session_mutex_);
    for (const values::TokenRead& t : tokens) session_.value(t.token, host_events::value_text(*host, t.token));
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
    auto next = Clock::now() + tempo_.period();
    while (!stopping_) {
        if (!jobs_.empty()) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            busy([&] { answer(job); });
        } else if (driven || (tempo_.paused && steps == 0)) {
            wake_.wait_for(lock, std::chrono::milliseconds(50));
            next = Clock::now();
        } else if (Clock::now() >= next || steps > 0) {
            if (steps > 0) --steps;
            busy([&] {
                if (!fault_reason) step(false);
                publish();
            });
            next += tempo_.period();
            if (Clock::now() > next + tempo_.period()) next = Clock::now();  // fell behind: do not race to catch up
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

// The frame's service calls go to the log; the picture is drawn every frame
// but encoded only when its pixels changed, and only then gets a new version,
// so the page fetches only pictures that differ.
void Gauge::after_update() {
    ++updates_;
    note_tokens();
    recent_.push_back(gauge_view::frame_calls(*host, log.frame()));
    while (recent_.size() > kRecentFrames) recent_.pop_front();
    render::Picture picture = render::draw(*host);
    if (last_picture_ && last_picture_->width() == picture.width() && last_picture_->height() == picture.height() &&
        last_picture_->pixels() == picture.pixels())
        return;
    std::string png = picture.png();
    std::lock_guard lock(shown_mutex_);
    png_ = std::move(png);
    ++picture_version_;
    last_picture_ = std::move(picture);
}

// What the gauge reads now joins what it read before (a reload keeps the list).
void Gauge::note_tokens() {
    for (values::TokenRead& now : values::token_readers(*host)) {
        auto it = std::find_if(tokens.begin(), tokens.end(), [&](const auto& t) { return t.token == now.token; });
        if (it == tokens.end())
            tokens.push_back(std::move(now));
        else
            it->read_by = std::move(now.read_by);
    }
}

// What the page shows of this gauge, read from the host here, on its own thread.
void Gauge::publish() {
    json vars = gauge_view::variables(*host, tokens);
    json elements = gauge_view::elements(*host);
    json frames = gauge_view::frames(recent_);
    json quantities = gauge_view::shown(*host);
    json about = gauge_view::about(id, file, *host);
    std::lock_guard lock(shown_mutex_);
    about_ = std::move(about);
    shown_ = {{"id", id},
              {"file", file},
              {"name", host->gauge_name()},
              {"width", last_picture_ ? last_picture_->width() : 0},
              {"height", last_picture_ ? last_picture_->height() : 0},
              {"picture", picture_version_},
              {"fault", fault_reason ? json(*fault_reason) : json(nullptr)},
              {"updates", updates_},
              {"variables", std::move(vars)},
              {"elements", std::move(elements)},
              {"frames", std::move(frames)},
              {"shown", std::move(quantities)}};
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
