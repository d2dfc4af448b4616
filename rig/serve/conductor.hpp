// A script playing on the panel's gauges, one frame per tick of the panel's
// clock, on a thread of its own. While it plays, the gauges it loaded run no
// frames of their own; it holds every gauge's host while it plays a step.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "script/script.hpp"
#include "serve/gauge.hpp"
#include "serve/log.hpp"
#include "serve/tempo.hpp"

namespace rig::serve {

class Conductor {
public:
    Conductor(const std::vector<std::unique_ptr<Gauge>>& gauges, Log& log, const Tempo& tempo, script::Script script,
              std::string name);
    ~Conductor();  // stops after the step it plays; the gauges run their own frames again
    Conductor(const Conductor&) = delete;
    Conductor& operator=(const Conductor&) = delete;

    void step();  // one frame while the clock is paused
    bool done() const { return done_; }
    void wake() { wake_.notify_all(); }
    nlohmann::json state() const;  // where it is, as the page shows it

private:
    script::Player::Hooks hooks();
    void run();
    void play_frame();
    void release();

    const std::vector<std::unique_ptr<Gauge>>& gauges_;
    Log& log_;
    const Tempo& tempo_;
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

}  // namespace rig::serve
