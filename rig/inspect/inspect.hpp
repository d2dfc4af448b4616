// Decodes every record of a gauge module and checks it against the format the
// host reads, plus whether the simulator's era of Windows would load it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace rig {

class Host;

// Whether Windows 95/98, and so the simulator, would load the file: its PE
// form, imports, exports and instructions as those systems need them.
struct LoadVerdict {
    bool windows_9x = false;
    std::vector<std::string> reasons;  // why not, in words (each one of the report's problems too)
};

// The text is written from the other fields, so the two never disagree.
struct InspectReport {
    std::string text;                   // the human-readable report
    std::vector<std::string> problems;  // empty when every check passes
    bool loaded = false;                // false: the file could not be loaded, installed and initialized
    // When the module loaded: the panel configuration lines (the second, with the
    // suggested width, only when the header has a design_width) and the verdict.
    std::vector<std::string> panel_lines;
    LoadVerdict loads;
    std::shared_ptr<Host> host;  // the module as inspected (installed and initialized), when it loaded
};


// Never throws for a bad file: a file that cannot be loaded is a report with a problem.
InspectReport inspect_module(const std::string& path);
// The same for a module that `load` loads (with the caller's host options and variables);
// `path` names it in the report.
InspectReport inspect_loaded(const std::function<std::unique_ptr<Host>()>& load, const std::string& path);
// The same for a module already in memory; `name` stands for the path in the report.
// instruction_limit bounds each call into the module (0: the rig's default).
InspectReport inspect_module_bytes(std::vector<uint8_t> file, std::string name, uint64_t instruction_limit = 0);

// Instructions beyond the Pentium (i586): cmov, fcomi/fucomi, MMX, SSE and later.
// Each finding names the address and the instruction.
std::vector<std::string> find_post_pentium_instructions(std::span<const uint8_t> code, uint32_t address);

}  // namespace rig
