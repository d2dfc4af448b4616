/*
 * Plays a script on the panel's gauges from its own thread, at most one frame per pass of run().
 * run() waits for a tick, or for a step() request while paused, then calls play_frame(), which
 * hands script steps to the player. The player reaches the gauges through the callbacks from
 * hooks(). mutex_ guards the stop flag and the waits, while state_mutex_ guards the progress that
 * state() reports from other threads.
 */
#include "serve/conductor.hpp"

#include <algorithm>

namespace rig::serve {

using nlohmann::json;

Conductor::Conductor(const std::vector<std::unique_ptr<Gauge>>& gauges, Log& log, const Tempo& tempo,
                     script::Script script, std::string name)
    : gauges_(gauges), log_(log), tempo_(tempo), script_(std::move(script)), name_(std::move(name)), player_(hooks()) {
    total_ = script_.frames();
    // Started last, since run() uses the members set up above.
    thread_ = std::thread([this] { run(); });
}

Conductor::~Conductor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // A script stopped midway has not released its gauges, and they would stay driven; after a
    // finished one this only wakes them again.
    release();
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
        // Runs inside play_frame(), which already holds every host_mutex, so the host can be
        // swapped here.
        Gauge* g = find_gauge(gauges_, path);
        if (!g) throw std::runtime_error(path + " is not served here");
        g->replace_host(std::shared_ptr<Host>(Host::load(g->path, g->options)));
        g->driven = true;
        g->reset_session();
        g->log.add(g->file, "loaded by the script " + name_, false);
        return g->host;
    };
    h.frame = [this](const std::vector<const Host*>& hosts) {
        for (auto& g : gauges_)
            if (std::find(hosts.begin(), hosts.end(), g->host.get()) != hosts.end()) g->played_frame();
    };
    return h;
}

void Conductor::run() {
    auto next = Clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_ && !done_) {
        const bool paused = tempo_.paused;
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
        // Unlocked while playing, so the destructor can set stopping_ meanwhile; the loop sees it
        // once play_frame() returns.
        lock.unlock();
        play_frame();
        lock.lock();
        next += tempo_.period();
        // A short lag is caught up, a longer one dropped: with a 50 ms period and a tick due at
        // 1000, ending at 1120 is past 1050 + 50, so the next tick is due at once, at 1120.
        if (Clock::now() > next + tempo_.period()) next = Clock::now();
    }
}

// Plays the steps up to and including the next frame, holding every gauge.
void Conductor::play_frame() {
    std::vector<std::unique_lock<std::mutex>> held;
    for (auto& g : gauges_) held.emplace_back(g->host_mutex);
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
                // A step of 3 frames takes three calls: step_ stays put until in_step_ reaches 3,
                // then moves on.
                if (++in_step_ == s.frames) in_step_ = 0, ++step_;
                return;
            }
            Gauge* current = player_.current() ? find_gauge(gauges_, player_.current()->path) : nullptr;
            // Recorded before the click plays, so the session gets the values as they stood before
            // it.
            if (s.verb->clicks && current) current->record_click(s.x, s.y, s.event);
            const std::string note = player_.play(s);
            if (s.verb->path != script::Verb::Path::None) current = find_gauge(gauges_, s.path);
            if (s.verb->clicks && current) current->log.add(current->file, s.text + ": " + note, false);
            std::lock_guard lock(state_mutex_);
            ++step_;
        }
    } catch (const std::exception& e) {
        std::lock_guard lock(state_mutex_);
        // step_ stays on the failed step, and done_ below ends the loop in run().
        error_ = script_.file + ":" + std::to_string(line_) + ": " + e.what();
        log_.add(name_, error_ + " (the script stops)", true);
    }
    std::lock_guard lock(state_mutex_);
    done_ = true;
    held.clear();
    release();
}

// The gauges run their own frames again.
void Conductor::release() {
    for (auto& g : gauges_) {
        g->driven = false;
        g->wake();
    }
}

}  // namespace rig::serve
