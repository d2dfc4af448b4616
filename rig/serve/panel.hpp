// The live panel's model: every gauge it serves, run as the simulator runs
// it (one update per frame at the panel rate), with the variables each gauge
// reads, its latest picture, a log of recent frames and of what the pilot did.
//
// Each gauge lives on a thread of its own, which alone touches its host: a
// gauge that loops, faults or reloads holds up only itself. After every
// frame and every request it publishes what the page shows (a snapshot), so
// that reading the panel's state never waits for a gauge that is inside a call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "cockpit/panel.hpp"
#include "host/host.hpp"
#include "serve/refusal.hpp"
#include "serve/tempo.hpp"
#include "serve/window.hpp"

namespace rig::serve {

class Gauge;      // one gauge and its thread (gauge.hpp)
class Log;        // what the pilot did and what faulted, across gauges (log.hpp)
class Conductor;  // a script playing on the gauges (conductor.hpp)

class Panel {
public:
    // Loads every module; a file that cannot be loaded throws, naming it.
    // They are shown side by side in one window.
    Panel(const std::vector<std::string>& modules, const HostOptions& options);
    // A panel configuration, read and checked by the cockpit room: each gauge
    // line it can show is a gauge of this panel, drawn at its line's place in
    // its window, and clicks on a window go through the cockpit's hit test.
    // Only a configuration that cannot be read throws; its faults are findings.
    Panel(const std::string& config, const cockpit::PanelOptions& options);
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Starts each gauge's thread, which shows it (install, initialize, update)
    // and then runs its frames. A gauge that faults is kept, marked faulted.
    // Returns once every gauge has been shown, or after kStartWait.
    void start();
    static constexpr std::chrono::seconds kStartWait{1};

    // Ends every gauge's thread once its current call returns; requests not
    // yet run are dropped unanswered.
    void stop();

    // Everything the page shows, with the panel's "version". Given `since`, a
    // version an earlier answer gave, a gauge whose view has not changed since
    // is sent with its counters only (gauge.hpp); a version the panel has not
    // reached yet (a page from before a restart) gets everything.
    nlohmann::json state(std::optional<uint64_t> since = std::nullopt) const;
    std::string picture(const std::string& gauge) const;  // the latest picture, PNG bytes; throws Refusal

    // The page's requests. Each runs on the gauge's own thread between two of
    // its frames, and `done` gets the answer there: 200 and the reply, or the
    // status and {"error": reason} of a refusal (nothing changed then). 503,
    // not run: at once when the gauge has been inside one call for more than
    // Gauge::kBusyWait or Gauge::kWaitingRequests requests already wait for it; when its
    // turn comes if the request waited more than Gauge::kBusyWait (gauge.hpp).
    using Done = std::function<void(int status, nlohmann::json reply)>;
    void click(const std::string& gauge, nlohmann::json body, Done done);
    void set_variable(const std::string& gauge, nlohmann::json body, Done done);
    void reload(const std::string& gauge, Done done);
    // A click at a pixel of a window ({"window" (default 0), "x", "y", "event"}):
    // on a configuration, the topmost gauge whose region takes it gets it (the
    // cockpit's hit test), and the simulator's variables it changes reach every
    // other gauge; with modules alone, the gauge painted there. The gauge
    // pixel is the one painted there; the reply's text and the log name the gauge.
    void click_window(nlohmann::json body, Done done);
    // A window's background bitmap as PNG; throws Refusal when it has none.
    std::string background(const std::string& window) const;

    // What the page shows beside a gauge and never changes: what the gauge
    // does with each token and its click regions, with what a click on each
    // sends or calls and a point that reaches it. Throws Refusal.
    nlohmann::json about(const std::string& gauge) const;

    // What never changes while the panel is served: the mouse event bits the
    // rig's host names (the page's click choices), {"events": [{"bits", "hex",
    // "name"}]}, and for a configuration its account: "config", "findings"
    // (each as `panel --json` gives it, with the line's own text as "source"),
    // the counts.
    nlohmann::json describe() const;
    // What the configuration's checks found, for the command line: a line each, then the counts.
    std::string findings_text() const;
    const std::string& config() const { return config_; }

    // The panel's clock, for every gauge and a script playing: {"play": bool}
    // runs or pauses it, {"step": true} plays one frame while paused, {"speed":
    // 0.25 to 4} scales the frame rate. Returns the clock as state() shows it.
    nlohmann::json clock(const nlohmann::json& body);

    // A script to play on the panel's gauges ({"name": "...", "text": "..."}):
    // its load lines name served modules (by path or file name). It starts
    // paused at its first line. Throws Refusal for a bad script.
    nlohmann::json load_script(const nlohmann::json& body);

    // The session as a `gauge-rig run` script: for each gauge, what it did
    // since it was (re)loaded (its frames, the values it read, clicks), then
    // a picture line for the picture the panel shows now.
    std::string session() const;

    size_t size() const { return gauges_.size(); }

private:
    using Work = std::function<nlohmann::json(Gauge&)>;
    void submit(const std::string& gauge, Work work, Done done);
    std::vector<WindowLayout> windows() const;
    nlohmann::json windows_json() const;
    void click_on_panel(size_t window, int x, int y, uint32_t event, Done done);
    void share(size_t from, std::vector<values::Setting> changed);

    std::vector<std::unique_ptr<Gauge>> gauges_;
    std::unique_ptr<Log> log_;
    std::unique_ptr<Tempo> tempo_;
    mutable std::mutex conductor_mutex_;  // guards conductor_
    std::unique_ptr<Conductor> conductor_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<uint64_t> versions_{0};  // changes to what the page shows, counted across gauges

    // Serving a configuration:
    std::string config_;                       // its path, empty for modules alone
    std::unique_ptr<cockpit::Panel> cockpit_;  // what it says, checked; its hosts answer only hit tests
    mutable std::mutex cockpit_mutex_;         // one hit test at a time
    std::vector<size_t> served_;               // the served gauge of each of its gauge lines (npos: not shown)
    std::vector<WindowLayout> config_windows_;
    std::vector<std::string> backgrounds_;   // each window's background, PNG; empty: none
    std::vector<std::string> config_lines_;  // as written, for the findings the page shows
};

}  // namespace rig::serve
