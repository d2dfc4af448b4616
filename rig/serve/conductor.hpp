// A script playing on the panel's gauges, one frame per tick of the panel's
// clock, on a thread of its own. While it plays, the gauges it loaded run no
// frames of their own. It holds only the gauges it plays, one tick at a time,
// and none of them longer than kHostWait if it has to wait for it; it plays at
// most kStepsPerTick steps that are not frames (loads, sets, clicks) a tick,
// so that a long run of them neither holds its gauges nor delays a stop.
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
    // Stops after the step it plays (a gauge call runs to its end); the gauges run their own frames again.
    ~Conductor();
    Conductor(const Conductor&) = delete;
    Conductor& operator=(const Conductor&) = delete;

    static constexpr std::chrono::seconds kHostWait{2};
    static constexpr int kStepsPerTick = 32;

    void step();  // one frame while the clock is paused
    bool done() const { return done_; }
    void wake() { wake_.notify_all(); }
    nlohmann::json state() const;  // where it is, as the page shows it

    // Asks it to stop; true once its thread has ended, waiting at most `wait`.
    bool stop(std::chrono::milliseconds wait);

private:
    script::Player::Hooks hooks();
    void run();
    bool play_tick();
    void hold(Gauge& g);
    void release();

    const std::vector<std::unique_ptr<Gauge>>& gauges_;
    Log& log_;
    const Tempo& tempo_;
    script::Script script_;
    std::string name_;
    script::Player player_;
    uint64_t total_ = 0;
    std::atomic<int> steps_{0};
    std::mutex mutex_;  // guards stopping_ and ended_
    std::condition_variable wake_, ended_cv_;
    bool stopping_ = false, ended_ = false;
    std::atomic<bool> stop_now_{false};  // read between steps without the lock
    std::atomic<bool> done_{false};
    std::vector<Gauge*> played_;                            // the gauges it has loaded
    std::vector<std::unique_lock<std::timed_mutex>> held_;  // their hosts, during a tick
    mutable std::mutex state_mutex_;                        // guards the five below
    size_t step_ = 0;
    int in_step_ = 0;
    int line_ = 0;
    uint64_t frames_ = 0;
    std::string error_;
    std::thread thread_;
};

}  // namespace rig::serve
