// Scripted runs: a plain text list of steps (load a module, set variables,
// click, update, render a frame) that the rig plays in order, writing one PNG
// per rendered frame and a contact sheet of them all.
//
//   # a comment, to the end of the line
//   load build/modules/korrin.gau     the module; the path is relative to the current directory
//   set 45=45 107=269                 variables, as many TOKEN=VALUE as the line holds
//   click 60 75 [EVENT]               a click at a gauge pixel; EVENT defaults to 0x20000000.
//                                     The simulator then acts on the events sent (host/events.hpp).
//   update                            one update of the gauge
//   render NAME [--select CODE] [--scale N]
//                                     one update, then the picture to DIR/NAME.png
//
// The gauge is installed and initialized, with the variables set so far, just
// before the first update, render or click after its load line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"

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

enum class Op { Load, Set, Click, Update, Render };

struct Step {
    Op op;
    int line;           // 1-based line in the script
    std::string text;   // the line as written, without comment and outer blanks
    std::string path;                    // load
    std::vector<cli::Setting> settings;  // set
    int x = 0, y = 0;                    // click
    uint32_t event = kDefaultClickEvent; // click
    std::string name;                    // render
    std::optional<uint32_t> select;      // render
    int scale = 1;                       // render
};

struct Script {
    std::string file;  // the name errors carry
    std::vector<Step> steps;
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

struct RunResult {
    size_t frames = 0;           // pictures written, one per render line
    std::filesystem::path sheet;  // empty if nothing was rendered
    size_t steps_done = 0;
    int stopped_by = 0;  // the signal that stopped the run early (common/stop.hpp), or 0
};

// Plays the script, writing into out_dir as one unit (common/files.hpp): the
// folder keeps the old run until this one ends, then holds this run's frames
// and nothing else. One progress line per step goes to `progress`. Throws
// ScriptError (exit code 1) naming the line whose step failed; the folder
// then holds the frames done before the fault and their contact sheet. While
// a StopOnSignal guard lives, SIGINT or SIGTERM stops the run before its next
// step, which also ends with the frames done (RunResult::stopped_by). Every
// module loads under `host_options`. A script
// file whose text is no longer the one checked is a ScriptError with exit
// code 1: before anything is played when it changed after the check; as soon
// as the change shows, at the end at the latest, when it changed while playing.
RunResult run(const Script& script, const std::filesystem::path& out_dir, std::ostream& progress,
              const HostOptions& host_options = {});
RunResult run(const ScriptFile& script, const std::filesystem::path& out_dir, std::ostream& progress,
              const HostOptions& host_options = {});

inline constexpr std::string_view kSheetName = "contact-sheet";
inline constexpr std::string_view kStandardInputName = "<stdin>";

}  // namespace rig::script
