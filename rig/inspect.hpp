// Decodes every record of a gauge module and checks it against the format the
// host reads, plus whether the simulator's era of Windows would load it.
#pragma once

#include <string>
#include <vector>

namespace rig {

struct InspectReport {
    std::string text;                   // the human-readable report
    std::vector<std::string> problems;  // empty when every check passes
};

// Never throws for a bad file: a file that cannot be loaded is a report with a problem.
InspectReport inspect_module(const std::string& path);

// Instructions beyond the Pentium (i586): cmov, fcomi/fucomi, MMX, SSE and later.
// Each finding names the address and the instruction.
std::vector<std::string> find_post_pentium_instructions(const std::vector<uint8_t>& code, uint32_t address);

}  // namespace rig
