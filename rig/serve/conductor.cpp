#include "serve/conductor.hpp"

#include <algorithm>

namespace rig::serve {

using nlohmann::json;

Conductor::Conductor(const std::vector<std::unique_ptr<Gauge>>& gauges, Log& log, const Tempo& tempo,
                     script::Script script, std::string name)
    : gauges_(gauges), log_(log), tempo_(tempo), script_(std::move(script)), name_(std::move(name)), player_(hooks()) {
    total_ = script_.frames();
    thread_ = std::thread([this] { run(); });
}

Conductor::~Conductor() {
    stop(std::chrono::milliseconds::max());
    thread_.join();
}

bool Conductor::stop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    stop_now_ = true;
    wake_.notify_all();
    if (wait == std::chrono::milliseconds::max()) {
        ended_cv_.wait(lock, [this] { return ended_; });
        return true;
    }
    return ended_cv_.wait_for(lock, wait, [this] { return ended_; });
}

void Conductor::step() {
    ++steps_;
    wake_.notify_all();
}

json Conductor::state() const {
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

script::Player::Hooks Conductor::hooks() {
    script::Player::Hooks h;
    h.load = [this](const std::string& path) {
        Gauge* g = find_gauge(gauges_, path);
        if (!g) throw std::runtime_error(path + " is not served here");
        hold(*g);  // its own thread may be inside a frame or a request
        g->replace_host(std::shared_ptr<Host>(Host::load(g->path, g->options)));
        g->driven = true;
        if (std::find(played_.begin(), played_.end(), g) == played_.end()) played_.push_back(g);
        g->reset_session();
        g->log.add(g->file, "loaded by the script " + name_, false);
        return g->host;
    };
    h.frame = [this](const std::vector<const Host*>& hosts) {
        for (Gauge* g : played_)
            if (std::find(hosts.begin(), hosts.end(), g->host.get()) != hosts.end()) g->played_frame();
    };
    return h;
}

void Conductor::hold(Gauge& g) {
    if (std::any_of(held_.begin(), held_.end(), [&](const auto& l) { return l.mutex() == &g.host_mutex; })) return;
    std::unique_lock lock(g.host_mutex, std::defer_lock);
    if (!lock.try_lock_for(kHostWait))
        throw std::runtime_error(g.file + " has been inside one call for more than " +
                                 std::to_string(kHostWait.count()) + " s");
    held_.push_back(std::move(lock));
}

void Conductor::run() {
    auto next = Clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_ && !done_) {
        const bool paused = tempo_.paused;
        if (paused && steps_ == 0) {
            wake_.wait_for(lock, std::chrono::milliseconds(500));  // a step or play wakes it
            next = Clock::now();
            continue;
        }
        if (!paused && Clock::now() < next) {
            wake_.wait_until(lock, next);
            continue;
        }
        lock.unlock();
        const bool framed = play_tick();
        lock.lock();
        if (!framed) continue;  // more steps before the next frame: at once, the gauges let go of meanwhile
        if (steps_ > 0) --steps_;
        next = tempo_.next_tick(std::max(next, Clock::now()));
    }
    release();
    ended_ = true;
    ended_cv_.notify_all();
}

// Plays the steps up to and including the next frame (true), or
// kStepsPerTick steps of other kinds (false), holding the gauges it plays.
bool Conductor::play_tick() {
    bool framed = false;
    try {
        for (Gauge* g : played_) hold(*g);
        int others = 0;
        while (step_ < script_.steps.size() && !stop_now_ && !framed && others++ < kStepsPerTick) {
            const script::Step& s = script_.steps[step_];
            {
                std::lock_guard lock(state_mutex_);
                line_ = s.line;
            }
            if (s.is_frame()) {
                player_.frame(s);
                framed = true;
                std::lock_guard lock(state_mutex_);
                ++frames_;
                if (++in_step_ == s.frames) in_step_ = 0, ++step_;
                continue;
            }
            Gauge* current = player_.current() ? find_gauge(gauges_, player_.current()->path) : nullptr;
            if (s.verb->clicks && current) current->record_click(s.x, s.y, s.event);
            const std::string note = player_.play(s);
            if (s.verb->path != script::Verb::Path::None) current = find_gauge(gauges_, s.path);
            if (s.verb->clicks && current) current->log.add(current->file, s.text + ": " + note, false);
            std::lock_guard lock(state_mutex_);
            ++step_;
        }
        if (step_ == script_.steps.size()) done_ = true;
    } catch (const std::exception& e) {
        std::lock_guard lock(state_mutex_);
        error_ = script_.file + ":" + std::to_string(line_) + ": " + e.what();
        log_.add(name_, error_ + " (the script stops)", true);
        done_ = true;
    }
    held_.clear();
    return framed || done_;
}

// The gauges it played run their own frames again.
void Conductor::release() {
    for (Gauge* g : played_) {
        g->driven = false;
        g->wake();
    }
}

}  // namespace rig::serve
