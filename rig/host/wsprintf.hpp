// The host's wsprintfA: the Windows formatting routine the modules import.
// It knows no floating point and writes at most 1024 bytes with the NUL.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace rig {

inline constexpr size_t kWsprintfLimit = 1024;

// Formats `format` with 32-bit arguments taken from `next_arg`; %s arguments
// are guest addresses read through `read_string`. Supports flags - 0 + space #,
// width, precision, the l/h size letters and the conversions d i u x X c s %.
// The result is cut to 1023 characters.
std::string format_wsprintf(const std::string& format, const std::function<uint32_t()>& next_arg,
                            const std::function<std::string(uint32_t)>& read_string);

}  // namespace rig
