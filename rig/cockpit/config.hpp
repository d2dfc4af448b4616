// The aircraft's panel configuration (panel.cfg) as the simulator reads it and
// as Notepad leaves it: CRLF or LF, keys and section names in any case, blanks
// around "=" and commas, "//" and ";" comments (a whole line or its end),
// Windows paths with backslashes. The reader keeps every line with where it
// stood, so each check can point at the line and column it is about.
//
//   [Window Titles]
//   window00=Main panel                      a window's title
//   [Window00]
//   file=panel.bmp                           the background bitmap, beside the configuration
//   size_mm=640  position=7  visible=1  ident=MAIN_PANEL     kept and shown
//   gauge00=korrin!korrin, 10, 12, 370       FILE!GAUGE, X, Y[, WIDTH[, HEIGHT]]
//   gauge01=tesmar, 400, 12                  no "!": the module's only gauge
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cockpit/findings.hpp"

namespace rig::cockpit {

// One KEY=VALUE line as written: the key keeps its case, both are trimmed.
struct Entry {
    std::string key, value;
    Position at;        // the key
    Position value_at;  // the value
};

// gaugeNN=FILE!GAUGE, X, Y[, WIDTH[, HEIGHT]]
struct GaugeLine {
    int number = 0;    // NN
    std::string key;   // as written: "Gauge00"
    Position at;       // the key
    std::string text;  // the value as written
    std::string module;               // FILE: a module name, maybe a Windows path, with or without ".gau"
    std::optional<std::string> gauge;  // GAUGE; none: the module's only gauge
    int x = 0, y = 0;
    std::optional<int> width, height;
    Position module_at, gauge_at, x_at, y_at, width_at, height_at;
    // "gauge00 korrin!korrin": how messages and pictures name the line.
    std::string name() const;
};

// [WindowNN] with its title from [Window Titles].
struct Window {
    int number = 0;       // NN
    std::string section;  // as written: "Window00"
    Position at;
    std::optional<Entry> title;                                // from [Window Titles]
    std::optional<Entry> file, size_mm, position, visible, ident;  // kept and shown
    std::vector<Entry> not_used;                               // every other key, kept
    std::vector<GaugeLine> gauges;                             // in file order: later lines draw over earlier ones
    // "window00.png": the file its picture is written to.
    std::string picture_name() const;
    // "[Window00] "Main panel"": how messages name the window.
    std::string name() const;
};

struct Config {
    std::string file;              // the path as given: what findings name
    std::vector<Window> windows;   // in order of their numbers
    std::vector<Finding> findings;  // what reading found: lines that do not parse, numbers twice, keys not used
    size_t gauge_count() const;
};

// Reads the text of a configuration named `file`. Never throws for its content:
// every fault is a finding.
Config parse_config(std::string_view text, const std::string& file);
// Reads the file; a file that cannot be read throws FileError with the reason.
Config read_config(const std::string& path);

// Names compared as Windows compares file names: ASCII letters without regard to case.
bool same_name(std::string_view a, std::string_view b);

}  // namespace rig::cockpit
