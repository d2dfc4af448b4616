// Scripted runs: a plain text list of steps (load modules or a panel, set
// variables, click, update, render a frame) that the rig plays in order,
// writing one PNG per rendered frame and a contact sheet of them all. The same
// player plays a script in the live panel. A line is a verb and its words; `#`
// starts a comment to the end of the line. The verbs are the table in
// verbs.hpp (`gauge-rig run --help` lists them).
//
// Variables are the simulator's: a set, a ramp or what the simulator does
// with a click's events reaches every loaded gauge. A gauge is installed and
// initialized, with the variables set so far, just before its first update
// (or before a click or picture on it, which update it once first).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cockpit/panel.hpp"
#include "common/files.hpp"
#include "host/host.hpp"
#include "script/verbs.hpp"
#include "values/values.hpp"

namespace rig::script {

// A bad line (exit_code 2) or a fault while running one (exit_code 1).
// what() reads "FILE:LINE: message".
struct ScriptError : std::runtime_error {
    ScriptError(const std::string& file, int line, const std::string& message, int exit_code);
    std::string file;
    int line;
    std::string message;
    int exit_code;
};

struct Step {
    const Verb* verb = nullptr;             // what the line does (verbs.hpp)
    int line;                               // 1-based line in the script
    std::string text;                       // the line as written, without comment and outer blanks
    std::string path;                       // load, use, panel
    std::vector<values::Setting> settings;  // set; ramp: its FROM and TO, in that order
    int frames = 1;                         // update: how many; ramp: over how many
    bool is_frame() const { return verb->frames; }
    int x = 0, y = 0;                     // click
    uint32_t event = kDefaultClickEvent;  // click
    std::string name;                     // render, picture
    std::optional<uint32_t> select;       // render, picture
    int scale = 1;                        // render, picture
};

struct Script {
    std::string file;  // the name errors carry
    std::vector<Step> steps;
    uint64_t frames() const;  // how many frames it plays
};

// Checks every line; throws ScriptError (exit code 2) at the first bad one.
Script parse(std::string_view text, const std::string& file_name);
// A script file, checked whole. A regular file is not kept: run() reads it
// again line by line, so a long script costs no more memory than a short one,
// and its digest tells whether the text played is the text checked. Anything
// else (a pipe, a FIFO, /dev/stdin on one) can be read only once: its text is
// kept from the check and played from memory.
struct ScriptFile {
    std::string path;
    size_t steps = 0;
    uint64_t digest = 0;              // of the lines checked
    std::optional<std::string> text;  // not a regular file: its whole text
};
// Checks every line of the file as parse() does. A file that cannot be read
// is a ScriptError with exit code 1 and the system's reason, a folder one
// with exit code 2. The path "-" is standard input, named kStandardInputName
// in messages.
ScriptFile check_file(const std::string& path);

// Plays steps on gauges it loads through `load`: run() loads modules from
// files, the live panel lends its own gauges. Not thread-safe.
class Player {
public:
    struct Hooks {
        // A fresh gauge from the module at `path`, loaded anew.
        std::function<std::shared_ptr<Host>(const std::string& path)> load;
        // After a render or picture step: the current gauge, drawn. Returns a note for the progress line.
        std::function<std::string(const Step&, const Host&)> picture;
        // After every frame, with every gauge loaded, in load order.
        std::function<void(const std::vector<const Host*>&)> frame;
        // Each warning as it arises (it also goes into the next note).
        std::function<void(const std::string&)> warning;
        // Asked between two frames of one step (update N): true ends the step there.
        std::function<bool()> stop;
        // A panel from the configuration at `path`, its gauges installed with `settings`; none: the
        // player plays no panel step.
        std::function<std::shared_ptr<cockpit::Panel>(const std::string& path,
                                                      const std::vector<values::Setting>& settings)>
            panel;
        // After a render or picture step while the panel is current: its window, drawn. Returns a note.
        std::function<std::string(const Step&, const cockpit::Panel&, size_t window)> window_picture;
    };
    explicit Player(Hooks hooks);
    ~Player();

    // Plays a whole step (every frame of `update N`); returns what it did in words, for a progress line.
    // A module fault propagates.
    std::string play(const Step& step);
    // One frame of a step that has frames (update, render): what the live panel plays per tick.
    std::string frame(const Step& step);

