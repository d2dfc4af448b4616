// The rig's command line, as a function so that tests can drive it.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host.hpp"

namespace rig::cli {

// Exit codes.
inline constexpr int kOk = 0;
inline constexpr int kModuleFault = 1;  // the gauge or its file is at fault, or a file could not be read or written
inline constexpr int kUsage = 2;        // bad arguments

// A command line that asks for something impossible (exit code 2). Any other
// exception out of a command means the gauge or a file is at fault (exit code 1).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// gauge-rig ARGS...: the words after the program name. Help and results go to
// `out`, errors and progress to `err`; `err_is_terminal` says that a person
// watches `err`, so progress is passed on line by line rather than in blocks.
// Returns the exit code.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool err_is_terminal = false);

}  // namespace rig::cli
