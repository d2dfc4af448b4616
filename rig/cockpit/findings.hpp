// What the checks of a panel configuration find: each a message with the file,
// line and column it points at and a reason in words. The text, the JSON and
// the live page all print a finding through text() and the table below, so a
// mistake reads the same wherever it is shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rig::cockpit {

enum class Severity { Error, Warning, Note };
std::string_view severity_name(Severity s);  // "error", "warning", "note"

// Where in the configuration: 1-based line and column (in bytes of the line as
// written); 0 for a finding about the whole file.
struct Position {
    int line = 0, column = 0;
};

// The checks, one row each: the name JSON carries, how grave, and what it
// looks for (what `panel --help` and docs/panels.md list).
struct Check {
    std::string_view name;
    Severity severity;
    std::string_view what;
};
inline constexpr Check kChecks[] = {
    {"syntax", Severity::Error, "a line that does not parse"},
    {"module-not-found", Severity::Error, "a gauge line names a module that is not in the gauges folder"},
    {"gauge-name", Severity::Error, "the gauge after the \"!\" is not the one the module holds"},
    {"module-load", Severity::Error, "a module that would not load (inspect's verdict)"},
    {"outside-background", Severity::Error, "a gauge wholly outside its window's background"},
    {"partly-outside", Severity::Warning, "a gauge partly outside its window's background"},
    {"overlap", Severity::Warning, "two gauges of a window overlap (the later line draws over the earlier)"},
    {"number-twice", Severity::Error, "a gauge or window number used twice in a section"},
    {"number-skipped", Severity::Warning, "a gauge number skipped in a section"},
    {"background", Severity::Error, "a window's background bitmap missing or unreadable (8-bit palette and 24-bit BMP)"},
    {"size", Severity::Error, "a WIDTH or HEIGHT of 0 or below"},
    {"not-used", Severity::Note, "a section or key the rig keeps but does not use"},
};
const Check& check_named(std::string_view name);  // one of kChecks; throws std::out_of_range

struct Finding {
    const Check* check;
    std::string file;
    Position at;
    std::string reason;
    Severity severity() const { return check->severity; }
    // "panel.cfg:12:9: error: REASON"
    std::string text() const;
};

struct Counts {
    int errors = 0, warnings = 0, notes = 0;
    // "2 errors, 1 warning, no notes"
    std::string text() const;
};
Counts count(const std::vector<Finding>& findings);

}  // namespace rig::cockpit