    struct Gauge {
        std::string path;
        std::shared_ptr<Host> host;
        bool shown = false;  // installed and initialized
    };
    const std::vector<Gauge>& gauges() const { return gauges_; }
    const Gauge* current() const { return gauges_.empty() ? nullptr : &gauges_[current_]; }
    // The panel a panel step opened, and whether it is current (clicks and pictures go to its window).
    const cockpit::Panel* panel() const { return panel_.get(); }
    bool panel_current() const { return panel_ && panel_current_; }

private:
    friend struct VerbRun;  // each verb's run code (verbs.cpp)
    void next_frame();
    // Whether the run was asked to stop (SIGINT, SIGTERM): a long step ends between two frames.
    bool stop_asked() const { return hooks_.stop && hooks_.stop(); }
    void show(Gauge& g);
    void shown_and_updated(Gauge& g);  // shown, and updated once if it was not
    // Runs module code of the gauge loaded from `path`: a fault names the module file.
    template <class F>
    static auto in_gauge(const std::string& path, F&& f) {
        try {
            return f();
        } catch (const FileError&) {  // an output file, named already
            throw;
        } catch (const std::exception& e) {
            throw std::runtime_error(path + ": " + e.what());
        }
    }
    std::string with_warnings(std::string note);
    void check_unread();
    void set(const values::Setting& s, const Host* except = nullptr);
    Gauge& current_gauge();
    std::string window_picture(const Step& step);

    struct Ramp {
        double from, to;
        int frames, done;
    };
    Hooks hooks_;
    std::vector<Gauge> gauges_;
    size_t current_ = 0;
    std::map<uint32_t, values::Setting> store_;  // the simulator's variables as the script left them
    std::map<uint32_t, Ramp> ramps_;
    std::shared_ptr<cockpit::Panel> panel_;
    std::string panel_path_;
    bool panel_current_ = false;
    static constexpr size_t kPanelWindow = 0;  // the window a panel's clicks and pictures are in
    std::set<uint32_t> unchecked_;  // tokens set or ramped since the last check: weighed against what the gauges read
    std::string warnings_;          // for the next progress note
};

// One picture a run wrote.
struct RunPicture {
    std::string name;
    std::filesystem::path file;  // where it is once the run has ended
    int line = 0;                // the script line that wrote it
    std::string step;            // that line as written
};

struct RunResult {
    size_t frames = 0;                // pictures written, one per render and picture line
    std::filesystem::path sheet;      // empty if nothing was rendered
    std::filesystem::path animation;  // empty unless asked for
    size_t steps_done = 0;
    int stopped_by = 0;                // the signal that stopped the run early (common/stop.hpp), or 0
    std::vector<RunPicture> pictures;  // every picture written, in order
    // Where the pictures are. A run that did not finish (a fault, a signal)
    // never replaces an earlier run's folder: then kept_earlier_run is set and
    // its pictures are in the folder beside, DIR.partial, or (folder empty)
    // nowhere, not_kept saying why.
    std::filesystem::path folder;
    bool kept_earlier_run = false;
    std::string not_kept;
    std::vector<std::string> warnings;  // each one also in the progress line of its step
};

// What run() writes besides a picture per render line.
struct RunOptions {
    HostOptions host;  // every module loads under these
    // An animated GIF of every frame, every loaded gauge side by side; empty
    // for none; "-" writes it to `standard_output`, frame by frame.
    std::filesystem::path animation;
    std::ostream* standard_output = nullptr;
};

// Plays the script, writing into out_dir as one unit (common/files.hpp): the
// folder keeps the old run until this one ends, then holds this run's frames
// and nothing else. One progress line per step goes to `progress`. Throws
// ScriptError (exit code 1) naming the line whose step failed; the folder
// then holds the frames done before the fault and their contact sheet. While
// a StopOnSignal guard lives, SIGINT or SIGTERM stops the run before its next
// step, which also ends with the frames done (RunResult::stopped_by). Every
// module loads under `options.host`. A script
// file whose text is no longer the one checked is a ScriptError with exit
// code 1: before anything is played when it changed after the check; as soon
// as the change shows, at the end at the latest, when it changed while playing.
RunResult run(const Script& script, const std::filesystem::path& out_dir, std::ostream& progress,
              const RunOptions& options = {});
RunResult run(const ScriptFile& script, const std::filesystem::path& out_dir, std::ostream& progress,
              const RunOptions& options = {});

// "DIR holds the 3 frames done and their contact sheet", or where they went
// instead when DIR kept an earlier run: for the message a stopped run ends with.
std::string where_frames_went(const RunResult& r);

// The longest line and the longest text a script may have (a line past it is
// refused as soon as it shows, never read whole).
inline constexpr size_t kMaxLineBytes = 64 * 1024;
inline constexpr uint64_t kMaxScriptBytes = 64 * 1024 * 1024;

inline constexpr std::string_view kSheetName = "contact-sheet";
inline constexpr std::string_view kStandardInputName = "<stdin>";

}  // namespace rig::script
