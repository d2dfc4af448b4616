// The rig's command line, as a function so that tests can drive it.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "host/host.hpp"

namespace rig::cli {

// Exit codes.
inline constexpr int kOk = 0;
inline constexpr int kModuleFault = 1;  // a file could not be read or written, or the module broke a rule
inline constexpr int kUsage = 2;        // bad arguments

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// "--set TOKEN=VALUE": VALUE is a number (nan, inf, -0 and hex floats too); for
// tokens that hold a packed word (23) it is a 32-bit word, decimal or 0x-hex.
// Throws std::invalid_argument with a message naming the bad part.
struct Setting {
    uint32_t token;
    double value;
    bool is_word;
    uint32_t word;
};
Setting parse_setting(const std::string& text);
void apply(Host& host, const std::vector<Setting>& settings);

// One line per element: kind, position, flags and what its callback produced.
void print_elements(const Host& host, std::ostream& out);
void print_click(const ClickResult& click, int x, int y, uint32_t event, std::ostream& out);

// Commands beyond inspect, frame and click (render, run), looked up by name.
using Options = std::map<std::string, std::string>;
using Command = int (*)(const std::vector<std::string>& positional, const std::vector<Setting>& settings,
                        const Options& options, std::ostream& out, std::ostream& err);
const Command* find_extra_command(const std::string& name);

}  // namespace rig::cli
