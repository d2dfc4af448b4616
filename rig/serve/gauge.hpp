// One gauge of the live panel and the thread that runs it: shows it (install,
// initialize, update), runs one frame per tick of the panel's clock, and runs
// the page's requests for it from a queue between two frames. Everything but
// the published snapshot and the queue belongs to that thread alone (or to a
// script playing on the gauge, which holds host_mutex).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "render/render.hpp"
#include "script/session.hpp"
#include "serve/gauge_view.hpp"
#include "serve/log.hpp"
#include "serve/tempo.hpp"

namespace rig::serve {

class Gauge {
public:
    // `versions`: the panel's count of changes to what the page shows, shared by every gauge.
    Gauge(size_t id, const std::string& path, std::unique_ptr<Host> loaded, const HostOptions& options, Log& log,
          const Tempo& tempo, std::atomic<uint64_t>& versions);
    ~Gauge();
    Gauge(const Gauge&) = delete;
    Gauge& operator=(const Gauge&) = delete;

    void start();
    // Ends the thread once its current call returns; requests not yet run are dropped unanswered.
    void stop();
    bool shown_once() const { return shown_once_; }

    // ---- the queue of requests ----

    // A request's work runs on the gauge's thread; `done` gets its answer there:
    // 200 and the reply, or a Refusal's status and {"error": reason}.
    using Work = std::function<nlohmann::json(Gauge&)>;
    using Done = std::function<void(int status, nlohmann::json reply)>;
    // 503, not run: at once when the gauge has been inside one call for more
    // than kBusyWait or kWaitingRequests requests already wait for it; when its
    // turn comes if the request waited more than kBusyWait.
    static constexpr std::chrono::seconds kBusyWait{2};
    static constexpr size_t kWaitingRequests = 16;
    void submit(Work work, Done done);

    // ---- what the page reads, from any thread ----

    // What the page shows of the gauge: whole, or, when nothing but its
    // counters changed since the panel's version `since`, only those (id,
    // updates, picture, width, height, fault, frames).
    nlohmann::json shown(std::optional<uint64_t> since = std::nullopt) const;
    nlohmann::json about() const;
    std::string png() const;
    std::pair<int, int> picture_size() const;  // 0 x 0 before it first drew
    // Updates in the last kRateWindow, as the clock really ran them: 0 while paused.
    size_t rate() const;
    static constexpr auto kRateWindow = std::chrono::seconds(1);
    bool faulted() const;
    std::string session_text() const;  // its part of the session script

    // ---- on the gauge's thread, or by a script that holds host_mutex ----

    void show();  // install, initialize, update
    // A fresh host for the gauge (a reload, a script's load): drawn and read anew.
    void replace_host(std::shared_ptr<Host> fresh);
    void fault(const std::string& what);
    void reset_session();
    void record_click(int x, int y, uint32_t event);
    void played_frame();  // after a frame a script played on it
    void wake() {         // through the queue's lock, so that a wake cannot fall between a check and the wait
        { std::lock_guard lock(queue_mutex_); }
        wake_.notify_all();
    }

    const size_t id;
    const std::string path, file;
    const HostOptions options;
    Log& log;
    std::shared_ptr<Host> host;
    std::optional<std::string> fault_reason;  // set when it faulted: it runs no frames until reloaded
    // The variables it reads, in the order it first read them, kept across reloads.
    std::vector<values::TokenRead> tokens;
    std::mutex host_mutex;            // held while the host is used
    std::atomic<bool> driven{false};  // a script plays it: its own frames wait
    std::atomic<int> steps{0};        // frames to play while the clock is paused

private:
    struct Job {
        Work work;
        Done done;
        Clock::time_point queued;
    };
    void run();
    void answer(Job& job);
    void step(bool first);
    void record_values();
    void after_update();
    void note_tokens();
    void paint();
    std::string view_key() const;
    void publish();

    const Tempo& tempo_;
    std::atomic<bool> shown_once_{false};

    std::atomic<uint64_t>& versions_;

    mutable std::mutex session_mutex_;  // guards session_
    script::Session session_;
    std::vector<uint64_t> recorded_;  // each token's value bits when the session last saw it

    std::vector<uint32_t> read_now_;          // the tokens the host reads, as last noted
    std::optional<render::Painter> painter_;  // keeps the bitmaps and the picture between frames
    std::string pixels_;                      // of the picture last encoded
    std::string view_key_;                    // what the page's view was built from
    std::vector<Region> regions_;             // what about_ was built from
    bool regions_known_ = false;

    mutable std::mutex shown_mutex_;  // guards the snapshot below
    nlohmann::json view_, about_;     // the parts that change seldom
    uint64_t view_version_ = 0;
    std::deque<gauge_view::FrameCalls> recent_;  // service calls of the latest frames
    uint64_t updates_ = 0;
    std::string png_;
    uint64_t picture_version_ = 0;
    int width_ = 0, height_ = 0;
    std::optional<std::string> fault_shown_;
    std::deque<Clock::time_point> update_times_;  // those of the last kRateWindow

    std::mutex queue_mutex_;  // guards the five below
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool busy_ = false;  // inside a frame or a request
    Clock::time_point busy_since_;
    std::condition_variable wake_;
    std::thread thread_;
};

// The served gauge a script's load or use line names: by its path as given to serve, else by file name.
Gauge* find_gauge(const std::vector<std::unique_ptr<Gauge>>& gauges, const std::string& script_path);

}  // namespace rig::serve
