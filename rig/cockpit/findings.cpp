/*
 * Puts findings into words and adds them up. A finding takes its severity from its check; text()
 * words one finding, count() tallies a list by severity, and Counts::text() words the tally.
 */
#include "cockpit/findings.hpp"

#include <stdexcept>

namespace rig::cockpit {

std::string_view severity_name(Severity s) {
    switch (s) {
        case Severity::Error: return "error";
        case Severity::Warning: return "warning";
        case Severity::Note: return "note";
    }
    return "?";
}

// Returns the entry in kChecks itself, so its address can be kept in a Finding. An unknown name
// throws.
const Check& check_named(std::string_view name) {
    for (const Check& c : kChecks)
        if (c.name == name) return c;
    throw std::out_of_range("no panel check is named " + std::string(name));
}

std::string Finding::text() const {
    std::string s = file;
    // A line or column of 0 means none and is left out, giving "panel.cfg: error: ..." for the
    // whole file.
    if (at.line > 0) s += ":" + std::to_string(at.line);
    if (at.column > 0) s += ":" + std::to_string(at.column);
    return s + ": " + std::string(severity_name(severity())) + ": " + reason;
}

Counts count(const std::vector<Finding>& findings) {
    Counts c;
    for (const Finding& f : findings) {
        switch (f.severity()) {
            case Severity::Error: ++c.errors; break;
            case Severity::Warning: ++c.warnings; break;
            case Severity::Note: ++c.notes; break;
        }
    }
    return c;
}

std::string Counts::text() const {
    // 0 gives "no errors", 1 "1 error", 2 "2 errors".
    const auto part = [](int n, const char* what) {
        return (n == 0 ? std::string("no ") : std::to_string(n) + " ") + what + (n == 1 ? "" : "s");
    };
    return part(errors, "error") + ", " + part(warnings, "warning") + ", " + part(notes, "note");
}

}  // namespace rig::cockpit
