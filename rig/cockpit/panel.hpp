// A panel: its configuration read and checked, one gauge per gauge line loaded
// from the gauges folder, and one simulator state for them all. A value set
// once reaches every gauge; a click on a window goes to the gauge and region
// under the pointer; a window's picture is its background with every gauge
// drawn where and as large as its line says (cockpit/placement.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cockpit/background.hpp"
#include "cockpit/config.hpp"
#include "cockpit/findings.hpp"
#include "cockpit/placement.hpp"
#include "host/account.hpp"
#include "host/host.hpp"
#include "render/render.hpp"
#include "values/values.hpp"

namespace rig::cockpit {

struct PanelOptions {
    // Where the modules are; none: a "Gauges" folder in the configuration's
    // folder or one above it, as in the simulator's own tree, else the
    // configuration's folder (find_gauges_folder).
    std::optional<std::filesystem::path> gauges;
    HostOptions host;                       // every gauge loads under these
    std::vector<values::Setting> settings;  // set before the gauges are installed
};

// The folder the modules of `config` are looked for in when none is given.
std::filesystem::path find_gauges_folder(const std::filesystem::path& config);
// The file a Windows path names inside `folder` (backslashes or slashes), each
// part matched without regard to case as Windows does; nullopt when there is none.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& folder, const std::string& windows_path);
// The module a gauge line names in `folder`, matched without regard to case as
// Windows does (a backslash path too, ".gau" added when missing); nullopt when
// there is none.
std::optional<std::filesystem::path> find_module(const std::filesystem::path& folder, const std::string& module);

// One gauge line of the panel and the gauge it draws.
struct PanelGauge {
    size_t window = 0;                  // index in Panel::windows()
    const GaugeLine* line = nullptr;    // in Panel::config()
    std::filesystem::path module;       // empty when not found
    std::shared_ptr<Host> host;         // null when the gauge is not shown (an error says why)
    std::optional<Placement> placement;  // where it is drawn, when shown
    std::string name() const { return line->name(); }
};

struct PanelWindow {
    const Window* window = nullptr;        // in Panel::config()
    std::filesystem::path background_file;  // empty when the section names none
    std::optional<Background> background;  // none: missing or unreadable (an error says why)
    Box bounds;                            // the picture: the background, or the gauges' extent without one
    std::vector<size_t> gauges;            // indexes in Panel::gauges(), in drawing order
};

// Where a click on a window lands.
struct PanelHit {
    size_t gauge = 0;  // index in Panel::gauges()
    int x = 0, y = 0;  // the gauge pixel
    Region region;
};

// A click on a window, with the one click account (host/account.hpp) of the
// gauge that took it, which names that gauge.
struct PanelClick {
    size_t window = 0;
    int x = 0, y = 0;  // window pixel
    uint32_t mask = kDefaultClickEvent;
    std::optional<size_t> gauge;  // the gauge that took it, if any
    account::ClickAccount click;  // at the gauge pixel, when a gauge took it
    // "window00 (412, 80): click (60, 75) 0x20000000 on gauge02 korrin!korrin: region record 3 ..."
    std::string text(const std::vector<PanelWindow>& windows) const;
};

class Panel {
public:
    // Reads the configuration, finds and loads every gauge (install, initialize,
    // first update, with the settings), reads the backgrounds and runs every
    // check. Faults of the configuration, its modules and backgrounds are
    // findings; only a configuration that cannot be read throws (FileError).
    static std::unique_ptr<Panel> open(const std::string& config, const PanelOptions& options = {});
    ~Panel();

    const Config& config() const { return config_; }
    const std::filesystem::path& gauges_folder() const { return gauges_folder_; }
    const std::vector<PanelWindow>& windows() const { return windows_; }
    const std::vector<PanelGauge>& gauges() const { return gauges_; }
    const std::vector<Finding>& findings() const { return findings_; }
    Counts counts() const { return count(findings_); }
    // The window whose section number is `number`; nullopt when there is none.
    std::optional<size_t> window_numbered(int number) const;

    // The simulator's state, one for every gauge: a value reaches every gauge now.
    void set(const values::Setting& s);
    // One frame: every shown gauge updates, in line order. A module fault propagates, naming the gauge.
    void update();
    // The topmost gauge (the latest line) whose region takes the click at window pixel (x, y).
    std::optional<PanelHit> hit_test(size_t window, int x, int y, uint32_t mask = kDefaultClickEvent) const;
    // Clicks through the hit test; the events the gauge sends act on the
    // simulator's variables, which every gauge then reads.
    PanelClick click(size_t window, int x, int y, uint32_t mask = kDefaultClickEvent);
    // The window as the latest update left its gauges, at 1 pixel per panel unit.
    render::Picture picture(size_t window) const;

private:
    Panel() = default;
    void load_gauges(const PanelOptions& options);
    void read_backgrounds();
    void check_places();
    void find(std::string_view check, Position at, std::string reason);

    Config config_;
    std::filesystem::path gauges_folder_;
    std::vector<PanelWindow> windows_;
    std::vector<PanelGauge> gauges_;
    std::vector<Finding> findings_;
};

}  // namespace rig::cockpit
